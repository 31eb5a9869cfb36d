// The plug-ins' audio path, in the formats' own hosts: once running, a block
// allocates, frees and locks nothing, also with parameter changes, events at
// frame offsets, a band move and bypass on the way.
#include "AllocationHooks.h"
#include "ClapHost.h"
#include "FormatTestSupport.h"
#include "Lv2Host.h"
#include "Vst3Host.h"

#include <gtest/gtest.h>

using namespace formats_test;

namespace {

constexpr uint32_t kBlock = 256;

Stereo block(float level) {
    Stereo s;
    s.left.assign(kBlock, level);
    s.right.assign(kBlock, -level);
    return s;
}

TEST(AllocationTest, Lv2RunAllocatesAndLocksNothing) {
    ScratchDir scratch;
    copyTree(stageDir() + "/lib/lv2", scratch.path() + "/lv2");
    setenv("LV2_PATH", (scratch.path() + "/lv2").c_str(), 1);
    Lv2World world;
    Lv2Instance p(world, 48000, kBlock);
    ASSERT_TRUE(p.valid());
    p.activate();
    Stereo in = block(0.25f);
    // The render outside the count is what a host's first block costs.
    Stereo out = p.render(in, kBlock);
    const uint32_t feedback = p.port("echoFB"), delay = p.port("echodelay"), tap = p.port("firC3"),
                   band = p.port("band2"), enabled = p.port("lv2_enabled");
    HookCounts counts;
    {
        ScopedCallCounter counter;
        for (int i = 0; i < 50; ++i) {
            p.setPort(feedback, (i % 7) / -8.0f);
            p.setPort(delay, static_cast<float>(i % 16));
            p.setPort(tap, static_cast<float>(i));
            p.setPort(band, 1.0f + (i % 3) * 0.25f);
            p.setPort(enabled, i % 10 == 5 ? 0.0f : 1.0f);
            p.runBlock(in.left.data(), in.right.data(), out.left.data(), out.right.data(), kBlock);
        }
        counts = counter.Counts();
    }
    EXPECT_EQ(counts.Total(), 0) << "mallocs " << counts.mallocs << ", frees " << counts.frees << ", news "
                                 << counts.news << ", locks " << counts.mutexLocks;
}

TEST(AllocationTest, ClapProcessAllocatesAndLocksNothing) {
    ScratchDir scratch;
    copyTree(stageDir() + "/lib/clap/Tarnby.clap", scratch.path() + "/Tarnby.clap");
    ClapModule module(scratch.path() + "/Tarnby.clap");
    ClapInstance p(module, 48000, kBlock);
    ASSERT_TRUE(p.valid());
    Stereo in = block(0.25f);
    p.render(in, {{10, 4, -0.5}});
    // The host's event list and buffers are made before the count starts.
    HookCounts counts;
    {
        ScopedCallCounter counter;
        counter.Pause();
        p.setProcessHooks([](void* c) { static_cast<ScopedCallCounter*>(c)->Resume(); },
                          [](void* c) { static_cast<ScopedCallCounter*>(c)->Pause(); }, &counter);
        for (int i = 0; i < 50; ++i) {
            std::vector<ParamEvent> events = {
                {static_cast<uint32_t>(i % kBlock), 4, (i % 7) / -8.0},
                {static_cast<uint32_t>((i * 37) % kBlock), 5, static_cast<double>(i % 16)},
                {100, 14, 1.0 + (i % 3) * 0.25},
                {0, 19, i % 10 == 5 ? 1.0 : 0.0},
            };
            p.render(in, events, kBlock);
        }
        counts = counter.Counts();
        p.setProcessHooks(nullptr, nullptr, nullptr);
    }
    // DPF's CLAP process passes the GUI's edits on under a try-lock of its
    // queue, once a block: it never waits (a busy queue waits for the next
    // block), and nothing else may be there.
    EXPECT_EQ(counts.Total() - counts.mutexTryLocks, 0) << "mallocs " << counts.mallocs << ", frees " << counts.frees
                                                        << ", news " << counts.news << ", locks " << counts.mutexLocks;
    EXPECT_LE(counts.mutexTryLocks, 50);
}

TEST(AllocationTest, Vst3ProcessAllocatesAndLocksNothing) {
    ScratchDir scratch;
    copyTree(stageDir() + "/lib/vst3/Tarnby.vst3", scratch.path() + "/Tarnby.vst3");
    Vst3Module module(scratch.path() + "/Tarnby.vst3");
    Vst3Instance p(module, 48000, kBlock);
    ASSERT_TRUE(p.valid());
    Stereo in = block(0.25f), out = block(0.0f);
    p.render(in, {{10, 4, -0.5}});
    // The host's parameter changes are filled before each counted call.
    Vst3Changes changes;
    HookCounts counts;
    {
        ScopedCallCounter counter;
        for (int i = 0; i < 50; ++i) {
            counter.Pause();
            changes.clear();
            // VST3 IDs: the plug-in's index + 1; normalized values.
            changes.add(5, static_cast<int32_t>(i % kBlock), (i % 7) / 16.0);
            changes.add(5, static_cast<int32_t>((i * 37) % kBlock) | 1, (i % 5) / 8.0);
            changes.add(6, static_cast<int32_t>((i * 37) % kBlock), (i % 16) / 15.0);
            changes.add(15, 100, (1.0 + (i % 3) * 0.25) / 2.0);
            changes.add(20, 0, i % 10 == 5 ? 1.0 : 0.0);
            counter.Resume();
            p.processBlock(in.left.data(), in.right.data(), out.left.data(), out.right.data(), kBlock, changes.get());
        }
        counts = counter.Counts();
    }
    EXPECT_EQ(counts.Total(), 0) << "mallocs " << counts.mallocs << ", frees " << counts.frees << ", news "
                                 << counts.news << ", locks " << counts.mutexLocks;
}

} // namespace
