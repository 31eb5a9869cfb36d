/*
 * Drives the echo kernel from the outside and checks both what it plays and what it holds inside.
 * A typical test sets parameters on an EchoHost, makes a kernel from it, runs an impulse, sine or
 * noise through ProcessInPlace, then compares samples with exact positions and gains and reads
 * weights, echo line and indices through EchoInspector. The kernel reads the host's parameters
 * when it processes, so a change made on the host shows at the next call, and a call with an empty
 * buffer brings the weights up to date without moving the line. Gains follow value * 0.0078125, so
 * 64 is 0.5 and -128 is -1.
 */
#include "AllocationHooks.h"
#include "EchoHost.h"
#include "TarnbyKernelMath.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>

namespace {

using Inspect = EchoInspector;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Indices of every sample that is not exactly 0.
std::vector<std::size_t> NonZero(const std::vector<float>& v)
{
    // NaN compares unequal to 0 and is listed, while -0.0 compares equal and is not. Indices come
    // out ascending, so front() is the earliest sounding sample.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != 0.0f) at.push_back(i);
    return at;
}

// Expected sizes scale from 32000 Hz: a delay step is rate * 512 / 32000 and the echo length rate
// * 7680 / 32000, so 22050 Hz gives 352.8 and 5292. The FIR lengths fit rate * 16 / 32000 with the
// fraction dropped and an odd result raised to even: 11.025 becomes 12, 22.05 becomes 22.
struct SizesRow {
    double rate;
    float delayStep;
    std::int32_t echoLength;
    std::int32_t firLength;
    float rateRatio; // as printed to 7 digits
};

TEST(TarnbyEcho, SizesFollowTheSampleRate)
{
    const SizesRow rows[] = {
        {8000, 128.0f, 1920, 4, 4.0f},
        {16000, 256.0f, 3840, 8, 2.0f},
        {22050, 352.79998779296875f, 5292, 12, 1.4512472f},
        {32000, 512.0f, 7680, 16, 1.0f},
        {44100, 705.5999755859375f, 10584, 22, 0.7256236f},
        {48000, 768.0f, 11520, 24, 0.6666667f},
        {96000, 1536.0f, 23040, 48, 0.3333333f},
        {192000, 3072.0f, 46080, 96, 0.1666667f},
    };
    for (const SizesRow& row : rows) {
        SCOPED_TRACE(row.rate);
        EchoHost host(row.rate);
        auto kernel = host.MakeKernel();
        // Exact comparison on purpose: the table holds the float nearest to the true step, and a
        // different rounding would shift delays at some rates.
        EXPECT_EQ(Inspect::DelayStep(*kernel), row.delayStep);
        EXPECT_EQ(Inspect::EchoLength(*kernel), row.echoLength);
        // The line itself is no longer than the position ever addresses.
        EXPECT_EQ(TarnbyEchoProbe::EchoLineLength(kernel->Echo()), std::min(row.echoLength, 32768));
        EXPECT_EQ(Inspect::FirLength(*kernel), row.firLength);
        // The table's ratio is rounded to seven digits, so this check allows a few units in the
        // last place; the next one demands the exact float of the double division.
        EXPECT_FLOAT_EQ(Inspect::RateRatio(*kernel), row.rateRatio);
        EXPECT_EQ(Inspect::RateRatio(*kernel), static_cast<float>(32000.0 / row.rate));
        EXPECT_EQ(Inspect::EchoIndex(*kernel), 0);
        EXPECT_EQ(Inspect::FirIndex(*kernel), 0);
        // Weights are still zero here because they are computed in a processing call, not in the
        // constructor.
        for (float w : Inspect::Weights(*kernel)) EXPECT_EQ(w, 0.0f);
    }
}

TEST(TarnbyEcho, RatesOutsideTheSupportedRangeAreRefused)
{
    // 1999.9 and 1536000.5 sit just outside the accepted ends, 2000 and 1536000. NaN needs its own
    // case because every ordering comparison with it is false, so a test for "too low or too high"
    // alone would let it in.
    for (double rate : {1999.9, 0.0, -44100.0, 1536000.5, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(TarnbyEcho echo(rate), std::invalid_argument) << rate;
    }
}

TEST(TarnbyEcho, TheExtremeSupportedRatesRun)
{
    // At 2000 Hz the FIR has 2 weights, fewer than the eight taps; at 1536000 Hz it has 768. Both
    // ends must process without leaving their buffers.
    struct Row {
        double rate;
        std::int32_t firLength;
    } rows[] = {{2000.0, 2}, {1536000.0, 768}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        EchoHost host(row.rate);
        host.SetTaps({64, 32});
        auto kernel = host.MakeKernel();
        EXPECT_EQ(Inspect::FirLength(*kernel), row.firLength);
        std::vector<float> samples = Impulse(2048);
        ProcessInPlace(*kernel, samples);
        // Sample 0 is the dry signal alone, since even at 2000 Hz the default delay of 6 steps is
        // 192 samples.
        EXPECT_EQ(samples[0], 127 * 0.0078125f);
    }
}

// The longest delay fits the echo line at every whole-number rate the unit
// accepts.
TEST(TarnbyEcho, FifteenStepsFitTheEchoLineAtEverySupportedRate)
{
    for (long rate = 2000; rate <= 1536000; ++rate) {
        // In exact arithmetic fifteen steps equal the echo length before truncation, as 15 * 512 =
        // 7680 does at 32000 Hz. Only the rounding of the step and product to float could push the
        // truncated result one past the length, so every whole rate is tried.
        const float step = static_cast<float>(rate * 512.0 / 32000.0);
        const std::int32_t length = static_cast<std::int32_t>(rate * 7680.0 / 32000.0);
        // ASSERT stops at the first bad rate; EXPECT could print over a million failures.
        ASSERT_LE(static_cast<std::int32_t>(15.0f * step), length) << rate;
    }
}

TEST(TarnbyEcho, OutOfMemoryInTheConstructorPassesTheFailureOn)
{
    EchoHost host(48000);
    // The constructor makes at least three calloc calls, and each of the first three is made to
    // fail in turn. The host is built before arming, so its own allocations do not count.
    for (long failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        FailCallocAt(failing);
        EXPECT_THROW(host.MakeKernel(), std::bad_alloc);
        // A count equal to the failing call shows that construction stopped there and asked for
        // nothing more.
        EXPECT_EQ(CallocCallsSinceArmed(), failing);
        FailCallocAt(0);
    }
    // The buffers made before the failing one are freed: the leak checker of
    // the sanitizer build sees to that.
}

TEST(TarnbyEcho, ImpulseThroughPassThroughAndGeneralWeightsAt32000)
{
    EchoHost host(32000);
    // Echo volume 64 halves the signal, and the delay is one step, 512 samples at this rate.
    // Getting exactly 0.5 back at 512 shows that pass-through weights have gain 1, not 127/128.
    host.SetEchoOnly(64);
    {
        auto kernel = host.MakeKernel();
        std::vector<float> samples = Impulse(1536);
        ProcessInPlace(*kernel, samples);
        EXPECT_EQ(NonZero(samples), std::vector<std::size_t>{512});
        EXPECT_EQ(samples[512], 0.5f);
    }
    // A lone tap of 64 takes the general weights, where tap 0 sits on weight 8. The echo therefore
    // arrives at 512 + 8 = 520 with gain 0.5 * 0.5 = 0.25, and the other samples may hold only
    // rounding residue.
    host.SetTaps({64});
    {
        auto kernel = host.MakeKernel();
        std::vector<float> samples = Impulse(1536);
        ProcessInPlace(*kernel, samples);
        EXPECT_NEAR(samples[520], 0.25f, 1e-7);
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (i != 520) {
                EXPECT_LT(std::fabs(samples[i]), 1e-8f) << i;
            }
    }
}

TEST(TarnbyEcho, OneSampleLoopDecaysToItsLastNonZeroOutput)
{
    EchoHost host(32000);
    // Delay 0 gives a loop of one sample and feedback 64 halves each pass. The line holds 1, 0.5,
    // 0.25 and so on, and the echo volume halves it again, so output n is 2^-n.
    host.SetEchoOnly(64, 0, 64);
    auto kernel = host.MakeKernel();
    std::vector<float> samples = Impulse(64);
    ProcessInPlace(*kernel, samples);
    EXPECT_EQ(samples[0], 0.0f);
    // Output 16 is the last because it comes from 2^-15 in the line; the next value, 2^-16, falls
    // below the flush level and is stored as 0. Without the flush the tail would run on towards
    // denormals.
    for (int n = 1; n <= 16; ++n) EXPECT_EQ(samples[n], std::ldexp(1.0f, -n)) << n;
    for (std::size_t n = 17; n < samples.size(); ++n) EXPECT_EQ(samples[n], 0.0f) << n;
    for (float v : Inspect::EchoLine(*kernel)) EXPECT_EQ(v, 0.0f);
}

TEST(TarnbyEcho, InputBelowTheFlushLevelNeverEntersTheLoop)
{
    EchoHost host(32000);
    host.SetEchoOnly(127, 1, 64);
    // This has to follow SetEchoOnly, which silences the dry path.
    host.SetParameter(kParam_mainvol_L, 64);
    auto kernel = host.MakeKernel();
    // Just under 2^-15, about 3.05e-05, which the one-sample loop still carries. Together the two
    // tests pin the flush level from both sides.
    const float quiet = 3.0e-05f;
    std::vector<float> samples = Impulse(1024, quiet);
    ProcessInPlace(*kernel, samples);
    EXPECT_EQ(samples[0], quiet * 0.5f); // the dry path passes it
    EXPECT_EQ(NonZero(samples), std::vector<std::size_t>{0});
    for (float v : Inspect::EchoLine(*kernel)) EXPECT_EQ(v, 0.0f);
}

// Where an impulse at sample 0 comes back with pass-through weights: the
// loop's period.
std::size_t EchoPeriod(double rate, float delay)
{
    EchoHost host(rate);
    host.SetEchoOnly(127, delay);
    auto kernel = host.MakeKernel();
    // 50000 samples outlast the longest loop, 32768, so a result of 0 means that no echo came back
    // at all. The dry path is silent, which makes the first non-zero index the period.
    std::vector<float> samples = Impulse(50000);
    ProcessInPlace(*kernel, samples);
    const std::vector<std::size_t> at = NonZero(samples);
    return at.empty() ? 0 : at.front();
}

bool AllFinite(const std::vector<float>& v)
{
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// std::fmax returns the other operand when one is NaN, so a NaN passes unnoticed here. Callers
// that need to rule it out check AllFinite first.
float LargestMagnitude(const std::vector<float>& v)
{
    float most = 0.0f;
    for (float x : v) most = std::fmax(most, std::fabs(x));
    return most;
}

// A loop whose gain exceeds 1 grows until it reaches the bound: the line
// holds +-16 at most, the output stays finite and within 16 x sum|w| + 1 for
// input within +-1, and the echo dies away once the settings return.
TEST(TarnbyEcho, ALoopThatRunsAwayIsHeldAtTheBoundAndRecoversWhenTheSettingsReturn)
{
    EchoHost host(48000);
    // Feedback -128 scales by -1, so it cannot lift the loop gain above 1 alone; taps of 127 and
    // 126, about 1.98 together, do that.
    host.SetParameter(kParam_echoFB, -128);
    host.SetParameter(kParam_echodelay, 1);
    host.SetTaps({127, 126});
    auto kernel = host.MakeKernel();
    std::vector<float> block(1024);
    std::vector<float> none;
    // The empty call computes the weights, so their sum can be taken before any sound enters the
    // loop.
    ProcessInPlace(*kernel, none);
    float sum = 0.0f;
    for (float w : Inspect::Weights(*kernel)) sum += std::fabs(w);
    float loudest = 0.0f;
    for (int call = 0; call < 400; ++call) {
        // The sine's phase counts on across calls; restarting it for each block would put a jump
        // every 1024 samples.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(0.01f * float(call * 1024 + i));
        ProcessInPlace(*kernel, block);
        ASSERT_TRUE(AllFinite(block)) << "call " << call;
        ASSERT_LE(LargestMagnitude(block), 16.0f * sum + 1.0f) << "call " << call;
        loudest = std::fmax(loudest, LargestMagnitude(Inspect::EchoLine(*kernel)));
        ASSERT_LE(loudest, 16.0f) << "call " << call;
    }
    // Equality matters: staying at or below 16 would also hold for a loop that never grew, and
    // then the bound would be untested.
    EXPECT_EQ(loudest, 16.0f) << "the loop never reached its bound";

    // Back to the defaults, with silence in: the line dies away to nothing.
    host.SetParameter(kParam_echoFB, -70);
    // The same kernel carries on with its loaded line. At delay 6 a pass takes 4608 samples and
    // scales by about 0.55, so 16 sinks below the flush level in roughly 22 passes; the 1200 calls
    // give over 260.
    host.SetParameter(kParam_echodelay, 6);
    host.SetTaps({127});
    for (int call = 0; call < 1200; ++call) {
        // Processing in place leaves the output in the block, so silence must be written anew
        // before each call.
        std::fill(block.begin(), block.end(), 0.0f);
        ProcessInPlace(*kernel, block);
        ASSERT_TRUE(AllFinite(block)) << "call " << call;
    }
    EXPECT_TRUE(NonZero(block).empty());
    EXPECT_TRUE(NonZero(Inspect::EchoLine(*kernel)).empty());
}

// The extremes of every range, at rates from 8000 to 192000 Hz, on every
// path: full-scale noise in, finite output out, within 16 x sum|w| + 1 and
// under 100.
TEST(TarnbyEcho, ExtremeSettingsGiveFiniteBoundedOutputAtEveryRate)
{
    const std::vector<float> tapSets[] = {{127, 127, 127, 127, 127, 127, 127, 127},
                                          {-128, -128, -128, -128, -128, -128, -128, -128},
                                          {127, -128, 127, -128, 127, -128, 127, -128},
                                          {127}};
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (double rate : {8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        for (int p = 0; p < TarnbyEcho::kPathCount; ++p) {
            const TarnbyEcho::Path path = static_cast<TarnbyEcho::Path>(p);
            // Paths that this machine cannot run are skipped rather than failed.
            if (!TarnbyEcho::PathSupported(path)) continue;
            for (float feedback : {-128.0f, 127.0f}) {
                for (const std::vector<float>& taps : tapSets) {
                    SCOPED_TRACE(testing::Message() << rate << " Hz, " << TarnbyEcho::PathName(path) << ", feedback "
                                                    << feedback << ", tap 0 " << taps[0]);
                    EchoHost host(rate);
                    // -128 gives a gain of magnitude 1, more than the 0.992 of 127. The dry signal
                    // then adds at most 1 and the wet signal at most 16 times the sum of the
                    // weights' magnitudes, which is the bound used below.
                    host.SetParameter(kParam_mainvol_L, -128);
                    host.SetParameter(kParam_echovol_L, -128);
                    host.SetParameter(kParam_echoFB, feedback);
                    host.SetParameter(kParam_echodelay, 0);
                    host.SetTaps(taps);
                    auto kernel = host.MakeKernel(0, path);
                    std::vector<float> block(4096);
                    float bound = 0.0f;
                    for (int call = 0; call < 24; ++call) {
                        // Twelve calls remain, 49152 samples, enough for even the 32768-sample
                        // loop to come round at least once.
                        if (call == 12) host.SetParameter(kParam_echodelay, 15); // the longest loop too
                        for (float& x : block) x = unit(rng);
                        ProcessInPlace(*kernel, block);
                        // The weights exist only after the first call, and the taps stay fixed, so
                        // the bound is computed once.
                        if (call == 0) {
                            for (float w : Inspect::Weights(*kernel)) bound += std::fabs(w);
                            bound = 16.0f * bound + 1.0f;
                            ASSERT_LT(bound, 100.0f);
                        }
                        ASSERT_TRUE(AllFinite(block)) << "call " << call;
                        ASSERT_LE(LargestMagnitude(block), bound) << "call " << call;
                        ASSERT_LE(LargestMagnitude(Inspect::EchoLine(*kernel)), 16.0f);
                    }
                }
            }
        }
    }
}

TEST(TarnbyEcho, ANaNInTheInputSpoilsOnlyItsOwnSample)
{
    EchoHost host(48000); // the defaults: dry 127, feedback -70, delay 6
    auto kernel = host.MakeKernel();
    // The impulse at 100 returns after 6 * 768 = 4608 samples. If the NaN at 5 entered the line it
    // would return at 4613, which the equality check over all indices would catch.
    std::vector<float> samples = Impulse(20000, 0.5f, 100);
    samples[5] = kNaN;
    ProcessInPlace(*kernel, samples);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(std::isnan(samples[i]), i == 5) << i;
    EXPECT_NE(samples[100 + 4608], 0.0f); // the impulse's echo is still there
    EXPECT_TRUE(AllFinite(Inspect::EchoLine(*kernel)));
}

TEST(TarnbyEcho, LoopPeriodIsCappedAt32768Samples)
{
    // Periods are delay times step, truncated and then capped: 10 * 3072 = 30720 fits, 11 * 3072 =
    // 33792 becomes 32768, and 6 * 705.6 = 4233.6 becomes 4233. The 136000 Hz row, at 32640, stays
    // just under the cap.
    struct Row {
        double rate;
        float delay;
        std::size_t period;
    } rows[] = {
        {192000, 15, 32768}, {192000, 11, 32768}, {192000, 10, 30720}, {176400, 12, 32768},
        {176400, 11, 31046}, {136000, 15, 32640}, {32000, 1, 512},     {44100, 6, 4233},
    };
    for (const Row& row : rows) EXPECT_EQ(EchoPeriod(row.rate, row.delay), row.period) << row.rate << " " << row.delay;
}

// Delay values beyond the published range: the loop never reaches past the
// echo line's end (the sanitizer build would report it), a limit beyond the
// line is the line's length, and a negative or NaN delay is the one-sample
// loop of delay 0.
TEST(TarnbyEcho, DelayOutsideItsRangeStaysInsideTheEchoLine)
{
    // At 32000 Hz the line is 7680 samples, exactly 15 steps, so 16 steps (8192) are cut back to
    // it. A limit of 0 still gives period 1, because a stored sample is read at the next one.
    struct Row {
        float delay;
        std::size_t period;
    } rows[] = {
        {15, 7680}, {16, 7680}, {1e9f, 7680}, {kInf, 7680}, {6.7f, 3430},
        {0, 1},     {-3, 1},    {-kInf, 1},   {kNaN, 1},    {-0.0f, 1},
    };
    for (const Row& row : rows) EXPECT_EQ(EchoPeriod(32000, row.delay), row.period) << row.delay;
}

TEST(TarnbyEcho, LimitConversionHasDefinedResults)
{
    // Casting NaN or an out-of-range float to an integer is undefined in C++, so such products
    // must be settled before the cast. In-range products truncate: 7679.9 gives 7679.
    struct LimitRow {
        float product;
        std::int32_t limit;
    } limits[] = {{kNaN, 0},       {-kInf, 0},      {-1.0f, 0},      {-0.0f, 0},    {0.5f, 0},
                  {3430.4f, 3430}, {7679.9f, 7679}, {7680.0f, 7680}, {1e30f, 7680}, {kInf, 7680}};
    for (const LimitRow& row : limits) EXPECT_EQ(TarnbyLoopLimit(row.product, 7680), row.limit) << row.product;
}

TEST(TarnbyEcho, NaNTapsReachTheWeightsAndTheWetSignal)
{
    // The kernel checks no values: a NaN tap reaches the weights, and NaN
    // weights make every wet sample NaN.
    EchoHost host(32000);
    host.SetEchoOnly(64);
    host.SetParameter(kParam_firC0 + 3, kNaN);
    auto kernel = host.MakeKernel();
    std::vector<float> samples = Impulse(1024);
    ProcessInPlace(*kernel, samples);
    // Every weight within reach of tap 3 (all but the first three at 32000 Hz).
    const std::vector<float> w = Inspect::Weights(*kernel);
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(std::isnan(w[i]), i >= 3) << i;
    // The line is still silent at sample 0, but 0 times NaN is NaN, so the wet signal is spoilt
    // before any echo is due.
    EXPECT_TRUE(std::isnan(samples[0]));
    EXPECT_TRUE(std::isnan(samples[512]));
}

// The weights a fresh kernel computes for these taps at this rate.
std::vector<float> WeightsFor(double rate, const std::vector<float>& taps)
{
    EchoHost host(rate);
    host.SetTaps(taps);
    auto kernel = host.MakeKernel();
    // An empty call is enough to compute the weights. The same taps and rate repeat the same
    // arithmetic, so callers can compare the result exactly.
    std::vector<float> none;
    ProcessInPlace(*kernel, none);
    return Inspect::Weights(*kernel);
}

TEST(TarnbyEcho, EveryTapChangeReachesTheWeightsAndNoOtherCallRecomputesThem)
{
    // Each row is a change that a coarse comparison could miss: 10.2 and 10.7 share an integer
    // part, and swapping 64 and 32 keeps both their sum and their XOR.
    struct Row {
        const char* what;
        std::vector<float> first;
        std::vector<float> second;
    } rows[] = {
        {"a value moved to another tap", {127}, {0, 127}},
        {"a fractional tap within the same integer", {10.2f}, {10.7f}},
        {"another value", {127}, {126}},
        {"back to all zero", {64}, {}},
        {"two taps swapped", {64, 32}, {32, 64}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EchoHost host(32000);
        host.SetTaps(row.first);
        auto kernel = host.MakeKernel();
        std::vector<float> none;
        ProcessInPlace(*kernel, none);
        ASSERT_EQ(Inspect::Weights(*kernel), WeightsFor(32000, row.first));

        // Unchanged taps leave the weights alone: a marked weight survives.
        Inspect::PokeWeight(*kernel, 3, 42.0f);
        ProcessInPlace(*kernel, none);
        EXPECT_EQ(Inspect::Weights(*kernel)[3], 42.0f);

        host.SetTaps(row.second);
        ProcessInPlace(*kernel, none);
        // This also shows that the 42 was overwritten, so the whole set was computed again.
        EXPECT_EQ(Inspect::Weights(*kernel), WeightsFor(32000, row.second));
    }
}

// Tap sets whose integer parts XOR to 0 once gave no echo at all: the weights
// were only computed when that XOR changed, and it started at 0.
TEST(TarnbyEcho, TapsWhoseIntegersCancelStillEcho)
{
    const std::vector<float> tapSets[] = {
        {127, 127}, {64, 32, 16, 8, 4, 2, 1, 127}, {10.7f, 10.2f}, {64, 64, 64, 64}, {0, 0, 0, 5, 0, 0, 0, 5}};
    for (const std::vector<float>& taps : tapSets) {
        SCOPED_TRACE(testing::PrintToString(taps));
        EchoHost host(32000);
        host.SetEchoOnly(64);
        host.SetTaps(taps);
        auto kernel = host.MakeKernel();
        std::vector<float> samples = Impulse(1024);
        ProcessInPlace(*kernel, samples);
        const std::vector<float> w = Inspect::Weights(*kernel);
        // The general path puts tap k on weight 8 + k at this rate.
        for (std::size_t k = 0; k < 8; ++k) {
            // Taps beyond the end of a short set count as 0.
            const float tap = k < taps.size() ? taps[k] * 0.0078125f : 0.0f;
            if (tap != 0.0f) {
                EXPECT_NE(w[8 + k], 0.0f) << k;
            }
            // The impulse is 1 and the echo volume 0.5, so output 520 + k is half of one weight.
            // The block ends at 1023, before a second pass could add to it. Comparing with the
            // weight rather than 0 allows for residue on unused taps.
            EXPECT_EQ(samples[512 + 8 + k], 0.5f * w[8 + k]) << k;
        }
        EXPECT_FALSE(NonZero(samples).empty());

        // The same after a reset.
        kernel->Reset();
        // Reset keeps the old weights, so they are wiped by hand; otherwise the comparison below
        // would pass even if nothing was computed again.
        for (std::int32_t i = 0; i < std::int32_t(w.size()); ++i) Inspect::PokeWeight(*kernel, i, 0.0f);
        samples = Impulse(1024);
        ProcessInPlace(*kernel, samples);
        EXPECT_EQ(Inspect::Weights(*kernel), w);
        EXPECT_EQ(samples[520], 0.5f * w[8]);
    }
}

TEST(TarnbyEcho, AllZeroTapsGiveNoEchoAndTheLineCarriesOnlyTheInput)
{
    EchoHost host(32000);
    host.SetEchoOnly(127, 1, 127);
    host.SetTaps({});
    auto kernel = host.MakeKernel();
    // 300 samples end before the 512-sample delay, so the line has been written but not yet read
    // back, and only the impulse at index 0 stands in it.
    std::vector<float> samples = Impulse(300);
    ProcessInPlace(*kernel, samples);
    for (float w : Inspect::Weights(*kernel)) EXPECT_EQ(w, 0.0f);
    EXPECT_TRUE(NonZero(samples).empty());
    EXPECT_EQ(NonZero(Inspect::EchoLine(*kernel)), std::vector<std::size_t>{0});
}

TEST(TarnbyEcho, FractionalTapsReachTheWeightsUnrounded)
{
    EchoHost host(32000);
    host.SetTaps({10.2f});
    auto kernel = host.MakeKernel();
    std::vector<float> none;
    ProcessInPlace(*kernel, none);
    // Cutting the tap to 10 would give 0.078125 instead of 0.0796875, far outside the tolerance.
    EXPECT_NEAR(Inspect::Weights(*kernel)[8], 10.2f * 0.0078125f, 1e-7);
}

TEST(TarnbyEcho, ResetClearsTheLineAndTheNextCallRecomputesTheWeights)
{
    EchoHost host(32000);
    host.SetEchoOnly(64, 1, 64);
    host.SetTaps({64});
    auto kernel = host.MakeKernel();
    // 700 samples run past the 512-sample loop, so the line, the history and both positions have
    // been in use and Reset has something to clear.
    std::vector<float> samples = Impulse(700);
    ProcessInPlace(*kernel, samples);
    const std::vector<float> weights = Inspect::Weights(*kernel);

    kernel->Reset();
    // Reset leaves the weights in place; only the next processing call replaces them.
    EXPECT_EQ(Inspect::Weights(*kernel), weights);
    EXPECT_TRUE(NonZero(Inspect::EchoLine(*kernel)).empty());
    EXPECT_TRUE(NonZero(Inspect::History(*kernel)).empty());
    EXPECT_EQ(Inspect::EchoIndex(*kernel), 0);
    EXPECT_EQ(Inspect::FirIndex(*kernel), 0);

    // Unchanged taps after a reset are computed again too: a marked weight
    // does not survive.
    Inspect::PokeWeight(*kernel, 3, 42.0f);
    samples = Impulse(1536);
    ProcessInPlace(*kernel, samples);
    EXPECT_EQ(Inspect::Weights(*kernel), weights);
    EXPECT_NEAR(samples[520], 0.25f, 1e-7);
}

TEST(TarnbyEcho, OutOfPlaceEqualsInPlaceAndSplitBlocksEqualOneBlock)
{
    EchoHost host(44100);
    host.SetParameter(kParam_echodelay, 2);
    host.SetParameter(kParam_echoFB, -100);
    host.SetTaps({50, 30, -20, 5});
    std::vector<float> input(4000, 0.0f);
    // A short burst followed by silence leaves room for echoes: two steps at 44100 Hz are 1411
    // samples, so it returns more than once within the 4000.
    for (std::size_t i = 0; i < 64; ++i) input[i] = std::sin(float(i) * 0.3f) * 0.5f;

    auto whole = host.MakeKernel();
    std::vector<float> expected = input;
    ProcessInPlace(*whole, expected);

    auto split = host.MakeKernel();
    // Filled with -1 so that a sample Process failed to write stands out against the expected
    // output.
    std::vector<float> out(input.size(), -1.0f);
    // The split run calls Process directly instead of through ProcessInPlace, so the test holds
    // the guard itself across all of those calls.
    FloatingPointModeGuard guard;
    std::size_t at = 0;
    // The sizes add up to 4000 and include a single sample, an empty block and odd lengths. State
    // carried between calls must make the cuts inaudible, down to exact equality with the single
    // run.
    for (std::uint32_t block : {1u, 511u, 0u, 1156u, 3u, 2329u}) {
        split->Process(input.data() + at, out.data() + at, block);
        at += block;
    }
    ASSERT_EQ(at, input.size());
    EXPECT_EQ(out, expected);
}

} // namespace
