// A host that scans everything loads several formats into one process: the
// LV2 module's and the CLAP file's private copies of the framework must not
// meet, and both must still render as the host does.
#include "ClapHost.h"
#include "FormatTestSupport.h"
#include "Lv2Host.h"

#include <gtest/gtest.h>

using namespace formats_test;

TEST(TwoFormatsTest, Lv2AndClapInOneProcessBothRenderAsTheHostDoes) {
    ScratchDir scratch;
    copyTree(stageDir() + "/lib/lv2", scratch.path() + "/lv2");
    copyTree(stageDir() + "/lib/clap/Tarnby.clap", scratch.path() + "/Tarnby.clap");
    setenv("LV2_PATH", (scratch.path() + "/lv2").c_str(), 1);
    unsetenv("AUDIO_COMPONENT_PATH");

    const int rate = 44100;
    Stereo input = testSignal(rate, 1.0);
    writeFloatWav(scratch.path() + "/in.wav", input, rate);
    Stereo reference =
        tarnbyRender(scratch.path() + "/in.wav", {"--set", "FeedBack=-80", "--set", "Delay=7"}, scratch.path());

    Lv2World world;
    Lv2Instance lv2(world, rate);
    ASSERT_TRUE(lv2.valid());
    ClapModule module(scratch.path() + "/Tarnby.clap");
    ClapInstance clap(module, rate);
    ASSERT_TRUE(clap.valid());

    lv2.set("echoFB", -80.0f / 128);
    lv2.set("echodelay", 7);
    lv2.activate();
    // Interleaved, block by block, as a host running both would.
    Stereo fromLv2, fromClap;
    for (size_t at = 0; at < input.frames(); at += 512) {
        size_t n = std::min<size_t>(512, input.frames() - at);
        Stereo piece{std::vector<float>(input.left.begin() + at, input.left.begin() + at + n),
                     std::vector<float>(input.right.begin() + at, input.right.begin() + at + n)};
        Stereo a = lv2.render(piece);
        std::vector<ParamEvent> events;
        if (at == 0) events = {{0, 4, -80.0 / 128}, {0, 5, 7}};
        Stereo b = clap.render(piece, events);
        fromLv2.left.insert(fromLv2.left.end(), a.left.begin(), a.left.end());
        fromLv2.right.insert(fromLv2.right.end(), a.right.begin(), a.right.end());
        fromClap.left.insert(fromClap.left.end(), b.left.begin(), b.left.end());
        fromClap.right.insert(fromClap.right.end(), b.right.begin(), b.right.end());
    }
    EXPECT_EQ(firstDifference(fromLv2, reference), -1);
    EXPECT_EQ(firstDifference(fromClap, reference), -1);
    // Neither brought a library of the framework's names.
    EXPECT_EQ(loadedObjects("libCoreFoundation.so").size(), 0u);
    EXPECT_EQ(loadedObjects("libAudioUnit.so").size(), 0u);
}
