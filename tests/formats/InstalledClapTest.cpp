// The installed Tarnby.clap (the tarnby-clap package) in our CLAP host, loaded
// where it lies, against the installed tarnby: built with /usr as its stage,
// and run by tools/test-packages while the packages are installed, not by ctest.
#include "ClapHost.h"
#include "FormatTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace formats_test;

TEST(InstalledClap, RendersAsTheInstalledProgramAndRestoresItsState) {
    unsetenv("AUDIO_COMPONENT_PATH");
    const std::string path = stageDir() + "/lib/clap/Tarnby.clap";
    ClapModule module(path);
    ASSERT_TRUE(module.valid()) << path;
    EXPECT_EQ(loadedObjects("Tarnby.clap"), std::vector<std::string>{path});

    ScratchDir scratch;
    const int rate = 44100;
    Stereo input = testSignal(rate, 1.2);
    writeFloatWav(scratch.path() + "/in.wav", input, rate);
    Stereo reference =
        tarnbyRender(scratch.path() + "/in.wav", {"--set", "FeedBack=-90", "--set", "Delay=3", "--set", "Wet(R)=64"},
                     scratch.path());
    ClapInstance first(module, rate);
    ASSERT_TRUE(first.valid());
    Stereo out = first.render(input, {{0, kFeedBack, -90.0 / 128}, {0, kDelay, 3}, {0, kWetR, 0.5}});
    EXPECT_EQ(firstDifference(out, reference), -1);
    EXPECT_NE(firstDifference(out, input), -1) << "no echo came out";

    ClapInstance second(module, rate);
    ASSERT_TRUE(second.loadState(first.saveState()));
    for (uint32_t id : {kFeedBack, kDelay, kWetR}) EXPECT_EQ(second.value(id), first.value(id)) << id;
}
