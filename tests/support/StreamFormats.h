// The stream format the tests and benchmarks render in: 32-bit native float,
// packed, by default one buffer per channel.
#ifndef TARNBY_TESTS_STREAMFORMATS_H
#define TARNBY_TESTS_STREAMFORMATS_H

#include <AudioUnit/AudioUnit.h>

namespace testsupport {

inline AudioStreamBasicDescription FloatFormat(Float64 rate, UInt32 channels = 2, bool interleaved = false)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags =
        UInt32(kAudioFormatFlagsNativeFloatPacked) | (interleaved ? 0u : UInt32(kAudioFormatFlagIsNonInterleaved));
    f.mBytesPerFrame = interleaved ? 4 * channels : 4;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

} // namespace testsupport

#endif
