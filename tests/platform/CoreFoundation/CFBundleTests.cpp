/*
 * Checks CFBundle against real bundle directories built on disk: identity and lookup by
 * identifier, resource search, loading code, and how broken bundles are reported. The fixture
 * makes a temporary folder for each test; make() fills in a bundle there, create() opens it as a
 * CFBundle, and path() turns the URLs it hands back into comparable strings. Broken bundles are
 * mostly written by hand or damaged after make(), to reach one failure at a time. Bundles returned
 * by create() belong to the test, which releases them.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// A printf format: the first %s is the identifier, the second the executable's name. The first
// test counts on exactly three keys here.
const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>%s</string>
	<key>CFBundleExecutable</key>
	<string>%s</string>
	<key>CFBundleName</key>
	<string>Test Bundle</string>
</dict>
</plist>
)";

void writeFile(const fs::path& p, const std::string& content)
{
    // Creates the missing parent folders first, because ofstream does not, and a failed open would
    // go unnoticed here.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A bundle directory in a fresh temporary folder, removed afterwards.
class BundleDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/cf-bundle-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    // Info.plist naming `exe` (copied in from the test's shared object unless
    // `withCode` is false), a resource file, one in a subfolder, and a
    // resource that is itself a directory.
    fs::path make(const std::string& name, const std::string& exe, bool withCode = true)
    {
        fs::path dir = root / (name + ".bundle");
        char info[2048];
        std::snprintf(info, sizeof info, kInfo, identifier(name).c_str(), exe.c_str());
        writeFile(dir / "Contents/Info.plist", info);
        // copy_file does not create folders, so the target folder must exist first. It is made
        // without code too, so that a bundle lacking its executable differs only by that one file.
        fs::create_directories(dir / "Contents/MacOS");
        // CF_TEST_BUNDLE_CODE is the path of the built shared object. Its permissions are copied
        // along with it, so the copy stays executable until a test changes that.
        if (withCode) fs::copy_file(CF_TEST_BUNDLE_CODE, dir / "Contents/MacOS" / exe);
        writeFile(dir / "Contents/Resources/data.txt", "data");
        writeFile(dir / "Contents/Resources/Sub/inner.txt", "inner");
        fs::create_directories(dir / "Contents/Resources/Editor_ViewFactory.bundle/Contents");
        return dir;
    }

    // Unique per temporary folder: the bundle registry lives as long as the process.
    std::string identifier(const std::string& name) const
    {
        return "org.example.cf-test." + name + "." + root.filename().string();
    }

    // Returns a reference the caller must release, or nullptr when CFBundleCreate refuses the
    // path. The URL is only needed for the call.
    static CFBundleRef create(const fs::path& p)
    {
        std::string s = p.string();
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(s.c_str()),
                                                               CFIndex(s.size()), true);
        CFBundleRef b = CFBundleCreate(nullptr, url);
        CFRelease(url);
        return b;
    }

    static std::string path(CFURLRef u)
    {
        char buf[4096] = "";
        if (u == nullptr || !CFURLGetFileSystemRepresentation(u, true, reinterpret_cast<UInt8*>(buf), sizeof buf))
            return "<none>";
        return buf;
    }

    fs::path root;
};

TEST_F(BundleDir, CreatedOncePerDirectoryAndKnownByItsIdentifier)
{
    fs::path dir = make("once", "Code");
    CFBundleRef b = create(dir);
    ASSERT_NE(b, nullptr);
    // Compared with a measured count and not with 1, so the test does not depend on what other
    // references exist.
    CFIndex count = CFGetRetainCount(b);
    // An extra "." and a trailing slash: the lookup has to normalise the path before it can
    // recognise the directory.
    CFBundleRef again = create(root / "." / "once.bundle/");
    EXPECT_EQ(again, b) << "the same directory spelt differently";
    EXPECT_EQ(CFGetRetainCount(b), count + 1) << "handed out retained";
    CFRelease(again);

    CFStringRef id = CFStringCreateWithCString(nullptr, identifier("once").c_str(), kCFStringEncodingUTF8);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(id), b);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("org.example.cf-test.nobody")), nullptr);
    EXPECT_TRUE(CFEqual(CFBundleGetIdentifier(b), id));
    CFRelease(id);
    EXPECT_TRUE(CFEqual(CFBundleGetValueForInfoDictionaryKey(b, kCFBundleNameKey), CFSTR("Test Bundle")));
    // The three keys of kInfo, with nothing added by the parser.
    EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(b)), 3);

    CFURLRef url = CFBundleCopyBundleURL(b);
    // The bundle reports a resolved path, so the expectation is made canonical as well; they would
    // differ if the temporary folder lay behind a symbolic link.
    EXPECT_EQ(path(url), fs::canonical(dir).string());
    CFRelease(url);
    CFRelease(b);
}

TEST_F(BundleDir, OnlyExistingDirectoriesAreBundles)
{
    EXPECT_EQ(create(root / "absent.bundle"), nullptr);
    writeFile(root / "plain-file", "x");
    EXPECT_EQ(create(root / "plain-file"), nullptr);
}

TEST_F(BundleDir, FindsResourceFilesAndDirectories)
{
    fs::path dir = make("resources", "Code");
    CFBundleRef b = create(dir);
    ASSERT_NE(b, nullptr);
    std::string res = fs::canonical(dir).string() + "/Contents/Resources";
    // A null type means that name is the whole file name, so "data.txt" is found and "data" is
    // not. A null subdir searches Resources itself without descending, so "inner" needs "Sub".
    struct Case {
        CFStringRef name, type, subdir;
        std::string expected;
    } cases[] = {
        {CFSTR("data"), CFSTR("txt"), nullptr, res + "/data.txt"},
        {CFSTR("data.txt"), nullptr, nullptr, res + "/data.txt"},
        {CFSTR("inner"), CFSTR("txt"), CFSTR("Sub"), res + "/Sub/inner.txt"},
        {CFSTR("Editor_ViewFactory"), CFSTR("bundle"), nullptr, res + "/Editor_ViewFactory.bundle"},
        {CFSTR("data"), nullptr, nullptr, "<none>"},
        {CFSTR("inner"), CFSTR("txt"), nullptr, "<none>"},
        {CFSTR("missing"), CFSTR("txt"), nullptr, "<none>"},
    };
    for (const Case& c : cases) {
        CFURLRef u = CFBundleCopyResourceURL(b, c.name, c.type, c.subdir);
        EXPECT_EQ(path(u), c.expected) << CFStringGetCStringPtr(c.name, kCFStringEncodingUTF8);
        if (u) CFRelease(u);
    }
    CFURLRef editor = CFBundleCopyResourceURL(b, CFSTR("Editor_ViewFactory"), CFSTR("bundle"), nullptr);
    // s points into the URL's own string, so editor may only be released after the check below.
    const char* s = CFStringGetCStringPtr(CFURLGetString(editor), kCFStringEncodingUTF8);
    EXPECT_EQ(std::string(s).back(), '/') << "a directory resource is a directory URL";
    CFRelease(editor);
    CFURLRef all = CFBundleCopyResourcesDirectoryURL(b);
    EXPECT_EQ(path(all), res);
    CFRelease(all);
    CFRelease(b);
}

TEST_F(BundleDir, LoadsItsExecutableAndLooksUpFunctions)
{
    CFBundleRef b = create(make("loads", "LoadsCode"));
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(CFBundleIsExecutableLoaded(b));
    CFURLRef exe = CFBundleCopyExecutableURL(b);
    EXPECT_NE(path(exe).find("/Contents/MacOS/LoadsCode"), std::string::npos);
    CFRelease(exe);

    ASSERT_TRUE(CFBundleLoadExecutable(b));
    EXPECT_TRUE(CFBundleIsExecutableLoaded(b));
    // The lookup returns an untyped pointer; the cast must match the signature in BundleCode.c.
    auto answer = reinterpret_cast<int (*)(int)>(CFBundleGetFunctionPointerForName(b, CFSTR("cf_test_bundle_answer")));
    ASSERT_NE(answer, nullptr);
    // The function returns x * 2 + 1, so 20 gives 41. This shows that the code really runs, not
    // only that a symbol was found.
    EXPECT_EQ(answer(20), 41);
    EXPECT_EQ(CFBundleGetFunctionPointerForName(b, CFSTR("no_such_function")), nullptr);
    CFRelease(b);
}

TEST_F(BundleDir, MissingExecutableFailsWithAMessage)
{
    // The bundle itself opens without its code; only asking for the executable or loading it
    // fails.
    CFBundleRef b = create(make("nocode", "NotThere", false));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CFBundleCopyExecutableURL(b), nullptr);
    ::testing::internal::CaptureStderr();
    // The load reports its failure on stderr, which is captured so that the test can check that
    // the missing file is named.
    EXPECT_FALSE(CFBundleLoadExecutable(b));
    std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("NotThere"), std::string::npos) << message;
    EXPECT_FALSE(CFBundleIsExecutableLoaded(b));
    EXPECT_EQ(CFBundleGetFunctionPointerForName(b, CFSTR("cf_test_bundle_answer")), nullptr);
    CFRelease(b);
}

TEST_F(BundleDir, UnreadableInfoGivesAnEmptyInfoDictionary)
{
    // In order: no Info.plist at all, an empty file, XML cut off in the middle, and well-formed
    // XML whose root is an array instead of a dictionary.
    const char* infos[] = {nullptr, "", "<plist><dict><key>CFBundleIdentifier</key>", "<plist><array/></plist>"};
    int n = 0;
    for (const char* info : infos) {
        // A new directory for each case, because opening the same directory again would hand out
        // the bundle that already exists.
        fs::path dir = root / ("broken" + std::to_string(n++) + ".bundle");
        fs::create_directories(dir / "Contents/Resources");
        if (info) writeFile(dir / "Contents/Info.plist", info);
        CFBundleRef b = create(dir);
        ASSERT_NE(b, nullptr) << dir;
        ASSERT_NE(CFBundleGetInfoDictionary(b), nullptr);
        EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(b)), 0) << dir;
        EXPECT_EQ(CFBundleGetIdentifier(b), nullptr);
        // With an empty dictionary there is no executable name to load.
        EXPECT_FALSE(CFBundleLoadExecutable(b));
        CFRelease(b);
    }
}

// Files that cannot be read as an Info.plist: one whose read fails (the
// process's own memory file answers every read at offset 0 with an I/O
// error), a directory, and one far larger than any Info.plist.
TEST_F(BundleDir, AnInfoPlistThatFailsToReadGivesAnEmptyDictionaryWithoutThrowing)
{
    int n = 0;
    for (const char* kind : {"read error", "directory", "huge"}) {
        SCOPED_TRACE(kind);
        fs::path dir = root / ("unreadable" + std::to_string(n++) + ".bundle");
        fs::create_directories(dir / "Contents");
        const fs::path info = dir / "Contents/Info.plist";
        if (std::string(kind) == "read error") {
            fs::create_symlink("/proc/self/mem", info);
        } else if (std::string(kind) == "directory") {
            fs::create_directories(info);
        } else {
            writeFile(info, "<plist>");
            // Grows the file to 104857600 bytes, 100 MiB, of which all but the opening tag reads
            // as zeros.
            fs::resize_file(info, 100u << 20); // sparse: no disk, and no time to write
        }
        // Declared outside the macro, so that it stays null if create() throws and the assertion
        // below ends the test.
        CFBundleRef b = nullptr;
        EXPECT_NO_THROW(b = create(dir));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(b)), 0);
        CFRelease(b);
    }
}

TEST_F(BundleDir, AnExecutableWithoutExecutePermissionIsNotLoaded)
{
    fs::path dir = make("noexec", "Code");
    // All three bits go, because an access check made as root still succeeds while any one of them
    // is set.
    fs::permissions(dir / "Contents/MacOS/Code", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    CFBundleRef b = create(dir);
    ASSERT_NE(b, nullptr);
    ::testing::internal::CaptureStderr();
    // The file is present this time, so the message has to give the permission as the reason.
    EXPECT_FALSE(CFBundleLoadExecutable(b));
    std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("not executable"), std::string::npos) << message;
    EXPECT_EQ(CFBundleGetFunctionPointerForName(b, CFSTR("cf_test_bundle_answer")), nullptr);
    CFRelease(b);
}

} // namespace
