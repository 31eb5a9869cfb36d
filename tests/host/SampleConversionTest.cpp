// The reader's and the writer's conversions, every instruction-set build this
// processor runs, against the one-sample-at-a-time code they replace: the same
// floats from 16-bit input, the same integers and the same count of clipped
// samples on output.
#include "SampleConversion.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace host {
namespace {

int32_t referenceQuantize(float x, int bits, uint64_t& clipped) {
    const double scale = std::ldexp(1.0, bits - 1);
    const double top = scale - 1.0, bottom = -scale;
    const int shift = 32 - bits;
    double v = static_cast<double>(x) * scale;
    int64_t q;
    if (std::isnan(v)) {
        q = 0;
    } else if (v >= top + 0.5 || v <= bottom - 0.5) {
        if (std::isfinite(x)) ++clipped;
        q = static_cast<int64_t>(v > 0 ? top : bottom);
    } else {
        q = static_cast<int64_t>(v + std::copysign(0.5, v));
    }
    return static_cast<int32_t>(q * (int64_t(1) << shift));
}

// Values where rounding and clipping decide: each full-scale step's halves and
// their neighbours, full scale itself, the smallest and largest floats, the
// non-finite ones, and noise past full scale.
std::vector<float> awkwardSamples(int bits) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float step = std::ldexp(1.0f, 1 - bits);
    std::vector<float> v = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            inf,
                            -inf,
                            nan,
                            -nan,
                            FLT_MAX,
                            -FLT_MAX,
                            FLT_MIN,
                            -FLT_MIN,
                            std::numeric_limits<float>::denorm_min(),
                            0.49999997f * step,
                            -0.49999997f * step,
                            1.0f - step / 2,
                            -1.0f - step / 2,
                            1.0f - step,
                            -1.0f + step / 2};
    for (float k : {0.5f, 1.5f, 2.5f, 100.5f, 4096.5f}) {
        for (float sign : {1.0f, -1.0f}) {
            float x = sign * k * step;
            v.insert(v.end(), {x, std::nextafter(x, 0.0f), std::nextafter(x, 2 * x)});
        }
    }
    for (float edge : {1.0f - step / 2, -1.0f - step / 2})
        v.insert(v.end(), {std::nextafter(edge, 0.0f), std::nextafter(edge, 2 * edge)});
    std::mt19937 random(bits);
    std::uniform_real_distribution<float> wide(-1.5f, 1.5f);
    while (v.size() < 2003) v.push_back(wide(random));
    return v;
}

TEST(SampleConversion, EveryBuildQuantizesAsTheScalarWriterDid) {
    for (const ConversionPath& path : conversionPaths()) {
        if (!path.runsHere()) continue;
        for (int bits : {8, 16, 24, 32}) {
            SCOPED_TRACE(std::string(path.name) + ", " + std::to_string(bits) + " bits");
            std::vector<float> samples = awkwardSamples(bits);
            // Left and right from the same list, shifted, so that each value
            // meets every lane position in both channels; an odd frame count
            // leaves a remainder after the vector loop.
            const size_t frames = samples.size() - 2;
            const float* left = samples.data();
            const float* right = samples.data() + 1;
            std::vector<int32_t> want(2 * frames);
            uint64_t wantClipped = 0;
            for (size_t i = 0; i < frames; ++i) {
                want[2 * i] = referenceQuantize(left[i], bits, wantClipped);
                want[2 * i + 1] = referenceQuantize(right[i], bits, wantClipped);
            }
            ASSERT_GT(wantClipped, 0u);
            std::vector<int32_t> got(2 * frames, 12345);
            EXPECT_EQ(path.quantize(left, right, frames, bits, got.data()), wantClipped);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], want[i]) << "sample " << i << " of " << samples[i / 2 + (i % 2)];
            if (bits == 16) {
                std::vector<int16_t> shorts(2 * frames);
                EXPECT_EQ(path.quantize16(left, right, frames, shorts.data()), wantClipped);
                for (size_t i = 0; i < shorts.size(); ++i) ASSERT_EQ(int32_t(shorts[i]) * 65536, want[i]) << i;
            }
        }
    }
}

// The clip boundaries worked by hand, each alone in a buffer one frame longer
// than the widest vector, at every offset and in either channel: the vector
// loop and the one-sample tail must agree on the value and on the count. A
// float cannot hold every boundary: 24 bits has no bottom - 0.5 and 32 bits
// no top + 0.5, so there the nearest floats past them stand in.
TEST(SampleConversion, ClipBoundariesGiveTheWorkedValuesAtEveryOffset) {
    struct Case {
        int bits;
        float x;
        int64_t value; // before the left alignment
        uint64_t clipped;
        const char* what;
    };
    const float below16 = std::nextafter(1.0f - 0x1p-16f, 0.0f);
    const float above16 = std::nextafter(-1.0f - 0x1p-16f, 0.0f);
    const Case cases[] = {
        {16, 1.0f - 0x1p-16f, 32767, 1, "top + 0.5"},
        {16, below16, 32767, 0, "just below top + 0.5"},
        {16, 1.0f, 32767, 1, "full scale"},
        {16, -1.0f - 0x1p-16f, -32768, 1, "bottom - 0.5"},
        {16, above16, -32768, 0, "just above bottom - 0.5"},
        {16, -1.0f, -32768, 0, "bottom"},
        {16, 0x1p-16f, 1, 0, "half a step"},
        {16, -0x1p-16f, -1, 0, "minus half a step"},
        {24, 1.0f - 0x1p-24f, 8388607, 1, "top + 0.5"},
        {24, 1.0f - 0x1p-23f, 8388607, 0, "top, the float just below top + 0.5"},
        {24, -1.0f - 0x1p-23f, -8388608, 1, "the float just past bottom - 0.5"},
        {24, -1.0f, -8388608, 0, "bottom, the float just above bottom - 0.5"},
        {24, 0x1p-24f, 1, 0, "half a step"},
        {32, 1.0f, 2147483647, 1, "full scale, the float just past top + 0.5"},
        {32, 1.0f - 0x1p-24f, 2147483520, 0, "the float just below top + 0.5"},
        {32, -1.0f - 0x1p-23f, -2147483648LL, 1, "the float just past bottom - 0.5"},
        {32, -1.0f, -2147483648LL, 0, "bottom"},
    };
    const size_t frames = 8 + 1; // the widest build takes 8 frames at a time
    for (const ConversionPath& path : conversionPaths()) {
        if (!path.runsHere()) continue;
        for (const Case& c : cases) {
            const int32_t want = static_cast<int32_t>(c.value * (int64_t(1) << (32 - c.bits)));
            for (size_t offset = 0; offset < frames; ++offset) {
                for (int channel = 0; channel < 2; ++channel) {
                    SCOPED_TRACE(std::string(path.name) + ", " + std::to_string(c.bits) + " bits, " + c.what +
                                 ", frame " + std::to_string(offset) + ", channel " + std::to_string(channel));
                    std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
                    (channel ? right : left)[offset] = c.x;
                    std::vector<int32_t> got(2 * frames, 12345);
                    EXPECT_EQ(path.quantize(left.data(), right.data(), frames, c.bits, got.data()), c.clipped);
                    for (size_t i = 0; i < got.size(); ++i)
                        ASSERT_EQ(got[i], i == 2 * offset + channel ? want : 0) << "sample " << i;
                    if (c.bits != 16) continue;
                    std::vector<int16_t> shorts(2 * frames, 12345);
                    EXPECT_EQ(path.quantize16(left.data(), right.data(), frames, shorts.data()), c.clipped);
                    for (size_t i = 0; i < shorts.size(); ++i)
                        ASSERT_EQ(shorts[i], i == 2 * offset + channel ? c.value : 0) << "sample " << i;
                }
            }
        }
    }
}

TEST(SampleConversion, EveryBuildFindsTheFirstNonFiniteFrame) {
    const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    const size_t frames = 45;
    for (const ConversionPath& path : conversionPaths()) {
        if (!path.runsHere()) continue;
        SCOPED_TRACE(path.name);
        std::vector<float> left(frames, FLT_MAX), right(frames, -FLT_MAX);
        EXPECT_EQ(path.firstNonFinite(left.data(), right.data(), frames), -1);
        for (size_t at : {size_t(0), size_t(3), size_t(8), size_t(17), frames - 1}) {
            for (int channel = 0; channel < 2; ++channel) {
                for (float bad : specials) {
                    std::vector<float> l = left, r = right;
                    (channel ? r : l)[at] = bad;
                    // A later one must not be taken for the first.
                    if (at + 2 < frames) l[at + 2] = specials[2];
                    EXPECT_EQ(path.firstNonFinite(l.data(), r.data(), frames), static_cast<int64_t>(at))
                        << "at " << at << ", channel " << channel << ", " << bad;
                }
            }
        }
    }
}

TEST(SampleConversion, EveryBuildReadsSixteenBitsAsLibsndfileDoes) {
    // Every 16-bit value, in both channels at every lane position, and an odd
    // count of frames; libsndfile's float for a 16-bit sample s is s / 32768.
    std::vector<int16_t> in(2 * 65536 + 6);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 40503u);
    for (const ConversionPath& path : conversionPaths()) {
        if (!path.runsHere()) continue;
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::string(path.name) + ", " + std::to_string(channels) + " channels");
            const size_t frames = in.size() / static_cast<size_t>(channels) - 1;
            std::vector<float> left(frames, -2.0f), right(frames, -2.0f);
            path.shortsToFloats(in.data(), frames, channels, left.data(), right.data());
            for (size_t i = 0; i < frames; ++i) {
                const size_t at = i * static_cast<size_t>(channels);
                ASSERT_EQ(left[i], static_cast<float>(in[at]) / 32768.0f) << i;
                ASSERT_EQ(right[i], static_cast<float>(in[at + static_cast<size_t>(channels) - 1]) / 32768.0f) << i;
            }
        }
    }
}

} // namespace
} // namespace host
