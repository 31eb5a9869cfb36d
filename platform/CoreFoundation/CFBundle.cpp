// Bundles are created once per directory and then live for the rest of the
// process, as on the platform: the component registry creates a bundle when it
// finds it, and the component later looks itself up by identifier, so both
// must see the same object.
#include "CFInternal.h"
#include "CFURLInternal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <climits>
#include <cstdio>
#include <cstdlib>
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
    // Takes over one reference each to u and i without retaining them.
    __CFBundle(std::string p, CFURLRef u, CFDictionaryRef i)
        : Object(kTypeID, false), path(std::move(p)), url(u), info(i)
    {
    }
    // The registry never gives up its reference, so balanced retains and releases elsewhere do not
    // lead here.
    ~__CFBundle() override
    {
        CFRelease(url);
        CFRelease(info);
    }

    const std::string path; // real path of the bundle directory
    const CFURLRef url;
    const CFDictionaryRef info; // never NULL; empty when Info.plist is missing or unreadable

    // Guards handle. Each bundle has its own, so a slow load does not hold up the registry or
    // other bundles. It is not recursive and is held during dlopen, so initializers in the loaded
    // code must not call the load functions on the same bundle.
    std::mutex loadMutex;
    // NULL until loadLocked succeeds, then never changed or closed here, so function pointers
    // taken from it keep working.
    void* handle = nullptr;
};

namespace {

// One mutex guards both maps. byPath holds a reference to each bundle, while byIdentifier only
// borrows the same objects.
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

// An Info.plist is a few kilobytes; anything past this is not one, and
// reading it whole would cost memory in proportion.
constexpr off_t kMaxInfoPlistBytes = 4 << 20;

// The whole file, or false on any error (never an exception: this runs
// under C calls).
bool readSmallFile(const std::string& path, std::string& out)
{
    // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread during
    // the read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Directories and devices are refused here. The size is only a first check, because the file
    // may still grow while it is read.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxInfoPlistBytes;
    if (ok) {
        try {
            out.clear();
            char buf[8192];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                // A read interrupted by a signal is tried again and not taken for an error.
                if (n < 0 && errno == EINTR)
                    continue;
                // The test for a negative n comes first, so the cast never sees one. A file of
                // exactly 4194304 bytes passes, and one byte more fails.
                if (n < 0 || out.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxInfoPlistBytes)) {
                    ok = false;
                    break;
                }
                if (n == 0)
                    break;
                out.append(buf, static_cast<size_t>(n));
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    // Reached on every path once the file is open, including the caught bad_alloc, so the
    // descriptor is always closed.
    close(fd);
    return ok;
}

// The caller owns the result. A file that is missing, too large, unparsable or without a
// dictionary at its top level gives an empty dictionary, so such a bundle can still be created but
// has no identifier and no executable.
CFDictionaryRef readInfo(const std::string& bundlePath)
{
    std::string bytes;
    if (readSmallFile(bundlePath + "/Contents/Info.plist", bytes)) {
        CFDataRef data =
            CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size()));
        CFPropertyListRef plist =
            data != nullptr ? CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr)
                            : nullptr;
        if (data != nullptr)
            CFRelease(data);
        // The reference from the parser passes straight to the caller, so there is no retain here
        // and no release.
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
    // CFGetTypeID answers 0 for NULL, so this one comparison covers both a missing key and a value
    // of another type. The same test is used for the other lookups below.
    if (CFGetTypeID(name) != CFStringGetTypeID())
        return std::string();
    const std::string& n = stringUTF8(static_cast<CFStringRef>(name));
    // The name must be a plain file name: one such as "../x" would lead out of the MacOS
    // directory.
    if (n.empty() || n.find('/') != std::string::npos)
        return std::string();
    return b->path + "/Contents/MacOS/" + n;
}

// Answers NULL when nothing exists at path. Whether the URL is marked as a directory is taken from
// the disk and not from the caller.
CFURLRef existingFileURL(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return nullptr;
    return makeFileURL(path, S_ISDIR(st.st_mode));
}

// The caller must hold b->loadMutex. A loaded bundle returns at once, and a failure leaves handle
// NULL, so a later call tries again.
bool loadLocked(__CFBundle* b)
{
    if (b->handle != nullptr)
        return true;
    std::string exe = executablePath(b);
    if (exe.empty()) {
        std::fprintf(stderr, "CFBundleLoadExecutable: bundle %s names no executable\n", b->path.c_str());
        return false;
    }
    // The loader would map a file without execute permission all the same;
    // the platform does not run code its owner did not mark as a program.
    if (access(exe.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "CFBundleLoadExecutable: %s is not executable\n", exe.c_str());
        return false;
    }
    // RTLD_NOW makes an unresolved symbol fail here and not at its first call later on. RTLD_LOCAL
    // keeps the symbols of separate bundles apart, so two of them can export the same name.
    void* h = dlopen(exe.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        // dlerror clears its message when read, so it is called once and the pointer kept.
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
    // Resolves symbolic links and ".." so that every spelling of a directory gives the same key in
    // byPath; without it one directory could get two bundles. The buffer comes from malloc, hence
    // the free.
    char* resolved = realpath(given.c_str(), nullptr);
    if (resolved == nullptr)
        return nullptr;
    std::string path = resolved;
    std::free(resolved);
    if (!isDirectory(path))
        return nullptr;

    // The lock is held from the search to the insertion, so two threads that ask for the same new
    // directory get one object.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.byPath.find(path);
    // A known bundle is handed out with a new reference for the caller. Its Info.plist is not read
    // again, so later edits to the file go unseen.
    if (found != r.byPath.end())
        return static_cast<CFBundleRef>(const_cast<void*>(CFRetain(found->second)));

    CFURLRef url = makeFileURL(path, true);
    if (url == nullptr)
        return nullptr;
    auto b = new __CFBundle(path, url, readInfo(path));
    r.byPath.emplace(path, b); // the registry's reference
    CFTypeRef id = CFDictionaryGetValue(b->info, kCFBundleIdentifierKey);
    // emplace leaves an existing entry alone: if two directories share an identifier, the lookup
    // finds the one created first, and the other is reached only by its path.
    if (CFGetTypeID(id) == CFStringGetTypeID())
        r.byIdentifier.emplace(stringUTF8(static_cast<CFStringRef>(id)), b); // the first one keeps the name
    // The object's first reference stays with the registry; this second one belongs to the caller,
    // who may release it without ending the bundle.
    CFRetain(b);
    return b;
}

// Finds only bundles that CFBundleCreate has already made; it does not search the disk. The result
// is borrowed, so the caller must not release it without retaining it first.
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
    // Borrowed from the info dictionary, so the caller does not release it.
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
    // Checks that the file exists but not that it may be executed; that test is made when loading.
    return exe.empty() ? nullptr : existingFileURL(exe);
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle)
{
    auto b = as<__CFBundle>(bundle);
    // Unlike the executable and resource lookups, this does not look at the disk, so a URL comes
    // back even when the directory does not exist.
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
    // An empty subdirectory counts as none, which avoids a doubled slash in the path.
    if (subDirName != nullptr && !stringUTF8(subDirName).empty())
        path += stringUTF8(subDirName) + "/";
    path += name;
    if (resourceType != nullptr) {
        std::string type = stringUTF8(resourceType);
        // One leading dot is dropped, so "wav" and ".wav" mean the same. Name "loop", type ".wav"
        // and subdirectory "Sounds" end in Contents/Resources/Sounds/loop.wav.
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
    // A second thread waits here until the first has finished loading, then finds handle set and
    // does not load again.
    std::lock_guard<std::mutex> lock(b->loadMutex);
    return loadLocked(b);
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle)
{
    auto b = as<__CFBundle>(bundle);
    if (b == nullptr)
        return false;
    // handle is a plain pointer that another thread may be writing, so even this read needs the
    // lock. It may also wait for a load in progress.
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
    // NULL here means that the loaded code has no such symbol. The caller cannot tell that apart
    // from a failed load, though a failed load prints its reason to stderr.
    return dlsym(b->handle, stringUTF8(functionName).c_str());
}
