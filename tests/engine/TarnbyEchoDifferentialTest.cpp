// The kernel against a plain one-sample-at-a-time transcription of the echo,
// over random runs of calls: every output bit and every bit of the echo state
// must agree after every call, whichever path the kernel takes inside.
#include "EchoHost.h"
#include "TarnbyKernelMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

namespace {

using Inspect = EchoInspector;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSentinel = -12345.5f; // marks floats that belong to no one

// The echo written out step by step, with its own state; it borrows only the
// weights, which the kernel's tap resampling computes.
struct ReferenceEcho {
    std::vector<float> echo;
    std::vector<float> history;
    std::int32_t echoIndex = 0;
    std::int32_t firIndex = 0;
    bool droppedNonFinite = false; // whether some sum was too loud to keep
    bool bounded = false;          // whether some sum was held at +-16

    // The line holds what the masked position can address: the longest
    // loop's samples, at most 32768.
    ReferenceEcho(std::int32_t echoLength, std::int32_t firLength)
        : echo(std::size_t(std::min(echoLength, 32768))), history(std::size_t(firLength))
    {
    }

    void Reset()
    {
        std::fill(echo.begin(), echo.end(), 0.0f);
        std::fill(history.begin(), history.end(), 0.0f);
        echoIndex = 0;
        firIndex = 0;
    }

    void Process(const float* src, float* dst, std::uint32_t frames, float dry, float wet, float fb, std::int32_t limit,
                 const std::vector<float>& w)
    {
        const std::int32_t n = std::int32_t(history.size());
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float x = *src;
            echoIndex = echoIndex & 0x7FFF;
            const float e = echo[std::size_t(echoIndex)];
            history[std::size_t(firIndex)] = e;
            float acc = 0.0f;
            std::int32_t r = firIndex;
            for (std::int32_t k = 0; k <= n - 2; ++k) {
                acc = acc + history[std::size_t(r)] * w[std::size_t(k)];
                r = (r + 1) % n;
                firIndex = r;
            }
            const float y = history[std::size_t(r)] * w[std::size_t(n - 1)] + acc;
            float v = fb * y + x;
            if (std::isinf(v) || std::isnan(v)) {
                v = 0.0f;
                droppedNonFinite = true;
            }
            if (std::fabs(v) < 3.0517578125e-05f) v = 0.0f;
            if (v > 16.0f || v < -16.0f) {
                v = v > 0.0f ? 16.0f : -16.0f;
                bounded = true;
            }
            echo[std::size_t(echoIndex)] = v;
            if (echoIndex + 1 < limit)
                echoIndex = echoIndex + 1;
            else
                echoIndex = 0;
            *dst = y * wet + x * dry;
            ++src;
            ++dst;
        }
    }
};

// Every bit, except that any NaN equals any NaN: when both operands of an
// addition are NaN, which one comes out (and with it the sign) depends on the
// order the compiler chose for a commutative operation, which nothing in C++
// fixes.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    return true;
}

// Delays as step counts, plus some that land the loop limit on a few samples
// around the kernel's group sizes (filled in per rate).
const float kDelays[] = {0, 0.5f, 1, 1.5f, 2, 3, 6, 7.25f, 11, 14.9f, 15, 16, 40, -1, -0.25f, kNaN, kInf};
const std::int32_t kShortLimits[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 65, 100};
const float kFeedbacks[] = {0, 64, -70, 127, -128, 300, -1000};
const std::vector<float> kTapSets[] = {{127},
                                       {64},
                                       {60, -20, 10},
                                       {50, 30, -20, 5},
                                       {},
                                       {127, 5, -5},
                                       {-128, 127, -128, 127, -128, 127, -128, 127},
                                       {10.7f, -3.2f, 0, 0, 0, 0, 0, 99}};
const float kLevels[] = {127, -128, 50, -50, 0, 1, 64};
const std::uint32_t kFrameCounts[] = {0,  1,  3,  7,  8,   9,   15,  16,   17,   31,  32,
                                      33, 63, 64, 65, 511, 512, 513, 1000, 1156, 2055};

enum class Signal {
    Noise,
    Tiny,
    Huge,
    Silence,
    Impulse,
    NonFinite
};

float NextSample(Signal signal, std::mt19937& rng, std::uint32_t i)
{
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    switch (signal) {
    case Signal::Noise: return 0.5f * unit(rng);
    case Signal::Tiny: { // subnormals and values either side of the flush level
        static const float kTiny[] = {
            1e-39f, -1e-39f, 1.4e-45f, 3.0517578125e-05f, -3.0517578125e-05f, 3.05175e-05f, 3.0518e-05f,
            1e-30f, 0.0f,    -0.0f};
        return kTiny[rng() % (sizeof kTiny / sizeof kTiny[0])];
    }
    case Signal::Huge: return 1e30f * unit(rng);
    case Signal::Silence: return 0.0f;
    case Signal::Impulse: return i == 0 ? 1.0f : 0.0f;
    case Signal::NonFinite: { // noise with the odd infinity or NaN
        static const float kOdd[] = {kInf, -kInf, kNaN};
        return rng() % 97 == 0 ? kOdd[rng() % 3] : 0.5f * unit(rng);
    }
    }
    return 0.0f;
}

// The rate, and the path the echo is held to: every path on every rate, one
// table. A path this processor lacks is skipped (and said so).
class TarnbyEchoAgainstReference : public testing::TestWithParam<std::tuple<double, int>> {};

TEST_P(TarnbyEchoAgainstReference, EveryCallMatchesBitForBit)
{
    const double rate = std::get<0>(GetParam());
    const TarnbyEcho::Path path = static_cast<TarnbyEcho::Path>(std::get<1>(GetParam()));
    if (!TarnbyEcho::PathSupported(path)) GTEST_SKIP() << "this processor has no " << TarnbyEcho::PathName(path);
    std::mt19937 rng(static_cast<std::uint32_t>(rate));
    EchoHost host(rate);
    const std::uint32_t channel =
        static_cast<std::uint32_t>(rate) % 3; // 8000 -> 2, 22050 -> 0, 32000 -> 2, 44100 -> 0 ...
    auto kernel = host.MakeKernel(channel, path);
    ASSERT_EQ(TarnbyEchoProbe::Path(kernel->Echo()), path);
    const std::int32_t echoLength = Inspect::EchoLength(*kernel);
    const std::int32_t firLength = Inspect::FirLength(*kernel);
    const float step = Inspect::DelayStep(*kernel);
    ReferenceEcho reference(echoLength, firLength);

    auto pick = [&rng](const auto& table) { return table[rng() % (sizeof table / sizeof table[0])]; };

    bool sawNonFinite = false, sawShortenedBelowPosition = false, sawShortLoop = false;
    for (int call = 0; call < 160; ++call) {
        SCOPED_TRACE(testing::Message() << "rate " << rate << " call " << call);
        if (rng() % 14 == 0) {
            kernel->Reset();
            reference.Reset();
        }
        // Parameters change between calls only, some calls keeping the last ones.
        if (call == 0 || rng() % 3 != 0) {
            float delay = pick(kDelays);
            if (rng() % 3 == 0) delay = (float(pick(kShortLimits)) + 0.5f) / step;
            host.SetParameter(kParam_echodelay, delay);
            host.SetParameter(kParam_echoFB, pick(kFeedbacks));
            for (std::uint32_t id : {kParam_mainvol_L, kParam_mainvol_R, kParam_echovol_L, kParam_echovol_R})
                host.SetParameter(id, pick(kLevels));
            if (rng() % 2 == 0) host.SetTaps(pick(kTapSets));
        }
        // One call sure to run into the loop's bound through the block path:
        // a loud input on a 100-sample loop with a gain of about 8.
        const bool blowUp = call == 60;
        if (blowUp) {
            host.SetParameter(kParam_echodelay, 100.5f / step);
            host.SetParameter(kParam_echoFB, -1000);
            host.SetTaps({127});
        }
        const std::uint32_t frames = blowUp ? 1156 : pick(kFrameCounts);
        // Where the output goes: over the input, to its own buffer, or over
        // the input shifted by a few floats either way, which the kernel must
        // treat as the one-sample loop does.
        static const std::ptrdiff_t kShifts[] = {0, 0, 0, 0, -40, -3, -1, 1, 3, 16, 40};
        const bool ownBuffer = rng() % 2 == 0;
        const std::ptrdiff_t shift = ownBuffer ? 0 : pick(kShifts);
        const bool flushToZero = rng() % 4 != 0;
        const Signal signal = blowUp ? Signal::Huge : static_cast<Signal>(rng() % 6);

        constexpr std::ptrdiff_t kMargin = 48;
        std::vector<float> input(std::size_t(frames) + 2 * kMargin, kSentinel);
        for (std::uint32_t i = 0; i < frames; ++i) input[kMargin + std::size_t(i)] = NextSample(signal, rng, i);
        std::vector<float> got = input, want = input;
        std::vector<float> gotOut(input.size(), kSentinel), wantOut(input.size(), kSentinel);
        float* const gotDst = (ownBuffer ? gotOut.data() : got.data()) + kMargin + shift;
        float* const wantDst = (ownBuffer ? wantOut.data() : want.data()) + kMargin + shift;

        const float scale = 0.0078125f;
        float dry = 0.0f, wet = 0.0f;
        if (channel == 0) {
            dry = host.GetParameter(kParam_mainvol_L) * scale;
            wet = host.GetParameter(kParam_echovol_L) * scale;
        } else if (channel == 1) {
            dry = host.GetParameter(kParam_mainvol_R) * scale;
            wet = host.GetParameter(kParam_echovol_R) * scale;
        }
        const float fb = host.GetParameter(kParam_echoFB) * scale;
        const std::int32_t limit = TarnbyLoopLimit(host.GetParameter(kParam_echodelay) * step, echoLength);
        if (limit > 0 && limit <= (reference.echoIndex & 0x7FFF)) sawShortenedBelowPosition = true;
        if (limit > 1 && limit < 64 && frames >= 64) sawShortLoop = true;

        {
            std::unique_ptr<FloatingPointModeGuard> guard;
            if (flushToZero) guard = std::make_unique<FloatingPointModeGuard>();
            kernel->Process(got.data() + kMargin, gotDst, frames);
            // The kernel computes the call's weights before its first sample.
            reference.Process(want.data() + kMargin, wantDst, frames, dry, wet, fb, limit, Inspect::Weights(*kernel));
        }

        ASSERT_TRUE(SameBits(got, want)) << "frames " << frames << " shift " << shift;
        ASSERT_TRUE(SameBits(gotOut, wantOut)) << "frames " << frames;
        ASSERT_TRUE(SameBits(Inspect::EchoLine(*kernel), reference.echo)) << "frames " << frames;
        ASSERT_TRUE(SameBits(Inspect::History(*kernel), reference.history)) << "frames " << frames;
        ASSERT_EQ(Inspect::EchoIndex(*kernel), reference.echoIndex);
        ASSERT_EQ(Inspect::FirIndex(*kernel), reference.firIndex);
        for (const std::vector<float>* values : {&want, &wantOut})
            for (float v : *values) sawNonFinite = sawNonFinite || !std::isfinite(v);
    }
    // The runs reached what they are meant to cover.
    EXPECT_TRUE(reference.droppedNonFinite);
    EXPECT_TRUE(reference.bounded);
    EXPECT_TRUE(sawNonFinite);
    EXPECT_TRUE(sawShortenedBelowPosition);
    EXPECT_TRUE(sawShortLoop);
}

INSTANTIATE_TEST_SUITE_P(RatesAndPaths, TarnbyEchoAgainstReference,
                         testing::Combine(testing::Values(8000.0, 22050.0, 32000.0, 44100.0, 48000.0, 96000.0,
                                                          192000.0),
                                          testing::Range(0, TarnbyEcho::kPathCount)),
                         [](const testing::TestParamInfo<std::tuple<double, int>>& info) {
                             return std::to_string(int(std::get<0>(info.param))) + "_" +
                                    TarnbyEcho::PathName(static_cast<TarnbyEcho::Path>(std::get<1>(info.param)));
                         });

// Scripted runs for the turns that random runs reach only by luck: a limit
// cut to at or below the current position, a loop of exactly one group and
// one sample either side, the 32768-sample cap, and Reset between blocks.
TEST(TarnbyEchoAgainstReference, ScriptedDelayChangesMatchBitForBitOnEveryPath)
{
    struct Call {
        float delay; // steps, or < -100 for "limit of -delay - 100 samples"
        std::uint32_t frames;
        bool reset;
    };
    struct Script {
        double rate;
        std::vector<Call> calls;
    } scripts[] = {
        {32000, {{15, 6000, false}, {1, 700, false}, {1, 700, false}, {15, 2000, false}, {-200.0f, 300, false}}},
        {48000, {{2, 1600, false}, {-116, 100, false}, {-117, 100, false}, {-115, 1000, false}, {0, 40, false}}},
        {192000, {{15, 40000, false}, {15, 30000, false}, {11, 33000, false}, {3, 1156, true}, {3, 1156, false}}},
        {44100, {{1, 1000, false}, {0.01f, 1000, false}, {-1, 17, false}, {6, 1156, false}, {6, 1, true}}},
    };
    for (int p = 0; p < TarnbyEcho::kPathCount; ++p)
        for (const Script& script : scripts) {
            const TarnbyEcho::Path path = static_cast<TarnbyEcho::Path>(p);
            if (!TarnbyEcho::PathSupported(path)) continue;
            SCOPED_TRACE(testing::Message() << script.rate << " " << TarnbyEcho::PathName(path));
            EchoHost host(script.rate);
            host.SetParameter(kParam_echoFB, 100);
            host.SetTaps({60, -20, 10});
            auto kernel = host.MakeKernel(0, path);
            const std::int32_t echoLength = Inspect::EchoLength(*kernel);
            const float step = Inspect::DelayStep(*kernel);
            ReferenceEcho reference(echoLength, Inspect::FirLength(*kernel));
            std::mt19937 rng(7);
            for (const Call& call : script.calls) {
                SCOPED_TRACE(call.delay);
                if (call.reset) {
                    kernel->Reset();
                    reference.Reset();
                }
                const float delay = call.delay < -100.0f ? (-call.delay - 100.0f + 0.5f) / step : call.delay;
                host.SetParameter(kParam_echodelay, delay);
                std::vector<float> got(call.frames);
                for (float& x : got) x = NextSample(Signal::Noise, rng, 1);
                std::vector<float> want = got;
                const std::int32_t limit = TarnbyLoopLimit(delay * step, echoLength);
                {
                    FloatingPointModeGuard guard;
                    kernel->Process(got.data(), got.data(), call.frames);
                    reference.Process(want.data(), want.data(), call.frames,
                                      host.GetParameter(kParam_mainvol_L) * 0.0078125f,
                                      host.GetParameter(kParam_echovol_L) * 0.0078125f,
                                      host.GetParameter(kParam_echoFB) * 0.0078125f, limit, Inspect::Weights(*kernel));
                }
                ASSERT_TRUE(SameBits(got, want));
                ASSERT_TRUE(SameBits(Inspect::EchoLine(*kernel), reference.echo));
                ASSERT_TRUE(SameBits(Inspect::History(*kernel), reference.history));
                ASSERT_EQ(Inspect::EchoIndex(*kernel), reference.echoIndex);
                ASSERT_EQ(Inspect::FirIndex(*kernel), reference.firIndex);
            }
        }
}

} // namespace
