// tarnby preset save/show and render --preset, and tarnby info, end to end.
#include "HostTestSupport.h"
#include "TarnbyIdentity.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace hosttest {
namespace {

// The codes as tarnby prints them.
const char* const kCodesLine =
    "type " TARNBY_COMPONENT_TYPE ", subtype " TARNBY_COMPONENT_SUBTYPE ", manufacturer " TARNBY_COMPONENT_MANUFACTURER;

// The position in this list is also the parameter ID: the blobs below set FeedBack as 4, Delay as
// 5 and Filter a1 as 7, and 14 is the first ID the unit refuses. Reordering the names would also
// break their pairing with the expected values in the round-trip test.
const char* const kHostNames[] = {"Dry(L)",    "Dry(R)",    "Wet(L)",    "Wet(R)",    "FeedBack",
                                  "Delay",     "Filter a0", "Filter a1", "Filter a2", "Filter a3",
                                  "Filter a4", "Filter a5", "Filter a6", "Filter a7"};

// The value shown after a parameter's name in `preset show`, or NaN.
float shownValue(const std::string& show, const std::string& name) {
    // The first line that starts with the name, after any indent, decides the answer. The search
    // runs from the top of the output, so an earlier line with the same start would be taken
    // instead.
    std::istringstream lines(show);
    std::string line;
    while (std::getline(lines, line)) {
        size_t at = line.find_first_not_of(' ');
        // compare() stops at the end of a short line, so a line shorter than the name simply
        // differs. A blank line has no start to compare and is skipped first, as compare() throws
        // when given npos.
        if (at == std::string::npos || line.compare(at, name.size(), name) != 0) continue;
        std::string rest = line.substr(at + name.size());
        // The name has to end at a blank, or a longer name that begins with it would match too.
        if (rest.empty() || rest[0] != ' ') continue;
        // stof skips the padding in front of the number, ignores whatever follows it, and throws
        // if no number is there, which fails the test.
        return std::stof(rest);
    }
    // NaN equals nothing, not even itself, so an EXPECT_EQ on a missing parameter fails whatever
    // value it wants.
    return std::nanf("");
}

// Replaces the integer that follows <key>KEY</key> in an XML property list.
std::string withInteger(const std::string& xml, const std::string& key, long value) {
    // The key goes into the pattern unescaped, so it must hold no regex metacharacters. The blank
    // run lets the value stand on the line after its key, as it may in a property list.
    std::regex pattern("<key>" + key + "</key>\\s*<integer>(-?[0-9]+)</integer>");
    std::smatch m;
    if (!std::regex_search(xml, m, pattern)) {
        // The failure is recorded without ending the test, and the unchanged text lets the caller
        // build the rest of its cases.
        ADD_FAILURE() << "no integer for " << key;
        return xml;
    }
    // Group 1 covers the digits and their sign alone, so the splice leaves both tags in place and
    // the new number may be longer or shorter than the old one.
    size_t at = static_cast<size_t>(m.position(1));
    return xml.substr(0, at) + std::to_string(value) + xml.substr(at + static_cast<size_t>(m.length(1)));
}

std::string base64(const std::vector<unsigned char>& bytes) {
    static const char* const table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each round packs up to three bytes into 24 bits and emits four characters of six bits. Bytes
    // missing from the last group count as zero bits and their characters become '='. The single
    // byte 4 gives v = 0x040000, the indices 1 and 0, and so "BA==".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[v & 63] : '=';
    }
    return out;
}

// A parameter blob: one record for the global element with (ID, value) pairs.
std::vector<unsigned char> blob(const std::vector<std::pair<uint32_t, float>>& entries) {
    std::vector<unsigned char> b;
    auto put = [&b](uint32_t v) {
        // The bytes go out from the highest to the lowest whatever the machine's own order, so 14
        // becomes 0, 0, 0, 14.
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
    };
    // The two zero words select the global scope and its element 0; the count of pairs follows.
    // One pair therefore makes 12 + 8 = 20 bytes. The pairs keep the caller's order, and IDs and
    // values are not checked, so that tests can write bad ones.
    put(0);
    put(0);
    put(static_cast<uint32_t>(entries.size()));
    for (auto [id, value] : entries) {
        uint32_t bits;
        // Copying the bits, where a cast would convert the number, keeps 0.5 from becoming 0 and
        // lets NaN and -0.0 reach the file intact.
        std::memcpy(&bits, &value, 4);
        put(id);
        put(bits);
    }
    return b;
}

// A preset written by hand, as another host might have made it.
std::string handMadePreset(const std::vector<unsigned char>& data, const std::string& extra = "") {
    // The three integer codes have to be the unit's own, or every preset built here would be
    // refused as another unit's before its data is looked at. The extra text lands inside the top
    // dictionary, so it must be whole key and value pairs; it is not escaped.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>data</key>\n\t<data>" +
           base64(data) +
           "</data>\n"
           "\t<key>manufacturer</key>\n\t<integer>1416785506</integer>\n"
           "\t<key>name</key>\n\t<string>By hand</string>\n"
           "\t<key>subtype</key>\n\t<integer>1415726435</integer>\n"
           "\t<key>type</key>\n\t<integer>1635083896</integer>\n"
           "\t<key>version</key>\n\t<integer>0</integer>\n" +
           extra + "</dict>\n</plist>\n";
}

void expectSameFile(const std::string& a, const std::string& b) {
    std::string x = readText(a), y = readText(b);
    // Two missing or empty files would compare equal, so emptiness is ruled out first. The ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_FALSE(x.empty()) << a;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole audio files into the
    // log.
    EXPECT_TRUE(x == y) << a << " and " << b << " differ";
}

TEST_F(HostTest, PresetSaveShowAndRenderRoundTrip) {
    std::string preset = path("slap.aupreset");
    Result r = tarnby({"preset", "save", preset, "--set", "FeedBack=-64", "--band", "2=0", "--name", "Short slap"});
    // Everything after this reads the saved file, so a failed save ends the test here.
    ASSERT_EQ(r.status, 0) << r.err;

    Result show = tarnby({"preset", "show", preset});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("name: Short slap"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find(kCodesLine), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("element names: none"), std::string::npos) << show.out;
    // Band 2 at 0 with the others at 1 gives these taps.
    const float want[] = {127, 127, 50, -50, -64, 6, 111, -11, 0, 11, 15, 11, 0, -11};
    // Exact comparison is sound because the expected values are small whole numbers, which a float
    // holds exactly. FeedBack shows the -64 that was set, not its default of -70.
    for (size_t i = 0; i < std::size(kHostNames); ++i)
        EXPECT_EQ(shownValue(show.out, kHostNames[i]), want[i]) << kHostNames[i] << " in\n" << show.out;

    std::string in = noiseFile("in.wav", 5000, 44100);
    ASSERT_EQ(tarnby({"render", in, path("by-preset.wav"), "--preset", preset}).status, 0);
    ASSERT_EQ(tarnby({"render", in, path("by-options.wav"), "--band", "2=0", "--set", "FeedBack=-64"}).status, 0);
    ASSERT_EQ(tarnby({"render", in, path("default.wav")}).status, 0);
    expectSameFile(path("by-preset.wav"), path("by-options.wav"));
    // Without this the equality above would also hold if the preset and the options were both
    // ignored.
    EXPECT_NE(readText(path("by-preset.wav")), readText(path("default.wav")));
}

TEST_F(HostTest, PresetThenBandsThenParameters) {
    std::string preset = path("p.aupreset");
    ASSERT_EQ(tarnby({"preset", "save", preset, "--set", "FeedBack=-64", "--band", "2=0"}).status, 0);
    std::string in = noiseFile("in.wav", 5000, 44100);
    // The bands put the default taps back over the preset's, and --set wins over both.
    ASSERT_EQ(
        tarnby({"render", in, path("a.wav"), "--set", "FeedBack=-32", "--band", "2=1", "--preset", preset}).status, 0);
    // This render starts from the defaults and sets only FeedBack. Were the preset applied last,
    // as its place on the other command line suggests, that render would have FeedBack -64 and the
    // taps of band 2 at 0, and the files would differ.
    ASSERT_EQ(tarnby({"render", in, path("b.wav"), "--set", "FeedBack=-32"}).status, 0);
    expectSameFile(path("a.wav"), path("b.wav"));
}

TEST_F(HostTest, PresetShowListsElementNamesAndTheNameOfAHandMadePreset) {
    // The outer keys of element-name are scopes, 0 for global and 1 for input, and the inner keys
    // are element numbers. Both names here belong to element 0, so only the scope tells them apart
    // in the output.
    writeText(path("hand.aupreset"),
              handMadePreset(blob({{4, -20.0f}, {5, 3.0f}}),
                             "\t<key>element-name</key>\n\t<dict>\n"
                             "\t\t<key>0</key>\n\t\t<dict><key>0</key><string>Main</string></dict>\n"
                             "\t\t<key>1</key>\n\t\t<dict><key>0</key><string>Guitar in</string></dict>\n"
                             "\t</dict>\n"));
    Result show = tarnby({"preset", "show", path("hand.aupreset")});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_NE(show.out.find("name: By hand"), std::string::npos) << show.out;
    EXPECT_EQ(shownValue(show.out, "FeedBack"), -20.0f) << show.out;
    EXPECT_EQ(shownValue(show.out, "Delay"), 3.0f) << show.out;
    EXPECT_NE(show.out.find("global element 0: Main"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("input element 0: Guitar in"), std::string::npos) << show.out;
}

TEST_F(HostTest, BadPresetsAreRefusedSayingWhy) {
    ASSERT_EQ(tarnby({"preset", "save", path("good.aupreset")}).status, 0);
    const std::string xml = readText(path("good.aupreset"));
    // The cases below edit the saved file as text, which works only if it was written as an XML
    // property list.
    ASSERT_NE(xml.find("<key>subtype</key>"), std::string::npos) << xml;
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    // Most cases spoil one thing each. In "bad-id", 14 is one past the last parameter, 13.
    // "short-blob" has six bytes, which end inside its second four-byte word. "long-record"
    // announces nine pairs, or 72 bytes, and has only four bytes left after the count.
    const Case cases[] = {
        {"other-subtype", withInteger(xml, "subtype", 1415726436 /* 'TbEd' */), "is for another unit"},
        {"other-maker", withInteger(xml, "manufacturer", 1097035109 /* 'Acme' */), "is for another unit"},
        {"version", withInteger(xml, "version", 1), "has version 1"},
        {"truncated", xml.substr(0, xml.size() / 2), "damaged preset"},
        {"garbage", "\x01\x02 not a property list", "damaged preset"},
        {"array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "not a dictionary"},
        {"no-codes", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>", "no subtype"},
        // Accepted by the host, refused by the unit: its status comes through with its meaning.
        {"bad-id", handMadePreset(blob({{14, 1.0f}})), "-10878 (kAudioUnitErr_InvalidParameter"},
        {"short-blob", handMadePreset({0, 0, 0, 0, 0, 0}), "damaged preset"},
        {"long-record", handMadePreset({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 4}), "runs past the end"},
    };
    std::string in = impulseFile(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string preset = path(std::string(c.name) + ".aupreset");
        writeText(preset, c.text);
        Result r = tarnby({"render", in, path("out.wav"), "--preset", preset});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(preset), std::string::npos) << r.err;
        // One newline means the whole refusal fits on one line, with no second message from a
        // deeper layer.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // All cases share this output path, so a file left by one refusal would also fail the
        // cases after it.
        EXPECT_FALSE(exists(path("out.wav")));
        EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
    }
    // show refuses what render refuses, for the same reason (but the unit's
    // own refusal, which show does not ask for).
    for (const Case& c : cases) {
        if (std::string(c.name) == "bad-id") continue;
        SCOPED_TRACE(std::string("show ") + c.name);
        // The preset files are those the first loop wrote, so this loop has to come second.
        Result r = tarnby({"preset", "show", path(std::string(c.name) + ".aupreset")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The file has to be judged before anything is printed, or a refused preset would leave
        // half a listing on standard output.
        EXPECT_EQ(r.out, "");
    }
    Result shown = tarnby({"preset", "show", path("short-blob.aupreset")});
    EXPECT_NE(
        shown.err.find("damaged preset " + path("short-blob.aupreset") + ": the parameter data ends inside a record"),
        std::string::npos)
        << shown.err;
    // The folder does not exist, so the save has to fail, and without leaving a temporary file
    // behind.
    Result r = tarnby({"preset", "save", path("nodir/x.aupreset")});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

TEST_F(HostTest, PresetValuesOutsideTheirRangesLoadWithOneWarning) {
    const float nan = std::nanf("");
    // Two values lie outside their ranges and Dry(L) at 10 lies inside, so the warning has to name
    // the first two and leave the third out.
    writeText(path("odd.aupreset"), handMadePreset(blob({{4, 300.0f}, {5, nan}, {0, 10.0f}})));
    Result r = tarnby({"render", impulseFile(1000), path("out.wav"), "--preset", path("odd.aupreset"), "--tail", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both bad values share one line; a warning for each would make two.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("warning: preset " + path("odd.aupreset") + " holds values outside their ranges"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("FeedBack 300 (-128..127)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Delay nan (0..15)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Dry(L)"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(path("out.wav")));

    // The values and the success are the same as before; only the warning goes. The output file
    // already exists here and is rendered to again.
    Result quiet = tarnby({"render", impulseFile(1000), path("out.wav"), "--preset", path("odd.aupreset"), "--quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(HostTest, SetValuesAreCheckedAgainstTheirRanges) {
    struct Case {
        std::string set;
        const char* says; // empty: accepted
    };
    // The refused values come before the accepted ones on purpose to keep: an accepted value
    // creates p.aupreset, and any refused case after it would then fail the check that no such
    // file exists. Delay=16 is one step past the range, while Delay=2.5 is within it but between
    // steps.
    const Case cases[] = {
        {"FeedBack=abc", "--set FeedBack=abc: 'abc' is not a number"},
        {"FeedBack=inf", "is not a finite number"},
        {"FeedBack=300", "outside FeedBack's range -128..127 (--unclamped"},
        {"Dry(L)=-128.5", "outside Dry(L)'s range -128..127"},
        {"Delay=16", "outside Delay's range 0..15"},
        {"Delay=2.5", "Delay takes whole steps, 0..15"},
        {"Filter a3=0.25", "Filter a3 takes whole steps, -128..127"},
        // Blanks are no part of a number, before it or after it.
        {"FeedBack= 5", "' 5' is not a number"},
        {"FeedBack=5 ", "'5 ' is not a number"},
        {"FeedBack=1,5", "'1,5' is not a number"},
        {"FeedBack=1e400", "'1e400' is too large"},
        {"FeedBack=-0.5", ""}, // levels and feedback take any value in range
        {"Delay=15", ""},
        {"FeedBack=1e-400", ""}, // a number, if one too small to tell from 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        Result r = tarnby({"preset", "save", path("p.aupreset"), "--set", c.set});
        if (*c.says == '\0') {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        // A bad option value exits with 2, while a preset file that cannot be used makes show exit
        // with 1.
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The list of valid names belongs to an unknown parameter; here the name is right and only
        // the value is wrong.
        EXPECT_EQ(r.err.find("valid names"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(path("p.aupreset")));
    }
    // The expert's way: stored as the unit allows, for render as for preset save.
    Result r =
        tarnby({"preset", "save", path("x.aupreset"), "--set", "FeedBack=300", "--set", "Delay=2.5", "--unclamped"});
    ASSERT_EQ(r.status, 0) << r.err;
    Result show = tarnby({"preset", "show", path("x.aupreset")});
    // This asks only that some number is shown, since what the unit keeps of an out-of-range value
    // is its own affair.
    EXPECT_FALSE(std::isnan(shownValue(show.out, "FeedBack"))) << show.out;
    Result render =
        tarnby({"render", impulseFile(1000), path("out.wav"), "--set", "FeedBack=200", "--unclamped", "--tail", "0"});
    EXPECT_EQ(render.status, 0) << render.err;
}

TEST_F(HostTest, PresetFilesAreBoundedAndSayWhatIsWrong) {
    // Sparse: 17 MB on paper, nothing on disk.
    int fd = open(path("huge.aupreset").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 17 << 20 is 17825792 bytes, above the 16 MB bound of 16777216.
    ASSERT_EQ(ftruncate(fd, 17 << 20), 0);
    close(fd);
    ASSERT_EQ(mkdir(path("folder.aupreset").c_str(), 0755), 0);
    struct Case {
        std::string file;
        const char* says;
    };
    // A vector, because the device case joins only when the test runs as root and the node can be
    // made.
    std::vector<Case> cases = {
        {path("huge.aupreset"), "larger than 16 MB"},
        {path("folder.aupreset"), "it is a directory"},
    };
    // A device that never ends, as root: ends at the bound at once.
    if (geteuid() == 0 && mknod(path("zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0)
        cases.push_back({path("zero"), "larger than 16 MB"});
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"preset", "show", c.file},
              std::vector<std::string>{"render", impulseFile(100), path("out.wav"), "--preset", c.file}}) {
            SCOPED_TRACE(args[0] + " " + c.file);
            Result r = tarnby(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("cannot read preset " + c.file + ": " + c.says), std::string::npos) << r.err;
            // A directory can be opened as a stream and fail only on reading; the standard
            // library's own wording for that must not reach the user.
            EXPECT_EQ(r.err.find("basic_filebuf"), std::string::npos) << r.err;
        }
    }
}

TEST_F(HostTest, PresetShowBoundsElementNamesAndShowsNoNegativeZero) {
    // Key 1 is the input scope. The hundred elements below it are numbered from 1000 to 1099, so a
    // limit has to count the names and not look at their numbers.
    std::string names = "\t<key>element-name</key>\n\t<dict>\n\t\t<key>1</key>\n\t\t<dict>\n";
    for (int i = 0; i < 100; ++i)
        names +=
            "\t\t\t<key>" + std::to_string(1000 + i) + "</key>\n\t\t\t<string>In " + std::to_string(i) + "</string>\n";
    names += "\t\t</dict>\n\t</dict>\n";
    writeText(path("many.aupreset"), handMadePreset(blob({{7, -0.0f}}), names));
    Result r = tarnby({"preset", "show", path("many.aupreset")});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t shown = 0;
    // Resuming one character after each hit finds every later line and cannot find the same one
    // twice.
    for (size_t at = r.out.find("input element "); at != std::string::npos; at = r.out.find("input element ", at + 1))
        ++shown;
    // Of the 100 names 64 are listed, which leaves the 36 the next check looks for.
    EXPECT_EQ(shown, 64u) << r.out;
    EXPECT_NE(r.out.find("... and 36 more"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Filter a1      0\n"), std::string::npos) << r.out;
    // A value, not the file's path: the test's folder is named at random and
    // may itself hold "-0".
    EXPECT_FALSE(std::regex_search(r.out, std::regex("(^|[ \\t])-0(\\.0*)?($|[ \\t\\n])"))) << r.out;
}

TEST_F(HostTest, InfoShowsIdentityAndParametersAsTextAndJson) {
    Result text = tarnby({"info"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(TARNBY_COMPONENT_NAME), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(kCodesLine), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("version " TARNBY_VERSION_STRING), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Tarnby_ViewFactory"), std::string::npos) << text.out;
    for (const char* name : kHostNames) EXPECT_NE(text.out.find(name), std::string::npos) << name;

    Result json = tarnby({"info", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The string needs a name of its own: the list below holds only its c_str() pointer, which
    // must stay valid through the loop.
    const std::string version = "\"version\":" + std::to_string(TARNBY_VERSION);
    // The fragments are matched as raw text, so the order of the keys and the lack of blanks
    // between them count as well as the values.
    for (const char* fragment : {"\"name\":\"" TARNBY_COMPONENT_NAME "\"", "\"type\":\"" TARNBY_COMPONENT_TYPE "\"",
                                 "\"subtype\":\"" TARNBY_COMPONENT_SUBTYPE "\"",
                                 "\"manufacturer\":\"" TARNBY_COMPONENT_MANUFACTURER "\"", version.c_str(),
                                 "{\"id\":4,\"name\":\"FeedBack\",\"idName\":\"echoFB\",\"unit\":\"indexed\","
                                 "\"min\":-128,\"max\":127,\"default\":-70,\"value\":-70",
                                 "{\"id\":64000,\"size\":4,\"writable\":true,\"value\":1}"})
        EXPECT_NE(json.out.find(fragment), std::string::npos) << fragment << " in\n" << json.out;
}

} // namespace
} // namespace hosttest

namespace hosttest {
namespace {

TEST_F(HostTest, InfoShowsTheRepeatPeriodAndTheEchosDecayAtARate) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;
        bool cutLine;
    };
    // The expected times follow from the feedback. By default each repeat keeps 70/128 of the one
    // before and loses about 5.24 dB, so 90 dB takes 18 repeats of 95.99 ms, or 1.73 s. At -128 it
    // keeps 128/128 and never fades. At 0 there is a single repeat, hence 0.10 s.
    const Case cases[] = {
        {{"info"},
         {"falls by 90 dB in about 1.73 s; the unit reports a tail time of 1.72778 s",
          "repeat period: 95.99 ms (4233 samples at 44100 Hz)"},
         false},
        {{"info", "--rate", "192000", "--set", "Delay=15"},
         {"input:  lpcm, 192000 Hz", "repeat period: 170.67 ms (32768 samples at 192000 Hz)",
          "above 136538 Hz the echo line is cut to 32768 samples"},
         true},
        {{"info", "--rate", "96000", "--set", "Delay=15"},
         {"repeat period: 240.00 ms (23040 samples at 96000 Hz)"},
         false},
        {{"info", "--set", "FeedBack=-128"}, {"never dies away (each repeat keeps 100% of the one before)"}, false},
        // One repeat, 6 steps late, then nothing.
        {{"info", "--set", "FeedBack=0"}, {"falls by 90 dB in about 0.10 s"}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        Result r = tarnby(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const std::string& s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << s << " in\n" << r.out;
        // The comparison works both ways: the notice must appear when the line is cut and stay
        // away when it is not. A Delay step is 16 ms, so 15 steps last 240 ms. That is 23040
        // samples at 96000 Hz, which fit, but 46080 at 192000 Hz, which are cut to 32768 and last
        // 170.67 ms.
        EXPECT_EQ(r.out.find("echo line is cut") != std::string::npos, c.cutLine) << r.out;
    }
    Result json = tarnby({"info", "--json", "--rate", "192000", "--set", "Delay=15"});
    ASSERT_EQ(json.status, 0) << json.err;
    // The JSON has to give the period after the cut, 32768 samples, and not the 46080 that were
    // asked for.
    EXPECT_NE(json.out.find("\"echo\":{\"sampleRate\":192000,\"repeatSamples\":32768,"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"lineCut\":true"), std::string::npos) << json.out;
    Result bad = tarnby({"info", "--rate", "1000"});
    // The rate is a well-formed number that the unit turns down, so the status is 1 and not the 2
    // of a bad option value.
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("--rate 1000: the unit does not take this sample rate"), std::string::npos) << bad.err;
}

} // namespace
} // namespace hosttest
