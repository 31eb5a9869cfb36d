// LV2 and VST3: the bundle folder carries Tarnby.component and the framework
// libraries beside it, at TARNBY_COMPONENT_RELATIVE_PATH from the module. The
// component is registered by that path, so no search path needs setting and
// nothing else of Tarnby needs installing.
#include "TarnbyComponent.h"

#include <CoreFoundation/CoreFoundation.h>

#include <climits>
#include <cstdlib>
#include <dlfcn.h>

#ifndef TARNBY_COMPONENT_RELATIVE_PATH
#error TARNBY_COMPONENT_RELATIVE_PATH names the component bundle relative to the folder of the module
#endif

AudioComponent TarnbyFormatComponent(std::string& why) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&TarnbyFormatComponent), &info) == 0 || !info.dli_fname) {
        why = "cannot tell where the plug-in module lies";
        return nullptr;
    }
    std::string module = info.dli_fname;
    std::string dir = module.substr(0, module.rfind('/') == std::string::npos ? 0 : module.rfind('/'));
    std::string path = (dir.empty() ? std::string(".") : dir) + "/" TARNBY_COMPONENT_RELATIVE_PATH;
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) {
        why = "the bundle lacks its component " + path;
        return nullptr;
    }
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(real),
                                                           static_cast<CFIndex>(std::string(real).size()), true);
    if (!url) {
        why = "cannot make a URL of " + std::string(real);
        return nullptr;
    }
    AudioComponent component = nullptr;
    OSStatus status = AudioComponentRegisterBundle(url, &component);
    CFRelease(url);
    if (status != noErr || !component) {
        why = "the component " + std::string(real) + " cannot be registered (" + std::to_string(status) + ")";
        return nullptr;
    }
    return component;
}
