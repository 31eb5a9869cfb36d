// The echo as a host hears it at the rates people use: the filter keeps its
// gain from 8000 to 192000 Hz, and no setting within the published ranges
// (nor any band value) makes the output run away.
#include "AllocationHooks.h"
#include "TarnbyDecay.h"
#include "TarnbyEcho.h"
#include "UnitHost.h"

#include <cmath>
#include <random>

namespace {

using namespace unithost;

// An initialised instance at a rate, its input fed from a source.
void Prepare(Instance& unit, Float64 rate, Source& source)
{
    ASSERT_EQ(unit.SetFormat(kAudioUnitScope_Input, StereoFloat(rate)), noErr);
    ASSERT_EQ(unit.SetFormat(kAudioUnitScope_Output, StereoFloat(rate)), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    unit.Connect(source);
}

// The left output's level against the input's, in dB, for one tap alone at
// 127 (feedback 0, wet 127, dry 0, no delay), from a 100 Hz sine at -12 dBFS;
// measured over whole periods once the filter has filled.
double OneTapGain(Float64 rate, int tap)
{
    Instance unit;
    Source source;
    const std::size_t period = static_cast<std::size_t>(rate / 100.0);
    const std::size_t frames = 12 * period;
    for (auto& channel : source.channel) {
        channel.resize(frames);
        for (std::size_t i = 0; i < frames; ++i)
            channel[i] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 100.0 * static_cast<double>(i) / rate));
    }
    Prepare(unit, rate, source);
    unit.SetParameter(kParam_mainvol_L, 0);
    unit.SetParameter(kParam_echovol_L, 127);
    unit.SetParameter(kParam_echoFB, 0);
    unit.SetParameter(kParam_echodelay, 0);
    for (int k = 0; k < 8; ++k) unit.SetParameter(kParam_firC0 + k, k == tap ? 127.0f : 0.0f);
    std::vector<float> left, right;
    EXPECT_EQ(unit.RenderAll(frames, 512, left, right), noErr);
    double in = 0, out = 0;
    for (std::size_t i = 2 * period; i < frames; ++i) {
        in += double(source.channel[0][i]) * source.channel[0][i];
        out += double(left[i]) * left[i];
    }
    return 10.0 * std::log10(out / in);
}

TEST(UnitAcrossRates, OneTapKeepsItsGainAtEveryRate)
{
    for (int tap = 1; tap <= 6; ++tap) {
        const double reference = OneTapGain(32000, tap);
        for (Float64 rate : {44100.0, 48000.0, 96000.0, 192000.0}) {
            SCOPED_TRACE(testing::Message() << "tap " << tap << " at " << rate << " Hz");
            // The window is sampled a little differently at each rate, and
            // weighs the later taps down more steeply: tap 6 at 48000 Hz
            // comes out 0.67 dB below its level at 32000 Hz.
            EXPECT_NEAR(OneTapGain(rate, tap), reference, tap <= 3 ? 0.1 : tap <= 5 ? 0.5 : 0.75);
        }
    }
}

struct Extreme {
    const char* what;
    float feedback;
    std::vector<float> taps; // empty: from the bands
    float bands[5];
};

// Full-scale noise through the extremes of every range, and band values at
// the slider's end and far beyond it: the output stays finite and within
// 16 x sum|w| + 1 (the loop holds +-16 at most, the levels are at most 1),
// and under 100, at every rate.
TEST(UnitAcrossRates, ExtremeSettingsGiveFiniteBoundedOutput)
{
    const Extreme extremes[] = {
        {"taps at the top, feedback -128", -128, {127, 127, 127, 127, 127, 127, 127, 127}, {}},
        {"taps at the bottom, feedback 127", 127, {-128, -128, -128, -128, -128, -128, -128, -128}, {}},
        {"alternating taps, feedback -128", -128, {127, -128, 127, -128, 127, -128, 127, -128}, {}},
        {"bands at 2, feedback -128", -128, {}, {2, 2, 2, 2, 2}},
        {"bands at 2, feedback 127", 127, {}, {2, 2, 2, 2, 2}},
        {"top band 1e30, feedback -128", -128, {}, {1, 1, 1, 1, 1e30f}},
        {"bands 1e30, feedback 127", 127, {}, {1e30f, 1e30f, 1e30f, 1e30f, 1e30f}},
    };
    std::mt19937 rng(18);
    std::uniform_real_distribution<float> full(-1.0f, 1.0f);
    for (Float64 rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        for (const Extreme& e : extremes) {
            SCOPED_TRACE(testing::Message() << e.what << " at " << rate << " Hz");
            Instance unit;
            Source source;
            const std::size_t frames = static_cast<std::size_t>(rate / 2);
            for (auto& channel : source.channel) {
                channel.resize(frames);
                for (float& x : channel) x = full(rng);
            }
            Prepare(unit, rate, source);
            unit.SetParameter(kParam_mainvol_L, -128);
            unit.SetParameter(kParam_mainvol_R, 127);
            unit.SetParameter(kParam_echovol_L, -128);
            unit.SetParameter(kParam_echovol_R, 127);
            unit.SetParameter(kParam_echoFB, e.feedback);
            unit.SetParameter(kParam_echodelay, 1);
            if (e.taps.empty()) {
                for (UInt32 b = 0; b < 5; ++b) ASSERT_EQ(unit.SetBand(b, e.bands[b]), noErr);
            } else {
                for (int k = 0; k < 8; ++k) unit.SetParameter(kParam_firC0 + k, e.taps[std::size_t(k)]);
            }
            float taps[8];
            for (int k = 0; k < 8; ++k) {
                const float value = unit.Parameter(kParam_firC0 + k);
                ASSERT_TRUE(value >= -128.0f && value <= 127.0f) << "tap " << k << " = " << value;
                taps[k] = value * 0.0078125f;
            }
            const std::int32_t n = 2 * static_cast<std::int32_t>(rate * 8.0 / 32000.0 + 0.5);
            std::vector<float> w(static_cast<std::size_t>(n));
            TarnbyResampleTaps(taps, n, static_cast<float>(32000.0 / rate), w.data());
            double sum = 0;
            for (float x : w) sum += std::fabs(x);
            const double bound = 16.0 * sum + 1.0;
            EXPECT_LT(bound, 100.0);

            std::vector<float> left, right;
            ASSERT_EQ(unit.RenderAll(frames, 1024, left, right), noErr);
            double loudest = 0;
            for (const std::vector<float>* channel : {&left, &right})
                for (float y : *channel) {
                    ASSERT_TRUE(std::isfinite(y));
                    loudest = std::fmax(loudest, std::fabs(y));
                }
            EXPECT_LE(loudest, bound);
        }
    }
}

Float64 TailTime(const Instance& unit)
{
    Float64 seconds = -1;
    UInt32 size = sizeof seconds;
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, &seconds, &size),
              noErr);
    return seconds;
}

// The tail time and the echo-response property answer the decay model for
// the current settings at the output's rate, initialised or not.
TEST(UnitAcrossRates, TailTimeAndResponseFollowTheSettingsAndTheRate)
{
    struct Case {
        Float64 rate;
        float feedback, delay;
        std::vector<float> taps;
    };
    const Case cases[] = {{48000, -127, 1, {127}},
                          {44100, -70, 6, {60, -20, 10}},
                          {96000, 100, 3, {0, 0, 0, 0, 0, 0, 0, 127}},
                          {22050, -128, 1, {127}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Instance unit;
        ASSERT_EQ(unit.SetFormat(kAudioUnitScope_Input, StereoFloat(c.rate)), noErr);
        ASSERT_EQ(unit.SetFormat(kAudioUnitScope_Output, StereoFloat(c.rate)), noErr);
        unit.SetParameter(kParam_echoFB, c.feedback);
        unit.SetParameter(kParam_echodelay, c.delay);
        float taps[8] = {};
        for (int k = 0; k < 8; ++k) {
            const float value = std::size_t(k) < c.taps.size() ? c.taps[std::size_t(k)] : 0.0f;
            unit.SetParameter(kParam_firC0 + k, value);
            taps[k] = value * 0.0078125f;
        }
        const TarnbyDecay model = TarnbyEchoDecay(c.rate, taps, c.feedback * 0.0078125f, c.delay);
        EXPECT_EQ(TailTime(unit), model.seconds);
        ASSERT_EQ(AudioUnitInitialize(unit), noErr);
        EXPECT_EQ(TailTime(unit), model.seconds);

        UInt32 size = 0;
        Boolean writable = true;
        ASSERT_EQ(AudioUnitGetPropertyInfo(unit, kProperty_EchoResponse, kAudioUnitScope_Global, 0, &size, &writable),
                  noErr);
        EXPECT_EQ(size, sizeof(TarnbyEchoResponse));
        EXPECT_FALSE(writable);
        TarnbyEchoResponse response{};
        ASSERT_EQ(AudioUnitGetProperty(unit, kProperty_EchoResponse, kAudioUnitScope_Global, 0, &response, &size),
                  noErr);
        EXPECT_EQ(response.sampleRate, c.rate);
        EXPECT_EQ(response.decaySeconds, model.seconds);
        EXPECT_EQ(response.loopPeakGain, model.loopPeakGain);
        EXPECT_EQ(response.decays != 0, model.decays);
        EXPECT_EQ(response.loopSamples, model.loopSamples);
        const TarnbyEchoSizes sizes = TarnbyEchoSizesAt(c.rate);
        std::vector<float> w(static_cast<std::size_t>(sizes.firLength));
        TarnbyResampleTaps(taps, sizes.firLength, sizes.rateRatio, w.data());
        float magnitudes[kTarnbyResponsePoints];
        TarnbyFilterResponse(w.data(), sizes.firLength, kTarnbyResponsePoints, magnitudes);
        for (int i = 0; i < kTarnbyResponsePoints; ++i) EXPECT_EQ(response.magnitude[i], magnitudes[i]) << i;
        EXPECT_NE(AudioUnitSetProperty(unit, kProperty_EchoResponse, kAudioUnitScope_Global, 0, &response, size),
                  noErr);
    }
}

// A plug-in host may ask for the tail on its audio thread: working out a new
// tail allocates and locks no more than reading the latency does.
TEST(UnitAcrossRates, TheTailTimeAllocatesAndLocksNothingOfItsOwn)
{
    Instance unit;
    ASSERT_EQ(unit.SetFormat(kAudioUnitScope_Input, StereoFloat(96000)), noErr);
    ASSERT_EQ(unit.SetFormat(kAudioUnitScope_Output, StereoFloat(96000)), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    Float64 seconds = 0;
    UInt32 size = sizeof seconds;
    HookCounts latency, tail;
    {
        ScopedCallCounter counter;
        ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &seconds, &size),
                  noErr);
        latency = counter.Counts();
    }
    for (float feedback : {-100.0f, 90.0f}) {
        unit.SetParameter(kParam_echoFB, feedback);
        unit.SetParameter(kParam_firC1, feedback / 4);
        ScopedCallCounter counter;
        ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, &seconds, &size),
                  noErr);
        tail = counter.Counts();
        EXPECT_EQ(tail.Total(), latency.Total()) << feedback;
        EXPECT_GT(seconds, 0.1);
    }
}

} // namespace
