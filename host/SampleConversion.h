// The sample conversions of the reading and the writing stage, in vector
// loops: 16-bit input to floats, the rendered floats to interleaved integers,
// and the search for a non-finite sample. One sample at a time they were the
// largest part of those stages after the system calls.
#ifndef TARNBY_HOST_SAMPLECONVERSION_H
#define TARNBY_HOST_SAMPLECONVERSION_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

// left[i] and right[i] to out[2i] and out[2i+1] as bits-bit integers (8, 16,
// 24 or 32) left-aligned in 32 bits: scaled by 2^(bits-1), rounded to nearest
// with halves away from zero, past full scale clipped to it, NaN to 0.
// Answers how many finite samples were clipped.
uint64_t quantizeInterleaved(const float* left, const float* right, size_t frames, int bits, int32_t* out);
// The same for 16 bits, as 16-bit values.
uint64_t quantizeInterleaved16(const float* left, const float* right, size_t frames, int16_t* out);

// The first frame holding a NaN or an infinity in either channel, or -1.
int64_t firstNonFiniteFrame(const float* left, const float* right, size_t frames);

// The reader's: interleaved 16-bit samples of one or two channels to two
// channels of floats, full scale 1 (mono to both), exactly as libsndfile reads
// 16-bit files as floats.
void shortsToFloats(const int16_t* in, size_t frames, int channels, float* left, float* right);

// The same, once per instruction set they are built for, the widest
// first; the functions above use the first one this processor runs. Tests run
// every one that runs here.
struct ConversionPath {
    const char* name;
    bool (*runsHere)();
    uint64_t (*quantize)(const float* left, const float* right, size_t frames, int bits, int32_t* out);
    uint64_t (*quantize16)(const float* left, const float* right, size_t frames, int16_t* out);
    int64_t (*firstNonFinite)(const float* left, const float* right, size_t frames);
    void (*shortsToFloats)(const int16_t* in, size_t frames, int channels, float* left, float* right);
};
const std::vector<ConversionPath>& conversionPaths();

} // namespace host

#endif
