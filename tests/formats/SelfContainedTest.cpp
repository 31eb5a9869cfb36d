// A DAW's process holds more than Tarnby: other plug-ins, some bringing
// libraries of the generic names the framework stand-ins have, and other
// Tarnby builds. Each bundle must find everything it needs inside itself,
// bind to nothing of theirs and offer them nothing of its own, even loaded
// into the global scope as some hosts do.
#include "ClapHost.h"
#include "FormatTestSupport.h"
#include "Lv2Host.h"
#include "Vst3Host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>

using namespace formats_test;

namespace {

const char* const kForeign = TARNBY_TEST_FOREIGN_FRAMEWORK;

// Names of the framework's C API and of the component's entry, which none of
// Tarnby's modules may make visible to the rest of the process.
const char* const kPrivateNames[] = {"CFRetain",
                                     "CFRelease",
                                     "CFStringCreateWithCString",
                                     "CFBundleGetMainBundle",
                                     "kCFBundleExecutableKey",
                                     "kCFAllocatorDefault",
                                     "AudioComponentRegister",
                                     "AudioComponentFindNext",
                                     "AudioComponentInstanceNew",
                                     "AudioUnitRender",
                                     "AUEventListenerCreate",
                                     "AUParameterListenerNotify",
                                     "TarnbyEntry"};

std::string dlerrorText() {
    const char* e = dlerror();
    return e ? e : "";
}

} // namespace

// What glibc allocates to grow the global scope (objects loaded RTLD_GLOBAL)
// and its table of modules with thread-local storage (the bundles stay
// loaded, and the tests load copies at many paths) it keeps for the life of
// the process on purpose; not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:add_to_global_resize\nleak:_dl_add_to_slotinfo\n"; }

TEST(SelfContainedTest, EachBundleRendersBesideAForeignFrameworkAndAnotherCopyOfItself) {
    ScratchDir scratch;
    void* foreign = dlopen(kForeign, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(foreign, nullptr) << dlerrorText();

    // Two copies at two paths stand for two Tarnby builds.
    const std::string copies[2] = {scratch.path() + "/a", scratch.path() + "/b"};
    std::vector<void*> modules;
    for (const std::string& dir : copies) {
        ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
        copyTree(stageDir() + "/lib/lv2", dir + "/lv2");
        copyTree(stageDir() + "/lib/vst3/Tarnby.vst3", dir + "/Tarnby.vst3");
        copyTree(stageDir() + "/lib/clap/Tarnby.clap", dir + "/Tarnby.clap");
        for (const std::string& module : {dir + "/lv2/Tarnby.lv2/Tarnby.so",
                                          dir + "/Tarnby.vst3/Contents/x86_64-linux/Tarnby.so", dir + "/Tarnby.clap"}) {
            void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL);
            EXPECT_NE(handle, nullptr) << module << ": " << dlerrorText();
            if (handle) modules.push_back(handle);
        }
    }
    ASSERT_EQ(modules.size(), 6u);

    for (const char* name : kPrivateNames) {
        void* found = dlsym(RTLD_DEFAULT, name);
        if (!found) continue;
        Dl_info info;
        ASSERT_NE(dladdr(found, &info), 0) << name;
        EXPECT_STREQ(info.dli_fname, kForeign) << name << " is offered to the process by " << info.dli_fname;
    }

    unsetenv("AUDIO_COMPONENT_PATH");
    const int rate = 44100;
    Stereo input = testSignal(rate, 0.5);
    writeFloatWav(scratch.path() + "/in.wav", input, rate);
    const Stereo reference =
        tarnbyRender(scratch.path() + "/in.wav", {"--set", "FeedBack=-80", "--set", "Delay=7"}, scratch.path());
    const std::vector<ParamEvent> events = {{0, kFeedBack, -80.0 / 128}, {0, kDelay, 7}};

    // Every copy's instances alive at once, each rendering as the host does.
    std::vector<std::unique_ptr<Lv2World>> worlds;
    std::vector<std::unique_ptr<Lv2Instance>> lv2;
    std::vector<std::unique_ptr<Vst3Module>> vst3Modules;
    std::vector<std::unique_ptr<Vst3Instance>> vst3;
    std::vector<std::unique_ptr<ClapModule>> clapModules;
    std::vector<std::unique_ptr<ClapInstance>> clap;
    for (const std::string& dir : copies) {
        setenv("LV2_PATH", (dir + "/lv2").c_str(), 1);
        worlds.push_back(std::make_unique<Lv2World>());
        ASSERT_NE(worlds.back()->tarnby(), nullptr) << dir;
        lv2.push_back(std::make_unique<Lv2Instance>(*worlds.back(), rate));
        vst3Modules.push_back(std::make_unique<Vst3Module>(dir + "/Tarnby.vst3"));
        ASSERT_TRUE(vst3Modules.back()->valid()) << dir;
        vst3.push_back(std::make_unique<Vst3Instance>(*vst3Modules.back(), rate));
        clapModules.push_back(std::make_unique<ClapModule>(dir + "/Tarnby.clap"));
        ASSERT_TRUE(clapModules.back()->valid()) << dir;
        clap.push_back(std::make_unique<ClapInstance>(*clapModules.back(), rate));
    }
    for (size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE(copies[c]);
        ASSERT_TRUE(lv2[c]->valid());
        ASSERT_TRUE(vst3[c]->valid());
        ASSERT_TRUE(clap[c]->valid());
        lv2[c]->set("echoFB", -80.0f / 128);
        lv2[c]->set("echodelay", 7);
        lv2[c]->activate();
        EXPECT_EQ(firstDifference(lv2[c]->render(input), reference), -1) << "LV2";
        EXPECT_EQ(firstDifference(vst3[c]->render(input, events), reference), -1) << "VST3";
        EXPECT_EQ(firstDifference(clap[c]->render(input, events), reference), -1) << "CLAP";
    }
    for (const char* lib : {"libCoreFoundation.so", "libAudioUnit.so", "libAudioToolbox.so"})
        for (const std::string& path : loadedObjects(lib)) EXPECT_EQ(path, kForeign) << lib;

    clap.clear();
    vst3.clear();
    lv2.clear();
    for (void* handle : modules) dlclose(handle);
}
