// tarnby-edit as a person runs it (through `tarnby edit` where the host is
// built): screenshots, presets in, state out, and its errors.
#import "EditorTestSupport.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string errors;
};

class EditProgram : public testing::Test {
protected:
    void SetUp() override
    {
        mPool = [[NSAutoreleasePool alloc] init];
        mDirectory = fs::temp_directory_path() / ("tarnby-edit-test-" + std::to_string(getpid()));
        fs::create_directories(mDirectory);
    }
    void TearDown() override
    {
        fs::remove_all(mDirectory);
        [mPool release];
    }

    std::string path(const std::string& name) const { return (mDirectory / name).string(); }

    // Runs the program with `args`; `withoutDisplay` drops DISPLAY.
    // `afterStart` runs once the child exists, e.g. to signal it.
    Outcome run(const std::vector<std::string>& args, bool viaHost = false, bool withoutDisplay = false,
                const std::function<void(pid_t)>& afterStart = nullptr)
    {
        std::string program = StageBinDirectory() + (viaHost ? "/tarnby" : "/tarnby-edit");
        std::vector<std::string> full{program};
        if (viaHost) {
            full.push_back("edit");
        }
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : full) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> environment;
        bool haveLeakOptions = false;
        for (char** e = environ; *e != nullptr; ++e) {
            haveLeakOptions = haveLeakOptions || strncmp(*e, "LSAN_OPTIONS=", 13) == 0;
            if (!(withoutDisplay && strncmp(*e, "DISPLAY=", 8) == 0)) {
                environment.push_back(*e);
            }
        }
        // In the sanitizer build the program leaks what GNUstep leaks; the
        // table of suppressions used would be the only thing on its stderr.
        if (!haveLeakOptions) {
            environment.push_back(std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") +
                                  TARNBY_TEST_LSAN_SUPPRESSIONS);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        std::string errorsPath = path("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t child = -1;
        Outcome outcome;
        int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot run " << program << ": " << strerror(spawned);
            return outcome;
        }
        if (afterStart) {
            afterStart(child);
        }
        int status = 0;
        waitpid(child, &status, 0);
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::ifstream in(errorsPath);
        std::stringstream text;
        text << in.rdbuf();
        outcome.errors = text.str();
        return outcome;
    }

    // A preset file made the way a host saves one: class info as XML.
    void writePreset(const std::string& file, const std::map<AudioUnitParameterID, Float32>& values)
    {
        TarnbyUnit unit;
        for (const auto& value : values) {
            unit.setParameter(value.first, value.second);
        }
        CFPropertyListRef state = nullptr;
        UInt32 size = sizeof(state);
        ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                              &state, &size));
        CFDataRef xml = CFPropertyListCreateData(nullptr, state, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
        CFRelease(state);
        ASSERT_TRUE(xml != nullptr);
        std::ofstream out(file, std::ios::binary);
        out.write((const char*)CFDataGetBytePtr(xml), CFDataGetLength(xml));
        CFRelease(xml);
    }

    // The parameters a fresh unit has after taking the state in `file`.
    std::vector<Float32> parametersAfterRestoring(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CFDataRef data = CFDataCreate(nullptr, (const UInt8*)bytes.data(), (CFIndex)bytes.size());
        CFPropertyListRef state = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
        CFRelease(data);
        std::vector<Float32> values;
        if (state == nullptr) {
            ADD_FAILURE() << file << " is not a property list";
            return values;
        }
        TarnbyUnit unit;
        EXPECT_EQ(noErr, AudioUnitSetProperty(unit.unit(), kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0,
                                              &state, sizeof(state)));
        CFRelease(state);
        for (AudioUnitParameterID id = 0; id < 14; ++id) {
            values.push_back(unit.parameter(id));
        }
        return values;
    }

private:
    NSAutoreleasePool* mPool = nil;
    fs::path mDirectory;
};

const std::map<AudioUnitParameterID, Float32> kPresetValues = {{0, -20}, {4, 33}, {5, 3}, {9, -7}};
const std::vector<Float32> kPresetParameters = {-20, 127, 50, -50, 33, 3, 127, 0, 0, -7, 0, 0, 0, 0};

TEST_F(EditProgram, ScreenshotIsTheWholeEditorAndNotBlank)
{
    std::string png = path("editor.png");
    Outcome outcome = run({"--screenshot", png}, /*viaHost=*/true);
    ASSERT_EQ(0, outcome.exitCode) << outcome.errors;

    NSBitmapImageRep* image = [NSBitmapImageRep imageRepWithContentsOfFile:[NSString stringWithUTF8String:png.c_str()]];
    ASSERT_TRUE(image != nil);
    EXPECT_EQ(760, [image pixelsWide]);
    EXPECT_EQ(440, [image pixelsHigh]);

    // Controls, labels, the grid and the curve make many colours; a blank
    // or single-colour picture has one or two.
    ASSERT_GE([image bitsPerPixel], 24);
    const unsigned char* pixels = [image bitmapData];
    std::set<unsigned> colours;
    NSInteger step = [image bitsPerPixel] / 8;
    for (NSInteger y = 0; y < [image pixelsHigh]; ++y) {
        const unsigned char* row = pixels + y * [image bytesPerRow];
        for (NSInteger x = 0; x < [image pixelsWide]; ++x) {
            const unsigned char* p = row + x * step;
            colours.insert((unsigned)p[0] << 16 | (unsigned)p[1] << 8 | p[2]);
        }
    }
    EXPECT_GT(colours.size(), 32u);
}

TEST_F(EditProgram, ScreenshotWithoutADisplayDrawsOnAPrivateOneAndKeepsTheToolkitsNoiseBack)
{
    if (access("/usr/bin/Xvfb", X_OK) != 0 && access("/usr/local/bin/Xvfb", X_OK) != 0) {
        GTEST_SKIP() << "no Xvfb";
    }
    std::string png = path("private.png");
    Outcome outcome = run({"--screenshot", png}, /*viaHost=*/true, /*withoutDisplay=*/true);
    ASSERT_EQ(0, outcome.exitCode) << outcome.errors;
    NSBitmapImageRep* image = [NSBitmapImageRep imageRepWithContentsOfFile:[NSString stringWithUTF8String:png.c_str()]];
    ASSERT_TRUE(image != nil);
    EXPECT_EQ(760, [image pixelsWide]);
    EXPECT_EQ(std::string::npos, outcome.errors.find("Failed to determine offsets")) << outcome.errors;
    // Nothing of the program's own either (a sanitizer build adds its leak summary).
    EXPECT_EQ(std::string::npos, outcome.errors.find("tarnby-edit")) << outcome.errors;
}

TEST_F(EditProgram, SettingsGoAfterThePresetAsInRender)
{
    writePreset(path("in.aupreset"), kPresetValues);
    Outcome outcome = run({"--preset", path("in.aupreset"), "--set", "Delay=9", "--set", "FeedBack=200", "--unclamped",
                           "--save", path("out.aupreset"), "--screenshot", path("shot.png")});
    ASSERT_EQ(0, outcome.exitCode) << outcome.errors;
    std::vector<Float32> expected = kPresetParameters;
    expected[5] = 9;
    std::vector<Float32> saved = parametersAfterRestoring(path("out.aupreset"));
    ASSERT_EQ(expected.size(), saved.size());
    for (size_t p = 0; p < saved.size(); ++p) {
        if (p != 4) {
            EXPECT_EQ(expected[p], saved[p]) << "parameter " << p;
        }
    }
    // Stored as the unit allows: moved from the preset's value.
    EXPECT_NE(kPresetParameters[4], saved[4]);
}

TEST_F(EditProgram, PresetIsAppliedAndTheStateSaved)
{
    writePreset(path("in.aupreset"), kPresetValues);
    Outcome outcome =
        run({"--preset", path("in.aupreset"), "--save", path("out.aupreset"), "--screenshot", path("shot.png")});
    ASSERT_EQ(0, outcome.exitCode) << outcome.errors;
    EXPECT_EQ(kPresetParameters, parametersAfterRestoring(path("out.aupreset")));
}

// Whether `child` has a handler of its own for `signal` (the kernel shows
// the caught signals in /proc).
bool Catches(pid_t child, int signal)
{
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1)) & 1u;
        }
    }
    return false;
}

// Whether the X server shows a window with this title (xwininfo lists the
// names of all windows).
bool WindowTitled(const std::string& title)
{
    FILE* listing = popen("xwininfo -root -tree 2>/dev/null", "r");
    if (listing == nullptr) {
        return false;
    }
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), listing)) > 0) {
        text.append(buffer, n);
    }
    pclose(listing);
    return text.find("\"" + title + "\"") != std::string::npos;
}

TEST_F(EditProgram, WindowCarriesTheUnitsNameAndClosingItSavesTheState)
{
    writePreset(path("in.aupreset"), kPresetValues);
    bool titled = false;
    Outcome outcome =
        run({"--preset", path("in.aupreset"), "--save", path("out.aupreset")}, false, false, [&](pid_t child) {
            for (int i = 0; i < 1000 && !titled; ++i) {
                titled = WindowTitled("Tarnby: Stereo Echo");
                if (!titled) {
                    usleep(10000);
                }
            }
            // Closes the window as the user would.
            kill(child, SIGTERM);
        });
    EXPECT_TRUE(titled);
    ASSERT_EQ(0, outcome.exitCode) << outcome.errors;
    EXPECT_EQ(kPresetParameters, parametersAfterRestoring(path("out.aupreset")));
}

TEST_F(EditProgram, SignalBeforeTheWindowIsUpStillSaves)
{
    writePreset(path("in.aupreset"), kPresetValues);
    Outcome outcome =
        run({"--preset", path("in.aupreset"), "--save", path("out.aupreset")}, false, false, [](pid_t child) {
            for (int i = 0; i < 10000 && !Catches(child, SIGTERM); ++i) {
                usleep(1000);
            }
            kill(child, SIGTERM);
        });
    ASSERT_EQ(0, outcome.exitCode) << outcome.errors;
    EXPECT_EQ(kPresetParameters, parametersAfterRestoring(path("out.aupreset")));
}

struct ErrorCase {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the test's directory
    bool withoutDisplay;
    int exitCode;
    const char* message;
    const char* file = nullptr;  // in the test's directory; the message names it
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class EditProgramError : public EditProgram, public testing::WithParamInterface<ErrorCase> {};

TEST_P(EditProgramError, IsReportedClearly)
{
    const ErrorCase& c = GetParam();
    {
        std::ofstream(path("damaged.aupreset")) << "<plist><dict><key>version";
    }
    {
        std::ofstream(path("readonly.aupreset")) << "keep me";
    }
    chmod(path("readonly.aupreset").c_str(), 0444);
    {
        // Another unit's state: the same keys, other codes.
        std::ofstream(path("other.aupreset"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>version</key><integer>0</integer><key>type</key><integer>1635083896</integer>"
               "<key>subtype</key><integer>1111638594</integer><key>manufacturer</key><integer>1112098627</integer>"
               "<key>name</key><string>Other</string></dict></plist>\n";
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(arg[0] == '@' ? path(arg.substr(1)) : arg);
    }
    Outcome outcome = run(args, false, c.withoutDisplay);
    EXPECT_EQ(c.exitCode, outcome.exitCode) << outcome.errors;
    EXPECT_NE(std::string::npos, outcome.errors.find(c.message)) << outcome.errors;
    if (c.file != nullptr) {
        EXPECT_NE(std::string::npos, outcome.errors.find(path(c.file))) << outcome.errors;
    }
    std::ifstream kept(path("readonly.aupreset"));
    std::string keptText((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ("keep me", keptText);
    EXPECT_FALSE(fs::exists(path("out.aupreset")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditProgramError,
    testing::Values(
        ErrorCase{"UnknownArgument", {"some-file.png"}, false, 2, "unknown argument 'some-file.png'"},
        ErrorCase{"MissingValue", {"--preset"}, false, 2, "--preset needs a value"},
        ErrorCase{"MissingPreset",
                  {"--preset", "@absent.aupreset", "--save", "@out.aupreset"},
                  false,
                  1,
                  "No such file or directory",
                  "absent.aupreset"},
        ErrorCase{"DamagedPreset",
                  {"--preset", "@damaged.aupreset", "--save", "@out.aupreset"},
                  false,
                  1,
                  "damaged preset",
                  "damaged.aupreset"},
        ErrorCase{"AnotherUnitsPreset",
                  {"--preset", "@other.aupreset", "--save", "@out.aupreset"},
                  false,
                  1,
                  "is for another unit (aufx/BBBB/BIGC)",
                  "other.aupreset"},
        ErrorCase{"NoComponent", {"--component", "@nowhere.component"}, false, 1, "not found", "nowhere.component"},
        ErrorCase{"UnwritableSave",
                  {"--save", "@no-such-dir/out.aupreset"},
                  false,
                  1,
                  "cannot write to",
                  "no-such-dir/out.aupreset"},
        ErrorCase{"ReadOnlySave",
                  {"--save", "@readonly.aupreset"},
                  false,
                  1,
                  "read-only (--force replaces it)",
                  "readonly.aupreset"},
        ErrorCase{"SaveOverTheInputPreset",
                  {"--preset", "@readonly.aupreset", "--save", "@readonly.aupreset", "--force"},
                  false,
                  1,
                  "it is the input file",
                  "readonly.aupreset"},
        ErrorCase{"SetOutOfRange",
                  {"--set", "FeedBack=300", "--save", "@out.aupreset"},
                  false,
                  2,
                  "--set FeedBack=300: outside FeedBack's range -128..127 (--unclamped"},
        ErrorCase{
            "SetNotANumber", {"--set", "Delay=soon", "--save", "@out.aupreset"}, false, 2, "'soon' is not a number"},
        ErrorCase{"SetUnknownName",
                  {"--set", "Loudness=1", "--save", "@out.aupreset"},
                  false,
                  2,
                  "unknown parameter 'Loudness'; valid names: Dry(L)"},
        ErrorCase{"ScreenshotNotPng", {"--screenshot", "@shot.jpg"}, false, 2, "PNG only", "shot.jpg"},
        ErrorCase{"NoDisplay", {"--save", "@out.aupreset"}, true, 1, "cannot open the display"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.what); });

}  // namespace
