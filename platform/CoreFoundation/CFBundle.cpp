// Bundles are created once per directory and then live for the rest of the
// process, as on the platform: the component registry creates a bundle when it
// finds it, and the component later looks itself up by identifier, so both
// must see the same object.
#include "CFInternal.h"
#include "CFURLInternal.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

using namespace cf;

const CFStringRef kCFBundleIdentifierKey = CFSTR("CFBundleIdentifier");
const CFStringRef kCFBundleExecutableKey = CFSTR("CFBundleExecutable");
const CFStringRef kCFBundleNameKey = CFSTR("CFBundleName");
const CFStringRef kCFBundleVersionKey = CFSTR("CFBundleVersion");

struct __CFBundle final : Object {
    static constexpr CFTypeID kTypeID = kTypeBundle;
    __CFBundle(std::string p, CFURLRef u, CFDictionaryRef i) : Object(kTypeID, false), path(std::move(p)), url(u), info(i) {}
    ~__CFBundle() override
    {
        CFRelease(url);
        CFRelease(info);
    }

    const std::string path; // real path of the bundle directory
    const CFURLRef url;
    const CFDictionaryRef info; // never NULL; empty when Info.plist is missing or unreadable

    std::mutex loadMutex;
    void* handle = nullptr;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, __CFBundle*> byPath;
    std::map<std::string, __CFBundle*> byIdentifier;
};

Registry& registry()
{
    // Never destroyed: bundles stay valid until the process ends.
    static Registry* r = new Registry;
    return *r;
}

bool isDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A real Info.plist is a few kilobytes; a huge or special file there (a
// device, a FIFO) would stall or exhaust whoever looks at the bundle.
constexpr off_t kMaxInfoPlistBytes = 16 << 20;

CFDictionaryRef readInfo(const std::string& bundlePath)
{
    const std::string infoPath = bundlePath + "/Contents/Info.plist";
    struct stat st;
    bool sane = stat(infoPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxInfoPlistBytes;
    if (!sane && stat(infoPath.c_str(), &st) == 0)
        std::fprintf(stderr, "CFBundle: %s is not read: %s\n", infoPath.c_str(),
                     S_ISREG(st.st_mode) ? "larger than 16 MB" : "not a regular file");
    std::ifstream in;
    if (sane)
        in.open(infoPath, std::ios::binary);
    if (in) {
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                      static_cast<CFIndex>(bytes.size()));
        CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
        CFRelease(data);
        if (plist != nullptr && CFGetTypeID(plist) == CFDictionaryGetTypeID())
            return static_cast<CFDictionaryRef>(plist);
        if (plist != nullptr)
            CFRelease(plist);
    }
    return CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

std::string executablePath(const __CFBundle* b)
{
    CFTypeRef name = CFDictionaryGetValue(b->info, kCFBundleExecutableKey);
    if (CFGetTypeID(name) != CFStringGetTypeID())
        return std::string();
    const std::string& n = stringUTF8(static_cast<CFStringRef>(name));
    if (n.empty() || n.find('/') != std::string::npos)
        return std::string();
    return b->path + "/Contents/MacOS/" + n;
}

CFURLRef existingFileURL(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return nullptr;
    return makeFileURL(path, S_ISDIR(st.st_mode));
}

bool loadLocked(__CFBundle* b)
{
    if (b->handle != nullptr)
        return true;
    std::string exe = executablePath(b);
    if (exe.empty()) {
        std::fprintf(stderr, "CFBundleLoadExecutable: bundle %s names no executable\n", b->path.c_str());
        return false;
    }
    void* h = dlopen(exe.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* why = dlerror();
        std::fprintf(stderr, "CFBundleLoadExecutable: cannot load %s: %s\n", exe.c_str(), why ? why : "unknown error");
        return false;
    }
    b->handle = h;
    return true;
}

} // namespace

CFTypeID CFBundleGetTypeID(void) { return kTypeBundle; }

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL)
{
    const std::string& given = urlPath(bundleURL);
    if (given.empty())
        return nullptr;
    char* resolved = realpath(given.c_str(), nullptr);
    if (resolved == nullptr)
        return nullptr;
    std::string path = resolved;
    std::free(resolved);
    if (!isDirectory(path))
        return nullptr;

    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.byPath.find(path);
    if (found != r.byPath.end())
        return static_cast<CFBundleRef>(const_cast<void*>(CFRetain(found->second)));

    CFURLRef url = makeFileURL(path, true);
    if (url == nullptr)
        return nullptr;
    auto b = new __CFBundle(path, url, readInfo(path));
    r.byPath.emplace(path, b); // the registry's reference
    CFTypeRef id = CFDictionaryGetValue(b->info, kCFBundleIdentifierKey);
    if (CFGetTypeID(id) == CFStringGetTypeID())
        r.byIdentifier.emplace(stringUTF8(static_cast<CFStringRef>(id)), b); // the first one keeps the name
    CFRetain(b);
    return b;
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef bundleID)
{
    if (CFGetTypeID(bundleID) != CFStringGetTypeID())
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.byIdentifier.find(stringUTF8(bundleID));
    return found == r.byIdentifier.end() ? nullptr : found->second;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle)
{
    CFTypeRef id = CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleIdentifierKey);
    return CFGetTypeID(id) == CFStringGetTypeID() ? static_cast<CFStringRef>(id) : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle)
{
    auto b = as<__CFBundle>(bundle);
    return b == nullptr ? nullptr : static_cast<CFURLRef>(CFRetain(b->url));
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle)
{
    auto b = as<__CFBundle>(bundle);
    if (b == nullptr)
        return nullptr;
    std::string exe = executablePath(b);
    return exe.empty() ? nullptr : existingFileURL(exe);
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle)
{
    auto b = as<__CFBundle>(bundle);
    return b == nullptr ? nullptr : makeFileURL(b->path + "/Contents/Resources", true);
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName, CFStringRef resourceType,
                                 CFStringRef subDirName)
{
    auto b = as<__CFBundle>(bundle);
    if (b == nullptr || CFGetTypeID(resourceName) != CFStringGetTypeID())
        return nullptr;
    std::string name = stringUTF8(resourceName);
    if (name.empty())
        return nullptr;
    std::string path = b->path + "/Contents/Resources/";
    if (subDirName != nullptr && !stringUTF8(subDirName).empty())
        path += stringUTF8(subDirName) + "/";
    path += name;
    if (resourceType != nullptr) {
        std::string type = stringUTF8(resourceType);
        if (!type.empty() && type[0] == '.')
            type.erase(0, 1);
        if (!type.empty())
            path += "." + type;
    }
    return existingFileURL(path);
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle)
{
    auto b = as<__CFBundle>(bundle);
    return b == nullptr ? nullptr : b->info;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key)
{
    auto b = as<__CFBundle>(bundle);
    return b == nullptr || key == nullptr ? nullptr : CFDictionaryGetValue(b->info, key);
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle)
{
    auto b = as<__CFBundle>(bundle);
    if (b == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(b->loadMutex);
    return loadLocked(b);
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle)
{
    auto b = as<__CFBundle>(bundle);
    if (b == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(b->loadMutex);
    return b->handle != nullptr;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName)
{
    auto b = as<__CFBundle>(bundle);
    if (b == nullptr || CFGetTypeID(functionName) != CFStringGetTypeID())
        return nullptr;
    std::lock_guard<std::mutex> lock(b->loadMutex);
    // Asking for a symbol loads the code first, as the platform does.
    if (!loadLocked(b))
        return nullptr;
    return dlsym(b->handle, stringUTF8(functionName).c_str());
}
