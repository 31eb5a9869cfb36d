// The decay model against the echo itself: a full-scale impulse through the
// echo at full wet level, and the time of the last output sample at or above
// -90 dBFS. The model must never report less, and at most 1.2 times as much.
#include "EchoHost.h"
#include "TarnbyDecay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Seconds to the last sample at or above -90 dBFS (0 if none), rendering
// until the line and the filter's history hold nothing or the 30 s cap.
double MeasuredDecay(double rate, const std::vector<float>& tapValues, float feedback, float delay)
{
    TarnbyEcho echo(rate);
    float taps[8] = {};
    for (std::size_t k = 0; k < tapValues.size(); ++k) taps[k] = tapValues[k] * 0.0078125f;
    echo.UseTaps(taps);
    const std::int32_t limit = echo.LoopLimit(delay);
    const double threshold = std::pow(10.0, -4.5);
    const double longest = kTarnbyLongestDecaySeconds * rate;
    std::vector<float> block(4096);
    double last = -1.0;
    FloatingPointModeGuard guard;
    for (double at = 0; at < longest; at += double(block.size())) {
        std::fill(block.begin(), block.end(), 0.0f);
        if (at == 0) block[0] = 1.0f;
        echo.Process(block.data(), block.data(), std::uint32_t(block.size()), 0.0f, -1.0f, feedback * 0.0078125f,
                     limit);
        for (std::size_t i = 0; i < block.size(); ++i)
            if (std::fabs(block[i]) >= threshold) last = at + double(i);
        bool quiet = true;
        for (float v : TarnbyEchoProbe::EchoLine(echo)) quiet = quiet && v == 0.0f;
        for (float v : TarnbyEchoProbe::History(echo)) quiet = quiet && v == 0.0f;
        if (quiet) break;
    }
    return last < 0 ? 0.0 : std::min(last / rate, kTarnbyLongestDecaySeconds);
}

TarnbyDecay Model(double rate, const std::vector<float>& tapValues, float feedback, float delay)
{
    float taps[8] = {};
    for (std::size_t k = 0; k < tapValues.size(); ++k) taps[k] = tapValues[k] * 0.0078125f;
    return TarnbyEchoDecay(rate, taps, feedback * 0.0078125f, delay);
}

// Feedback x delay x taps (some of them what band settings give) x rate.
TEST(TarnbyDecay, ReportedTailCoversTheMeasuredOneWithinAFifth)
{
    const std::vector<float> tapSets[] = {
        {127},                                // the defaults: one unity weight
        {64},                                 // the general path
        {60, -20, 10},                        // a soft low pass
        {0, 127},                             // one later tap alone
        {55, -39, 7, 11, -7, -5, 7, 1},       // band 4 alone at 1
        {111, -11, 0, 11, 15, 11, 0, -11},    // band 2 off
        {127, 7, -27, -10, 25, 17, -16, -26}, // the mixed bands, tap 0 held at 127
    };
    const float feedbacks[] = {-70, -127, 100, 50};
    const float delays[] = {0, 0.3f, 1, 6, 15};
    double worst = 0;
    int compared = 0;
    for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        for (const std::vector<float>& taps : tapSets) {
            for (float feedback : feedbacks) {
                for (float delay : delays) {
                    SCOPED_TRACE(testing::Message() << rate << " Hz, tap 0 " << taps[0] << ", feedback " << feedback
                                                    << ", delay " << delay);
                    const TarnbyDecay model = Model(rate, taps, feedback, delay);
                    if (!model.decays) continue; // below
                    // The longest tails cost the most to render; a few stay.
                    if (model.seconds > 12.0 && rate > 48000.0) continue;
                    const double measured = MeasuredDecay(rate, taps, feedback, delay);
                    EXPECT_GE(model.seconds, measured);
                    EXPECT_LE(model.seconds, 1.2 * measured + 1e-3);
                    if (measured > 0) worst = std::max(worst, model.seconds / measured);
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 500);
    std::printf("decay model against the echo: %d cases, worst ratio %.3f\n", compared, worst);
}

// Feedback -127 at one step and 48000 Hz: about 21 s at full wet level.
TEST(TarnbyDecay, FeedbackMinus127AtOneStepAt48000)
{
    const TarnbyDecay model = Model(48000, {127}, -127, 1);
    EXPECT_TRUE(model.decays);
    EXPECT_NEAR(model.loopPeakGain, 127.0 / 128.0, 1e-9);
    EXPECT_EQ(model.loopSamples, 768);
    const double measured = MeasuredDecay(48000, {127}, -127, 1);
    EXPECT_NEAR(measured, 21.15, 0.01);
    EXPECT_GE(model.seconds, measured);
    EXPECT_LE(model.seconds, 1.2 * measured);
}

// A loop gain of 1 or more does not decay: the model says so and caps the
// time, and the echo indeed still sounds (held by the line's bound).
TEST(TarnbyDecay, ALoopGainOfOneOrMoreDoesNotDecay)
{
    for (const auto& [taps, feedback] :
         {std::pair<std::vector<float>, float>{{127}, -128}, {{127, 126}, -128}, {{127, 127, 127}, 100}}) {
        const TarnbyDecay model = Model(22050, taps, feedback, 1);
        EXPECT_FALSE(model.decays);
        EXPECT_GE(model.loopPeakGain, 1.0);
        EXPECT_EQ(model.seconds, kTarnbyLongestDecaySeconds);
    }
    EXPECT_EQ(MeasuredDecay(8000, {127}, -128, 1), kTarnbyLongestDecaySeconds);
}

TEST(TarnbyDecay, NoFeedbackLeavesOneRepeatAndSilentTapsNone)
{
    // One repeat of the unity weight, one step late.
    const TarnbyDecay once = Model(32000, {127}, 0, 1);
    EXPECT_EQ(once.seconds, 513.0 / 32000);
    EXPECT_EQ(Model(32000, {}, -70, 1).seconds, 0.0);
}

// The response is that of the weights the echo uses: the default taps are
// the pass-through's flat 1, and tap 7 alone plays about 30 dB down (the
// window weighs it so), at 32000 Hz as at 48000 Hz.
TEST(TarnbyDecay, TheResponseIsThatOfTheWeightsInUse)
{
    EXPECT_NEAR(Model(48000, {127}, -70, 6).filterPeakGain, 1.0, 1e-9);
    for (double rate : {32000.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const TarnbyEchoSizes sizes = TarnbyEchoSizesAt(rate);
        std::vector<float> w(static_cast<std::size_t>(sizes.firLength));
        const float taps[8] = {0, 0, 0, 0, 0, 0, 0, 127 / 128.0f};
        TarnbyResampleTaps(taps, sizes.firLength, sizes.rateRatio, w.data());
        float magnitudes[65];
        TarnbyFilterResponse(w.data(), sizes.firLength, 65, magnitudes);
        double dc = 0;
        for (float x : w) dc += x;
        EXPECT_NEAR(magnitudes[0], std::fabs(dc), 1e-6);
        EXPECT_NEAR(20 * std::log10(magnitudes[1]), -30, 1.5); // 250 or 375 Hz
    }
}

} // namespace
