// What the plug-in format tests share: scratch folders, test signals, files
// through libsndfile, and `tarnby render` as the reference.
#ifndef TARNBY_TESTS_FORMATS_FORMAT_TEST_SUPPORT_H
#define TARNBY_TESTS_FORMATS_FORMAT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace formats_test {

struct Stereo {
    std::vector<float> left, right;
    size_t frames() const { return left.size(); }
};

// A parameter change of a render: at a frame from the render's start, of
// the plug-in's parameter index id (the CLAP ID), in the host's value.
struct ParamEvent {
    uint32_t frame;
    uint32_t id;
    double value;
};

// A folder removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// Plucks and noise bursts with silence between, different on both channels,
// so that the echo and the filter both show.
Stereo testSignal(int rate, double seconds);
void writeFloatWav(const std::string& path, const Stereo& s, int rate);
Stereo readFile(const std::string& path);

// Runs `tarnby render IN OUT --float --tail 0 ARGS...`; fails the test on error.
Stereo tarnbyRender(const std::string& in, const std::vector<std::string>& args, const std::string& scratch);

// Copies a file or folder tree (cp -a).
void copyTree(const std::string& from, const std::string& to);

// Index of the first sample where a and b differ bit for bit, or -1.
long firstDifference(const Stereo& a, const Stereo& b);

// The stage folder of the build and the reference host.
std::string stageDir();

// Paths of the loaded objects whose file name starts with prefix.
std::vector<std::string> loadedObjects(const std::string& prefix);

// The plug-in's parameter indices (the VST3 IDs are one more).
constexpr uint32_t kFeedBack = 4, kDelay = 5, kWetL = 2, kWetR = 3, kTap0 = 6, kTap1 = 7, kBand0 = 14, kBypass = 19;

// The unit's own tail time (its tail-time property, as `tarnby info` reads it)
// at these settings, in seconds.
double unitTailSeconds(const std::vector<std::string>& args, int rate);

// The tail a format reports is the unit's, in frames at the host's rate.
// Instance is a test host's plug-in instance with
// render(Stereo, {{offset, index, value}...}) and tail().
template <typename Instance>
void expectTheUnitsTail(Instance& p, int rate) {
    Stereo silence{std::vector<float>(64), std::vector<float>(64)};
    struct Case {
        std::vector<ParamEvent> events;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {{{0, kFeedBack, 0.0}, {0, kDelay, 4}}, {"--set", "FeedBack=0", "--set", "Delay=4"}},
        {{{0, kFeedBack, -64.0 / 128}}, {"--set", "FeedBack=-64", "--set", "Delay=4"}},
        {{{0, kFeedBack, -120.0 / 128}, {0, kDelay, 15}}, {"--set", "FeedBack=-120", "--set", "Delay=15"}},
    };
    for (const Case& c : cases) {
        p.render(silence, c.events);
        const double frames = std::ceil(unitTailSeconds(c.args, rate) * rate);
        // The unit's figure reaches the test as decimal text.
        EXPECT_NEAR(static_cast<double>(p.tail()), frames, 1.0) << c.args[1];
    }
    // Worked by hand: a loop that does not decay is held at 30 s, whole
    // frames at the host's rate.
    p.render(silence, {{0, kFeedBack, -1.0}, {0, kTap0 + 1, 127}});
    EXPECT_EQ(p.tail(), static_cast<uint32_t>(30 * rate));
}

} // namespace formats_test

#endif
