// Lifecycle, formats and render, through the host calls.
#include "AllocationHooks.h"
#include "ParameterEvents.h"
#include "UnitHost.h"

#include <cmath>

namespace {

using namespace unithost;

// Drives units through initialize, render, reset and uninitialize, and checks the output sample by
// sample. Several tests feed a single impulse and use NonZero to turn the output into a list of
// frames, so the delay can be read off as the place of the echo. Levels are compared exactly,
// which works because a whole setting divided by 128 has an exact float value. Formats have to be
// set before initialize, and a render needs a new sample time to run the kernels again. Hooks
// around some calls count allocations or make them fail.
std::vector<std::size_t> NonZero(const std::vector<float>& v)
{
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0.0f) at.push_back(i);
    return at;
}

// An impulse on the left at frame 0, silence on the right.
void LeftImpulse(Source& s, std::size_t frames)
{
    s.channel[0].assign(frames, 0.0f);
    s.channel[1].assign(frames, 0.0f);
    // Needs at least one frame. The read position is not touched, so the impulse comes at frame 0
    // only from a fresh Source.
    s.channel[0][0] = 1.0f;
}

// Where the default settings put the first echo of an impulse: 6 steps.
struct RateCase {
    Float64 rate;
    // The three cases fit a delay of 96 ms with the fraction dropped at the end: 0.096 * 48000 is
    // 4608, while 0.096 * 44100 is 4233.6 and gives 4233.
    std::size_t echoAt;
};

TEST(UnitLifecycle, KernelsAreMadeAtTheOutputRateOfEachInitialize)
{
    Instance unit;
    const RateCase cases[] = {{48000, 4608}, {44100, 4233}, {32000, 3072}};
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.rate);
        // Accepted in later rounds because the round before ended with an uninitialize; an
        // initialized unit refuses a new format.
        ASSERT_EQ(unit.SetFormat(kAudioUnitScope_Output, StereoFloat(c.rate)), noErr);
        EXPECT_EQ(unit.Format(kAudioUnitScope_Output).mSampleRate, c.rate);
        HookCounts made;
        {
            ScopedCallCounter counter;
            ASSERT_EQ(AudioUnitInitialize(unit), noErr);
            // Copied out, since the counter ends with this block.
            made = counter.Counts();
        }
        // Two kernels, each with its echo line, history and weights.
        EXPECT_GE(made.news, 2);
        // A lower bound, because the platform's own allocations are counted as well.
        EXPECT_GE(made.callocs, 6);
        Source source;
        // 5000 frames take in the first echo at all three rates and stop before a second one,
        // which at 32000 Hz would come at 6144. So exactly two non-zero frames are expected.
        LeftImpulse(source, 5000);
        unit.Connect(source);
        std::vector<float> left, right;
        ASSERT_EQ(unit.RenderAll(5000, 512, left, right), noErr);
        EXPECT_EQ(NonZero(left), (std::vector<std::size_t>{0, c.echoAt}));
        EXPECT_EQ(left[0], 127 / 128.0f);
        // The wet level of 50 alone; the feedback of -70 leaves no mark on the first echo.
        EXPECT_EQ(left[c.echoAt], 50 / 128.0f);
        // The left impulse must not leak into the other channel.
        EXPECT_TRUE(NonZero(right).empty());
        HookCounts freed;
        {
            ScopedCallCounter counter;
            ASSERT_EQ(AudioUnitUninitialize(unit), noErr);
            freed = counter.Counts();
        }
        EXPECT_GE(freed.deletes, 2);
        EXPECT_GE(freed.frees, 6);
        // No kernels any more: nothing renders.
        std::vector<float> l(16), r(16);
        EXPECT_EQ(unit.Render(16, 9999, l.data(), r.data()), kAudioUnitErr_Uninitialized);
    }
}

TEST(UnitLifecycle, OutOfMemoryWhileMakingKernelsLeavesTheUnitUninitialized)
{
    Instance unit;
    // Each kernel allocates four buffers (echo line, history, weights, block
    // scratch): fail each of the eight in turn.
    for (long n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        FailCallocAt(n);
        const OSStatus err = AudioUnitInitialize(unit);
        const bool reached = CallocCallsSinceArmed() == n;
        // Disarmed before the checks and the vectors below, which may allocate.
        FailCallocAt(0);
        // Fatal, because an allocation that was not reached means the count of eight no longer
        // holds and the later rounds would test nothing.
        ASSERT_TRUE(reached);
        EXPECT_EQ(err, memFullErr);
        std::vector<float> l(16), r(16);
        // For n above 1 some buffers had already been made when the failure came, yet the unit
        // must not pass for initialized.
        EXPECT_EQ(unit.Render(16, 0, l.data(), r.data()), kAudioUnitErr_Uninitialized);
    }
    // The same instance has to recover, with no close and reopen in between.
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    Source source;
    LeftImpulse(source, 5000);
    unit.Connect(source);
    std::vector<float> left, right;
    ASSERT_EQ(unit.RenderAll(5000, 1000, left, right), noErr);
    // 4233 is the 44100 Hz case above, which is thus the output rate of a unit nobody has set.
    EXPECT_EQ(NonZero(left), (std::vector<std::size_t>{0, 4233}));
}

TEST(UnitLifecycle, ParametersAndBandsSurviveInitializeUninitializeAndReset)
{
    Instance unit;
    // Has to come before the sets below, because a band write would overwrite the value given to
    // parameter 9.
    ASSERT_EQ(unit.SetBand(3, 0.73f), noErr); // rewrites all eight taps
    const float tap0 = unit.Parameter(6);
    // 200 lies above the published 127, and 6.7 below falls between two steps; both are kept as
    // given, neither clamped nor rounded.
    unit.SetParameter(9, 200.0f);
    unit.SetParameter(5, 6.7f);
    unit.SetParameter(0, -128.0f);
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(unit.Parameter(9), 200.0f);
        EXPECT_EQ(unit.Parameter(5), 6.7f);
        EXPECT_EQ(unit.Parameter(0), -128.0f);
        EXPECT_EQ(unit.Parameter(6), tap0);
        EXPECT_EQ(unit.Band(3), 0.73f);
        EXPECT_EQ(unit.Band(0), 1.0f);
    };
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    check("initialized");
    ASSERT_EQ(AudioUnitReset(unit, kAudioUnitScope_Global, 0), noErr);
    check("reset");
    ASSERT_EQ(AudioUnitUninitialize(unit), noErr);
    check("uninitialized");
}

TEST(UnitLifecycle, FreshUnitDefaultsAndParameterIdsOutOfRange)
{
    Instance unit;
    // Indexed by parameter id. Ids 6 to 13 are the eight taps, and the right wet level is the
    // negative of the left.
    const float defaults[14] = {127, 127, 50, -50, -70, 6, 127, 0, 0, 0, 0, 0, 0, 0};
    for (UInt32 id = 0; id < 14; ++id) EXPECT_EQ(unit.Parameter(id), defaults[id]) << id;
    for (UInt32 band = 0; band < 5; ++band) EXPECT_EQ(unit.Band(band), 1.0f) << band;
    AudioUnitParameterValue v = 0;
    // 14 is the first id past the end.
    EXPECT_EQ(AudioUnitGetParameter(unit, 14, kAudioUnitScope_Global, 0, &v), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(AudioUnitSetParameter(unit, 14, kAudioUnitScope_Global, 0, 1.0f, 0), kAudioUnitErr_InvalidParameter);
}

TEST(UnitFormats, OnlyStereoNonInterleavedAtSupportedRatesIsAccepted)
{
    // Both ends belong to the accepted range: 2000 and 1536000 pass, 1999 and 1536001 do not. NaN
    // has a row of its own because it compares false with either end, so a check that merely asks
    // whether a rate lies outside would let it through.
    struct Row {
        const char* what;
        AudioUnitScope scope;
        AudioStreamBasicDescription format;
        OSStatus result;
    } rows[] = {
        {"mono input", kAudioUnitScope_Input, StereoFloat(44100, 1), kAudioUnitErr_FormatNotSupported},
        {"mono output", kAudioUnitScope_Output, StereoFloat(44100, 1), kAudioUnitErr_FormatNotSupported},
        {"four channels", kAudioUnitScope_Output, StereoFloat(44100, 4), kAudioUnitErr_FormatNotSupported},
        {"interleaved stereo", kAudioUnitScope_Input, StereoFloat(44100, 2, true), kAudioUnitErr_FormatNotSupported},
        {"below 2000 Hz", kAudioUnitScope_Output, StereoFloat(1999), kAudioUnitErr_FormatNotSupported},
        {"above 1536000 Hz", kAudioUnitScope_Input, StereoFloat(1536001), kAudioUnitErr_FormatNotSupported},
        {"NaN rate", kAudioUnitScope_Output, StereoFloat(std::nan("")), kAudioUnitErr_FormatNotSupported},
        {"2000 Hz", kAudioUnitScope_Output, StereoFloat(2000), noErr},
        {"1536000 Hz", kAudioUnitScope_Input, StereoFloat(1536000), noErr},
        {"48000 Hz", kAudioUnitScope_Output, StereoFloat(48000), noErr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new unit for each row, so that an accepted format does not become the next row's
        // starting point.
        Instance unit;
        const AudioStreamBasicDescription before = unit.Format(row.scope);
        EXPECT_EQ(unit.SetFormat(row.scope, row.format), row.result);
        const AudioStreamBasicDescription after = unit.Format(row.scope);
        if (row.result == noErr) {
            EXPECT_EQ(after.mSampleRate, row.format.mSampleRate);
            EXPECT_EQ(after.mChannelsPerFrame, 2u);
            // One scope was set and the other left as it was; initialize has to accept that, at
            // the two extreme rates as well.
            EXPECT_EQ(AudioUnitInitialize(unit), noErr);
        } else {
            // Compares the whole struct, so a refused set may not have changed even a single
            // field.
            EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
        }
    }
}

TEST(UnitFormats, SampleRatePropertyFollowsTheSameRule)
{
    Instance unit;
    const Float64 before = unit.Format(kAudioUnitScope_Output).mSampleRate;
    // Below the lower limit of 2000, so the rate property must refuse it just as the stream format
    // does.
    Float64 rate = 1000.0;
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, &rate, sizeof rate),
              kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(unit.Format(kAudioUnitScope_Output).mSampleRate, before);
    rate = 96000.0;
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, &rate, sizeof rate),
              noErr);
    EXPECT_EQ(unit.Format(kAudioUnitScope_Output).mSampleRate, 96000.0);
}

TEST(UnitFormats, NoChangeWhileInitialized)
{
    Instance unit;
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(unit.SetFormat(kAudioUnitScope_Output, StereoFloat(48000)), kAudioUnitErr_Initialized);
    // This proves something because the default rate is not 48000.
    EXPECT_NE(unit.Format(kAudioUnitScope_Output).mSampleRate, 48000.0);
}

TEST(UnitFormats, ChannelsTailAndLatencyAsPublished)
{
    Instance unit;
    AUChannelInfo pairs[4] = {};
    UInt32 size = sizeof pairs;
    ASSERT_EQ(
        AudioUnitGetProperty(unit, kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0, pairs, &size),
        noErr);
    // Room for four pairs was offered; the size comes back cut down to the single pair the unit
    // has.
    ASSERT_EQ(size, sizeof(AUChannelInfo));
    EXPECT_EQ(pairs[0].inChannels, 2);
    EXPECT_EQ(pairs[0].outChannels, 2);
    Float64 seconds = -1;
    size = sizeof seconds;
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &seconds, &size),
              noErr);
    EXPECT_EQ(seconds, 0.0);
    // The defaults ring for a while (feedback -70 over 6 steps); the tail
    // property's values are tested with the decay model.
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, &seconds, &size),
              noErr);
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 5.0);
}

// Renders the same input twice, once per in-place setting, and once into the
// unit's own buffers.
TEST(UnitRender, InPlaceNotInPlaceAndOwnBuffersGiveTheSameOutput)
{
    Source source;
    source.channel[0].assign(3000, 0.0f);
    source.channel[1].assign(3000, 0.0f);
    for (int i = 0; i < 50; ++i) {
        source.channel[0][i] = std::sin(0.2f * float(i)) * 0.5f;
        // The right channel starts 7 frames later and has another shape, so swapped channels would
        // show.
        source.channel[1][i + 7] = std::cos(0.3f * float(i)) * 0.25f;
    }
    std::vector<float> reference[2];
    for (UInt32 inPlace : {1u, 0u}) {
        SCOPED_TRACE(inPlace);
        Instance unit;
        // One delay step is about 705 frames at 44100 Hz, so echoes fall inside the 3000 frames
        // and are compared as well. The default of 6 steps would put the first one at 4233, out of
        // reach.
        unit.SetParameter(5, 1);
        ASSERT_EQ(unit.SetUInt32(kAudioUnitProperty_InPlaceProcessing, inPlace), noErr);
        ASSERT_EQ(AudioUnitInitialize(unit), noErr);
        // A copy with its position still at 0, so each pass gets the same input.
        Source s = source;
        unit.Connect(s);
        std::vector<float> left, right;
        ASSERT_EQ(unit.RenderAll(3000, 300, left, right), noErr);
        // The in-place pass comes first and becomes the reference for the other two.
        if (reference[0].empty()) {
            reference[0] = left;
            reference[1] = right;
            EXPECT_FALSE(NonZero(left).empty());
        } else {
            EXPECT_EQ(left, reference[0]);
            EXPECT_EQ(right, reference[1]);
        }
    }
    // NULL buffers: the unit hands back its own, with the same content.
    Instance unit;
    unit.SetParameter(5, 1);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    Source s = source;
    unit.Connect(s);
    for (std::size_t at = 0; at < 3000; at += 300) {
        // Has to match the two-buffer list in Render, which copies that many bytes into it.
        struct {
            UInt32 n;
            AudioBuffer b[2];
        } got{};
        ASSERT_EQ(unit.Render(300, Float64(at), nullptr, nullptr, nullptr, reinterpret_cast<AudioBufferList*>(&got)),
                  noErr);
        for (int ch = 0; ch < 2; ++ch) {
            ASSERT_NE(got.b[ch].mData, nullptr);
            const float* p = static_cast<const float*>(got.b[ch].mData);
            // The pointers come from this block's render, so they are read before the next one may
            // reuse the buffers.
            for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(p[i], reference[ch][at + i]) << ch << " " << at + i;
        }
    }
}

TEST(UnitRender, BypassPassesTheInputAndSwitchingItOffResets)
{
    Instance unit;
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    Source source;
    // The three runs below use 1000 + 1000 + 6000 frames of it.
    LeftImpulse(source, 8000);
    // These values are exact in a float and differ from frame to frame, so even a shift by one
    // frame would fail the comparison under bypass.
    for (std::size_t i = 1000; i < 2000; ++i) source.channel[1][i] = float(i) / 4096.0f;
    unit.Connect(source);

    std::vector<float> left, right;
    ASSERT_EQ(unit.RenderAll(1000, 500, left, right), noErr);
    EXPECT_EQ(left[0], 127 / 128.0f);

    ASSERT_EQ(unit.SetUInt32(kAudioUnitProperty_BypassEffect, 1), noErr);
    ASSERT_EQ(unit.RenderAll(1000, 500, left, right, 1000), noErr);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(right[i], source.channel[1][1000 + i]) << i;
    EXPECT_TRUE(NonZero(left).empty());

    // The echo of frame 0 was due at 4233; the reset drops it.
    ASSERT_EQ(unit.SetUInt32(kAudioUnitProperty_BypassEffect, 0), noErr);
    // Had it been kept, the echo would come at index 2233 of this run, or at 3233 if the delay
    // line stood still during bypass. Both lie inside the 6000 frames.
    ASSERT_EQ(unit.RenderAll(6000, 500, left, right, 2000), noErr);
    EXPECT_TRUE(NonZero(left).empty());
}

TEST(UnitRender, SilenceFlagFollowsTheInput)
{
    Instance unit;
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    Source source;
    unit.Connect(source);
    std::vector<float> l(256), r(256);
    // Going to false and back shows that the flag does not stick. The Source is empty, so the
    // samples are zero in all three rounds and just the flag differs.
    for (bool silent : {true, false, true}) {
        source.silent = silent;
        AudioUnitRenderActionFlags flags = 0;
        // The position has moved on by 256 since the last round, which makes it a new sample time.
        ASSERT_EQ(unit.Render(256, Float64(source.position), l.data(), r.data(), &flags), noErr);
        EXPECT_EQ((flags & kAudioUnitRenderAction_OutputIsSilence) != 0, silent);
    }
}

TEST(UnitRender, SameSampleTimeTwiceRendersOnce)
{
    Instance unit;
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    Source source;
    LeftImpulse(source, 6000);
    unit.Connect(source);
    std::vector<float> left(6000), right(6000);
    ASSERT_EQ(unit.Render(512, 0, left.data(), right.data()), noErr);
    std::vector<float> again(512, 9.0f), againRight(512, 9.0f);
    ASSERT_EQ(unit.Render(512, 0, again.data(), againRight.data()), noErr);
    // A second pull would make this 2. Had the kernels run again, the impulse would lie 512 frames
    // deeper and its echo would come at 3721.
    EXPECT_EQ(source.calls, 1);
    for (std::size_t at = 512; at < 6000; at += 512) {
        const UInt32 n = UInt32(std::min<std::size_t>(512, 6000 - at));
        ASSERT_EQ(unit.Render(n, Float64(at), left.data() + at, right.data() + at), noErr);
    }
    // The kernels ran once per sample time: the echo is where it belongs.
    EXPECT_EQ(NonZero(left), (std::vector<std::size_t>{0, 4233}));
}

TEST(UnitRender, FrameLimitAndFailingCallback)
{
    Instance unit;
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // One frame more than the limit of 1156 tested below.
    std::vector<float> l(1157), r(1157);
    EXPECT_EQ(unit.Render(16, 0, l.data(), r.data()), kAudioUnitErr_NoConnection);
    Source source;
    unit.Connect(source);
    // Time 0 again: the render that failed for want of an input does not count as done.
    EXPECT_EQ(unit.Render(1156, 0, l.data(), r.data()), noErr);
    EXPECT_EQ(unit.Render(1157, 1156, l.data(), r.data()), kAudioUnitErr_TooManyFramesToProcess);
    // The callback's own code has to reach the host unchanged.
    source.failWith = -1234;
    EXPECT_EQ(unit.Render(64, 2000, l.data(), r.data()), -1234);
}

using testsupport::Immediate;
using testsupport::Ramp;

TEST(UnitRender, ScheduledEventsLandOnTheirFrames)
{
    Instance unit;
    unit.SetParameter(2, 0); // no echo on the left: the output is the dry level times 1.0
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    Source source;
    // A constant input of 1.0 turns the output into a plot of the level.
    source.channel[0].assign(1024, 1.0f);
    source.channel[1].assign(1024, 0.0f);
    unit.Connect(source);

    // Level 64 from frame 100, then a ramp that starts at frame 200 with 32 and reaches 96 after
    // 300 frames, at frame 500.
    const AudioUnitParameterEvent events[] = {Immediate(0, 100, 64), Ramp(0, 200, 300, 32, 96)};
    // Scheduled before the render they belong to; their offsets count from its first frame.
    ASSERT_EQ(AudioUnitScheduleParameters(unit, events, 2), noErr);
    std::vector<float> left(1024), right(1024);
    ASSERT_EQ(unit.Render(1024, 0, left.data(), right.data()), noErr);

    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(left[i], 127 / 128.0f) << i;
    for (std::size_t i = 100; i < 200; ++i) ASSERT_EQ(left[i], 64 / 128.0f) << i;
    EXPECT_EQ(left[200], 32 / 128.0f);
    // Between its ends the ramp may not fall or pass 96; the size of a step is left open.
    for (std::size_t i = 201; i < 500; ++i) {
        ASSERT_GE(left[i], left[i - 1]) << i;
        ASSERT_LE(left[i], 96 / 128.0f) << i;
    }
    for (std::size_t i = 500; i < 1024; ++i) ASSERT_EQ(left[i], 96 / 128.0f) << i;
    // After the block the parameter reads back as the ramp's end value.
    EXPECT_EQ(unit.Parameter(0), 96.0f);
}

TEST(UnitRender, TheRenderRoadNeitherAllocatesNorLocks)
{
    Instance unit;
    unit.SetParameter(5, 15);
    // Gives -18 for parameter 6 up to 31 for parameter 13, with no zero among them. The cast to
    // int matters: 42 - 60 in unsigned arithmetic would wrap round to a huge number.
    for (UInt32 id = 6; id < 14; ++id) unit.SetParameter(id, float(int(id) * 7 - 60));
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    Source source;
    source.channel[0].assign(20000, 0.25f);
    source.channel[1].assign(20000, -0.25f);
    unit.Connect(source);
    // Sized for the largest block before any counting begins.
    std::vector<float> left(1156), right(1156);
    const AudioUnitParameterEvent events[] = {Immediate(0, 10, 64), Ramp(13, 20, 600, 0, 90), Immediate(7, 900, 3)};

    struct Step {
        const char* what;
        UInt32 frames;
        bool own;
    } steps[] = {{"first render", 512, false},
                 {"scheduled events", 1156, false},
                 {"unit's buffers", 256, true},
                 {"bypassed", 128, false},
                 {"tap change", 333, false}};
    Float64 time = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Events, bypass and parameters are set outside the counted block, so the count covers the
        // render alone.
        if (std::string(step.what) == "scheduled events") {
            ASSERT_EQ(AudioUnitScheduleParameters(unit, events, 3), noErr);
        }
        if (std::string(step.what) == "bypassed") {
            ASSERT_EQ(unit.SetUInt32(kAudioUnitProperty_BypassEffect, 1), noErr);
        }
        // Leaves bypass and changes a tap together, so the next render has both to take in.
        if (std::string(step.what) == "tap change") {
            ASSERT_EQ(unit.SetUInt32(kAudioUnitProperty_BypassEffect, 0), noErr);
            unit.SetParameter(6, 11);
        }
        HookCounts counts;
        OSStatus err;
        {
            ScopedCallCounter counter;
            // The status is kept and checked after the counted block, where an assertion's own
            // allocations do no harm.
            err = unit.Render(step.frames, time, step.own ? nullptr : left.data(), step.own ? nullptr : right.data());
            counts = counter.Counts();
        }
        ASSERT_EQ(err, noErr);
        EXPECT_EQ(counts.Total(), 0) << "malloc " << counts.mallocs << ", calloc " << counts.callocs << ", realloc "
                                     << counts.reallocs << ", free " << counts.frees << ", new " << counts.news
                                     << ", delete " << counts.deletes << ", mutex " << counts.mutexLocks;
        // A repeated sample time would not run the kernels, and the count would be zero for the
        // wrong reason.
        time += step.frames;
    }
}

TEST(UnitRender, TheCountersSeeAllocationsInsideTheComponent)
{
    // The same counters around a call that must allocate (opening an
    // instance): they do see the component's and the platform's allocations.
    ASSERT_NE(Tarnby(), nullptr);
    AudioComponentInstance unit = nullptr;
    HookCounts counts;
    {
        ScopedCallCounter counter;
        // Tarnby() was already called above, so the registration is done and the open is what gets
        // counted.
        ASSERT_EQ(AudioComponentInstanceNew(Tarnby(), &unit), noErr);
        counts = counter.Counts();
    }
    EXPECT_GT(counts.news, 0);
    EXPECT_GT(counts.mutexLocks, 0);
    EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
}

} // namespace
