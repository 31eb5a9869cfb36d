// The unit side of tarnby live without a server: the periods it renders, the
// periods it must play silent, and the unit set up again at another rate or
// for longer periods while another thread renders.
#include "AllocationHooks.h"
#include "Component.h"
#include "LiveCommands.h"
#include "LiveRenderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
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
    renderer.configure(48000);
    Rendered at48 = renderImpulse(renderer, 48000, 40);
    EXPECT_EQ(firstEchoAfter(at48.left, 1), 3u * 768u);

    renderer.configure(44100);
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
    freshRenderer.configure(44100);
    Rendered want = renderImpulse(freshRenderer, 44100, 40);
    EXPECT_EQ(firstEchoAfter(want.left, 1), static_cast<size_t>(3 * 705.6f));
    EXPECT_TRUE(sameBits(at44.left, want.left));
    EXPECT_TRUE(sameBits(at44.right, want.right));
}

TEST(LiveRenderer, PeriodsTheUnitIsNotReadyForPlaySilence) {
    host::Component component = tarnby();
    host::Unit unit(component);
    LiveRenderer renderer(unit.get());
    std::vector<float> in(kPeriod, 0.25f), outL(kPeriod, 1.0f), outR(kPeriod, 1.0f);
    auto silent = [&] {
        for (UInt32 i = 0; i < kPeriod; ++i)
            if (outL[i] != 0.0f || outR[i] != 0.0f) return false;
        return true;
    };

    // Not set up yet, then set up for another rate, then stopped.
    EXPECT_FALSE(renderer.process(in.data(), in.data(), outL.data(), outR.data(), kPeriod, 48000));
    EXPECT_TRUE(silent());
    renderer.configure(48000);
    std::fill(outL.begin(), outL.end(), 1.0f);
    EXPECT_FALSE(renderer.process(in.data(), in.data(), outL.data(), outR.data(), kPeriod, 44100));
    EXPECT_TRUE(silent());
    EXPECT_TRUE(renderer.process(in.data(), in.data(), outL.data(), outR.data(), kPeriod, 48000));
    EXPECT_FALSE(silent());
    renderer.stop();
    EXPECT_FALSE(renderer.process(in.data(), in.data(), outL.data(), outR.data(), kPeriod, 48000));
    EXPECT_TRUE(silent());
    EXPECT_EQ(renderer.silentPeriods(), 3u);
    EXPECT_EQ(renderer.failedRenders(), 0u);
}

// Whatever the periods, the echo runs on as one: periods of 64, 2048, 256,
// one longer than the unit's maximum and 16 give exactly what periods of 256
// all along give, and the unit is set up once.
TEST(LiveRenderer, PeriodsOfAnyLengthKeepTheEchoAndMatchOneSteadyPeriod) {
    host::Component component = tarnby();
    host::Unit unit(component), steady(component);
    for (host::Unit* u : {&unit, &steady}) {
        setParameter(*u, 4, 0); // FeedBack: the loop rings on
        setParameter(*u, 5, 2); // Delay
    }
    const UInt32 lengths[] = {64, 64, 2048, 256, 256, LiveRenderer::kSliceFrames * 2 + 77, 16, 2048};
    size_t total = 0;
    for (UInt32 n : lengths) total += n;
    total = (total + kPeriod - 1) / kPeriod * kPeriod;
    std::vector<float> inL(total, 0.0f), inR(total, 0.0f);
    inL[3] = 0.5f;
    inR[10] = -0.25f;
    auto run = [&](LiveRenderer& r, const std::vector<UInt32>& periods) {
        Rendered out;
        out.left.resize(total);
        out.right.resize(total);
        size_t at = 0;
        for (size_t i = 0; at < total; ++i) {
            UInt32 n = static_cast<UInt32>(std::min<size_t>(periods[i % periods.size()], total - at));
            EXPECT_TRUE(r.process(&inL[at], &inR[at], &out.left[at], &out.right[at], n, 48000));
            at += n;
        }
        return out;
    };
    LiveRenderer changing(unit.get()), fixed(steady.get());
    changing.configure(48000);
    fixed.configure(48000);
    Rendered got = run(changing, std::vector<UInt32>(std::begin(lengths), std::end(lengths)));
    Rendered want = run(fixed, {kPeriod});
    EXPECT_NE(firstEchoAfter(want.left, 4), want.left.size()) << "the fixture plays no echo";
    EXPECT_TRUE(sameBits(got.left, want.left));
    EXPECT_TRUE(sameBits(got.right, want.right));
    EXPECT_EQ(changing.setUps(), 1u);
    EXPECT_EQ(changing.maximumFrames(), LiveRenderer::kSliceFrames);
}

// Changes at frames inside a period take effect at their frame: the same
// bits as renders cut at those frames with the value set between them.
TEST(LiveRenderer, ChangesInsideAPeriodTakeEffectAtTheirFrame) {
    host::Component component = tarnby();
    host::Unit unit(component), cut(component);
    for (host::Unit* u : {&unit, &cut}) {
        setParameter(*u, 4, -90);
        setParameter(*u, 5, 1);
    }
    const UInt32 frames = 12 * kPeriod;
    std::vector<float> in(frames);
    for (UInt32 i = 0; i < frames; ++i) in[i] = static_cast<float>((i * 7919) % 200) / 400.0f - 0.25f;
    const LiveRenderer::Change changes[] = {{100, 3, 127}, {101, 3, -128}, {256, 5, 0},
                                            {300, 5, 3},   {600, 5, 0},    {700, 2, 5}};
    LiveRenderer live(unit.get()), plain(cut.get());
    live.configure(48000);
    plain.configure(48000);
    Rendered got, want;
    for (Rendered* r : {&got, &want}) {
        r->left.assign(frames, 0);
        r->right.assign(frames, 0);
    }
    for (UInt32 p = 0; p < frames; p += kPeriod) {
        std::vector<LiveRenderer::Change> these;
        for (const auto& c : changes)
            if (c.frame >= p && c.frame < p + kPeriod) these.push_back({c.frame - p, c.id, c.value});
        ASSERT_TRUE(
            live.process(&in[p], &in[p], &got.left[p], &got.right[p], kPeriod, 48000, these.data(), these.size()));
    }
    UInt32 at = 0;
    for (const auto& c : changes) {
        if (c.frame > at) {
            ASSERT_TRUE(plain.process(&in[at], &in[at], &want.left[at], &want.right[at], c.frame - at, 48000));
            at = c.frame;
        }
        cut.setParameter(c.id, c.value);
    }
    ASSERT_TRUE(plain.process(&in[at], &in[at], &want.left[at], &want.right[at], frames - at, 48000));
    EXPECT_EQ(live.failedChanges(), 0u);
    EXPECT_EQ(unit.parameterValue(2), 5.0f);
    EXPECT_TRUE(sameBits(got.left, want.left));
    EXPECT_TRUE(sameBits(got.right, want.right));
}

TEST(LiveRenderer, RendersWithoutAllocatingOrLocking) {
    host::Component component = tarnby();
    host::Unit unit(component);
    LiveRenderer renderer(unit.get());
    renderer.configure(48000);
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
    renderer.configure(48000);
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
        renderer.configure(i % 2 ? 44100 : 96000);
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

// Standard input in pieces as a pipe gives them: lines across pieces, a
// line past the limit dropped with one report, the next line whole again,
// and the buffer never past the limit however long a line runs.
TEST(LiveCommandLines, SplitsCapsAndRecovers) {
    using host::live::CommandLines;
    std::vector<std::string> lines;
    int tooLong = 0;
    CommandLines reader([&](const std::string& line, bool longLine) {
        if (longLine)
            ++tooLong;
        else
            lines.push_back(line);
    });
    std::string pieces[] = {"set Dela", "y=3\nband 1=0.", "5\n\n"};
    for (const std::string& p : pieces) reader.feed(p.data(), p.size());
    EXPECT_EQ(lines, (std::vector<std::string>{"set Delay=3", "band 1=0.5", ""}));

    lines.clear();
    std::string exact(CommandLines::kMaxLine, 'y');
    exact += "\n";
    reader.feed(exact.data(), exact.size());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), CommandLines::kMaxLine);
    // 40 MB without a newline, in pipe-sized pieces: one report, nothing kept.
    lines.clear();
    std::string chunk(65536, 'x');
    for (int i = 0; i < 640; ++i) reader.feed(chunk.data(), chunk.size());
    EXPECT_EQ(tooLong, 1);
    std::string tail = "xx\nset Delay=4\nband 2=1";
    reader.feed(tail.data(), tail.size());
    reader.finish();
    EXPECT_EQ(lines, (std::vector<std::string>{"set Delay=4", "band 2=1"}));
    EXPECT_EQ(tooLong, 1);
    std::string shown = host::live::printableLine(std::string("set Delay=3\0x\x1b", 14));
    EXPECT_EQ(shown, "set Delay=3\\x00x\\x1B");
}

} // namespace
