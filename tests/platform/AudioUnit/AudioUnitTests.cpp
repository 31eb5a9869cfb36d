// The component registry and the host calls, against a small test component
// that records the ComponentParameters records it receives.
#include <AudioUnit/AudioUnit.h>

#include "BundleRegistration.h"
#include "TestComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. RunProbe copies the strings from it to build the
// environment of the child process.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Packs four characters with the first in the high byte, so "Test" gives 0x54657374. The array
// length of 5 counts the terminating NUL, which makes a literal of another length a compile error.
// The UInt8 casts keep a character above 127 from sign-extending into the other bytes.
constexpr OSType Code(const char (&s)[5])
{
    return (OSType(UInt8(s[0])) << 24) | (OSType(UInt8(s[1])) << 16) | (OSType(UInt8(s[2])) << 8) | OSType(UInt8(s[3]));
}

// Owns a fresh directory for one scope: the destructor deletes it with its contents, so paths made
// below it must not be used after the object is gone.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer
        // that ends in them, not a literal.
        std::string tmpl = (fs::temp_directory_path() / "au-test-XXXXXX").string();
        char* made = mkdtemp(&tmpl[0]);
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path = made;
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the tests can link to
    // TEST_BUNDLE from here without losing the real bundle.
    ~TempDir() { fs::remove_all(path); }
};

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A file that does not exist reads as an empty string, the same as an empty file. RunProbe
// therefore gives empty output, not an exception, when the child was never started.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An Info.plist with one component entry whose fields can be spoiled one at a time.
std::string Plist(const std::string& identifier, const std::string& type = "aufx",
                  const std::string& factory = "TestRecordingEntry", bool withComponents = true)
{
    // The executable name given here has to stay the one under which MakeBundle copies the file,
    // or bundles meant to have another fault would be refused for a missing executable.
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "<key>CFBundleIdentifier</key><string>" +
                    identifier +
                    "</string>\n"
                    "<key>CFBundleExecutable</key><string>TestComponent</string>\n"
                    "<key>CFBundleName</key><string>Broken</string>\n";
    // Leaving the array out still yields a well-formed property list, so the missing components
    // are its one fault.
    if (withComponents)
        s += "<key>AudioComponents</key><array><dict>\n"
             "<key>type</key><string>" +
             type +
             "</string>\n"
             "<key>subtype</key><string>Brk1</string>\n"
             "<key>manufacturer</key><string>Test</string>\n"
             "<key>name</key><string>Test: Broken</string>\n"
             "<key>version</key><integer>1</integer>\n"
             "<key>factoryFunction</key><string>" +
             factory +
             "</string>\n"
             "</dict></array>\n";
    return s + "</dict>\n</plist>\n";
}

// A bundle directory: plist text (none when empty), and a copy of the test
// component's executable when withExecutable.
fs::path MakeBundle(const fs::path& dir, const std::string& name, const std::string& plist, bool withExecutable)
{
    fs::path bundle = dir / name;
    fs::create_directories(bundle / "Contents");
    // Empty text leaves Info.plist absent, not empty. That serves the missing-plist case, and also
    // lets a test put something of its own at that path afterwards.
    if (!plist.empty()) WriteFile(bundle / "Contents/Info.plist", plist);
    if (withExecutable) {
        fs::create_directories(bundle / "Contents/MacOS");
        // A real copy, not a link: a test can change the permissions of this file without touching
        // the test component itself.
        fs::copy_file(TEST_EXECUTABLE, bundle / "Contents/MacOS/TestComponent");
    }
    return bundle;
}

// One faulty bundle and what the registry must say about it. The reason is a fragment looked for
// inside the logged line, not the whole line; the status applies to registration by path, while a
// scan shows its verdict through the log alone.
struct BrokenBundle {
    const char* name;
    std::string plist;
    bool withExecutable;
    OSStatus status; // from explicit registration
    const char* reason;
};

// The bundles a registry must refuse, one fault each.
std::vector<BrokenBundle> BrokenBundles()
{
    // The last row differs from the others on a search path: its missing entry point is noticed
    // when an instance is opened, so a scan still lists the component. Registration by path
    // refuses it at once, like the rest.
    return {
        {"NoPlist.component", "", true, fnfErr, "no Contents/Info.plist"},
        {"BadPlist.component", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key>", true,
         kAudioUnitErr_InvalidFile, "Info.plist is not a readable property list"},
        {"NoComponents.component", Plist("org.tarnby.test.NoComponents", "aufx", "TestRecordingEntry", false), true,
         kAudioUnitErr_InvalidFile, "no AudioComponents array"},
        {"BadCode.component", Plist("org.tarnby.test.BadCode", "aufxx"), true, kAudioUnitErr_InvalidFile,
         "type 'aufxx' is not four printable ASCII characters"},
        {"NoExecutable.component", Plist("org.tarnby.test.NoExecutable"), false, kAudioUnitErr_InvalidFile,
         "executable Contents/MacOS/TestComponent is missing"},
        {"NoSymbol.component", Plist("org.tarnby.test.NoSymbol", "aufx", "NoSuchEntry"), true,
         kAudioUnitErr_InvalidFile, "no entry point 'NoSuchEntry'"},
    };
}

// Runs f with stderr going to a file; returns what was written.
std::string CaptureStderr(const std::function<void()>& f)
{
    // Redirects descriptor 2 itself and not just the stdio stream, so text written straight to the
    // descriptor is caught too. f has to return normally, since the lines after the call put the
    // old stderr back.
    TempDir dir;
    fs::path file = dir.path / "stderr";
    // Text already buffered belongs to the real stderr and must leave before the descriptor
    // changes. The second flush, after f, does the same for the file before the old descriptor
    // returns.
    std::fflush(stderr);
    int saved = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // Descriptor 2 now refers to the file as well, so this one is no longer needed.
    close(fd);
    f();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return ReadFile(file);
}

// The registry's own complaints: lines that start with "AudioUnit:".
std::vector<std::string> RegistryLines(const std::string& text)
{
    // rfind with position 0 can match at the start of the line only, which makes it a prefix test.
    // Lines from other libraries that share stderr are dropped, so callers can compare exact
    // counts.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("AudioUnit:", 0) == 0) lines.push_back(line);
    return lines;
}

using testsupport::RegisterBundle;

// Answers an empty string when the name cannot be copied. The copied CFString belongs to the
// caller under the Core Foundation Copy rule, hence the release.
std::string NameOf(AudioComponent c)
{
    CFStringRef name = nullptr;
    if (AudioComponentCopyName(c, &name) != noErr) return "";
    char buf[128] = "";
    CFStringGetCString(name, buf, sizeof buf, kCFStringEncodingUTF8);
    CFRelease(name);
    return buf;
}

// The test component's bundle registered by path, and its recording functions.
class Registered : public ::testing::Test {
protected:
    // Runs before each test of the fixture and registers the same path again in the same process,
    // which works because a bundle already known gives back its existing component. A failed
    // assertion here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_EQ(RegisterBundle(TEST_BUNDLE, &mRecorder), noErr);
        // Registration hands out one component, the recorder, so the bundle's second one is looked
        // up by its type; the zero fields match anything.
        const AudioComponentDescription refuser = {Code("aumu"), 0, 0, 0, 0};
        mRefuser = AudioComponentFindNext(nullptr, &refuser);
        ASSERT_NE(mRefuser, nullptr);
        // The helper functions are looked up in the registry's own bundle object, so they report
        // on the same loaded component that the host calls reach.
        CFBundleRef bundle = AudioComponentGetBundle(mRecorder);
        mLastCall = reinterpret_cast<TestComponentLastCallProc>(
            CFBundleGetFunctionPointerForName(bundle, CFSTR("TestComponentLastCall")));
        mLive = reinterpret_cast<TestComponentLiveInstancesProc>(
            CFBundleGetFunctionPointerForName(bundle, CFSTR("TestComponentLiveInstances")));
        mSetReply = reinterpret_cast<TestComponentSetReplyProc>(
            CFBundleGetFunctionPointerForName(bundle, CFSTR("TestComponentSetReply")));
        ASSERT_TRUE(mLastCall && mLive && mSetReply);
    }

    // Returns a copy of the latest recorded call, so a record kept in a variable stays as it was
    // while further calls are made. Each new use of Last() asks the component again.
    TestComponentCall Last() const
    {
        TestComponentCall c;
        mLastCall(&c);
        return c;
    }

    AudioComponent mRecorder = nullptr;
    AudioComponent mRefuser = nullptr;
    TestComponentLastCallProc mLastCall = nullptr;
    TestComponentLiveInstancesProc mLive = nullptr;
    TestComponentSetReplyProc mSetReply = nullptr;
};

TEST_F(Registered, SameBundleGivesSameComponentHoweverSpelled)
{
    AudioComponent again = nullptr;
    EXPECT_EQ(RegisterBundle(TEST_BUNDLE, &again), noErr);
    EXPECT_EQ(again, mRecorder);
    fs::path bundle(TEST_BUNDLE);
    // Builds a spelling such as /dir/./TestComponent.component/ with a dot segment and a trailing
    // slash. The registry has to see through both and give the same component back.
    EXPECT_EQ(RegisterBundle((bundle.parent_path() / "." / bundle.filename()).string() + "/", &again), noErr);
    EXPECT_EQ(again, mRecorder);
    EXPECT_EQ(RegisterBundle(TEST_BUNDLE, nullptr), noErr);
    // The bundle holds two components, so four registrations, counting the one in SetUp, must
    // still leave a count of 2.
    EXPECT_EQ(AudioComponentCount(nullptr), 2u);
}

TEST_F(Registered, ComponentsCarryTheirRegistration)
{
    struct Expected {
        AudioComponent component;
        const char* name;
        OSType type, subtype;
        // 0x00020304 is 131844 in decimal, the form in which the probe prints the same version in
        // kTestComponentLines.
        UInt32 version;
    } const rows[] = {
        {mRecorder, "Test: Recorder", Code("aufx"), Code("Rec1"), 0x00020304},
        {mRefuser, "Test: Refuser", Code("aumu"), Code("Ref2"), 1},
    };
    for (const Expected& e : rows) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(NameOf(e.component), e.name);
        AudioComponentDescription d;
        // Filling the record with 0xAB first exposes a field that the call leaves unwritten: the
        // flags, for instance, would read 0xABABABAB and not 0.
        std::memset(&d, 0xAB, sizeof d);
        ASSERT_EQ(AudioComponentGetDescription(e.component, &d), noErr);
        EXPECT_EQ(d.componentType, e.type);
        EXPECT_EQ(d.componentSubType, e.subtype);
        EXPECT_EQ(d.componentManufacturer, 0x54657374u); // 'Test', first character in the high byte
        EXPECT_EQ(d.componentFlags, 0u);
        EXPECT_EQ(d.componentFlagsMask, 0u);
        UInt32 version = 0;
        ASSERT_EQ(AudioComponentGetVersion(e.component, &version), noErr);
        EXPECT_EQ(version, e.version);
        CFStringRef id = CFBundleGetIdentifier(AudioComponentGetBundle(e.component));
        EXPECT_TRUE(CFEqual(id, CFSTR("org.tarnby.test.TestComponent")));
    }
    CFStringRef name = nullptr;
    EXPECT_EQ(AudioComponentCopyName(nullptr, &name), paramErr);
    EXPECT_EQ(AudioComponentCopyName(mRecorder, nullptr), paramErr);
    EXPECT_EQ(AudioComponentGetDescription(nullptr, nullptr), paramErr);
    EXPECT_EQ(AudioComponentGetVersion(nullptr, nullptr), paramErr);
}

TEST_F(Registered, FindNextMatchesFieldsAndZeroMatchesAnything)
{
    // A description and the components it must yield, in the order the registry walks them. The
    // row with 'tseT' has the bytes of 'Test' reversed and must find nothing, which pins down the
    // byte order of the codes.
    struct Row {
        AudioComponentDescription desc;
        std::vector<AudioComponent> found;
    } const rows[] = {
        {{0, 0, 0, 0, 0}, {mRecorder, mRefuser}},
        {{Code("aufx"), 0, 0, 0, 0}, {mRecorder}},
        {{Code("aumu"), 0, 0, 0, 0}, {mRefuser}},
        {{0, Code("Ref2"), 0, 0, 0}, {mRefuser}},
        {{0, 0, Code("Test"), 0, 0}, {mRecorder, mRefuser}},
        {{Code("aufx"), Code("Rec1"), Code("Test"), 0, 0}, {mRecorder}},
        {{Code("aufx"), Code("Ref2"), 0, 0, 0}, {}},
        {{0, 0, Code("tseT"), 0, 0}, {}},
        {{0, 0, 0, 1, 1}, {}},                    // a flag the components do not have
        {{0, 0, 0, 1, 0}, {mRecorder, mRefuser}}, // flags outside the mask are ignored
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.desc.componentType << " " << row.desc.componentSubType
                                          << " " << row.desc.componentManufacturer << " flags "
                                          << row.desc.componentFlags << "/" << row.desc.componentFlagsMask);
        std::vector<AudioComponent> found;
        // Each call resumes after the component found before it, and a null result ends the walk.
        for (AudioComponent c = AudioComponentFindNext(nullptr, &row.desc); c; c = AudioComponentFindNext(c, &row.desc))
            found.push_back(c);
        EXPECT_EQ(found, row.found);
        EXPECT_EQ(AudioComponentCount(&row.desc), row.found.size());
    }
    // The refuser comes last in the registry's order and a null description sets no condition, so
    // nothing may follow it.
    EXPECT_EQ(AudioComponentFindNext(mRefuser, nullptr), nullptr);
}

TEST(Registration, RefusesBrokenBundlesWithOneMessageNamingThem)
{
    TempDir dir;
    // Tests in this process share one registry, and earlier ones may have registered components.
    // The check at the end therefore compares with this count and not with zero.
    UInt32 before = AudioComponentCount(nullptr);
    std::vector<BrokenBundle> rows = BrokenBundles();
    // This loop has to run before the two extra rows are added, because those stand for paths
    // where no bundle directory may exist.
    for (const BrokenBundle& b : rows) MakeBundle(dir.path, b.name, b.plist, b.withExecutable);
    // Paths that are no bundle at all.
    rows.push_back({"Absent.component", "", false, fnfErr, "No such file or directory"});
    rows.push_back({"File.component", "", false, fnfErr, "not a directory"});
    WriteFile(dir.path / "File.component", "a plain file");
    for (const BrokenBundle& b : rows) {
        SCOPED_TRACE(b.name);
        fs::path bundle = dir.path / b.name;
        // Starts as a non-null address so that the null check below proves the call cleared it on
        // failure.
        AudioComponent out = reinterpret_cast<AudioComponent>(&dir);
        OSStatus err = noErr;
        // The status leaves the lambda through the captured err, since CaptureStderr returns just
        // the text.
        std::vector<std::string> lines = RegistryLines(CaptureStderr([&] { err = RegisterBundle(bundle, &out); }));
        EXPECT_EQ(err, b.status);
        EXPECT_EQ(out, nullptr);
        // Exactly one line: silence would hide the reason, and two would report one fault twice.
        // The assertion is fatal because the next checks index lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(bundle.string()), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(b.reason), std::string::npos) << lines[0];
    }
    EXPECT_EQ(AudioComponentCount(nullptr), before);
    EXPECT_EQ(AudioComponentRegisterBundle(nullptr, nullptr), paramErr);
}

TEST_F(Registered, InstanceLifecycleAndTheComponentSelectors)
{
    // Instances are counted inside the component, which stays loaded between tests, so one left
    // open by an earlier test would show here.
    ASSERT_EQ(mLive(), 0);
    AudioComponentInstance instance = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(mRecorder, &instance), noErr);
    ASSERT_NE(instance, nullptr);
    TestComponentCall open = Last();
    EXPECT_EQ(open.what, kComponentOpenSelect);
    // The open call has one argument, the new instance handle, packed as a single long.
    EXPECT_EQ(open.paramSize, static_cast<int>(sizeof(long)));
    EXPECT_EQ(open.flags, 0);
    EXPECT_EQ(open.padding, 0u);
    EXPECT_EQ(open.params[0], reinterpret_cast<long>(instance));
    // No storage is set yet when the component is opened. The component sets it while handling
    // this call, and the calls that follow carry it.
    EXPECT_EQ(open.storage, nullptr);
    EXPECT_EQ(mLive(), 1);
    Handle storage = GetComponentInstanceStorage(instance);
    EXPECT_NE(storage, nullptr);
    EXPECT_EQ(AudioComponentInstanceGetComponent(instance), mRecorder);

    UInt32 version = 0;
    EXPECT_EQ(AudioComponentInstanceGetVersion(instance, &version), noErr);
    EXPECT_EQ(version, static_cast<UInt32>(TEST_COMPONENT_VERSION));
    EXPECT_EQ(Last().what, kComponentVersionSelect);
    // The version request has no arguments, so the size of its parameter block is 0.
    EXPECT_EQ(Last().paramSize, 0);
    EXPECT_EQ(Last().storage, storage);

    // The last two selectors are ones the component must deny. The negative one also checks the
    // widening from 16 bits: -5 has to arrive as the long -5, where zero extension would give
    // 65531.
    struct CanDo {
        SInt16 selector;
        bool answer;
    } const asks[] = {{kComponentCloseSelect, true}, {kAudioUnitRenderSelect, true}, {8, false}, {-5, false}};
    for (const CanDo& ask : asks) {
        SCOPED_TRACE(ask.selector);
        EXPECT_EQ(AudioComponentInstanceCanDo(instance, ask.selector) != 0, ask.answer);
        TestComponentCall c = Last();
        EXPECT_EQ(c.what, kComponentCanDoSelect);
        EXPECT_EQ(c.paramSize, static_cast<int>(sizeof(long)));
        EXPECT_EQ(c.params[0], static_cast<long>(ask.selector)); // sign-extended
        EXPECT_EQ(c.storage, storage);
    }

    // The storage is passed as it stands, even when the component cleared it.
    SetComponentInstanceStorage(instance, nullptr);
    // The paramErr is the component's own answer to missing storage, as the recorded selector
    // shows that the call did reach it.
    EXPECT_EQ(AudioUnitInitialize(instance), paramErr);
    EXPECT_EQ(Last().what, kAudioUnitInitializeSelect);
    EXPECT_EQ(Last().storage, nullptr);
    // The storage must be back before the dispose below, where the close call is expected to carry
    // it and the live count to return to 0.
    SetComponentInstanceStorage(instance, storage);

    EXPECT_EQ(AudioComponentInstanceDispose(instance), noErr);
    TestComponentCall close = Last();
    EXPECT_EQ(close.what, kComponentCloseSelect);
    EXPECT_EQ(close.paramSize, static_cast<int>(sizeof(long)));
    EXPECT_EQ(close.params[0], reinterpret_cast<long>(instance));
    EXPECT_EQ(close.storage, storage);
    EXPECT_EQ(mLive(), 0);
}

TEST_F(Registered, FailedOpenReturnsItsStatusAndLeavesNothing)
{
    // A non-null start value shows that a failed open sets the handle to null. The recorded
    // selector then shows that the component was asked and refused, and the live count that it
    // kept no instance.
    AudioComponentInstance instance = reinterpret_cast<AudioComponentInstance>(this);
    EXPECT_EQ(AudioComponentInstanceNew(mRefuser, &instance), kAudioUnitErr_FailedInitialization);
    EXPECT_EQ(instance, nullptr);
    EXPECT_EQ(Last().what, kComponentOpenSelect);
    EXPECT_EQ(mLive(), 0);
    EXPECT_EQ(AudioComponentInstanceNew(nullptr, &instance), paramErr);
    EXPECT_EQ(AudioComponentInstanceNew(mRecorder, nullptr), paramErr);
}

// These two serve as function addresses to compare in the rows below; what they do is of no
// account.
void Listener(void*, AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement) {}
OSStatus Notify(void*, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32, AudioBufferList*)
{
    return noErr;
}

// Turns a pointer into the long that the parameter block holds for it, which relies on long being
// as wide as a pointer.
long W(const void* p) { return reinterpret_cast<long>(p); }
// A function pointer does not convert to const void*, so callbacks need a conversion of their own.
template <class F>
long Fn(F* f)
{
    return reinterpret_cast<long>(f);
}

TEST_F(Registered, EveryHostCallPacksItsArgumentsInOrder)
{
    // The addresses of these locals are themselves expected argument words. The lambdas capture
    // them by reference, so they have to stay in place until the last row has been sent.
    UInt32 size = 0;
    Boolean writable = 0;
    char data[16] = {};
    Float32 value = 0;
    int userData = 0;
    AudioUnitRenderActionFlags actionFlags = 0;
    AudioTimeStamp stamp = {};
    AudioBufferList buffers = {};
    AudioUnitParameterEvent events[2] = {};

    // One host call with the selector and the words the component must receive, one long for each
    // argument after the unit. Unsigned 32-bit arguments are zero-extended, so the element
    // 0xFFFFFFFF arrives as 0xFFFFFFFFL and not as -1. The same rows are sent again further down
    // with handles that must be refused.
    struct Row {
        const char* call;
        SInt16 what;
        std::function<OSStatus(AudioUnit)> send;
        std::vector<long> words;
    } const rows[] = {
        {"Initialize", kAudioUnitInitializeSelect, [](AudioUnit u) { return AudioUnitInitialize(u); }, {}},
        {"Uninitialize", kAudioUnitUninitializeSelect, [](AudioUnit u) { return AudioUnitUninitialize(u); }, {}},
        {"GetPropertyInfo",
         kAudioUnitGetPropertyInfoSelect,
         [&](AudioUnit u) { return AudioUnitGetPropertyInfo(u, 0x12345678, 2, 0xFFFFFFFF, &size, &writable); },
         {0x12345678, 2, 0xFFFFFFFFL, W(&size), W(&writable)}},
        {"GetProperty",
         kAudioUnitGetPropertySelect,
         [&](AudioUnit u) { return AudioUnitGetProperty(u, 31, 0, 7, data, &size); },
         {31, 0, 7, W(data), W(&size)}},
        {"SetProperty",
         kAudioUnitSetPropertySelect,
         [&](AudioUnit u) { return AudioUnitSetProperty(u, 64003, 1, 3, data, sizeof data); },
         {64003, 1, 3, W(data), 16}},
        {"AddPropertyListener",
         kAudioUnitAddPropertyListenerSelect,
         [&](AudioUnit u) { return AudioUnitAddPropertyListener(u, 21, Listener, &userData); },
         {21, Fn(Listener), W(&userData)}},
        {"RemovePropertyListenerWithUserData",
         kAudioUnitRemovePropertyListenerWithUserDataSelect,
         [&](AudioUnit u) { return AudioUnitRemovePropertyListenerWithUserData(u, 29, Listener, &userData); },
         {29, Fn(Listener), W(&userData)}},
        {"AddRenderNotify",
         kAudioUnitAddRenderNotifySelect,
         [&](AudioUnit u) { return AudioUnitAddRenderNotify(u, Notify, &userData); },
         {Fn(Notify), W(&userData)}},
        {"RemoveRenderNotify",
         kAudioUnitRemoveRenderNotifySelect,
         [&](AudioUnit u) { return AudioUnitRemoveRenderNotify(u, Notify, &userData); },
         {Fn(Notify), W(&userData)}},
        {"GetParameter",
         kAudioUnitGetParameterSelect,
         [&](AudioUnit u) { return AudioUnitGetParameter(u, 13, 0, 0, &value); },
         {13, 0, 0, W(&value)}},
        // The value travels as its bits: -1.5f is 0xBFC00000, zero-extended.
        {"SetParameter",
         kAudioUnitSetParameterSelect,
         [](AudioUnit u) { return AudioUnitSetParameter(u, 4, 0, 0, -1.5f, 1155); },
         {4, 0, 0, 0xBFC00000L, 1155}},
        {"SetParameter -0",
         kAudioUnitSetParameterSelect,
         [](AudioUnit u) { return AudioUnitSetParameter(u, 7, 0, 0, -0.0f, 0); },
         {7, 0, 0, 0x80000000L, 0}},
        {"SetParameter NaN",
         kAudioUnitSetParameterSelect,
         [](AudioUnit u) { return AudioUnitSetParameter(u, 0, 0, 0, std::nanf("0x123"), 0); },
         {0, 0, 0, 0x7FC00123L, 0}},
        {"Reset", kAudioUnitResetSelect, [](AudioUnit u) { return AudioUnitReset(u, 1, 0); }, {1, 0}},
        {"Render",
         kAudioUnitRenderSelect,
         [&](AudioUnit u) { return AudioUnitRender(u, &actionFlags, &stamp, 1, 512, &buffers); },
         {W(&actionFlags), W(&stamp), 1, 512, W(&buffers)}},
        {"ScheduleParameters",
         kAudioUnitScheduleParametersSelect,
         [&](AudioUnit u) { return AudioUnitScheduleParameters(u, events, 2); },
         {W(events), 2}},
    };

    AudioComponentInstance instance = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(mRecorder, &instance), noErr);
    Handle storage = GetComponentInstanceStorage(instance);
    // Decremented before each use, so the first row answers -12346, the second -12347 and so on. A
    // status left over from the previous row cannot pass for the right one.
    OSStatus reply = -12345;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        mSetReply(--reply); // a different answer each time, to see it come back unchanged
        long before = Last().count;
        EXPECT_EQ(row.send(instance), reply);
        TestComponentCall c = Last();
        // Exactly one call must reach the component for each host call; more would mean that the
        // host made requests of its own.
        EXPECT_EQ(c.count, before + 1);
        EXPECT_EQ(c.what, row.what);
        EXPECT_EQ(c.flags, 0);
        EXPECT_EQ(c.padding, 0u);
        // The size is in bytes: with 8-byte longs, the five words of Render make 40, and
        // Initialize, which has no arguments, makes 0.
        EXPECT_EQ(c.paramSize, static_cast<int>(row.words.size() * sizeof(long)));
        EXPECT_EQ(std::vector<long>(c.params, c.params + row.words.size()), row.words);
        EXPECT_EQ(c.storage, storage);
    }
    // Puts the plain answer back, since the last test value would otherwise stay set in the
    // component after the loop.
    mSetReply(noErr);

    // A NULL handle reaches nobody.
    long before = Last().count;
    for (const Row& row : rows) EXPECT_EQ(row.send(nullptr), paramErr) << row.call;
    UInt32 version = 0;
    EXPECT_EQ(AudioComponentInstanceGetVersion(nullptr, &version), paramErr);
    EXPECT_FALSE(AudioComponentInstanceCanDo(nullptr, kAudioUnitRenderSelect));
    EXPECT_EQ(AudioComponentInstanceDispose(nullptr), paramErr);
    EXPECT_EQ(AudioComponentInstanceGetComponent(nullptr), nullptr);
    EXPECT_EQ(Last().count, before);

    // The closed handle is kept on purpose: it is the first entry in the list of dead handles
    // below.
    EXPECT_EQ(AudioComponentInstanceDispose(instance), noErr);

    // Nor does a closed handle (closing twice included), or one that was
    // never opened: an address, a small number, the next generation of a
    // live slot. Each answers paramErr without reaching the component.
    AudioComponentInstance live = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(mRecorder, &live), noErr);
    // Adding 1 << 32 or 2 << 32 to the live handle changes its upper half and keeps the lower 32
    // bits. Such handles are refused only if the upper half is compared too.
    const auto bits = reinterpret_cast<std::uintptr_t>(live);
    const AudioComponentInstance dead[] = {
        instance,
        reinterpret_cast<AudioComponentInstance>(&value),
        reinterpret_cast<AudioComponentInstance>(std::uintptr_t{1}),
        reinterpret_cast<AudioComponentInstance>(bits + (std::uintptr_t{2} << 32)),
        reinterpret_cast<AudioComponentInstance>(bits + (std::uintptr_t{1} << 32)),
    };
    // Taken after the live instance was opened, so that its open call is not counted against the
    // dead handles.
    before = Last().count;
    for (AudioComponentInstance h : dead) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(h));
        for (const Row& row : rows) EXPECT_EQ(row.send(h), paramErr) << row.call;
        EXPECT_EQ(AudioComponentInstanceGetVersion(h, &version), paramErr);
        EXPECT_FALSE(AudioComponentInstanceCanDo(h, kAudioUnitRenderSelect));
        EXPECT_EQ(AudioComponentInstanceGetComponent(h), nullptr);
        EXPECT_EQ(GetComponentInstanceStorage(h), nullptr);
        // This setter returns no status, so its effect is checked after the loop: the storage of
        // the live instance must not have become this address, which would mean that a dead handle
        // had been resolved to the live slot.
        SetComponentInstanceStorage(h, reinterpret_cast<Handle>(&value));
        EXPECT_EQ(AudioComponentInstanceDispose(h), paramErr);
    }
    EXPECT_EQ(Last().count, before);
    EXPECT_EQ(mLive(), 1);
    EXPECT_NE(GetComponentInstanceStorage(live), reinterpret_cast<Handle>(&value));
    EXPECT_EQ(AudioComponentInstanceDispose(live), noErr);
    // The handle is dead from the first dispose on. A second one must be refused, and the live
    // count below must stop at 0 and not go lower.
    EXPECT_EQ(AudioComponentInstanceDispose(live), paramErr);
    EXPECT_EQ(mLive(), 0);
}

TEST(StatusDescription, NamesEveryListedCode)
{
    // A status and the name its description must begin with. The last row is a number that matches
    // none of the listed codes and stands for the fallback text.
    struct Row {
        OSStatus status;
        const char* name;
    } const rows[] = {
        {noErr, "noErr"},
        {paramErr, "paramErr"},
        {fnfErr, "fnfErr"},
        {memFullErr, "memFullErr"},
        {invalidComponentID, "invalidComponentID"},
        {badComponentSelector, "badComponentSelector"},
        {kAudioUnitErr_InvalidProperty, "kAudioUnitErr_InvalidProperty"},
        {kAudioUnitErr_InvalidParameter, "kAudioUnitErr_InvalidParameter"},
        {kAudioUnitErr_InvalidElement, "kAudioUnitErr_InvalidElement"},
        {kAudioUnitErr_NoConnection, "kAudioUnitErr_NoConnection"},
        {kAudioUnitErr_FailedInitialization, "kAudioUnitErr_FailedInitialization"},
        {kAudioUnitErr_TooManyFramesToProcess, "kAudioUnitErr_TooManyFramesToProcess"},
        {kAudioUnitErr_InvalidFile, "kAudioUnitErr_InvalidFile"},
        {kAudioUnitErr_FormatNotSupported, "kAudioUnitErr_FormatNotSupported"},
        {kAudioUnitErr_Uninitialized, "kAudioUnitErr_Uninitialized"},
        {kAudioUnitErr_InvalidScope, "kAudioUnitErr_InvalidScope"},
        {kAudioUnitErr_PropertyNotWritable, "kAudioUnitErr_PropertyNotWritable"},
        {kAudioUnitErr_CannotDoInCurrentContext, "kAudioUnitErr_CannotDoInCurrentContext"},
        {kAudioUnitErr_InvalidPropertyValue, "kAudioUnitErr_InvalidPropertyValue"},
        {kAudioUnitErr_PropertyNotInUse, "kAudioUnitErr_PropertyNotInUse"},
        {kAudioUnitErr_Initialized, "kAudioUnitErr_Initialized"},
        {kAudioUnitErr_InvalidOfflineRender, "kAudioUnitErr_InvalidOfflineRender"},
        {kAudioUnitErr_Unauthorized, "kAudioUnitErr_Unauthorized"},
        {12345, "unknown status"},
    };
    for (const Row& row : rows) {
        std::string text = AudioUnitStatusDescription(row.status);
        EXPECT_EQ(text.rfind(row.name, 0), 0u) << row.status << ": " << text;
        if (row.status != 12345) {
            // The prefix test alone would accept a longer name: kAudioUnitErr_InvalidProperty is
            // also the start of kAudioUnitErr_InvalidPropertyValue. Requiring the first colon
            // right after the name, at position 8 for paramErr, rules that out.
            EXPECT_EQ(text.find(':'), std::strlen(row.name)) << text; // a meaning follows
        }
    }
}

// ---- the search path, in a process of its own ----

struct ProbeResult {
    // Stays -1 when the probe could not be started, which no exit status of a child can equal.
    int exitCode = -1;
    std::string out, err;
};

// Runs the probe with HOME and AUDIO_COMPONENT_PATH as given (nullptr: unset).
ProbeResult RunProbe(const std::vector<std::string>& args, const char* home, const char* componentPath)
{
    // A child process is needed because this one has its search path fixed in main and carries
    // registrations from other tests. The child starts with an empty registry and the environment
    // built here.
    TempDir dir;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // Both variables are dropped from the inherited set first, so a null argument means that
        // they are really unset and a given value does not appear beside an old one.
        if (kv.rfind("HOME=", 0) != 0 && kv.rfind("AUDIO_COMPONENT_PATH=", 0) != 0) env.push_back(kv);
    }
    if (home) env.push_back(std::string("HOME=") + home);
    if (componentPath) env.push_back(std::string("AUDIO_COMPONENT_PATH=") + componentPath);
    // These arrays hold pointers into the strings of env and argStore, so neither vector may
    // change once the pointers are taken. Both arrays end with a null pointer, as posix_spawn
    // requires.
    std::vector<char*> envp, argv;
    for (std::string& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argStore = args;
    // By convention the first argument is the program itself; the caller's arguments follow it.
    argStore.insert(argStore.begin(), COMPONENT_PROBE);
    for (std::string& s : argStore) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    fs::path out = dir.path / "out", err = dir.path / "err";
    // The output goes to files and not to pipes, so the child cannot block on a full pipe while
    // this process waits for it to end.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ProbeResult r;
    pid_t pid;
    if (posix_spawn(&pid, COMPONENT_PROBE, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal is reported as 128 plus the signal number, as shells do:
        // signal 11 gives 139. A crash thus fails the tests' check for exit code 0.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The files must be read before returning, because dir deletes them when it goes out of scope.
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

// Works like RegistryLines with a prefix chosen by the caller. The prefix stays in the returned
// lines, so expected values have to include it.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

// What the probe prints for the test component's bundle: type, subtype, manufacturer, version in
// decimal and name, in registry order.
const std::vector<std::string> kTestComponentLines = {
    "component aufx Rec1 Test 131844 Test: Recorder",
    "component aumu Ref2 Test 1 Test: Refuser",
};

TEST(SearchPath, VariableListsTheDirectoriesAndReplacesTheDefault)
{
    TempDir root;
    fs::path empty = root.path / "empty", first = root.path / "first", second = root.path / "second";
    fs::create_directories(empty);
    fs::create_directories(first);
    fs::create_directories(second / "NotAComponent.bundle/Contents"); // not named .component: not looked at
    fs::create_directory_symlink(TEST_BUNDLE, first / "TestComponent.component");
    // A second link with another name leads to the same bundle, so it must add no components and
    // no message.
    fs::create_directory_symlink(TEST_BUNDLE, second / "Again.component"); // the same bundle once more
    std::vector<BrokenBundle> broken = BrokenBundles();
    for (const BrokenBundle& b : broken) MakeBundle(second, b.name, b.plist, b.withExecutable);
    // A bundle in the default place must not be found while the variable is set.
    fs::path home = root.path / "home";
    fs::create_directories(home / ".local/lib/Components");
    // Its type occurs in no other bundle here, so a search of the default place would show up as
    // an extra component line and a higher count.
    MakeBundle(home / ".local/lib/Components", "Default.component", Plist("org.tarnby.test.Default", "augn"), true);

    // A folder on the path that cannot be searched hides its bundles: said.
    WriteFile(root.path / "afile", "not a folder");
    // The leading, doubled and trailing colons make empty entries. They must yield neither a
    // component nor a message, as must the absent directory.
    std::string path = ":" + empty.string() + ":" + first.string() + "::" + (root.path / "absent").string() + ":" +
                       (root.path / "afile").string() + ":" + second.string() + ":";
    ProbeResult r = RunProbe({"--open"}, home.c_str(), path.c_str());
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // Searched in order; the bundle whose entry point is missing is found,
    // since nothing is loaded until an instance is opened.
    std::vector<std::string> expected = kTestComponentLines;
    expected.push_back("component aufx Brk1 Test 1 Test: Broken");
    EXPECT_EQ(Lines(r.out, "component "), expected) << r.out;
    // Two components from the linked bundle and one from NoSymbol.component; the second link adds
    // none.
    EXPECT_EQ(Lines(r.out, "count "), std::vector<std::string>{"count 3"});
    // The number is the open status: 0 is noErr, -10875 is the refusal that the component itself
    // returns, and -10871 is kAudioUnitErr_InvalidFile for the entry point that could not be
    // found.
    EXPECT_EQ(Lines(r.out, "open "), (std::vector<std::string>{"open Test: Recorder 0", "open Test: Refuser -10875",
                                                               "open Test: Broken -10871"}));

    // One line for every bundle skipped, and one for the entry point not found
    // at open, and one for the file on the path; nothing for the directory
    // that is absent or the other bundle.
    std::vector<std::string> lines = RegistryLines(r.err);
    // With six broken bundles this is seven lines: five for bundles skipped in the scan, one for
    // the entry point missing at open, and one for the plain file on the path.
    EXPECT_EQ(lines.size(), broken.size() + 1) << r.err;
    const std::string unsearchable =
        "AudioUnit: cannot search " + (root.path / "afile").string() + " for component bundles: Not a directory";
    EXPECT_NE(std::find(lines.begin(), lines.end(), unsearchable), lines.end()) << r.err;
    for (const BrokenBundle& b : broken) {
        SCOPED_TRACE(b.name);
        std::string bundle = (second / b.name).string();
        // The total above could be right while one bundle is named twice and another not at all,
        // so the lines are also counted for each bundle.
        int naming = 0;
        for (const std::string& line : lines)
            if (line.find(bundle) != std::string::npos) {
                ++naming;
                EXPECT_NE(line.find(b.reason), std::string::npos) << line;
            }
        EXPECT_EQ(naming, 1) << r.err;
    }
    EXPECT_EQ(r.err.find("NotAComponent"), std::string::npos);
}

TEST(SearchPath, DefaultStartsInTheUsersHome)
{
    TempDir home;
    fs::path components = home.path / ".local/lib/Components";
    fs::create_directories(components);
    fs::create_directory_symlink(TEST_BUNDLE, components / "TestComponent.component");
    // An empty value must act like an unset variable. The cast gives both entries the type const
    // char*, without which the type of the braced list could not be deduced.
    for (const char* unsetOrEmpty : {static_cast<const char*>(nullptr), ""}) {
        ProbeResult r = RunProbe({}, home.path.c_str(), unsetOrEmpty);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> found = Lines(r.out, "component ");
        // Whatever else the machine has installed, the user's own bundle is there.
        for (const std::string& line : kTestComponentLines)
            EXPECT_NE(std::find(found.begin(), found.end(), line), found.end()) << r.out;
    }
}

// The test component's own registration under another identifier and name,
// so that a copy carries the same codes as the real one.
std::string TwinPlist(const std::string& identifier, const std::string& name)
{
    std::string s = ReadFile(fs::path(TEST_BUNDLE) / "Contents/Info.plist");
    // Replaces the first occurrence. When the text is not found, find returns npos and replace
    // throws std::out_of_range, so the twin cannot silently keep the real identifier or name.
    auto swap = [&](const std::string& from, const std::string& to) { s.replace(s.find(from), from.size(), to); };
    swap("org.tarnby.test.TestComponent", identifier);
    swap("Test: Recorder", name);
    return s;
}

TEST(SearchPath, ABrokenTwinEarlierOnThePathDoesNotHideAWorkingOne)
{
    TempDir root;
    fs::path first = root.path / "first", second = root.path / "second";
    // Same codes: one whose executable will not load, one whose executable
    // may not be run, one whose Info.plist cannot be read; the working
    // bundle comes after all of them.
    fs::path broken =
        MakeBundle(first, "Broken.component", TwinPlist("org.tarnby.test.Broken", "Test: Broken twin"), false);
    WriteFile(broken / "Contents/MacOS/TestComponent", "not a shared object");
    // With the execute bit set, the file gets past the check for an executable and fails at
    // loading, which is the reason expected below.
    fs::permissions(broken / "Contents/MacOS/TestComponent", fs::perms::owner_exec, fs::perm_options::add);
    fs::path noexec =
        MakeBundle(first, "NoExec.component", TwinPlist("org.tarnby.test.NoExec", "Test: Not executable"), true);
    // All three execute bits have to go, because root may run a file that has any one of them.
    fs::permissions(noexec / "Contents/MacOS/TestComponent",
                    fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::remove);
    fs::path unreadable = MakeBundle(first, "Unreadable.component", "", true);
    // On Linux this file opens, but a read at its start fails with an input/output error because
    // address 0 is not mapped. Taking away read permission would not do, since root can read
    // regardless.
    fs::create_symlink("/proc/self/mem", unreadable / "Contents/Info.plist");
    fs::path huge = MakeBundle(first, "Huge.component", TwinPlist("org.tarnby.test.Huge", "Test: Huge"), true);
    // Grows the file to 100 MiB, far beyond the 4 MiB limit. Its beginning is still the valid
    // text, so the size is what must be refused.
    fs::resize_file(huge / "Contents/Info.plist", 100u << 20);
    fs::create_directories(second);
    fs::create_directory_symlink(TEST_BUNDLE, second / "TestComponent.component");

    const std::string path = first.string() + ":" + second.string();
    ProbeResult r = RunProbe({"--find-open"}, nullptr, path.c_str());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The three broken twins that carry the name of another component must not be reported; the
    // result has to be the recorder from the second directory, opened with status 0.
    EXPECT_EQ(Lines(r.out, "found "), std::vector<std::string>{"found Test: Recorder 0"}) << r.out << r.err;

    // One clear line for each bundle passed over.
    struct Expected {
        fs::path bundle;
        const char* reason;
    } const expected[] = {
        {broken, "cannot be loaded"},
        {noexec, "is not executable"},
        {unreadable, "Contents/Info.plist cannot be read: Input/output error"},
        {huge, "Contents/Info.plist is larger than 4 MiB"},
    };
    std::vector<std::string> lines = RegistryLines(r.err);
    EXPECT_EQ(lines.size(), std::size(expected)) << r.err;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.bundle.string());
        int naming = 0;
        // A line counts when it names both the bundle and the expected reason. Together with the
        // total of four, this gives each bundle one line and leaves none over.
        for (const std::string& line : lines)
            if (line.find(e.bundle.string()) != std::string::npos && line.find(e.reason) != std::string::npos) ++naming;
        EXPECT_EQ(naming, 1) << r.err;
    }

    // Registered by path, each is refused with the same reason.
    for (const Expected& e : expected) {
        // This part runs in the test process, where registration by path has to give the reasons
        // that the scan in the child gave.
        SCOPED_TRACE(e.bundle.string());
        AudioComponent out = nullptr;
        OSStatus err = noErr;
        std::vector<std::string> said = RegistryLines(CaptureStderr([&] { err = RegisterBundle(e.bundle, &out); }));
        EXPECT_EQ(err, kAudioUnitErr_InvalidFile);
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find(e.reason), std::string::npos) << said[0];
    }
}

TEST(SearchPath, EightThreadsScanLoadOpenAndDisposeAtOnce)
{
    TempDir dir;
    fs::create_directory_symlink(TEST_BUNDLE, dir.path / "TestComponent.component");
    // A new process matters here: nothing has been scanned or loaded yet, so the threads can meet
    // in that first work as well. The expected line also requires that no instance is left open at
    // the end.
    ProbeResult r = RunProbe({"--threads", "8", "200"}, nullptr, dir.path.c_str());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out, "failures "), std::vector<std::string>{"failures 0 live 0"}) << r.out << r.err;
}

} // namespace

// Sets up the search path before a test can touch the registry, and keeps the empty directory
// alive until the last test has run.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Only explicitly registered bundles in this process: an empty search directory.
    TempDir none;
    // The directory has to be a real one: an empty value would bring back the default search, and
    // components installed on the machine would upset the exact counts. The 1 replaces a value
    // inherited from the caller's environment.
    setenv("AUDIO_COMPONENT_PATH", none.path.c_str(), 1);
    return RUN_ALL_TESTS();
}
