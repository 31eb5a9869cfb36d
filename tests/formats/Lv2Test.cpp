// Tarnby.lv2 in a lilv host, found through LV2_PATH in a copy of the bundle
// alone, against `tarnby render` with the same settings.
#include "FormatTestSupport.h"
#include "Lv2Host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

using namespace formats_test;

namespace {

// Settings away from the defaults, as (tarnby --set argument, LV2 symbol, port value).
struct Setting {
    const char* tarnby;
    const char* symbol;
    float value;
};
const Setting kSettings[] = {
    {"FeedBack=-100", "echoFB", -100.0f / 128},
    {"Delay=10", "echodelay", 10},
    {"Wet(L)=70", "echovol_L", 70.0f / 128},
    {"Wet(R)=-31", "echovol_R", -31.0f / 128},
    {"Dry(L)=99", "mainvol_L", 99.0f / 128},
    {"Filter a1=40", "firC1", 40},
    {"Filter a2=-21", "firC2", -21},
    {"Filter a0=90", "firC0", 90},
};

class Lv2Test : public ::testing::Test {
protected:
    void SetUp() override {
        copyTree(stageDir() + "/lib/lv2", scratch.path() + "/lv2");
        // Only the copy: no component search path, nothing else of Tarnby.
        setenv("LV2_PATH", (scratch.path() + "/lv2").c_str(), 1);
        unsetenv("AUDIO_COMPONENT_PATH");
        world = std::make_unique<Lv2World>();
        ASSERT_NE(world->tarnby(), nullptr) << "Tarnby not found in the copied bundle";
    }
    void applySettings(Lv2Instance& p) {
        for (const Setting& s : kSettings) p.set(s.symbol, s.value);
    }
    std::vector<std::string> tarnbyArgs() {
        std::vector<std::string> args;
        for (const Setting& s : kSettings) {
            args.push_back("--set");
            args.push_back(s.tarnby);
        }
        return args;
    }

    ScratchDir scratch;
    std::unique_ptr<Lv2World> world;
};

TEST_F(Lv2Test, RendersBitForBitAsTheHostDoesAtBothRates) {
    for (int rate : {44100, 96000}) {
        SCOPED_TRACE(rate);
        Stereo input = testSignal(rate, 1.5);
        const std::string in = scratch.path() + "/in.wav";
        writeFloatWav(in, input, rate);
        Stereo reference = tarnbyRender(in, tarnbyArgs(), scratch.path());

        Lv2Instance plugin(*world, rate);
        ASSERT_TRUE(plugin.valid());
        applySettings(plugin);
        plugin.activate();
        const Stereo untouched = input;
        Stereo out = plugin.render(input);
        EXPECT_EQ(firstDifference(input, untouched), -1) << "the plug-in wrote into the host's input";
        ASSERT_EQ(out.frames(), reference.frames());
        EXPECT_EQ(firstDifference(out, reference), -1);

        // The settings made a difference: the defaults sound otherwise.
        Stereo defaults = tarnbyRender(in, {}, scratch.path());
        EXPECT_NE(firstDifference(out, defaults), -1);
    }
}

// The bypass is the port designated lv2:enabled, so 0 passes the input
// through and 1 puts the echo back.
TEST_F(Lv2Test, TheEnabledPortIsTheBypass) {
    const int rate = 48000;
    Stereo input = testSignal(rate, 0.5);
    Lv2Instance p(*world, rate);
    ASSERT_TRUE(p.valid());
    p.activate();
    p.set("lv2_enabled", 0.0f);
    EXPECT_EQ(firstDifference(p.render(input), input), -1);
    // Back at the very next block.
    p.set("lv2_enabled", 1.0f);
    Stereo back = p.render(input, 512);
    EXPECT_NE(firstDifference(Stereo{std::vector<float>(back.left.begin(), back.left.begin() + 512),
                                     std::vector<float>(back.right.begin(), back.right.begin() + 512)},
                              Stereo{std::vector<float>(input.left.begin(), input.left.begin() + 512),
                                     std::vector<float>(input.right.begin(), input.right.begin() + 512)}),
              -1);
}

// A control port the host leaves unconnected keeps its last value; the
// others still take effect.
TEST_F(Lv2Test, AnUnconnectedControlPortIsLeftAlone) {
    const int rate = 44100;
    Stereo input = testSignal(rate, 1.0);
    const std::string in = scratch.path() + "/in.wav";
    writeFloatWav(in, input, rate);
    std::vector<std::string> args;
    Lv2Instance p(*world, rate);
    ASSERT_TRUE(p.valid());
    for (const Setting& s : kSettings) {
        p.set(s.symbol, s.value);
        if (std::string(s.symbol) == "echodelay") continue;
        args.push_back("--set");
        args.push_back(s.tarnby);
    }
    p.disconnect("echodelay");
    p.activate();
    EXPECT_EQ(firstDifference(p.render(input), tarnbyRender(in, args, scratch.path())), -1);
}

// What an LV2 host shows: the delay's steps labelled in milliseconds, the
// bands named with their frequencies, and the project's version.
TEST_F(Lv2Test, TheTurtleNamesStepsBandsAndVersion) {
    const LilvPlugin* plugin = world->tarnby();
    LilvWorld* w = world->world();
    LilvNode* symbol = lilv_new_string(w, "echodelay");
    const LilvPort* delay = lilv_plugin_get_port_by_symbol(plugin, symbol);
    lilv_node_free(symbol);
    ASSERT_NE(delay, nullptr);
    LilvScalePoints* points = lilv_port_get_scale_points(plugin, delay);
    ASSERT_NE(points, nullptr);
    std::map<int, std::string> labels;
    LILV_FOREACH(scale_points, i, points) {
        const LilvScalePoint* point = lilv_scale_points_get(points, i);
        labels[static_cast<int>(lilv_node_as_float(lilv_scale_point_get_value(point)))] =
            lilv_node_as_string(lilv_scale_point_get_label(point));
    }
    lilv_scale_points_free(points);
    EXPECT_EQ(labels.size(), 16u);
    EXPECT_EQ(labels[0], "0 ms");
    EXPECT_EQ(labels[6], "96 ms");
    EXPECT_EQ(labels[15], "240 ms");

    symbol = lilv_new_string(w, "band3");
    const LilvPort* band = lilv_plugin_get_port_by_symbol(plugin, symbol);
    lilv_node_free(symbol);
    ASSERT_NE(band, nullptr);
    LilvNode* name = lilv_port_get_name(plugin, band);
    EXPECT_STREQ(lilv_node_as_string(name), "Band 4 (6-8 kHz)");
    lilv_node_free(name);

    // lv2:minorVersion and lv2:microVersion: LV2 has no major version, and an
    // odd or zero minor version means a development release to its hosts;
    // DPF writes a released major version as 2 more on the minor one.
    int major = 0, minor = 0, micro = 0;
    ASSERT_EQ(std::sscanf(TARNBY_TEST_PROJECT_VERSION, "%d.%d.%d", &major, &minor, &micro), 3);
    for (const auto& [uri, want] : {std::pair<const char*, int>{LV2_CORE__minorVersion, minor + (major > 0 ? 2 : 0)},
                                    std::pair<const char*, int>{LV2_CORE__microVersion, micro}}) {
        LilvNode* predicate = lilv_new_uri(w, uri);
        LilvNodes* values = lilv_plugin_get_value(plugin, predicate);
        lilv_node_free(predicate);
        ASSERT_NE(values, nullptr) << uri;
        EXPECT_EQ(lilv_node_as_int(lilv_nodes_get_first(values)), want) << uri;
        lilv_nodes_free(values);
    }
}

TEST_F(Lv2Test, CarriesItsOwnComponentAndFrameworks) {
    Lv2Instance plugin(*world, 48000);
    ASSERT_TRUE(plugin.valid());
    // Linked into the module: no library of the framework's names comes into
    // the host's process with it.
    for (const char* lib : {"libCoreFoundation.so", "libAudioUnit.so", "libAudioToolbox.so"})
        EXPECT_EQ(loadedObjects(lib), std::vector<std::string>{}) << lib;
}

TEST_F(Lv2Test, StateRoundTripsIntoAFreshInstance) {
    const int rate = 48000;
    Stereo input = testSignal(rate, 1.0);
    Lv2Instance first(*world, rate);
    ASSERT_TRUE(first.valid());
    applySettings(first);
    first.activate();
    first.render(Stereo{std::vector<float>(64), std::vector<float>(64)}); // the ports reach the unit
    LilvState* state = first.saveState(scratch.path() + "/state");
    ASSERT_NE(state, nullptr);
    first.deactivate();
    first.activate();
    Stereo expected = first.render(input);

    Lv2Instance second(*world, rate);
    ASSERT_TRUE(second.valid());
    second.restoreState(state);
    second.activate();
    Stereo got = second.render(input);
    EXPECT_EQ(firstDifference(got, expected), -1);
    for (const Setting& s : kSettings) EXPECT_EQ(second.get(s.symbol), s.value) << s.symbol;

    Lv2Instance fresh(*world, rate);
    fresh.activate();
    EXPECT_NE(firstDifference(fresh.render(input), expected), -1) << "the state made no difference";
    lilv_state_free(state);
}

TEST_F(Lv2Test, RefusesDamagedAndForeignStateAndKeepsRunning) {
    const int rate = 48000;
    Stereo input = testSignal(rate, 0.5);
    Lv2Instance plugin(*world, rate);
    ASSERT_TRUE(plugin.valid());
    applySettings(plugin);
    plugin.activate();
    plugin.render(Stereo{std::vector<float>(64), std::vector<float>(64)});
    // A state of an instance at the defaults: restoring it would be heard.
    Lv2Instance other(*world, rate);
    other.activate();
    other.render(Stereo{std::vector<float>(64), std::vector<float>(64)});
    LilvState* good = other.saveState(scratch.path() + "/good");
    ASSERT_NE(good, nullptr);
    char* serialized = lilv_state_to_string(world->world(), world->mapFeature(), world->unmapFeature(), good,
                                            "urn:tarnby:test-state", nullptr);
    ASSERT_NE(serialized, nullptr);
    std::string text = serialized;
    lilv_free(serialized);
    lilv_state_free(good);
    const std::string key = "<urn:distrho:classInfo> \"\"\"";
    size_t start = text.find(key);
    ASSERT_NE(start, std::string::npos) << text;
    start += key.size();
    size_t end = text.find("\"\"\"", start);
    ASSERT_NE(end, std::string::npos);
    const std::string xml = text.substr(start, end - start);
    const std::string subtype = "<integer>1415726435</integer>"; // 'TbEc'
    ASSERT_NE(xml.find(subtype), std::string::npos) << xml;
    std::string foreign = xml;
    foreign.replace(foreign.find(subtype), subtype.size(), "<integer>1415726436</integer>");
    const std::string bad[] = {
        foreign,                       // another unit's state
        xml.substr(0, xml.size() / 2), // cut short
        "not a property list",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
    };
    // Only the classInfo value is replaced: the port values in the state
    // are the defaults too, so they are set back to this test's settings.
    plugin.deactivate();
    plugin.activate();
    Stereo before = plugin.render(input);
    for (const std::string& value : bad) {
        std::string damaged = text.substr(0, start) + value + text.substr(end);
        LilvState* state = lilv_state_new_from_string(world->world(), world->mapFeature(), damaged.c_str());
        ASSERT_NE(state, nullptr) << damaged;
        plugin.restoreState(state);
        lilv_state_free(state);
        applySettings(plugin);
        plugin.deactivate();
        plugin.activate();
        EXPECT_EQ(firstDifference(plugin.render(input), before), -1) << "a refused state changed the sound";
    }
}

} // namespace
