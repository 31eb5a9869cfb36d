// The presets that come with Tarnby: `tarnby preset list` names them and
// --preset takes them by file name or stored name, giving what the file gives.
#include "HostTestSupport.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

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

// A number after `"key":` in JSON text, from `from` on; NaN when missing.
double jsonNumber(const std::string& text, const std::string& key, size_t& from) {
    const size_t at = text.find("\"" + key + "\":", from);
    if (at == std::string::npos) return std::nan("");
    from = at + key.size() + 3;
    return std::strtod(text.c_str() + from, nullptr);
}

// Every shipped preset holds values inside their ranges, and at the rates
// people use an impulse through it falls at least 60 dB within the tail the
// unit reports; the dub loop rings long and still dies away everywhere.
TEST_F(ShippedPresetsTest, EveryPresetIsInRangeAndDiesAwayWithinItsReportedTail) {
    for (const char* preset : {"slap-back", "dub-loop", "wide-echo", "long-dark-repeat", "bright-ambience"}) {
        for (int rate : {22050, 44100, 48000, 96000, 192000}) {
            SCOPED_TRACE(std::string(preset) + " at " + std::to_string(rate));
            Result info = tarnby({"info", "--json", "--rate", std::to_string(rate), "--preset", preset});
            ASSERT_EQ(info.status, 0) << info.err;
            size_t at = 0;
            const double tail = jsonNumber(info.out, "tailTime", at);
            ASSERT_TRUE(tail > 0 && tail < 30) << info.out;
            for (int id = 0; id < 14; ++id) {
                const double min = jsonNumber(info.out, "min", at), max = jsonNumber(info.out, "max", at);
                const double value = jsonNumber(info.out, "value", at);
                EXPECT_TRUE(value >= min && value <= max) << "parameter " << id << " = " << value;
            }
            if (std::string(preset) == "dub-loop") {
                EXPECT_GT(tail, 7.0);
            }

            // Half a second past the reported tail, as 32-bit float.
            const std::string in = impulseFile(rate / 10, rate);
            Result r = tarnby({"render", in, path("out.wav"), "--preset", preset, "--float", "--tail",
                               std::to_string(tail + 0.5 - 0.1), "-q"});
            ASSERT_EQ(r.status, 0) << r.err;
            const Audio out = read(path("out.wav"));
            const size_t end = static_cast<size_t>(std::ceil(tail * rate));
            ASSERT_GT(out.frames(), end);
            double loudest = 0, after = 0;
            for (size_t i = 0; i < out.frames(); ++i)
                for (int c = 0; c < 2; ++c) {
                    const double v = std::fabs(out.at(i, c));
                    loudest = std::max(loudest, v);
                    if (i >= end) after = std::max(after, v);
                }
            EXPECT_LE(after, loudest * 1e-3) << "loudest " << loudest << ", after the tail " << after;
        }
    }
}

// One resolver and one check for every command that takes a preset: list
// offers only what --preset takes and says what it leaves out, names match
// in any case and any script, and show takes names as render does.
TEST_F(ShippedPresetsTest, EveryCommandResolvesAndChecksPresetsAlike) {
    const std::string e = "\xC3\xA9", E = "\xC3\x89"; // é and É: two bytes each
    const std::string shipped = std::string(TARNBY_BUILD_DIR) + "/stage/share/tarnby/presets/";
    const std::string wide = readText(shipped + "wide-echo.aupreset");
    ASSERT_EQ(mkdir(path("presets").c_str(), 0755), 0);
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    writeText(path("presets/wide-echo.aupreset"), wide);
    writeText(path("presets/" + e + "cho-large.aupreset"),
              replaced(wide, "<string>Wide echo</string>", "<string>" + E + "cho large</string>"));
    writeText(path("presets/foreign.aupreset"),
              replaced(wide, "<integer>1415726435</integer>", "<integer>1415726436</integer>")); // TbEc -> TbEd
    writeText(path("presets/broken.aupreset"), "not a property list");
    ASSERT_EQ(setenv("TARNBY_PRESET_PATH", path("presets").c_str(), 1), 0);
    struct Unset {
        ~Unset() { unsetenv("TARNBY_PRESET_PATH"); }
    } unset;

    Result list = tarnby({"preset", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    // Lined up by characters: the 10-character stem is 11 bytes.
    EXPECT_EQ(list.out, "wide-echo   Wide echo\n" + e + "cho-large  " + E + "cho large\n");
    EXPECT_NE(list.err.find("warning: preset " + path("presets/foreign.aupreset") + " is for another unit"),
              std::string::npos)
        << list.err;
    EXPECT_NE(list.err.find("warning: damaged preset " + path("presets/broken.aupreset")), std::string::npos)
        << list.err;

    const std::string in = impulseFile(1000);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says; // in standard output on success, standard error otherwise
    };
    const Case cases[] = {
        {{"preset", "show", E + "CHO-LARGE"}, 0, "name: " + E + "cho large"},
        {{"preset", "show", e + "CHO LARGE"}, 0, "name: " + E + "cho large"},
        {{"preset", "show", "WIDE-ECHO"}, 0, "name: Wide echo"},
        {{"render", in, path("out.wav"), "--tail", "0", "--preset", E + "CHO large"}, 0, ""},
        {{"preset", "show", "foreign"}, 1, "no preset file foreign and no preset of that name"},
        {{"render", in, path("out.wav"), "--preset", "foreign"}, 1, "no preset file foreign"},
        {{"preset", "show", path("presets/foreign.aupreset")}, 1, "is for another unit"},
        {{"render", in, path("out.wav"), "--preset", ""}, 2, "--preset needs a value"},
        {{"preset", "save", path("p.aupreset"), "--preset", ""}, 2, "--preset needs a value"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        Result r = tarnby(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
}

} // namespace
} // namespace hosttest
