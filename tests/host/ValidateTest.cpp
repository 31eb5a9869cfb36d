// tarnby validate on components made to break one rule each: the run must
// fail, name that check and no other, say why, and go on past a crash.
#include "HostTestSupport.h"

#include "TarnbyIdentity.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace {

using hosttest::HostTest;
using hosttest::Result;

// What one run printed, split up by parse(). A check with no colon after its name is stored with
// an empty reason, and last keeps the final non-empty line, where the test looks for the summary.
struct Lines {
    std::set<std::string> failed, passed;
    std::map<std::string, std::string> reason;
    std::string last;
};

// Sorts the program's output by line prefix. Lines that start with neither PASS nor FAIL add no
// check, so notes and the summary can't be taken for results.
Lines parse(const std::string& out) {
    Lines l;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Set before the prefix test below, because the summary line has neither prefix and would
        // otherwise be skipped.
        l.last = line;
        bool pass = line.rfind("PASS ", 0) == 0, fail = line.rfind("FAIL ", 0) == 0;
        if (!pass && !fail) continue;
        // Both prefixes are five characters long, space included: "FAIL version: the unit" leaves
        // "version: the unit", which splits into the name "version" and the reason "the unit".
        std::string rest = line.substr(5);
        size_t colon = rest.find(':');
        // Without a colon, find gives npos and substr then takes the whole rest as the name.
        std::string name = rest.substr(0, colon);
        (pass ? l.passed : l.failed).insert(name);
        // Steps over the colon and the one space expected after it.
        l.reason[name] = colon == std::string::npos ? "" : rest.substr(colon + 2);
    }
    return l;
}

std::string bundle(const std::string& name) { return std::string(BROKEN_BUNDLES_DIR) + "/" + name + ".component"; }

// One row of the table. The pointers are borrowed, so the text must live until the tests run. The
// bundle name also becomes the test's name, so it must be unique and made of letters and digits
// only.
struct Broken {
    const char* bundle;
    const char* check;  // the check that must fail
    const char* reason; // part of its reason
    const char* also;   // other checks that meet the same break, comma-separated, or ""
};

// WrongVersion's bundle registers the version after Tarnby's (tests/host/CMakeLists.txt).
std::string wrongVersionReason() {
    // The finished text is 69 characters and its terminator, as each version prints as eight hex
    // digits.
    char text[96];
    std::snprintf(text, sizeof text, "the unit answers version 0x%08X, its registration says 0x%08X",
                  static_cast<unsigned>(TARNBY_VERSION), static_cast<unsigned>(TARNBY_VERSION + 1));
    return text;
}
// Kept at namespace scope because the table below stores its c_str(); a pointer into a temporary
// string would dangle by the time the test reads it.
const std::string kWrongVersionReason = wrongVersionReason();

// HostTest is already a test fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ValidateBroken : public HostTest, public ::testing::WithParamInterface<Broken> {};

TEST_P(ValidateBroken, FailsNamingTheCheckAndOnlyIt) {
    const Broken& b = GetParam();
    Result r = tarnby({"validate", "--component", bundle(b.bundle), "--seconds", "0.2"});
    // Status 1 means that a check failed; options that are refused give 2 instead, as
    // ValidateRefusesBadOptions expects.
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    Lines l = parse(r.out);
    // CrashingReset, for example, expects {"reset", "stress"}. An empty also ends the loop before
    // its first pass and leaves just the main check.
    std::set<std::string> expected{b.check};
    std::istringstream also(b.also);
    for (std::string name; std::getline(also, name, ',');) expected.insert(name);
    // Comparing whole sets catches an extra failure as well as a missing one.
    EXPECT_EQ(l.failed, expected) << r.out;
    // If the check is absent from the output, operator[] yields an empty reason and the search
    // fails with a message.
    EXPECT_NE(l.reason[b.check].find(b.reason), std::string::npos) << l.reason[b.check];
    EXPECT_GE(l.passed.size(), 15u) << r.out;
    // With two expected failures this reads "2 failed, 0 skipped; failed: ".
    std::string summary = std::to_string(expected.size()) + " failed, 0 skipped; failed: ";
    EXPECT_NE(l.last.find(summary), std::string::npos) << l.last;
    // The search starts at the summary text, so a name earlier in the line doesn't count.
    EXPECT_NE(l.last.find(b.check, l.last.find(summary)), std::string::npos) << l.last;
}

// Reasons are matched as substrings. The space that ends "from frame 6 " keeps frame 60 or 61 from
// matching too; frames count from 0, so 6 is the last of a 7-frame block.
INSTANTIATE_TEST_SUITE_P(
    OneRule, ValidateBroken,
    ::testing::Values(
        Broken{"WrongVersion", "version", kWrongVersionReason.c_str(), ""},
        Broken{"RefusingFormat", "formats", "refused the valid input format lpcm 22050 Hz", ""},
        // The stress resets too; every other check still runs after the crashes.
        Broken{"CrashingReset", "reset", "crashed with SIGABRT (during: a reset before initializing)", "stress"},
        // The render check's sizes include 7 frames too.
        Broken{"SevenFrames", "block-sizes", "blocks of 7 frames and of 512 differ from frame 6 ", "render"},
        Broken{"HalfRestore", "restore-sound",
               "a fresh instance given the saved state renders differently from frame 0 ", ""},
        Broken{"ShortTail", "silence-tail", "past the tail of 0.01 s", ""},
        Broken{"DeafFilter", "parameter-effect", "parameter 7 (Filter a1) moved from 0 to -128 changes nothing", ""},
        Broken{"LateEvents", "event-split",
               "an event moving Dry(R) to -128 at frame 1 differs from the render split there", ""},
        // A feedback of 127 set between the renders makes the split render run away too.
        Broken{"Runaway", "extremes", "every parameter at its maximum at 8000 Hz: the output reaches", "event-split"},
        Broken{"EagerRender", "uninitialized", "a render before initializing answers 0 (noErr", ""},
        Broken{"ShortBuffer", "short-buffers", "a render of 256 frames into buffers one frame short answers noErr",
               ""}),
    [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.bundle); });

// WrongVersion breaks the version check alone, so picking it with selectors gives one failure and
// one pass to count.
TEST_F(HostTest, ValidateJsonNamesEachResult) {
    Result r = tarnby({"validate", "--component", bundle("WrongVersion"), "--only", "version,selectors", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("{\"name\":\"version\",\"result\":\"fail\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"name\":\"selectors\",\"result\":\"pass\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"passed\":1,\"failed\":1,\"skipped\":0"), std::string::npos) << r.out;
    // The JSON results are lower case, so upper-case PASS could only come from the plain listing.
    EXPECT_EQ(r.out.find("PASS"), std::string::npos) << "--json prints only the object";
}

TEST_F(HostTest, ValidateRefusesBadOptions) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The row with "version,nosuch" shows that a valid name in the list doesn't excuse an unknown
    // one.
    const Case cases[] = {
        {{"validate", "--only", "nosuch"}, "no check named 'nosuch'"},
        {{"validate", "--skip", "version,nosuch"}, "no check named 'nosuch'"},
        {{"validate", "--seconds", "0"}, "--seconds wants a time above 0"},
        {{"validate", "--seconds", "fast"}, "'fast' is not a number"},
        {{"validate", "--frobnicate"}, "unknown option --frobnicate"},
    };
    for (const Case& c : cases) {
        Result r = tarnby(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back();
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

// Only a sanitizer build of tarnby can see a leak; there each check's child
// looks for one before it reports.
TEST_F(HostTest, ValidateFindsALeakUnderTheSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
    // The macro tells how this test was compiled, so the test relies on tarnby being built the
    // same way.
    GTEST_SKIP() << "leaks are found by the AddressSanitizer build";
#else
    // The parameters check is run as a control: it must pass, so the leak has to be charged to the
    // state check alone.
    Result r = tarnby({"validate", "--component", bundle("LeakingState"), "--only", "state,parameters"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    Lines l = parse(r.out);
    EXPECT_EQ(l.failed, std::set<std::string>{"state"}) << r.out;
    EXPECT_NE(l.reason["state"].find("memory leaked"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
#endif
}

} // namespace
