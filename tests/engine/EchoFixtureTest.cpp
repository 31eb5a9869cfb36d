// The stored output in fixtures/echo_44100_48000.txt (and echo_32000.txt) was written once by
// echo_fixture_gen and then checked, before it was committed, by the second
// test below: the dry impulses at frames 0 and 3, the first echo against the
// hand-worked weights for firC0 = 64 at 44100 and 48000 Hz (w[N/2] = 0.5,
// its neighbours 0.1604 / 0.2004, ..., all times 32000 / rate) times the wet levels, the second echo
// against the feedback times the weights convolved with themselves (values
// below 2^-15 dropped, as the loop drops them), and exact zeros everywhere
// else. The first test then holds every later build to those bits.
#include "EchoFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using echofixture::kFrames;

std::map<double, echofixture::Rendered> ReadFixture(const char* path)
{
    std::map<double, echofixture::Rendered> stored;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::string line;
    echofixture::Rendered* current = nullptr;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("rate ", 0) == 0) {
            current = &stored[std::strtod(line.c_str() + 5, nullptr)];
            continue;
        }
        if (current == nullptr) {
            ADD_FAILURE() << "sample line before any rate line";
            break;
        }
        char* end = nullptr;
        const float left = std::strtof(line.c_str(), &end);
        const float right = std::strtof(end, nullptr);
        current->channel[0].push_back(left);
        current->channel[1].push_back(right);
    }
    return stored;
}

std::uint32_t Bits(float f)
{
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

void ExpectStoredBits(const char* path, const std::vector<double>& rates)
{
    SCOPED_TRACE(path);
    const auto stored = ReadFixture(path);
    ASSERT_EQ(stored.size(), rates.size());
    for (double rate : rates) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(stored.count(rate), 1u);
        const echofixture::Rendered rendered = echofixture::Render(rate);
        for (int ch = 0; ch < 2; ++ch) {
            const std::vector<float>& want = stored.at(rate).channel[ch];
            ASSERT_EQ(want.size(), kFrames);
            for (std::size_t i = 0; i < kFrames; ++i)
                ASSERT_EQ(Bits(rendered.channel[ch][i]), Bits(want[i])) << "channel " << ch << " frame " << i;
        }
    }
}

TEST(EchoFixture, OutputMatchesTheStoredFileBitForBit)
{
    ExpectStoredBits(TARNBY_ECHO_FIXTURE, {std::begin(echofixture::kRates), std::end(echofixture::kRates)});
}

TEST(EchoFixture, ReferenceRateOutputMatchesItsStoredFileBitForBit)
{
    ExpectStoredBits(TARNBY_ECHO_FIXTURE_32000, {echofixture::kReferenceRate});
}

struct ChannelSetup {
    float dry;
    float wet;
    float impulse;
    std::size_t at;
};

TEST(EchoFixture, OutputAgreesWithTheHandWorkedEchoes)
{
    const ChannelSetup channels[2] = {{96 / 128.0f, 100 / 128.0f, 1.0f, 0}, {-64 / 128.0f, -90 / 128.0f, -0.5f, 3}};
    const double fb = 80 / 128.0;
    // Hand-worked weights for firC0 = 64 (index, value) at each rate.
    const std::map<double, std::vector<std::pair<int, double>>> worked = {
        {32000.0, {{8, 0.5}}},
        {44100.0, {{11, 0.5}, {10, 0.1604}, {12, 0.1604}, {9, -0.0934}, {13, -0.0934}, {8, 0.0276}, {14, 0.0276}}},
        {48000.0,
         {{12, 0.5},
          {11, 0.2004},
          {13, 0.2004},
          {10, -0.0912},
          {14, -0.0912},
          {8, 0.0313},
          {16, 0.0313},
          {7, -0.0189},
          {17, -0.0189}}},
    };

    for (double rate : {echofixture::kReferenceRate, echofixture::kRates[0], echofixture::kRates[1]}) {
        SCOPED_TRACE(rate);
        EchoHost host(rate);
        echofixture::Configure(host);
        auto probe = host.MakeKernel();
        std::vector<float> none;
        ProcessInPlace(*probe, none);
        const std::vector<float> w = EchoInspector::Weights(*probe);
        const std::size_t n = w.size();
        const std::size_t loop = static_cast<std::size_t>(EchoInspector::DelayStep(*probe));
        // The worked values are the sinc's; the filter keeps its gain by 32000 / rate.
        const double ratio = 32000.0 / rate;
        for (const auto& [i, value] : worked.at(rate)) ASSERT_NEAR(w[i], value * ratio, 1e-4) << i;

        const echofixture::Rendered out = echofixture::Render(rate);
        for (int ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE(ch);
            const ChannelSetup& c = channels[ch];
            const std::vector<float>& y = out.channel[ch];
            std::vector<bool> explained(kFrames, false);

            EXPECT_EQ(y[c.at], c.dry * c.impulse);
            explained[c.at] = true;

            // First pass: the impulse through the weights.
            std::vector<double> fed(n, 0.0);
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t i = c.at + loop + k;
                EXPECT_NEAR(y[i], c.wet * c.impulse * w[k], 1e-7) << i;
                explained[i] = true;
                fed[k] = fb * c.impulse * w[k];
                if (std::fabs(fed[k]) < std::ldexp(1.0, -15)) fed[k] = 0.0;
            }
            for (const auto& [k, value] : worked.at(rate))
                EXPECT_NEAR(y[c.at + loop + k], c.wet * c.impulse * value * ratio, 1e-4);

            // Second pass: what was fed back, through the weights again.
            for (std::size_t m = 0; m + 1 < 2 * n; ++m) {
                double sum = 0.0;
                for (std::size_t k = 0; k < n; ++k)
                    if (m >= k && m - k < n) sum += w[k] * fed[m - k];
                const std::size_t i = c.at + 2 * loop + m;
                EXPECT_NEAR(y[i], c.wet * sum, 1e-6) << i;
                explained[i] = true;
            }
            // At 32000 Hz a third pass starts within the frames; it is held by the stored bits.
            for (std::size_t i = 0; i < kFrames && i < c.at + 3 * loop; ++i)
                if (!explained[i]) {
                    EXPECT_EQ(y[i], 0.0f) << i;
                }
        }
    }
}

} // namespace
