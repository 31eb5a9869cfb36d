// The tail of tarnby render against signals made up frame by frame: the
// "unit" here is a function of the tail's frame index, so that where the tail
// ends can be told exactly, in chunks and blocks of awkward sizes.
#include "RenderTail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using host::RenderTail;

constexpr int kRate = 2000;       // a 0.5 s quiet run is 1000 frames, the 30 s cap 60000
constexpr float kLoud = 0.01f;    // -40 dBFS
constexpr float kQuiet = 3.0e-5f; // just under -90 dBFS

// The whole tail, chunk by chunk; signal(i) is the tail's frame i on the left,
// its negation on the right.
std::vector<float> runTail(RenderTail& tail, size_t chunk, const std::function<float(uint64_t)>& signal,
                           std::vector<size_t>* blocks = nullptr) {
    std::vector<float> out;
    uint64_t at = 0;
    std::vector<float> l(chunk), r(chunk);
    for (bool more = true; more;) {
        size_t frames = 0;
        more = tail.fill(l.data(), r.data(), frames, chunk, [&](float* bl, float* br, size_t n) {
            if (blocks) blocks->push_back(n);
            for (size_t i = 0; i < n; ++i, ++at) {
                bl[i] = signal(at);
                br[i] = -signal(at);
            }
        });
        for (size_t i = 0; i < frames; ++i) {
            EXPECT_TRUE(r[i] == -l[i] || (std::isnan(r[i]) && std::isnan(l[i])));
            out.push_back(l[i]);
        }
        if (out.size() > 200000) break; // a runaway tail, reported by the test
    }
    return out;
}

TEST(RenderTail, ADyingSignalEndsAtItsLastSampleAboveMinus90dB) {
    // Loud, a quiet gap shorter than the quiet run (kept), a NaN (which
    // counts as sounding), then quiet for good.
    auto signal = [](uint64_t i) { return i < 300 ? kLoud : i == 1250 ? std::nanf("") : kQuiet; };
    for (size_t block : {1, 64, 512, 1000, 4096}) {
        SCOPED_TRACE(block);
        RenderTail tail(kRate, block, -1);
        const std::vector<float> out = runTail(tail, block * 3, signal);
        ASSERT_EQ(out.size(), 1251u);
        EXPECT_EQ(tail.frames(), 1251u);
        EXPECT_TRUE(std::isnan(out[1250]));
        EXPECT_EQ(out[700], kQuiet);
        EXPECT_FALSE(tail.cutWhileSounding());
    }
}

TEST(RenderTail, NothingIsAddedWhenNothingEchoes) {
    std::vector<size_t> blocks;
    RenderTail tail(kRate, 512, -1);
    EXPECT_TRUE(runTail(
                    tail, 1536, [](uint64_t) { return 0.0f; }, &blocks)
                    .empty());
    EXPECT_EQ(tail.frames(), 0u);
    // It listens for the half second and no further.
    EXPECT_EQ(blocks, (std::vector<size_t>{512, 512}));
}

TEST(RenderTail, AnEchoThatNeverDiesIsCutAtThirtySecondsWithItsLevel) {
    RenderTail tail(kRate, 700, -1);
    auto signal = [](uint64_t i) { return i % 2 ? kQuiet : kLoud; };
    const std::vector<float> out = runTail(tail, 2100, signal);
    EXPECT_EQ(out.size(), 60000u);
    EXPECT_TRUE(tail.cutWhileSounding());
    EXPECT_NEAR(tail.lastPeakDb(), -40.0, 0.01);
}

TEST(RenderTail, AGivenLengthIsRenderedWhateverSounds) {
    struct Case {
        double seconds;
        size_t frames;
    };
    for (const Case& c : {Case{0, 0}, Case{0.25, 500}, Case{0.0004, 1}, Case{2, 4000}}) {
        SCOPED_TRACE(c.seconds);
        std::vector<size_t> blocks;
        RenderTail tail(kRate, 512, c.seconds);
        const std::vector<float> out = runTail(
            tail, 1024, [](uint64_t) { return kLoud; }, &blocks);
        EXPECT_EQ(out.size(), c.frames);
        EXPECT_EQ(tail.frames(), c.frames);
        for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i], 512u);
        EXPECT_FALSE(tail.cutWhileSounding());
    }
}

} // namespace
