// The unit side of tarnby live without a server: the periods it renders, the
// periods it must play silent, and the unit set up again at another rate or
// for longer periods while another thread renders.
#include "AllocationHooks.h"
#include "Component.h"
#include "LiveRenderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using host::live::LiveRenderer;

constexpr UInt32 kPeriod = 256;

host::Component tarnby() { return host::locateComponent(TARNBY_TEST_COMPONENT_BUNDLE); }

void setParameter(host::Unit& unit, AudioUnitParameterID id, float value) { unit.setParameter(id, value); }

// An impulse on both channels, then silence: the echo shows where the
// unit's kernels put it.
struct Rendered {
    std::vector<float> left, right;
};

Rendered renderImpulse(LiveRenderer& renderer, double rate, size_t periods) {
    Rendered out;
    std::vector<float> inL(kPeriod, 0.0f), inR(kPeriod, 0.0f), outL(kPeriod), outR(kPeriod);
    for (size_t p = 0; p < periods; ++p) {
        inL[0] = inR[0] = p == 0 ? 0.5f : 0.0f;
        EXPECT_TRUE(renderer.process(inL.data(), inR.data(), outL.data(), outR.data(), kPeriod, rate));
        out.left.insert(out.left.end(), outL.begin(), outL.end());
        out.right.insert(out.right.end(), outR.begin(), outR.end());
    }
    return out;
}

size_t firstEchoAfter(const std::vector<float>& s, size_t from) {
    for (size_t i = from; i < s.size(); ++i)
        if (s[i] != 0.0f) return i;
    return s.size();
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(LiveRenderer, ARateChangeBuildsTheUnitAgainAtTheNewRate) {
    host::Component component = tarnby();
    host::Unit unit(component), fresh(component);
    for (host::Unit* u : {&unit, &fresh}) setParameter(*u, 5, 3); // Delay: three 16 ms steps

    LiveRenderer renderer(unit.get());
    renderer.configure(48000, kPeriod);
    Rendered at48 = renderImpulse(renderer, 48000, 40);
    EXPECT_EQ(firstEchoAfter(at48.left, 1), 3u * 768u);

    renderer.configure(44100, kPeriod);
    EXPECT_EQ(renderer.sampleRate(), 44100.0);
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof format;
    ASSERT_EQ(
        AudioUnitGetProperty(unit.get(), kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format, &size),
        noErr);
    EXPECT_EQ(format.mSampleRate, 44100.0);
    Rendered at44 = renderImpulse(renderer, 44100, 40);

    // Exactly what a unit that never ran at 48000 Hz makes at 44100 Hz.
    LiveRenderer freshRenderer(fresh.get());
    freshRenderer.configure(44100, kPeriod);
    Rendered want = renderImpulse(freshRenderer, 44100, 40);
    EXPECT_EQ(firstEchoAfter(want.left, 1), static_cast<size_t>(3 * 705.6f));
    EXPECT_TRUE(sameBits(at44.left, want.left));
    EXPECT_TRUE(sameBits(at44.right, want.right));
}

TEST(LiveRenderer, PeriodsTheUnitIsNotReadyForPlaySilence) {
    host::Component component = tarnby();
    host::Unit unit(component);
    LiveRenderer renderer(unit.get());
    const UInt32 big = 8192;
    std::vector<float> in(big, 0.25f), outL(big, 1.0f), outR(big, 1.0f);
    auto silent = [&](UInt32 frames) {
        for (UInt32 i = 0; i < frames; ++i)
            if (outL[i] != 0.0f || outR[i] != 0.0f) return false;
        return true;
    };

    // Not set up yet.
    EXPECT_FALSE(renderer.process(in.data(), in.data(), outL.data(), outR.data(), kPeriod, 48000));
    EXPECT_TRUE(silent(kPeriod));

    renderer.configure(48000, kPeriod);
    ASSERT_LT(renderer.maximumFrames(), big);
    struct Case {
        UInt32 frames;
        double rate;
        bool rendered;
    };
    for (Case c : {Case{kPeriod, 48000, true}, Case{big, 48000, false}, Case{kPeriod, 44100, false},
                   Case{renderer.maximumFrames(), 48000, true}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.rate));
        std::fill(outL.begin(), outL.end(), 1.0f);
        std::fill(outR.begin(), outR.end(), 1.0f);
        EXPECT_EQ(renderer.process(in.data(), in.data(), outL.data(), outR.data(), c.frames, c.rate), c.rendered);
        EXPECT_EQ(silent(c.frames), !c.rendered);
    }
    EXPECT_EQ(renderer.silentPeriods(), 3u);

    // Longer periods: set up again for them, and then they render.
    renderer.configure(48000, big);
    EXPECT_GE(renderer.maximumFrames(), big);
    EXPECT_TRUE(renderer.process(in.data(), in.data(), outL.data(), outR.data(), big, 48000));
    renderer.stop();
    EXPECT_FALSE(renderer.process(in.data(), in.data(), outL.data(), outR.data(), kPeriod, 48000));
    EXPECT_EQ(renderer.failedRenders(), 0u);
}

TEST(LiveRenderer, RendersWithoutAllocatingOrLocking) {
    host::Component component = tarnby();
    host::Unit unit(component);
    LiveRenderer renderer(unit.get());
    renderer.configure(48000, kPeriod);
    std::vector<float> in(kPeriod, 0.1f), outL(kPeriod), outR(kPeriod);
    // The first render sets the filter up; it is the steady state that counts.
    renderer.process(in.data(), in.data(), outL.data(), outR.data(), kPeriod, 48000);
    // A parameter changed between periods, as the editor would: the periods
    // after it read the new value, still without allocating.
    HookCounts counts[2];
    for (HookCounts& c : counts) {
        {
            ScopedCallCounter counter;
            for (int i = 0; i < 100; ++i)
                renderer.process(in.data(), in.data(), outL.data(), outR.data(), kPeriod, 48000);
            c = counter.Counts();
        }
        unit.setParameter(4, -50);
    }
    HookCounts total;
    total.mallocs = counts[0].mallocs + counts[1].mallocs;
    total.news = counts[0].news + counts[1].news;
    total.mutexLocks = counts[0].mutexLocks + counts[1].mutexLocks;
    total.frees = counts[0].frees + counts[1].frees;
    total.callocs = counts[0].callocs + counts[1].callocs;
    total.reallocs = counts[0].reallocs + counts[1].reallocs;
    total.deletes = counts[0].deletes + counts[1].deletes;
    HookCounts& c = total;
    EXPECT_EQ(c.Total(), 0) << "mallocs " << c.mallocs << ", news " << c.news << ", locks " << c.mutexLocks;
}

// The unit is set up again, at alternating rates and periods, while another
// thread renders as fast as it can: no render may meet a half-changed unit.
TEST(LiveRenderer, SettingUpAgainWhileAnotherThreadRendersIsSafe) {
    host::Component component = tarnby();
    host::Unit unit(component);
    LiveRenderer renderer(unit.get());
    renderer.configure(48000, kPeriod);
    std::atomic<bool> done{false};
    std::atomic<long> rendered{0}, silent{0};
    std::thread audio([&] {
        std::vector<float> in(kPeriod, 0.1f), outL(kPeriod), outR(kPeriod);
        while (!done.load()) {
            double rate = renderer.sampleRate();
            if (renderer.process(in.data(), in.data(), outL.data(), outR.data(), kPeriod, rate))
                ++rendered;
            else
                ++silent;
        }
    });
    long renderedAtLeast = 0;
    for (int i = 0; i < 100; ++i) {
        renderer.configure(i % 2 ? 44100 : 96000, i % 3 ? kPeriod : 2048 + i);
        // Each set-up meets renders, both before it and after it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (rendered.load() <= renderedAtLeast && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        renderedAtLeast = rendered.load();
    }
    done = true;
    audio.join();
    EXPECT_GE(rendered.load(), 100);
    EXPECT_EQ(renderer.failedRenders(), 0u);
}

} // namespace
