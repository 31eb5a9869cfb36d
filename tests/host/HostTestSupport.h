// Running the real tarnby executable on files made here with libsndfile.
#ifndef TARNBY_TESTS_HOST_SUPPORT_H
#define TARNBY_TESTS_HOST_SUPPORT_H

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hosttest {

struct Result {
    int status = -1; // exit code, or 128 + signal
    std::string out, err;
};

struct Audio {
    SF_INFO info{};
    std::vector<float> samples; // interleaved
    std::vector<int32_t> ints;  // interleaved, left-aligned in 32 bits
    size_t frames() const { return static_cast<size_t>(info.frames); }
    float at(size_t frame, int channel) const {
        return samples[frame * static_cast<size_t>(info.channels) + static_cast<size_t>(channel)];
    }
};

// A fresh directory per test, removed afterwards; tarnby() runs the program.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& name) const { return mDir + "/" + name; }
    Result tarnby(const std::vector<std::string>& args) const;
    // With standard input opened from stdinPath and standard output opened on
    // stdoutPath (both as they are: FIFOs stay FIFOs); stdoutPath empty: captured.
    Result tarnbyWith(const std::vector<std::string>& args, const std::string& stdinPath,
                      const std::string& stdoutPath) const;
    // Files in the test directory whose name starts with a dot: temporaries.
    std::vector<std::string> hiddenFiles() const;
    bool exists(const std::string& p) const;

    // Frames of interleaved floats; written as given for float formats.
    void writeFloats(const std::string& p, int format, int rate, int channels, const std::vector<float>& samples);
    // Frames of interleaved integers, left-aligned in 32 bits (a 16-bit s is s << 16).
    void writeInts(const std::string& p, int format, int rate, int channels, const std::vector<int32_t>& samples);
    Audio read(const std::string& p) const;

    // The common render: stereo float at 44100 Hz with an impulse of 0.5 at frame 0.
    std::string impulseFile(int frames = 44100, int rate = 44100);
    // Deterministic noise, 16-bit stereo.
    std::string noiseFile(const std::string& name, int frames, int rate, int channels = 2);

    std::string mDir;
};

std::string readText(const std::string& p);
void writeText(const std::string& p, const std::string& text);

} // namespace hosttest

#endif
