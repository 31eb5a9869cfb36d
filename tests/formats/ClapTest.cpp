// Tarnby.clap in a CLAP host of our own: parameters, events at frame
// offsets, bands, tail, state; against `tarnby render` where it can say.
#include "ClapHost.h"
#include "FormatTestSupport.h"
#include "TarnbyClapPresetAbi.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace formats_test;

namespace {

// Each test gets its own copy of the bundle in its own scratch directory and loads it from there.
// The tests then build ClapInstance objects on the module, drive them with render(), and read back
// sound, values and collected output. Those instances are locals of the test body, so they are
// gone before the module is; the module in turn goes before the directory, because members are
// destroyed in reverse order of declaration. Keep scratch declared above module.
class ClapTest : public ::testing::Test {
protected:
    void SetUp() override {
        copyTree(stageDir() + "/lib/clap/Tarnby.clap", scratch.path() + "/Tarnby.clap");
        // Cleared before the module is loaded, so that neither the plug-in nor a process started
        // later by the test inherits a value from the caller's environment.
        unsetenv("AUDIO_COMPONENT_PATH");
        module = std::make_unique<ClapModule>(scratch.path() + "/Tarnby.clap");
        // A fatal failure in SetUp makes googletest skip the test body, which is why the tests use
        // module->factory() without checking it again.
        ASSERT_TRUE(module->valid());
    }
    ScratchDir scratch;
    std::unique_ptr<ClapModule> module;
};

TEST_F(ClapTest, DescriptorCarriesTheProjectsVersionAndItsUrls) {
    const clap_plugin_descriptor_t* d = module->factory()->get_plugin_descriptor(module->factory(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->version, TARNBY_TEST_PROJECT_VERSION);
    for (const char* url : {d->url, d->manual_url, d->support_url}) {
        // Checked first because building a std::string from a null pointer is undefined.
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(std::string(url).rfind("https://", 0), 0u) << url;
    }
}

TEST_F(ClapTest, PublishesTheUnitsParametersBandsAndBypass) {
    ClapInstance p(*module, 48000);
    ASSERT_TRUE(p.valid());
    // Six levels and settings (0 to 5), eight taps (6 to 13), five bands (14 to 18), the bypass,
    // and eight taps in use (20 to 27).
    ASSERT_EQ(p.paramCount(), 28u);
    struct Expect {
        uint32_t index;
        const char* name;
        double min, max, def;
        bool stepped;
    };
    // The levels are whole 128ths, which a double holds exactly (-50/128 is -0.390625), so
    // minimum, maximum and default can be compared with == and need no tolerance.
    const Expect table[] = {
        {0, "Dry(L)", -1.0, 127.0 / 128, 127.0 / 128, false},
        {3, "Wet(R)", -1.0, 127.0 / 128, -50.0 / 128, false},
        {4, "FeedBack", -1.0, 127.0 / 128, -70.0 / 128, false},
        {5, "Delay", 0, 15, 6, true},
        {6, "Filter a0", -128, 127, 127, true},
        {13, "Filter a7", -128, 127, 0, true},
        {14, "Band 1 (0 Hz)", 0, 2, 1, false},
        {18, "Band 5 (10-16 kHz)", 0, 2, 1, false},
    };
    for (const Expect& e : table) {
        clap_param_info_t info = p.paramInfo(e.index);
        EXPECT_STREQ(info.name, e.name);
        EXPECT_EQ(info.min_value, e.min) << e.name;
        EXPECT_EQ(info.max_value, e.max) << e.name;
        EXPECT_EQ(info.default_value, e.def) << e.name;
        EXPECT_EQ((info.flags & CLAP_PARAM_IS_STEPPED) != 0, e.stepped) << e.name;
        // Read by info.id, not by the index, and before any block is processed: a fresh instance
        // must already report its defaults.
        EXPECT_EQ(p.value(info.id), e.def) << e.name;
    }
    EXPECT_NE(p.paramInfo(kBypass).flags & CLAP_PARAM_IS_BYPASS, 0u);
    // The taps in use: read only, after the bypass.
    for (uint32_t i = 20; i < 28; ++i) {
        const clap_param_info_t info = p.paramInfo(i);
        EXPECT_NE(info.flags & CLAP_PARAM_IS_READONLY, 0u) << i;
        EXPECT_EQ(std::string(info.name), "Filter a" + std::to_string(i - 20) + " in use");
    }
}

TEST_F(ClapTest, SettingsAtTheFirstFrameRenderAsTheHostDoes) {
    const int rate = 44100;
    Stereo input = testSignal(rate, 1.2);
    writeFloatWav(scratch.path() + "/in.wav", input, rate);
    // The command line takes the levels as 128ths, the events below as fractions: FeedBack=-90
    // matches -90.0 / 128 and Wet(R)=64 matches 0.5. The delay and tap numbers are the same on
    // both sides.
    Stereo reference = tarnbyRender(
        scratch.path() + "/in.wav",
        {"--set", "FeedBack=-90", "--set", "Delay=3", "--set", "Wet(R)=64", "--set", "Filter a1=-50"}, scratch.path());
    ClapInstance p(*module, rate);
    ASSERT_TRUE(p.valid());
    // All events sit at frame 0, so the settings must hold from the first sample on; one sample
    // rendered with the defaults could already break the exact match.
    Stereo out = p.render(input, {{0, kFeedBack, -90.0 / 128}, {0, kDelay, 3}, {0, kWetR, 0.5}, {0, kTap1, -50}});
    EXPECT_EQ(firstDifference(out, reference), -1);
    EXPECT_FALSE(p.inputWasWritten()) << "the plug-in wrote into the host's input";
}

TEST_F(ClapTest, EventsInsideABlockTakeEffectAtTheirFrames) {
    const int rate = 48000;
    Stereo input = testSignal(rate, 1.0);
    // Frames that are multiples of 100 but not of 512.
    const std::vector<ParamEvent> events = {
        {700, kFeedBack, -110.0 / 128}, {1500, kDelay, 2}, {3100, kWetL, -0.75}, {9900, kTap0, 60}, {9900, kTap1, 50},
        {20300, kFeedBack, 0.25},
    };
    ClapInstance inBlocks(*module, rate, 512);
    // The event at 700 arrives in the second block at offset 188, the one at 1500 in the third at
    // offset 476.
    Stereo got = inBlocks.render(input, events, 512);
    // The same events at the start of 100-frame blocks, where even a host
    // that applies every event at its block's start is exact.
    ClapInstance onBoundaries(*module, rate, 512);
    // With 100-frame blocks the event at 700 opens the eighth block at offset 0, and the others
    // fall on block starts likewise.
    Stereo expected = onBoundaries.render(input, events, 100);
    EXPECT_EQ(firstDifference(got, expected), -1);
    // The events applied at the start of their 512-frame block sound otherwise.
    std::vector<ParamEvent> early = events;
    // Frame 700 moves back to 512, 1500 to 1024 and 20300 to 19968.
    for (ParamEvent& e : early) e.frame -= e.frame % 512;
    ClapInstance blockStart(*module, rate, 512);
    // Shows that the signal and the events can tell the two timings apart; without this, the match
    // above could hold even if offsets had no effect.
    EXPECT_NE(firstDifference(blockStart.render(input, early, 512), expected), -1);
    // The feedback is set twice, at 700 and at 20300; the later value must be the one left
    // standing.
    EXPECT_EQ(inBlocks.value(kFeedBack), 0.25);
    EXPECT_EQ(inBlocks.value(kTap0), 60);
}

TEST_F(ClapTest, BypassPassesTheInputThrough) {
    const int rate = 48000;
    Stereo input = testSignal(rate, 0.5);
    ClapInstance p(*module, rate);
    ASSERT_TRUE(p.valid());
    Stereo out = p.render(input, {{0, kBypass, 1.0}});
    EXPECT_EQ(firstDifference(out, input), -1);
    // Back at the very next block.
    Stereo block{std::vector<float>(input.left.begin(), input.left.begin() + 512),
                 std::vector<float>(input.right.begin(), input.right.begin() + 512)};
    // The same instance goes on, still bypassed until this event. 512 frames are one process call
    // at render()'s default block size, so the change must be heard within the first call after
    // the switch.
    EXPECT_NE(firstDifference(p.render(block, {{0, kBypass, 0.0}}), block), -1);
}

TEST_F(ClapTest, ABandMoveRewritesTheTapsAndTheHostHearsOfIt) {
    ClapInstance p(*module, 48000);
    ASSERT_TRUE(p.valid());
    // 256 frames fit in a single block, so whatever the host hears must come out of the same
    // process call that took the band event.
    Stereo silence{std::vector<float>(256), std::vector<float>(256)};
    // Taken at once: the host hears of the eight taps from the same block.
    p.render(silence, {{0, kBand0, 0.5}});
    // Only the eight tap IDs are counted; events for other parameters may be among the output and
    // do not disturb the test.
    size_t tapEvents = 0;
    for (const ParamEvent& e : p.outputEvents())
        if (e.id >= kTap0 && e.id < kTap0 + 8) ++tapEvents;
    EXPECT_EQ(tapEvents, 8u);
    EXPECT_EQ(p.value(kBand0), 0.5);
    // 127 x (0.5 x 0.0625 + 0.125 + 0.125 + 0.25 + 0.4375), toward zero.
    EXPECT_EQ(p.value(kTap0), 123);
    for (const ParamEvent& e : p.outputEvents())
        if (e.id >= kTap0 && e.id < kTap0 + 8) {
            // An event must carry the value that the plug-in reports afterwards, so a host that
            // follows the events and one that reads the values agree.
            EXPECT_EQ(e.value, p.value(e.id));
        }
}

// What a host shows: levels and feedback in percent with their sign, the
// delay in milliseconds, taps as whole numbers; and typed back.
TEST_F(ClapTest, ValuesReadAsAUserExpects) {
    ClapInstance p(*module, 48000);
    ASSERT_TRUE(p.valid());
    const auto* params =
        static_cast<const clap_plugin_params_t*>(p.plugin()->get_extension(p.plugin(), CLAP_EXT_PARAMS));
    ASSERT_NE(params, nullptr);
    struct Row {
        uint32_t id;
        double value;
        const char* text;
    };
    // Percentages are the value times 100 to one decimal: -70/128 is -0.546875, shown as -54.7 %.
    // A delay step is 16 ms, so 6 reads 96 ms and 15 reads 240 ms.
    const Row rows[] = {
        {0, 127.0 / 128, "99.2 %"},
        {4, -70.0 / 128, "-54.7 %"},
        {3, 0.0, "0.0 %"},
        {2, -1.0, "-100.0 %"},
        {5, 6, "96 ms"},
        {5, 0, "0 ms"},
        {5, 15, "240 ms"},
        {6, -128, "-128"},
        {13, 0, "0"},
        {kBand0, 1.5, "1.50"},
    };
    for (const Row& row : rows) {
        char text[64] = "";
        ASSERT_TRUE(params->value_to_text(p.plugin(), row.id, row.value, text, sizeof text)) << row.text;
        EXPECT_STREQ(text, row.text);
        // Outside the range of every parameter in the table, so a conversion that answers true
        // without writing a result fails the comparison.
        double back = -1000;
        ASSERT_TRUE(params->text_to_value(p.plugin(), row.id, row.text, &back)) << row.text;
        // One decimal of a percent can be off by half of 0.001. "99.2 %" comes back as 0.992 where
        // the value was 0.9921875, for example.
        EXPECT_NEAR(back, row.value, 0.0005) << row.text;
    }
    double typed = 0;
    // The unit may be left out: 112 / 16 is step 7.
    EXPECT_TRUE(params->text_to_value(p.plugin(), 5, "112", &typed));
    EXPECT_EQ(typed, 7) << "a delay typed in milliseconds, to the nearest step";
    EXPECT_FALSE(params->text_to_value(p.plugin(), 4, "loud", &typed));
}

// The taps a band move rewrote go to the host each inside a gesture, as a
// change the plug-in made.
TEST_F(ClapTest, MovedTapsComeInsideGestures) {
    ClapInstance p(*module, 48000);
    ASSERT_TRUE(p.valid());
    p.render(Stereo{std::vector<float>(256), std::vector<float>(256)}, {{0, kBand0, 0.5}});
    const std::vector<ClapInstance::Gesture>& g = p.outputGestures();
    // A begin and an end for each of eight taps. The assertion also keeps the indexing below
    // within the vector.
    ASSERT_EQ(g.size(), 16u);
    // The taps must come in ascending order with each gesture closed before the next opens: tap 3
    // has its begin at 6 and its end at 7.
    for (uint32_t t = 0; t < 8; ++t) {
        EXPECT_EQ(g[2 * t].id, kTap0 + t);
        EXPECT_TRUE(g[2 * t].begin);
        EXPECT_EQ(g[2 * t + 1].id, kTap0 + t);
        EXPECT_FALSE(g[2 * t + 1].begin);
    }
}

// The version a host shows is the project's.
TEST_F(ClapTest, TheVersionIsTheProjects) {
    const clap_plugin_descriptor_t* d = module->factory()->get_plugin_descriptor(module->factory(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->version, TARNBY_TEST_PROJECT_VERSION);
    // The preset discovery test expects this same ID, prefixed with "clap:", for each preset.
    EXPECT_STREQ(d->id, "org.tarnby.Tarnby");
}

TEST_F(ClapTest, TailIsTheUnits) {
    const int rate = 48000;
    ClapInstance p(*module, rate);
    ASSERT_TRUE(p.valid());
    expectTheUnitsTail(p, rate);
}

TEST_F(ClapTest, StateRestoresExactlyAndBadStateChangesNothing) {
    const int rate = 48000;
    Stereo input = testSignal(rate, 0.8);
    ClapInstance first(*module, rate);
    first.render(input, {{0, kFeedBack, -100.0 / 128}, {0, kDelay, 9}, {0, kTap1, 33}, {0, kWetR, 0.25}});
    const std::string state = first.saveState();
    EXPECT_NE(state.find("<plist"), std::string::npos) << "the state carries the class info as XML";
    // The first instance has already played a whole signal and the second has played nothing. Both
    // go through deactivate() and activate() before the compared render, so that they start alike
    // and only the settings count.
    first.deactivate();
    first.activate();
    Stereo expected = first.render(input, {});

    ClapInstance second(*module, rate);
    ASSERT_TRUE(second.loadState(state));
    second.deactivate();
    second.activate();
    EXPECT_EQ(firstDifference(second.render(input, {}), expected), -1);
    for (uint32_t id : {kFeedBack, kDelay, kTap1, kWetR}) EXPECT_EQ(second.value(id), first.value(id)) << id;

    // Another unit's codes, cuts, and bytes that are no state at all.
    std::string foreign = state;
    const std::string subtype = "<integer>1415726435</integer>";
    // Also guards the replace below, which would throw if find() had returned npos.
    ASSERT_NE(foreign.find(subtype), std::string::npos);
    // The new number has as many digits as the old, so the XML stays well formed and the code is
    // the only thing that differs.
    foreign.replace(foreign.find(subtype), subtype.size(), "<integer>1415726436</integer>");
    ClapInstance third(*module, rate);
    // A delay of 2 is neither the default 6 nor the 9 in the saved state, so a refused load that
    // still reset or took over the delay would show.
    third.render(input, {{0, kDelay, 2}});
    third.deactivate();
    third.activate();
    Stereo before = third.render(input, {});
    // Cut after the class info, among the parameters: whole as XML, but not
    // as a state.
    const std::string cutAmongParameters = state.substr(0, state.rfind("echodelay"));
    ASSERT_NE(cutAmongParameters.find("</plist>"), std::string::npos);
    // One instance takes all the bad states in turn, so traces left by one would also show in the
    // rounds after it.
    for (const std::string& bad :
         {foreign, state.substr(0, state.size() / 2), cutAmongParameters, std::string("garbage")}) {
        EXPECT_FALSE(third.loadState(bad));
        EXPECT_EQ(third.value(kDelay), 2);
        third.deactivate();
        third.activate();
        EXPECT_EQ(firstDifference(third.render(input, {}), before), -1);
    }
}

} // namespace

namespace {

// Collects what the discovery callbacks report. They are plain function pointers that cannot
// capture, so they reach this through the void pointer of the indexer or receiver. The strings are
// copies and stay usable after the provider is destroyed.
struct Discovered {
    std::vector<tarnby_clap::Location> locations;
    std::vector<std::string> names, keys, pluginIds;
    std::vector<uint32_t> flags;
};

// The shipped presets through CLAP's preset discovery: one location, the
// plug-in itself, holding every preset by name for Tarnby's CLAP ID; each
// loads through the preset-load extension, sounds as `tarnby render --preset`
// does, and the host is told to read the values back.
TEST_F(ClapTest, ThePresetsAreDiscoveredAndLoad) {
    using namespace tarnby_clap;
    const auto* factory = static_cast<const PresetDiscoveryFactory*>(module->factory(kPresetDiscoveryFactoryId));
    ASSERT_NE(factory, nullptr);
    ASSERT_EQ(factory->count(factory), 1u);
    const ProviderDescriptor* descriptor = factory->get_descriptor(factory, 0);
    ASSERT_NE(descriptor, nullptr);
    Discovered found;
    // Initialised by position: &found lands in indexer_data, and the four callbacks start null
    // until they are set below. They must be set before the provider's init().
    Indexer indexer{CLAP_VERSION, "tarnby format test", "tarnby", "", "1", &found, nullptr, nullptr, nullptr, nullptr};
    indexer.declare_filetype = [](const Indexer*, const Filetype*) { return true; };
    indexer.declare_location = [](const Indexer* i, const Location* l) {
        static_cast<Discovered*>(i->indexer_data)->locations.push_back(*l);
        return true;
    };
    indexer.declare_soundpack = [](const Indexer*, const Soundpack*) { return true; };
    // The return type is spelled out because a lambda returning a bare nullptr would deduce
    // std::nullptr_t and not convert to the callback's type.
    indexer.get_extension = [](const Indexer*, const char*) -> const void* { return nullptr; };
    const Provider* provider = factory->create(factory, &indexer, descriptor->id);
    ASSERT_NE(provider, nullptr);
    ASSERT_TRUE(provider->init(provider));
    // Looked at only after init(), the call during which a provider declares its locations to the
    // indexer.
    ASSERT_EQ(found.locations.size(), 1u);
    EXPECT_EQ(found.locations[0].kind, kLocationPlugin);
    EXPECT_EQ(found.locations[0].location, nullptr);
    EXPECT_NE(found.locations[0].flags & kIsFactoryContent, 0u);

    MetadataReceiver receiver{};
    receiver.receiver_data = &found;
    receiver.on_error = [](const MetadataReceiver*, int32_t, const char* m) { ADD_FAILURE() << m; };
    receiver.begin_preset = [](const MetadataReceiver* r, const char* name, const char* key) {
        auto* d = static_cast<Discovered*>(r->receiver_data);
        d->names.push_back(name);
        d->keys.push_back(key);
        return true;
    };
    receiver.add_plugin_id = [](const MetadataReceiver* r, const UniversalPluginId* id) {
        static_cast<Discovered*>(r->receiver_data)->pluginIds.push_back(std::string(id->abi) + ":" + id->id);
    };
    receiver.set_soundpack_id = [](const MetadataReceiver*, const char*) {};
    receiver.set_flags = [](const MetadataReceiver* r, uint32_t f) {
        static_cast<Discovered*>(r->receiver_data)->flags.push_back(f);
    };
    receiver.add_creator = [](const MetadataReceiver*, const char*) {};
    receiver.set_description = [](const MetadataReceiver*, const char*) {};
    receiver.set_timestamps = [](const MetadataReceiver*, uint64_t, uint64_t) {};
    receiver.add_feature = [](const MetadataReceiver*, const char*) {};
    receiver.add_extra_info = [](const MetadataReceiver*, const char*, const char*) {};
    // Asks with the kind and the null location that the provider declared above.
    ASSERT_TRUE(provider->get_metadata(provider, kLocationPlugin, nullptr, &receiver));
    provider->destroy(provider);
    const std::vector<std::string> shipped = {"Bright ambience", "Dub loop (safe)", "Long dark repeat", "Slap-back",
                                              "Wide echo"};
    // Compares order as well as names.
    EXPECT_EQ(found.names, shipped);
    ASSERT_EQ(found.pluginIds.size(), shipped.size());
    for (const std::string& id : found.pluginIds) EXPECT_EQ(id, "clap:org.tarnby.Tarnby");
    for (uint32_t f : found.flags) EXPECT_NE(f & kIsFactoryContent, 0u);

    const int rate = 44100;
    Stereo input = testSignal(rate, 0.8);
    writeFloatWav(scratch.path() + "/in.wav", input, rate);
    for (size_t i = 0; i < found.keys.size(); ++i) {
        SCOPED_TRACE(found.names[i]);
        // A new instance for each preset, so the rescan count is exactly 1 and nothing of the
        // previous preset can still sound.
        ClapInstance p(*module, rate);
        ASSERT_TRUE(p.loadPreset(found.keys[i].c_str()));
        EXPECT_EQ(p.valueRescans(), 1);
        EXPECT_EQ(p.presetsLoaded(), std::vector<std::string>{found.keys[i]});
        // The plug-in loads by key and the command line by name, so a match also shows that key
        // and name belong to the same preset.
        EXPECT_EQ(firstDifference(p.render(input, {}), tarnbyRender(scratch.path() + "/in.wav",
                                                                    {"--preset", found.names[i]}, scratch.path())),
                  -1);
    }
    ClapInstance p(*module, rate);
    // Five presets ship, so counting from zero ends at 4 and "5" lies just beyond. "1x" begins
    // with a number, but the whole key has to be valid.
    for (const char* bad : {"", "5", "-1", "x", "1x"}) EXPECT_FALSE(p.loadPreset(bad)) << bad;
}

} // namespace
