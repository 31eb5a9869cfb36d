// Property 31, where the editor lies, in a process that controls which
// bundles exist: the real component is never registered here, only copies of
// it in a scratch directory.
#include "UnitHost.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace unithost;

class ScratchDir {
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/tarnby-editor-location-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        mPath = made ? made : "";
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!mPath.empty()) fs::remove_all(mPath, ec);
    }
    const fs::path& path() const { return mPath; }

private:
    fs::path mPath;
};

// A copy of the built component, with another identifier where asked.
fs::path CopyComponent(const fs::path& dir, const std::string& name, const std::string& identifier)
{
    const fs::path bundle = dir / (name + ".component");
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(bundle / "Contents" / "Resources");
    const fs::path source = TARNBY_COMPONENT_BUNDLE_PATH;
    fs::copy_file(source / "Contents" / "MacOS" / "Tarnby", bundle / "Contents" / "MacOS" / "Tarnby");

    std::ifstream in(source / "Contents" / "Info.plist");
    std::stringstream text;
    text << in.rdbuf();
    std::string plist = text.str();
    const std::string ours = TARNBY_BUNDLE_IDENTIFIER;
    const std::size_t at = plist.find("<string>" + ours + "</string>");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) plist.replace(at + 8, ours.size(), identifier);
    std::ofstream(bundle / "Contents" / "Info.plist") << plist;
    return bundle;
}

OSStatus EditorLocation(AudioUnit unit, AudioUnitCocoaViewInfo& info)
{
    UInt32 size = sizeof info;
    return AudioUnitGetProperty(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &info, &size);
}

class Opened {
public:
    explicit Opened(AudioComponent c)
    {
        EXPECT_NE(c, nullptr);
        if (c) {
            EXPECT_EQ(AudioComponentInstanceNew(c, &mUnit), noErr);
        }
    }
    ~Opened()
    {
        if (mUnit) AudioComponentInstanceDispose(mUnit);
    }
    operator AudioUnit() const { return mUnit; }

private:
    AudioUnit mUnit = nullptr;
};

TEST(UnitEditorLocation, MissingBundleMissingResourceThenFound)
{
    ScratchDir scratch;
    // Nothing from the default search path: only the bundles made here exist.
    const fs::path empty = scratch.path() / "empty";
    fs::create_directories(empty);
    setenv("AUDIO_COMPONENT_PATH", empty.c_str(), 1);

    // 1. A copy under another identifier, with an editor resource in it: the
    // unit looks for its own identifier and finds no bundle.
    const fs::path other = CopyComponent(scratch.path(), "Other", "org.tarnby.test.Other");
    fs::create_directories(other / "Contents" / "Resources" / "Tarnby_ViewFactory.bundle" / "Contents");
    {
        Opened unit(RegisterBundle(other.string()));
        UInt32 size = 0;
        Boolean writable = true;
        ASSERT_EQ(
            AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &size, &writable),
            noErr);
        EXPECT_EQ(size, 16u);
        EXPECT_FALSE(writable);
        EXPECT_EQ(
            AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Input, 0, &size, &writable),
            kAudioUnitErr_InvalidProperty);

        AudioUnitCocoaViewInfo info{reinterpret_cast<CFURLRef>(0x1), {reinterpret_cast<CFStringRef>(0x2)}};
        EXPECT_EQ(EditorLocation(unit, info), fnfErr);
        EXPECT_EQ(info.mCocoaAUViewBundleLocation, reinterpret_cast<CFURLRef>(0x1));
        EXPECT_EQ(info.mCocoaAUViewClass[0], reinterpret_cast<CFStringRef>(0x2));
    }

    // 2. A test bundle with the unit's identifier but no editor resource.
    const fs::path test = CopyComponent(scratch.path(), "Test", TARNBY_BUNDLE_IDENTIFIER);
    Opened unit(RegisterBundle(test.string()));
    AudioUnitCocoaViewInfo info{reinterpret_cast<CFURLRef>(0x1), {reinterpret_cast<CFStringRef>(0x2)}};
    EXPECT_EQ(EditorLocation(unit, info), fnfErr);
    EXPECT_EQ(info.mCocoaAUViewBundleLocation, reinterpret_cast<CFURLRef>(0x1));

    // 3. A placeholder editor bundle appears in its resources.
    const fs::path editor = test / "Contents" / "Resources" / "Tarnby_ViewFactory.bundle";
    fs::create_directories(editor / "Contents");
    ASSERT_EQ(EditorLocation(unit, info), noErr);
    ASSERT_NE(info.mCocoaAUViewBundleLocation, nullptr);
    char path[4096] = {};
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(info.mCocoaAUViewBundleLocation, true, reinterpret_cast<UInt8*>(path),
                                                 sizeof path));
    EXPECT_EQ(fs::weakly_canonical(path), fs::weakly_canonical(editor));
    char name[64] = {};
    ASSERT_TRUE(CFStringGetCString(info.mCocoaAUViewClass[0], name, sizeof name, kCFStringEncodingUTF8));
    EXPECT_STREQ(name, "Tarnby_ViewFactory");
    CFRelease(info.mCocoaAUViewBundleLocation); // the URL is the caller's
    CFRelease(info.mCocoaAUViewClass[0]);       // a constant string: no effect
}

} // namespace
