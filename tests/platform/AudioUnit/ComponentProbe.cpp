// Lists what the registry finds through its search path, as a fresh process
// sees it, so that tests can run it with an environment of their own.
//   ComponentProbe                   one line per component
//   ComponentProbe --open            also opens and disposes each one
//   ComponentProbe --threads N R     N threads at once, each R times: count,
//                                    find the recording test component, open,
//                                    initialize, dispose
//   ComponentProbe --find-open       finds the recording test component's
//                                    codes and opens what it finds
#include <AudioUnit/AudioUnit.h>

#include "TestComponent.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Code(OSType c)
{
    char s[5] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c), 0};
    return s;
}

std::string Name(AudioComponent c)
{
    CFStringRef name = nullptr;
    if (AudioComponentCopyName(c, &name) != noErr) return "?";
    char buf[256] = "";
    CFStringGetCString(name, buf, sizeof buf, kCFStringEncodingUTF8);
    CFRelease(name);
    return buf;
}

int List(bool open)
{
    for (AudioComponent c = AudioComponentFindNext(nullptr, nullptr); c; c = AudioComponentFindNext(c, nullptr)) {
        AudioComponentDescription d;
        UInt32 version = 0;
        AudioComponentGetDescription(c, &d);
        AudioComponentGetVersion(c, &version);
        std::printf("component %s %s %s %u %s\n", Code(d.componentType).c_str(), Code(d.componentSubType).c_str(),
                    Code(d.componentManufacturer).c_str(), version, Name(c).c_str());
        if (open) {
            AudioComponentInstance instance = nullptr;
            OSStatus err = AudioComponentInstanceNew(c, &instance);
            if (err == noErr) err = AudioComponentInstanceDispose(instance);
            std::printf("open %s %d\n", Name(c).c_str(), static_cast<int>(err));
        }
    }
    std::printf("count %u\n", AudioComponentCount(nullptr));
    return 0;
}

int FindOpen()
{
    const AudioComponentDescription want = {kAudioUnitType_Effect, 0x52656331 /* 'Rec1' */, 0, 0, 0};
    AudioComponent c = AudioComponentFindNext(nullptr, &want);
    if (c == nullptr) {
        std::printf("found nothing\n");
        return 0;
    }
    AudioComponentInstance instance = nullptr;
    OSStatus err = AudioComponentInstanceNew(c, &instance);
    if (err == noErr) err = AudioComponentInstanceDispose(instance);
    std::printf("found %s %d\n", Name(c).c_str(), static_cast<int>(err));
    return 0;
}

int Threads(int threads, int rounds)
{
    const AudioComponentDescription want = {kAudioUnitType_Effect, 0x52656331 /* 'Rec1' */, 0, 0, 0};
    std::atomic<int> waiting{threads};
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            // Start together, so that the first scan and the first load race.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            for (int r = 0; r < rounds; ++r) {
                AudioComponent c = AudioComponentFindNext(nullptr, &want);
                AudioComponentInstance instance = nullptr;
                if (AudioComponentCount(&want) != 1 || c == nullptr ||
                    AudioComponentInstanceNew(c, &instance) != noErr ||
                    AudioComponentInstanceGetComponent(instance) != c || AudioUnitInitialize(instance) != noErr ||
                    AudioComponentInstanceDispose(instance) != noErr)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& t : pool) t.join();
    AudioComponent c = AudioComponentFindNext(nullptr, &want);
    auto live = c ? reinterpret_cast<TestComponentLiveInstancesProc>(CFBundleGetFunctionPointerForName(
                        AudioComponentGetBundle(c), CFSTR("TestComponentLiveInstances")))
                  : nullptr;
    std::printf("failures %d live %ld\n", failures.load(), live ? live() : -1L);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--threads") == 0) return Threads(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 2 && std::strcmp(argv[1], "--find-open") == 0) return FindOpen();
    return List(argc == 2 && std::strcmp(argv[1], "--open") == 0);
}
