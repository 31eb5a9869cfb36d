// The kernel as the base classes drive it: made for the unit's rate, reading
// the unit's parameters once per call and handing them to the echo. The
// echo's arithmetic itself is tested in tests/engine.
#include "KernelHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using Inspect = TarnbyKernelInspector;

std::vector<std::size_t> NonZero(const std::vector<float>& v)
{
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0.0f) at.push_back(i);
    return at;
}

TEST(TarnbyKernel, SampleRatesOutsideTheSupportedRangeAreRefused)
{
    struct Row {
        double rate;
        bool accepted;
        SInt32 firLength;
    } rows[] = {
        {1999.9, false, 0},
        {1000.0, false, 0},
        {0.0, false, 0},
        {-44100.0, false, 0},
        {std::numeric_limits<double>::quiet_NaN(), false, 0},
        {std::numeric_limits<double>::infinity(), false, 0},
        {2000.0, true, 2},
        {1536000.0, true, 768},
        {1536000.5, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        KernelHost host(row.rate);
        if (row.accepted) {
            auto kernel = host.MakeKernel();
            EXPECT_EQ(Inspect::FirLength(*kernel), row.firLength);
            std::vector<float> samples = Impulse(2048);
            ProcessInPlace(*kernel, samples);
        } else {
            try {
                host.MakeKernel();
                ADD_FAILURE() << "kernel made";
            } catch (OSStatus err) {
                EXPECT_EQ(err, kAudioUnitErr_FormatNotSupported);
            }
        }
    }
}

TEST(TarnbyKernel, ZeroFramesReadTheParametersAndMoveNothing)
{
    KernelHost host(32000);
    auto kernel = host.MakeKernel();
    std::vector<float> samples = Impulse(5);
    ProcessInPlace(*kernel, samples);
    const SInt32 echoIndex = Inspect::EchoIndex(*kernel);
    const SInt32 firIndex = Inspect::FirIndex(*kernel);
    EXPECT_EQ(echoIndex, 5);
    EXPECT_EQ(firIndex, 11); // five steps back from 0, mod 16

    host.SetTaps({64});
    FloatingPointModeGuard guard;
    bool silence = false;
    kernel->Process(nullptr, nullptr, 0, 1, silence);
    EXPECT_NEAR(Inspect::Weights(*kernel)[8], 0.5f, 1e-7);
    EXPECT_EQ(Inspect::EchoIndex(*kernel), echoIndex);
    EXPECT_EQ(Inspect::FirIndex(*kernel), firIndex);
}

TEST(TarnbyKernel, OtherChannelsAreSilentWhileTheLineRuns)
{
    KernelHost host(32000);
    host.SetParameter(kParam_echodelay, 1);
    auto kernel = host.MakeKernel(2);
    std::vector<float> samples = Impulse(1024, 0.75f);
    ProcessInPlace(*kernel, samples);
    EXPECT_TRUE(NonZero(samples).empty());
    // Written at sample 0, read back at 512 and replaced by the fed-back echo.
    EXPECT_EQ(Inspect::EchoLine(*kernel)[0], (-70 * 0.0078125f) * 0.75f);
    EXPECT_EQ(Inspect::EchoIndex(*kernel), 0); // 1024 samples: two full loops of 512
}

// The unit accepts only non-interleaved formats, so the base classes never
// hand the kernel a stride; should one arrive, its channel answers silence
// and the line does not move.
TEST(TarnbyKernel, AnInterleavedChannelAnswersSilenceAndTouchesOnlyItself)
{
    KernelHost host(48000);
    host.SetEchoOnly(100);
    auto kernel = host.MakeKernel(1);
    const std::size_t frames = 700;
    std::vector<float> interleaved(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = 1000.0f + float(i);
        interleaved[2 * i + 1] = 0.5f;
    }
    FloatingPointModeGuard guard;
    bool silence = false;
    kernel->Process(interleaved.data() + 1, interleaved.data() + 1, UInt32(frames), 2, silence);
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(interleaved[2 * i], 1000.0f + float(i)) << i;
        ASSERT_EQ(interleaved[2 * i + 1], 0.0f) << i;
    }
    EXPECT_EQ(Inspect::EchoIndex(*kernel), 0);
}

TEST(TarnbyKernel, LevelsFollowTheChannel)
{
    struct Row {
        std::uint32_t channel;
        float dry;
    } rows[] = {{0, 0.25f}, {1, -0.5f}};
    KernelHost host(32000);
    host.SetParameter(kParam_mainvol_L, 32);
    host.SetParameter(kParam_mainvol_R, -64);
    for (const Row& row : rows) {
        auto kernel = host.MakeKernel(row.channel);
        std::vector<float> samples = Impulse(4);
        ProcessInPlace(*kernel, samples);
        EXPECT_EQ(samples[0], row.dry);
    }
}

// The taps reach the weights on any change, also right after construction
// and reset when their integers cancel, and a loop that overflowed recovers.
TEST(TarnbyKernel, TapsAndAnOverflowReachTheEchoThroughTheParameters)
{
    KernelHost host(32000);
    host.SetEchoOnly(64);
    host.SetTaps({127, 127});
    auto kernel = host.MakeKernel();
    std::vector<float> samples = Impulse(1024);
    ProcessInPlace(*kernel, samples);
    const std::vector<float> w = Inspect::Weights(*kernel);
    EXPECT_NE(w[8], 0.0f);
    EXPECT_EQ(samples[520], 0.5f * w[8]);

    kernel->Reset();
    host.SetTaps({127}); // pass-through: one unity weight on the newest value
    samples = Impulse(1024);
    ProcessInPlace(*kernel, samples);
    EXPECT_EQ(NonZero(samples), std::vector<std::size_t>{512});

    host.SetParameter(kParam_echoFB, -128);
    host.SetParameter(kParam_echodelay, 0);
    samples.assign(4096, 1e38f);
    ProcessInPlace(*kernel, samples);
    for (float v : Inspect::EchoLine(*kernel)) ASSERT_TRUE(std::isfinite(v));
}

} // namespace
