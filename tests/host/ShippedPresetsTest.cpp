// The presets that come with Tarnby: `tarnby preset list` names them and
// --preset takes them by file name or stored name, giving what the file gives.
#include "HostTestSupport.h"

#include <cstring>

namespace hosttest {
namespace {

class ShippedPresetsTest : public HostTest {};

TEST_F(ShippedPresetsTest, ListNamesEveryShippedPreset) {
    Result r = tarnby({"preset", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line : {"slap-back  ", "Slap-back", "dub-loop  ", "Dub loop (safe)", "wide-echo",
                             "long-dark-repeat", "bright-ambience"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing from:\n" << r.out;
    EXPECT_NE(tarnby({"preset", "list", "extra"}).status, 0);
}

TEST_F(ShippedPresetsTest, PresetByNameRendersAsThePresetFile) {
    const std::string in = impulseFile(30000);
    const std::string file = std::string(TARNBY_BUILD_DIR) + "/stage/share/tarnby/presets/wide-echo.aupreset";
    ASSERT_EQ(tarnby({"render", in, path("file.wav"), "--preset", file, "--float", "--tail", "0", "-q"}).status, 0);
    Audio expected = read(path("file.wav"));
    for (const char* name : {"wide-echo", "WIDE-ECHO", "wide-echo.aupreset", "Wide echo"}) {
        Result r = tarnby({"render", in, path("named.wav"), "--preset", name, "--float", "--tail", "0", "-q"});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        Audio got = read(path("named.wav"));
        ASSERT_EQ(got.samples.size(), expected.samples.size());
        EXPECT_EQ(std::memcmp(got.samples.data(), expected.samples.data(), got.samples.size() * sizeof(float)), 0)
            << name;
    }
    // The default sounds otherwise, so the preset was applied.
    ASSERT_EQ(tarnby({"render", in, path("default.wav"), "--float", "--tail", "0", "-q"}).status, 0);
    Audio plain = read(path("default.wav"));
    EXPECT_NE(std::memcmp(plain.samples.data(), expected.samples.data(), plain.samples.size() * sizeof(float)), 0);
    Result missing = tarnby({"render", in, path("x.wav"), "--preset", "no-such-preset", "-q"});
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("no-such-preset"), std::string::npos) << missing.err;
}

} // namespace
} // namespace hosttest
