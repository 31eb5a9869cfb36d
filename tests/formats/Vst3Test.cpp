// Tarnby.vst3 in a VST3 host of our own: parameter points at frame offsets,
// tail, state; against `tarnby render` where it can say.
#include "FormatTestSupport.h"
#include "Vst3Host.h"

#include "AllocationHooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

using namespace formats_test;

namespace {

class Vst3Test : public ::testing::Test {
protected:
    void SetUp() override {
        copyTree(stageDir() + "/lib/vst3/Tarnby.vst3", scratch.path() + "/Tarnby.vst3");
        unsetenv("AUDIO_COMPONENT_PATH");
        module = std::make_unique<Vst3Module>(scratch.path() + "/Tarnby.vst3");
        ASSERT_TRUE(module->valid());
    }
    ScratchDir scratch;
    std::unique_ptr<Vst3Module> module;
};

TEST_F(Vst3Test, SettingsAtTheFirstFrameRenderAsTheHostDoes) {
    const int rate = 44100;
    Stereo input = testSignal(rate, 1.2);
    writeFloatWav(scratch.path() + "/in.wav", input, rate);
    Stereo reference = tarnbyRender(
        scratch.path() + "/in.wav",
        {"--set", "FeedBack=-90", "--set", "Delay=3", "--set", "Wet(R)=64", "--set", "Filter a1=-50"}, scratch.path());
    Vst3Instance p(*module, rate);
    ASSERT_TRUE(p.valid());
    Stereo out = p.render(input, {{0, kFeedBack, -90.0 / 128}, {0, kDelay, 3}, {0, kWetR, 0.5}, {0, kTap1, -50}});
    EXPECT_EQ(firstDifference(out, reference), -1);
}

TEST_F(Vst3Test, PointsInsideABlockTakeEffectAtTheirFrames) {
    const int rate = 48000;
    Stereo input = testSignal(rate, 1.0);
    // Frames that are multiples of 100 but not of 512; two points of one
    // parameter inside one block, so that neither the first nor the last
    // alone gives the sound.
    const std::vector<ParamEvent> events = {
        {700, kFeedBack, -110.0 / 128}, {1100, kDelay, 2}, {1400, kDelay, 7},
        {3100, kWetL, -0.75},           {9900, kTap0, 60}, {9900, kTap1, 50},
        {20300, kFeedBack, 0.25},
    };
    Vst3Instance inBlocks(*module, rate, 512);
    ASSERT_TRUE(inBlocks.valid());
    Stereo got = inBlocks.render(input, events, 512);
    // The same points at the start of 100-frame blocks, where even a plug-in
    // that applies every point at its block's start is exact.
    Vst3Instance onBoundaries(*module, rate, 512);
    Stereo expected = onBoundaries.render(input, events, 100);
    EXPECT_EQ(firstDifference(got, expected), -1);
    // The points applied at the start of their 512-frame block sound otherwise.
    std::vector<ParamEvent> early = events;
    for (ParamEvent& e : early) e.frame -= e.frame % 512;
    Vst3Instance blockStart(*module, rate, 512);
    EXPECT_NE(firstDifference(blockStart.render(input, early, 512), expected), -1);
    // And the host reads back the last point of each.
    EXPECT_EQ(inBlocks.value(kFeedBack), 0.25);
    EXPECT_EQ(inBlocks.value(kDelay), 7);
    EXPECT_EQ(inBlocks.value(kTap0), 60);
}

TEST_F(Vst3Test, BypassPassesTheInputThrough) {
    const int rate = 48000;
    Stereo input = testSignal(rate, 0.5);
    Vst3Instance p(*module, rate);
    ASSERT_TRUE(p.valid());
    Stereo out = p.render(input, {{0, kBypass, 1.0}});
    EXPECT_EQ(firstDifference(out, input), -1);
    // Back at the very next block.
    Stereo block{std::vector<float>(input.left.begin(), input.left.begin() + 512),
                 std::vector<float>(input.right.begin(), input.right.begin() + 512)};
    EXPECT_NE(firstDifference(p.render(block, {{0, kBypass, 0.0}}), block), -1);
}

// A host may leave a bus out of a call. The plug-in then works on a silent
// stand-in, which must be silent again when an input stands on it after an
// output did: a block with no input renders as a block of zeros does after
// the same history.
TEST_F(Vst3Test, ABlockWithoutABusRendersOnASilentStandIn) {
    const int rate = 48000;
    const int32_t n = 256;
    Stereo input = testSignal(rate, 0.5);
    std::vector<float> inL(input.left.begin(), input.left.begin() + n);
    std::vector<float> inR(input.right.begin(), input.right.begin() + n);
    std::vector<float> zeros(n, 0.0f), outL(n), outR(n), refL(n), refR(n);

    Vst3Instance p(*module, rate);
    Vst3Instance reference(*module, rate);
    ASSERT_TRUE(p.valid() && reference.valid());
    // The shortest delay, so that the first block's echo reaches the second.
    const Stereo start{std::vector<float>(64), std::vector<float>(64)};
    p.render(start, {{0, kDelay, 0}});
    reference.render(start, {{0, kDelay, 0}});
    // No output bus: the plug-in's output goes to the stand-in.
    p.processBlock(inL.data(), inR.data(), nullptr, nullptr, n, nullptr);
    reference.processBlock(inL.data(), inR.data(), nullptr, nullptr, n, nullptr);
    p.processBlock(nullptr, nullptr, outL.data(), outR.data(), n, nullptr);
    reference.processBlock(zeros.data(), zeros.data(), refL.data(), refR.data(), n, nullptr);
    EXPECT_EQ(firstDifference(Stereo{outL, outR}, Stereo{refL, refR}), -1);
    EXPECT_NE(firstDifference(Stereo{refL, refR}, Stereo{zeros, zeros}), -1) << "no echo of the first block";
}

// A careless host: a block longer than it set up for, with a bus left out,
// would have the plug-in work past the end of the stand-in. It is refused,
// and the next proper block is processed.
TEST_F(Vst3Test, ABlockTooLongForTheStandInIsRefused) {
    const int32_t max = 512;
    Vst3Instance p(*module, 48000, max);
    ASSERT_TRUE(p.valid());
    std::vector<float> inL(2 * max, 0.25f), inR(inL), outL(inL), outR(inL);
    EXPECT_NE(p.tryProcessBlock(inL.data(), inR.data(), nullptr, nullptr, 2 * max, nullptr), V3_OK);
    EXPECT_NE(p.tryProcessBlock(nullptr, nullptr, outL.data(), outR.data(), 2 * max, nullptr), V3_OK);
    EXPECT_EQ(p.tryProcessBlock(inL.data(), inR.data(), outL.data(), outR.data(), max, nullptr), V3_OK);
}

TEST_F(Vst3Test, ABandMoveRewritesTheTapsAndTheHostHearsOfIt) {
    Vst3Instance p(*module, 48000);
    ASSERT_TRUE(p.valid());
    Stereo silence{std::vector<float>(256), std::vector<float>(256)};
    // Taken at once: the host hears of the eight taps from the same block.
    p.render(silence, {{0, kBand0, 0.5}});
    size_t tapEvents = 0;
    for (const ParamEvent& e : p.outputEvents())
        if (e.id >= kTap0 && e.id < kTap0 + 8) ++tapEvents;
    EXPECT_EQ(tapEvents, 8u);
    EXPECT_EQ(p.value(kBand0), 0.5);
    // 127 x (0.5 x 0.0625 + 0.125 + 0.125 + 0.25 + 0.4375), toward zero.
    EXPECT_EQ(p.value(kTap0), 123);
    for (const ParamEvent& e : p.outputEvents())
        if (e.id >= kTap0 && e.id < kTap0 + 8) {
            EXPECT_EQ(e.value, p.value(e.id)) << e.id;
        }
}

// What a host shows, and the version it shows: the project's.
TEST_F(Vst3Test, ValuesReadAsAUserExpectsAndTheVersionIsTheProjects) {
    Vst3Instance p(*module, 48000);
    ASSERT_TRUE(p.valid());
    EXPECT_EQ(p.valueText(kFeedBack, -70.0 / 128), "-54.7 %");
    EXPECT_EQ(p.valueText(kDelay, 6), "96 ms");
    EXPECT_EQ(p.valueText(kTap0, -128), "-128");
    EXPECT_EQ(p.valueText(kBand0, 0.5), "0.50");
    EXPECT_EQ(module->classVersion(), TARNBY_TEST_PROJECT_VERSION);
}

TEST_F(Vst3Test, TailIsTheUnits) {
    const int rate = 48000;
    Vst3Instance p(*module, rate);
    ASSERT_TRUE(p.valid());
    expectTheUnitsTail(p, rate);
}

TEST_F(Vst3Test, StateRestoresExactlyAndBadStateChangesNothing) {
    const int rate = 48000;
    Stereo input = testSignal(rate, 0.8);
    Vst3Instance first(*module, rate);
    ASSERT_TRUE(first.valid());
    first.render(input, {{0, kFeedBack, -100.0 / 128}, {0, kDelay, 9}, {0, kTap1, 33}, {0, kWetR, 0.25}});
    const std::string state = first.saveState();
    EXPECT_NE(state.find("<plist"), std::string::npos) << "the state carries the class info as XML";
    first.deactivate();
    first.activate();
    Stereo expected = first.render(input, {});

    Vst3Instance second(*module, rate);
    ASSERT_TRUE(second.valid());
    EXPECT_EQ(second.loadState(state), V3_OK);
    second.deactivate();
    second.activate();
    EXPECT_EQ(firstDifference(second.render(input, {}), expected), -1);
    for (uint32_t index : {kFeedBack, kDelay, kTap1, kWetR})
        EXPECT_EQ(second.value(index), first.value(index)) << index;

    // Another unit's codes (with the parameter values of the first instance
    // after them, which DPF alone would set), cuts, and bytes that are no
    // state at all.
    std::string foreign = state;
    const std::string subtype = "<integer>1415726435</integer>";
    ASSERT_NE(foreign.find(subtype), std::string::npos);
    foreign.replace(foreign.find(subtype), subtype.size(), "<integer>1415726436</integer>");
    ASSERT_NE(foreign.find("echodelay"), std::string::npos) << "DPF's state lists the parameters";
    Vst3Instance third(*module, rate);
    ASSERT_TRUE(third.valid());
    third.render(input, {{0, kDelay, 2}});
    third.deactivate();
    third.activate();
    Stereo before = third.render(input, {});
    // Cut after the class info, among the parameters: whole as XML, but not
    // as a state.
    const std::string cutAmongParameters = state.substr(0, state.rfind("echodelay"));
    ASSERT_NE(cutAmongParameters.find("</plist>"), std::string::npos);
    for (const std::string& bad :
         {foreign, state.substr(0, state.size() / 2), cutAmongParameters, std::string("garbage")}) {
        EXPECT_NE(third.loadState(bad), V3_OK);
        EXPECT_EQ(third.value(kDelay), 2);
        EXPECT_EQ(third.value(kFeedBack), -70.0 / 128);
        third.deactivate();
        third.activate();
        EXPECT_EQ(firstDifference(third.render(input, {}), before), -1);
    }
}

// Hosts release the component, its audio processor and its edit controller
// in any order (Ardour's scanner releases the component first). Every order
// must free the instance (what one cycle leaves allocated does not grow
// with the cycles) and none has DPF complain on stderr of an interface still
// held when the component goes.
TEST_F(Vst3Test, ReleasedInAnyOrderTheInstanceIsFreed) {
    v3_plugin_factory** f = module->factory();
    v3_class_info info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(v3_cpp_obj(f)->get_class_info(f, 0, &info), V3_OK);
    enum {
        kComponent,
        kProcessor,
        kController
    };
    const int orders[][3] = {{kComponent, kProcessor, kController},
                             {kProcessor, kComponent, kController},
                             {kController, kProcessor, kComponent},
                             {kProcessor, kController, kComponent}};
    auto cycle = [&](const int* order) {
        void* interfaces[3] = {nullptr, nullptr, nullptr};
        ASSERT_EQ(v3_cpp_obj(f)->create_instance(f, info.class_id, v3_component_iid, &interfaces[kComponent]), V3_OK);
        auto** component = static_cast<v3_component**>(interfaces[kComponent]);
        ASSERT_EQ(v3_cpp_obj_initialize(component, nullptr), V3_OK);
        v3_audio_processor** processor = nullptr;
        v3_edit_controller** controller = nullptr;
        v3_cpp_obj_query_interface(component, v3_audio_processor_iid, &processor);
        v3_cpp_obj_query_interface(component, v3_edit_controller_iid, &controller);
        interfaces[kProcessor] = processor;
        interfaces[kController] = controller;
        ASSERT_NE(interfaces[kProcessor], nullptr);
        ASSERT_NE(interfaces[kController], nullptr);
        v3_cpp_obj_terminate(component);
        for (int i = 0; i < 3; ++i) v3_cpp_obj_unref(static_cast<v3_funknown**>(interfaces[order[i]]));
    };
    for (const int* order : orders) {
        SCOPED_TRACE(testing::Message() << "released " << order[0] << order[1] << order[2]);
        cycle(order); // what the first instance makes once stays
        testing::internal::CaptureStderr();
        HookCounts counts;
        {
            ScopedCallCounter counter;
            for (int n = 0; n < 3; ++n) cycle(order);
            counts = counter.Counts();
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("DPF warning"), std::string::npos) << said;
        const long kept = counts.mallocs + counts.callocs + counts.news - counts.frees - counts.deletes;
        EXPECT_LE(kept, 0) << "allocations left by three cycles";
    }
}

} // namespace

namespace {

// The shipped presets as the controller's program list; choosing one
// sounds as `tarnby render --preset` does, asks the host for nothing from
// inside the change (Ardour 7.3 holds a lock there), and the host hears of
// the new values from the next block; a band move after it shapes the taps
// from flat bands, as `--band` after `--preset` does.
TEST_F(Vst3Test, ThePresetsAreAProgramListThatLoadsWithoutCallingBack) {
    const int rate = 44100;
    Stereo input = testSignal(rate, 0.8);
    writeFloatWav(scratch.path() + "/in.wav", input, rate);
    Vst3Instance p(*module, rate);
    ASSERT_TRUE(p.valid());
    const std::vector<std::string> names = p.programNames();
    const std::vector<std::string> shipped = {"Bright ambience", "Dub loop (safe)", "Long dark repeat", "Slap-back",
                                              "Wide echo"};
    ASSERT_EQ(names, shipped);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        Vst3Instance q(*module, rate);
        EXPECT_EQ(q.setProgram(static_cast<int32_t>(i)), V3_OK);
        EXPECT_EQ(q.restarts(), 0);
        Stereo out = q.render(input, {});
        EXPECT_EQ(
            firstDifference(out, tarnbyRender(scratch.path() + "/in.wav", {"--preset", names[i]}, scratch.path())), -1);
        size_t reported = 0;
        for (const ParamEvent& e : q.outputEvents())
            if (e.frame < 512 && e.id < kBand0) ++reported;
        EXPECT_GE(reported, 14u) << "the host hears of the new values from the first block";
    }
    Vst3Instance slap(*module, rate);
    ASSERT_EQ(slap.setProgram(3), V3_OK);
    EXPECT_EQ(slap.value(kWetL), 72.0 / 128);
    EXPECT_EQ(slap.value(kFeedBack), -20.0 / 128);
    EXPECT_EQ(slap.value(kDelay), 5);
    Stereo moved = slap.render(input, {{0, kBand0, 0.0}});
    EXPECT_EQ(firstDifference(moved, tarnbyRender(scratch.path() + "/in.wav",
                                                  {"--preset", "Slap-back", "--band", "0=0"}, scratch.path())),
              -1);
}

} // namespace
