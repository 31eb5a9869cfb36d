#include "EchoHost.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using Inspect = EchoInspector;

std::vector<float> WeightsFor(double rate, std::vector<float> taps)
{
    EchoHost host(rate);
    auto kernel = host.MakeKernel();
    taps.resize(8, 0.0f);
    for (float& t : taps) t *= 0.0078125f;
    FloatingPointModeGuard guard;
    TarnbyEchoProbe::SetWeights(kernel->Echo(), taps.data());
    return Inspect::Weights(*kernel);
}

TEST(TarnbyWeights, PassThroughTapsGiveOneUnityWeightAtEveryRate)
{
    for (double rate : {2000.0, 8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        for (const std::vector<float>& taps : {std::vector<float>{127}, std::vector<float>{127, 5, -5}}) {
            const std::vector<float> w = WeightsFor(rate, taps);
            ASSERT_FALSE(w.empty());
            EXPECT_EQ(w[0], 1.0f) << rate;
            for (std::size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w[i], 0.0f) << rate << " " << i;
        }
    }
}

TEST(TarnbyWeights, AllZeroTapsGiveAllZeroWeights)
{
    for (float w : WeightsFor(44100, {})) EXPECT_EQ(w, 0.0f);
}

// Expected weights to the printed decimals; every index not listed must be a
// residue below `residue` in magnitude.
struct WeightCase {
    const char* what;
    double rate;
    std::vector<float> taps;
    std::size_t count;
    std::vector<std::pair<std::size_t, float>> expected;
    float tolerance;
    float residue;
};

class TarnbyWorkedWeights : public ::testing::TestWithParam<WeightCase> {};

TEST_P(TarnbyWorkedWeights, MatchTheWorkedValues)
{
    const WeightCase& c = GetParam();
    const std::vector<float> w = WeightsFor(c.rate, c.taps);
    ASSERT_EQ(w.size(), c.count);
    // The worked values are the sinc's; the resampled filter keeps its gain
    // by 32000 / rate, exactly 1 at the reference rate.
    const float ratio = c.rate > 16000 ? static_cast<float>(32000.0 / c.rate) : 1.0f;
    std::vector<bool> listed(w.size(), false);
    for (const auto& [i, value] : c.expected) {
        ASSERT_LT(i, w.size());
        listed[i] = true;
        EXPECT_NEAR(w[i], value * ratio, c.tolerance) << "w[" << i << "]";
    }
    for (std::size_t i = 0; i < w.size(); ++i)
        if (!listed[i]) {
            EXPECT_LT(std::fabs(w[i]), c.residue * ratio) << "w[" << i << "]";
        }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, TarnbyWorkedWeights,
    ::testing::Values(
        WeightCase{"126 at 32000", 32000, {126}, 16, {{8, 0.984375f}}, 1e-7f, 1e-7f},
        WeightCase{"eight taps at 32000",
                   32000,
                   {64, 32, 16, 8, 4, 2, 1, 127},
                   16,
                   {{8, 0.5f},
                    {9, 0.2330f},
                    {10, 0.0944f},
                    {11, 0.0332f},
                    {12, 0.0101f},
                    {13, 0.0027f},
                    {14, 0.0006f},
                    {15, 0.0316f}},
                   1e-4f,
                   1e-7f},
        WeightCase{"64 at 48000",
                   48000,
                   {64},
                   24,
                   {{12, 0.5f},
                    {11, 0.2004f},
                    {13, 0.2004f},
                    {10, -0.0912f},
                    {14, -0.0912f},
                    {9, 0.0f},
                    {15, 0.0f},
                    {8, 0.0313f},
                    {16, 0.0313f},
                    {7, -0.0189f},
                    {17, -0.0189f}},
                   1e-4f,
                   0.0189f},
        WeightCase{
            "64 at 44100",
            44100,
            {64},
            22,
            {{11, 0.5f}, {10, 0.1604f}, {12, 0.1604f}, {9, -0.0934f}, {13, -0.0934f}, {8, 0.0276f}, {14, 0.0276f}},
            1e-4f,
            0.0276f},
        WeightCase{"64 at 22050", 22050, {64}, 12, {{6, 0.5f}, {5, -0.0956f}, {7, -0.0956f}}, 1e-4f, 0.0956f}),
    [](const ::testing::TestParamInfo<WeightCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// The resampled weights are the sinc's times 32000 / rate, rounded once more
// as the last step: at 48000 Hz the centre weight of 0.5 becomes 0.33333334.
TEST(TarnbyWeights, TheGainFactorIsTheLastRounding)
{
    const std::vector<float> w = WeightsFor(48000, {64});
    EXPECT_EQ(w[12], 0.33333334f);
    EXPECT_FLOAT_EQ(w[11], 0.13359156f);
    EXPECT_EQ(w[11], w[13]);
}

// One tap's gain at 0 Hz (the sum of its weights) against its gain at
// 32000 Hz: the factor that keeps it above half the reference rate would
// make it 6 to 12 dB too loud at and below 16000 Hz, where it is not applied.
TEST(TarnbyWeights, OneTapKeepsItsLevelAtZeroHertzBelowTheReferenceRate)
{
    auto dc = [](double rate, int tap) {
        std::vector<float> taps(8, 0.0f);
        taps[static_cast<std::size_t>(tap)] = 64.0f;
        double sum = 0;
        for (float w : WeightsFor(rate, taps)) sum += w;
        return 20.0 * std::log10(std::fabs(sum));
    };
    for (int tap : {0, 3}) {
        const double reference = dc(32000, tap);
        for (double rate : {22050.0, 24000.0}) EXPECT_NEAR(dc(rate, tap), reference, 0.8) << rate << " tap " << tap;
    }
    // At whole divisions of the reference the sinc is sampled at its zeros:
    // tap 0 alone is exactly its own value.
    for (double rate : {8000.0, 16000.0}) EXPECT_NEAR(dc(rate, 0), dc(32000, 0), 1e-4) << rate;
    for (double rate : {11025.0, 12000.0}) EXPECT_NEAR(dc(rate, 0), dc(32000, 0), 1.0) << rate;
}

TEST(TarnbyWeights, SincZeroAt48000AndEmptyEdgeAt22050)
{
    const std::vector<float> w48 = WeightsFor(48000, {64});
    EXPECT_LT(std::fabs(w48[9]), 1e-7f);
    EXPECT_LT(std::fabs(w48[15]), 1e-7f);
    // Position -8.707 has no tap within reach: exactly 0.
    EXPECT_EQ(WeightsFor(22050, {64})[0], 0.0f);
}

TEST(TarnbyWeights, OnlyTapsNearTheCentreCount)
{
    // 22050 Hz: weight 4 sits at -2.90 (j = -2, taps 0..5 count) and weight 5
    // at -1.45 (j = 0, all taps count). Tap 6 alone reaches weight 5 only.
    const std::vector<float> tapSix = WeightsFor(22050, {0, 0, 0, 0, 0, 0, 64});
    EXPECT_EQ(tapSix[4], 0.0f);
    EXPECT_GT(std::fabs(tapSix[5]), 1e-3f);
    // 44100 Hz: weight 0 at -7.98 (j = -7, tap 0 only), weight 1 at -7.26
    // (j = -6, taps 0..1).
    const std::vector<float> tapOne = WeightsFor(44100, {0, 64});
    EXPECT_EQ(tapOne[0], 0.0f);
    EXPECT_GT(std::fabs(tapOne[1]), 1e-4f);
}

} // namespace
