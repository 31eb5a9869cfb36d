// The process-wide component registry: component bundles found in the search
// path or registered by path, and the instances opened through their entry
// points.

#include <AudioUnit/AudioUnit.h>

#include "ComponentCall.h"
#include "CBoundary.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <limits.h>
#include <sys/stat.h>

struct OpaqueAudioComponent {
    CFBundleRef bundle = nullptr; // retained once per component
    std::string bundlePath;       // as found, for messages
    AudioComponentDescription desc{};
    CFStringRef name = nullptr; // retained
    UInt32 version = 0;
    CFStringRef factoryFunction = nullptr; // retained
    // Resolved at most once; read without a lock by every InstanceNew after that.
    std::atomic<AudioComponentEntryProc> entry{nullptr};
    bool loadFailed = false; // guarded by the registry lock
};

namespace {

// Recursive because loading an executable runs its static constructors on
// this thread, and a component that asks the registry from there must not
// deadlock against the registration that is loading it.
struct Registry {
    std::recursive_mutex lock;
    bool scanned = false;
    std::vector<AudioComponent> components;           // registration order
    std::map<std::string, AudioComponent> byRealPath; // a bundle's first component
};

// Never destroyed: components are handed out as raw pointers and live as long
// as the process, like the bundles their code came from.
Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

void Complain(const std::string& bundlePath, const std::string& reason)
{
    std::fprintf(stderr, "AudioUnit: skipping component bundle %s: %s\n", bundlePath.c_str(), reason.c_str());
}

std::string StringOf(CFStringRef s)
{
    if (s == nullptr) return std::string();
    if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) return p;
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, &out[0], size, kCFStringEncodingUTF8)) return std::string();
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why path is not a regular file that can be read, in a user's words; empty
// when it is one. A folder without permission or a FIFO in the place of a
// file is not the same fault as a file that is missing.
std::string FileProblem(const std::string& path, const std::string& shown, const std::string& missing)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return missing;
        return shown + " cannot be reached: " + std::strerror(errno);
    }
    if (S_ISREG(st.st_mode)) return std::string();
    const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    return shown + " is " + kind + ", not a regular file";
}

// The bundle layer reads no Info.plist larger than this (an Info.plist is a
// few kilobytes); the registry says so rather than call it unreadable.
constexpr off_t kMaxInfoPlistBytes = 4 << 20;

// The file's bytes, or why they cannot be had: never an exception.
std::string ReadPlistFile(const std::string& plistPath, std::string& bytes)
{
    int fd = open(plistPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "Contents/Info.plist cannot be read: " + std::string(std::strerror(errno));
    std::string why;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = "Contents/Info.plist cannot be read: " + std::string(std::strerror(errno));
    } else if (st.st_size > kMaxInfoPlistBytes) {
        why = "Contents/Info.plist is larger than 4 MiB (" + std::to_string(st.st_size) + " bytes)";
    } else {
        try {
            char buf[8192];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    why = "Contents/Info.plist cannot be read: " + std::string(std::strerror(errno));
                    break;
                }
                if (n == 0) break;
                if (bytes.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxInfoPlistBytes)) {
                    why = "Contents/Info.plist is larger than 4 MiB";
                    break;
                }
                bytes.append(buf, static_cast<size_t>(n));
            }
        } catch (const std::bad_alloc&) {
            why = "Contents/Info.plist cannot be read: out of memory";
        }
    }
    close(fd);
    return why;
}

// Why the Info.plist gave no usable dictionary, in the reader's own words;
// empty when it does hold one (an empty dictionary, say).
std::string PlistProblem(const std::string& plistPath)
{
    std::string bytes;
    std::string unreadable = ReadPlistFile(plistPath, bytes);
    if (!unreadable.empty()) return unreadable;
    CFDataRef data =
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), static_cast<CFIndex>(bytes.size()));
    CFErrorRef error = nullptr;
    CFPropertyListRef plist =
        data ? CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, &error) : nullptr;
    std::string reason;
    if (plist == nullptr) {
        reason = "Contents/Info.plist is not a readable property list";
    } else if (CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        reason = "Contents/Info.plist does not hold a dictionary";
    }
    if (plist == nullptr && error != nullptr) {
        CFStringRef text = CFErrorCopyDescription(error);
        if (text != nullptr) {
            reason = "Contents/Info.plist is not a readable property list (" + StringOf(text) + ")";
            CFRelease(text);
        }
    }
    if (error != nullptr) CFRelease(error);
    if (plist != nullptr) CFRelease(plist);
    if (data != nullptr) CFRelease(data);
    return reason;
}

CFStringRef StringValue(CFDictionaryRef dict, const char* key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(dict, k);
    CFRelease(k);
    if (v == nullptr || CFGetTypeID(v) != CFStringGetTypeID()) return nullptr;
    return static_cast<CFStringRef>(v);
}

CFTypeRef AnyValue(CFDictionaryRef dict, const char* key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(dict, k);
    CFRelease(k);
    return v;
}

// Four printable ASCII characters, the first one in the high byte.
bool FourCharCodeOf(CFStringRef s, OSType& out)
{
    std::string text = StringOf(s);
    if (text.size() != 4) return false;
    out = 0;
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
        out = (out << 8) | c;
    }
    return true;
}

struct Parsed {
    AudioComponentDescription desc{};
    CFStringRef name = nullptr;
    UInt32 version = 0;
    CFStringRef factoryFunction = nullptr;
};

// Reads the AudioComponents entries; an empty string on success, else why not.
std::string ParseComponents(CFBundleRef bundle, std::vector<Parsed>& out)
{
    CFStringRef identifier = CFBundleGetIdentifier(bundle);
    if (identifier == nullptr || CFStringGetLength(identifier) == 0)
        return "no CFBundleIdentifier string in Info.plist";
    CFTypeRef exe = CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleExecutableKey);
    if (exe == nullptr || CFGetTypeID(exe) != CFStringGetTypeID() ||
        CFStringGetLength(static_cast<CFStringRef>(exe)) == 0)
        return "no CFBundleExecutable string in Info.plist";

    CFStringRef key = CFSTR("AudioComponents");
    CFTypeRef list = CFBundleGetValueForInfoDictionaryKey(bundle, key);
    if (list == nullptr || CFGetTypeID(list) != CFArrayGetTypeID()) return "no AudioComponents array in Info.plist";
    CFArrayRef array = static_cast<CFArrayRef>(list);
    CFIndex count = CFArrayGetCount(array);
    if (count == 0) return "the AudioComponents array is empty";

    for (CFIndex i = 0; i < count; ++i) {
        std::string where = "AudioComponents entry " + std::to_string(i);
        CFTypeRef item = CFArrayGetValueAtIndex(array, i);
        if (item == nullptr || CFGetTypeID(item) != CFDictionaryGetTypeID()) return where + " is not a dictionary";
        CFDictionaryRef dict = static_cast<CFDictionaryRef>(item);
        Parsed p;
        const char* codes[3] = {"type", "subtype", "manufacturer"};
        OSType* fields[3] = {&p.desc.componentType, &p.desc.componentSubType, &p.desc.componentManufacturer};
        for (int c = 0; c < 3; ++c) {
            CFStringRef s = StringValue(dict, codes[c]);
            if (s == nullptr) return where + ": no " + codes[c] + " string";
            if (!FourCharCodeOf(s, *fields[c]))
                return where + ": " + codes[c] + " '" + StringOf(s) + "' is not four printable ASCII characters";
        }
        p.name = StringValue(dict, "name");
        if (p.name == nullptr) return where + ": no name string";
        CFTypeRef v = AnyValue(dict, "version");
        SInt64 version = -1;
        if (v == nullptr || CFGetTypeID(v) != CFNumberGetTypeID() || CFNumberIsFloatType(static_cast<CFNumberRef>(v)) ||
            !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &version) || version < 0 ||
            version > 0xFFFFFFFFLL)
            return where + ": version is not an unsigned 32-bit integer";
        p.version = static_cast<UInt32>(version);
        p.factoryFunction = StringValue(dict, "factoryFunction");
        if (p.factoryFunction == nullptr || CFStringGetLength(p.factoryFunction) == 0)
            return where + ": no factoryFunction string";
        out.push_back(p);
    }
    return std::string();
}

std::string ExecutablePath(CFBundleRef bundle)
{
    CFURLRef url = CFBundleCopyExecutableURL(bundle);
    if (url == nullptr) return std::string();
    char path[PATH_MAX];
    bool ok = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), sizeof path);
    CFRelease(url);
    return ok ? std::string(path) : std::string();
}

// Loads the component's executable and finds its entry point, once. Called
// with the registry lock held. An empty string on success, else why not.
std::string Resolve(AudioComponent c)
{
    if (c->entry.load(std::memory_order_acquire) != nullptr) return std::string();
    std::string function = StringOf(c->factoryFunction);
    if (c->loadFailed) return "its executable or entry point '" + function + "' could not be loaded earlier";
    std::string exe = ExecutablePath(c->bundle);
    std::string reason;
    if (!CFBundleLoadExecutable(c->bundle)) {
        reason = "its executable " + exe + " cannot be loaded";
    } else if (void* f = CFBundleGetFunctionPointerForName(c->bundle, c->factoryFunction)) {
        c->entry.store(reinterpret_cast<AudioComponentEntryProc>(f), std::memory_order_release);
        return std::string();
    } else {
        reason = "its executable " + exe + " has no entry point '" + function + "'";
    }
    c->loadFailed = true;
    return reason;
}

enum class Outcome {
    Registered,
    NotABundle,
    Unusable
};

// A bundle registered before: with loadNow, every one of its components is
// loaded, as for a first registration.
Outcome RegisteredBefore(Registry& reg, AudioComponent first, const std::string& path, bool loadNow,
                         AudioComponent* outFirst)
{
    if (loadNow) {
        for (AudioComponent c : reg.components) {
            if (c->bundle != first->bundle) continue;
            std::string why = Resolve(c);
            if (!why.empty()) {
                Complain(path, why);
                return Outcome::Unusable;
            }
        }
    }
    if (outFirst) *outFirst = first;
    return Outcome::Registered;
}

// Why the bundle's components cannot be registered (its property list, its
// component descriptions, its executable), or empty with parsed filled in.
std::string BundleProblem(CFBundleRef bundle, const std::string& plistPath, std::vector<Parsed>& parsed)
{
    std::string why;
    CFDictionaryRef info = CFBundleGetInfoDictionary(bundle);
    if (info == nullptr || CFDictionaryGetCount(info) == 0) why = PlistProblem(plistPath);
    if (why.empty()) why = ParseComponents(bundle, parsed);
    if (!why.empty()) return why;
    std::string exe = ExecutablePath(bundle);
    const std::string named =
        StringOf(static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(bundle, kCFBundleExecutableKey)));
    const std::string shown = "its executable Contents/MacOS/" + named;
    if (exe.empty()) return shown + " is missing";
    if (std::string problem = FileProblem(exe, shown, shown + " is missing"); !problem.empty()) return problem;
    if (access(exe.c_str(), X_OK) != 0) return "its executable Contents/MacOS/" + named + " is not executable";
    return std::string();
}

void FreeComponents(const std::vector<AudioComponent>& made)
{
    for (AudioComponent c : made) {
        CFRelease(c->bundle);
        CFRelease(c->name);
        CFRelease(c->factoryFunction);
        delete c;
    }
}

// One component a parsed description, each holding the bundle, into made;
// with loadNow each is loaded. Why one cannot be, or empty.
std::string MakeComponents(CFBundleRef bundle, const std::string& path, const std::vector<Parsed>& parsed, bool loadNow,
                           std::vector<AudioComponent>& made)
{
    for (const Parsed& p : parsed) {
        AudioComponent c = new OpaqueAudioComponent;
        c->bundle = static_cast<CFBundleRef>(const_cast<void*>(CFRetain(bundle)));
        c->bundlePath = path;
        c->desc = p.desc;
        c->name = static_cast<CFStringRef>(CFRetain(p.name));
        c->version = p.version;
        c->factoryFunction = static_cast<CFStringRef>(CFRetain(p.factoryFunction));
        made.push_back(c);
    }
    if (!loadNow) return std::string();
    for (AudioComponent c : made) {
        std::string why = Resolve(c);
        if (!why.empty()) return why;
    }
    return std::string();
}

// Registers the components of the bundle at path (as given), or finds the
// ones already registered from it. Called with the registry lock held.
Outcome RegisterAt(Registry& reg, const std::string& path, bool loadNow, AudioComponent* outFirst)
{
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr) {
        Complain(path, std::strerror(errno));
        return Outcome::NotABundle;
    }
    if (!IsDirectory(real)) {
        Complain(path, "not a directory");
        return Outcome::NotABundle;
    }
    std::string realPath(real);
    auto known = reg.byRealPath.find(realPath);
    if (known != reg.byRealPath.end()) return RegisteredBefore(reg, known->second, path, loadNow, outFirst);

    std::string plistPath = realPath + "/Contents/Info.plist";
    if (std::string problem = FileProblem(plistPath, "Contents/Info.plist", "no Contents/Info.plist");
        !problem.empty()) {
        Complain(path, problem);
        return Outcome::NotABundle;
    }
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(realPath.c_str()),
                                                           static_cast<CFIndex>(realPath.size()), true);
    CFBundleRef bundle = url ? CFBundleCreate(nullptr, url) : nullptr;
    if (url) CFRelease(url);
    if (bundle == nullptr) {
        Complain(path, "the bundle cannot be opened");
        return Outcome::NotABundle;
    }

    std::vector<Parsed> parsed;
    std::vector<AudioComponent> made;
    std::string why = BundleProblem(bundle, plistPath, parsed);
    if (why.empty()) why = MakeComponents(bundle, path, parsed, loadNow, made);
    CFRelease(bundle);
    if (!why.empty()) {
        FreeComponents(made);
        Complain(path, why);
        return Outcome::Unusable;
    }
    for (AudioComponent c : made) reg.components.push_back(c);
    reg.byRealPath[realPath] = made.front();
    if (outFirst) *outFirst = made.front();
    return Outcome::Registered;
}

std::vector<std::string> SearchDirectories()
{
    std::vector<std::string> dirs;
    const char* env = std::getenv("AUDIO_COMPONENT_PATH");
    if (env != nullptr && *env != '\0') {
        std::string list(env);
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(':', start);
            if (end == std::string::npos) end = list.size();
            if (end > start) dirs.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        return dirs;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        dirs.push_back(std::string(home) + "/.local/lib/Components");
    dirs.push_back("/usr/local/lib/Components");
    dirs.push_back("/usr/lib/Components");
    return dirs;
}

void ScanOnce(Registry& reg)
{
    if (reg.scanned) return;
    reg.scanned = true;
    for (const std::string& dir : SearchDirectories()) {
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) {
            // Most default directories do not exist; one that does but cannot
            // be read hides its bundles, which the user should hear about.
            if (errno != ENOENT)
                std::fprintf(stderr, "AudioUnit: cannot search %s for component bundles: %s\n", dir.c_str(),
                             std::strerror(errno));
            continue;
        }
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
            std::string n(e->d_name);
            const std::string suffix = ".component";
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) RegisterAt(reg, dir + "/" + n, false, nullptr);
    }
}

bool SameCodes(const AudioComponentDescription& a, const AudioComponentDescription& b)
{
    return a.componentType == b.componentType && a.componentSubType == b.componentSubType &&
           a.componentManufacturer == b.componentManufacturer;
}

// Another registered component with the same type, subtype and manufacturer.
bool HasTwin(const Registry& reg, AudioComponent c)
{
    for (AudioComponent other : reg.components)
        if (other != c && SameCodes(other->desc, c->desc)) return true;
    return false;
}

// Loads the component's code if it is not yet loaded, saying once why not.
// Called with the registry lock held.
bool Loadable(AudioComponent c)
{
    const bool reported = c->loadFailed;
    std::string why = Resolve(c);
    if (why.empty()) return true;
    if (!reported) Complain(c->bundlePath, why);
    return false;
}

bool Matches(const AudioComponentDescription& have, const AudioComponentDescription* want)
{
    if (want == nullptr) return true;
    if (want->componentType != 0 && want->componentType != have.componentType) return false;
    if (want->componentSubType != 0 && want->componentSubType != have.componentSubType) return false;
    if (want->componentManufacturer != 0 && want->componentManufacturer != have.componentManufacturer) return false;
    return (have.componentFlags & want->componentFlagsMask) == (want->componentFlags & want->componentFlagsMask);
}

} // namespace

// ---------------------------------------------------------------- instance handles

namespace tarnby_au {

// One instance's record. Slots are never freed, only reused, so a stale
// handle always reads valid memory; the generation tells whether the handle
// is still the one the slot was opened under (odd while open).
struct alignas(64) InstanceSlot {
    std::atomic<UInt32> generation{0};
    // Calls running, plus one while open; the last to leave a closed slot
    // finishes the close.
    std::atomic<UInt32> users{0};
    // 0 free, 1 open, 2 closing (close selector due), 3 opening failed.
    std::atomic<int> state{0};
    AudioComponent component = nullptr;
    AudioComponentEntryProc entry = nullptr;
    std::atomic<Handle> storage{nullptr};
    UInt32 index = 0;
};

} // namespace tarnby_au

namespace {

using tarnby_au::InstanceSlot;

constexpr UInt32 kSlotsPerChunk = 1024;
constexpr UInt32 kMaxChunks = 1024; // over a million instances open at once

struct InstanceTable {
    std::mutex lock; // open and the end of close only, never a call
    std::atomic<InstanceSlot*> chunks[kMaxChunks] = {};
    UInt32 used = 0;                 // slots handed out at least once
    std::vector<InstanceSlot*> free; // closed slots ready for reuse
};

InstanceTable& TheInstances()
{
    // In static storage, never destroyed (a late call at exit still finds
    // it) and never allocated (the first open cannot fail on it).
    alignas(InstanceTable) static unsigned char storage[sizeof(InstanceTable)];
    static InstanceTable* table = new (storage) InstanceTable;
    return *table;
}

std::atomic<void (*)(AudioComponentInstance)> gDisposeObservers[4] = {};

UInt32 HandleGeneration(AudioComponentInstance h)
{
    return static_cast<UInt32>(reinterpret_cast<std::uintptr_t>(h) >> 32);
}

AudioComponentInstance MakeHandle(const InstanceSlot* slot, UInt32 generation)
{
    const std::uintptr_t bits = (static_cast<std::uintptr_t>(generation) << 32) | (slot->index + 1u);
    return reinterpret_cast<AudioComponentInstance>(bits);
}

// The slot a handle names, open or not; NULL for a number no slot has.
InstanceSlot* FindSlot(AudioComponentInstance h)
{
    const std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(h);
    const std::uintptr_t low = bits & 0xFFFFFFFFu;
    if (low == 0 || low > static_cast<std::uintptr_t>(kSlotsPerChunk) * kMaxChunks) return nullptr;
    const UInt32 index = static_cast<UInt32>(low - 1);
    InstanceSlot* chunk = TheInstances().chunks[index / kSlotsPerChunk].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    return &chunk[index % kSlotsPerChunk];
}

InstanceSlot* LiveSlot(AudioComponentInstance h)
{
    InstanceSlot* slot = FindSlot(h);
    if (slot == nullptr) return nullptr;
    const UInt32 g = HandleGeneration(h);
    if ((g & 1u) == 0 || slot->generation.load(std::memory_order_acquire) != g) return nullptr;
    return slot;
}

void FreeSlot(InstanceSlot* slot)
{
    InstanceTable& t = TheInstances();
    std::lock_guard<std::mutex> guard(t.lock);
    slot->storage.store(nullptr, std::memory_order_relaxed);
    slot->state.store(0, std::memory_order_release);
    t.free.push_back(slot); // reserved when the slot was made
}

InstanceSlot* OpenSlot(AudioComponent component, AudioComponentEntryProc entry, AudioComponentInstance& outHandle)
{
    InstanceTable& t = TheInstances();
    std::lock_guard<std::mutex> guard(t.lock);
    InstanceSlot* slot = nullptr;
    if (!t.free.empty()) {
        slot = t.free.back();
        t.free.pop_back();
    } else {
        if (t.used == kSlotsPerChunk * kMaxChunks) return nullptr;
        const UInt32 c = t.used / kSlotsPerChunk;
        if (t.chunks[c].load(std::memory_order_relaxed) == nullptr) {
            InstanceSlot* chunk = new (std::nothrow) InstanceSlot[kSlotsPerChunk];
            if (chunk == nullptr) return nullptr;
            for (UInt32 i = 0; i < kSlotsPerChunk; ++i) chunk[i].index = c * kSlotsPerChunk + i;
            t.chunks[c].store(chunk, std::memory_order_release);
        }
        // Room for every slot on the free list, so that a close never allocates.
        try {
            t.free.reserve(t.used + 1);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        slot = &t.chunks[c].load(std::memory_order_relaxed)[t.used % kSlotsPerChunk];
        ++t.used;
    }
    slot->component = component;
    slot->entry = entry;
    slot->storage.store(nullptr, std::memory_order_relaxed);
    slot->state.store(1, std::memory_order_relaxed);
    // Added, not stored: a stale call may still be counted here for a moment.
    slot->users.fetch_add(1, std::memory_order_relaxed);
    const UInt32 g = slot->generation.load(std::memory_order_relaxed) + 1; // odd: open
    slot->generation.store(g, std::memory_order_release);
    outHandle = MakeHandle(slot, g);
    return slot;
}

// The last reference of a closed slot is gone: close the component (unless
// its open failed) and put the slot up for reuse.
OSStatus FinishClose(InstanceSlot* slot)
{
    int expected = 2;
    OSStatus err = noErr;
    if (slot->state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        err = tarnby_au::CallEntry(slot->entry, kComponentCloseSelect, slot->storage.load(std::memory_order_acquire),
                                   MakeHandle(slot, slot->generation.load(std::memory_order_relaxed) - 1));
    } else if (expected != 3 || !slot->state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
        return noErr; // a stale call's count on a slot that was already free
    }
    FreeSlot(slot);
    return err;
}

OSStatus ReleaseSlot(InstanceSlot* slot)
{
    int open = 1;
    slot->state.compare_exchange_strong(open, 2, std::memory_order_acq_rel);
    if (slot->users.fetch_sub(1, std::memory_order_acq_rel) == 1) return FinishClose(slot);
    return noErr;
}

// An open that failed: the component keeps nothing, so nothing is closed.
void AbandonSlot(InstanceSlot* slot, AudioComponentInstance handle)
{
    UInt32 live = HandleGeneration(handle);
    slot->generation.compare_exchange_strong(live, live + 1, std::memory_order_acq_rel);
    slot->state.store(3, std::memory_order_release);
    if (slot->users.fetch_sub(1, std::memory_order_acq_rel) == 1) FinishClose(slot);
}

} // namespace

namespace tarnby_au {

InstanceSlot* EnterInstance(ComponentInstance instance, AudioComponentEntryProc& outEntry, Handle& outStorage)
{
    InstanceSlot* slot = FindSlot(instance);
    if (slot == nullptr) return nullptr;
    const UInt32 g = HandleGeneration(instance);
    if ((g & 1u) == 0) return nullptr;
    // Counted first, checked after: a close that ran in between either sees
    // this call and leaves the close to it, or ran before and the check fails.
    slot->users.fetch_add(1, std::memory_order_acq_rel);
    if (slot->generation.load(std::memory_order_acquire) != g) {
        LeaveInstance(slot);
        return nullptr;
    }
    outEntry = slot->entry;
    outStorage = slot->storage.load(std::memory_order_acquire);
    return slot;
}

void LeaveInstance(InstanceSlot* slot)
{
    if (slot->users.fetch_sub(1, std::memory_order_acq_rel) == 1) FinishClose(slot);
}

} // namespace tarnby_au

using tarnby_platform::AnswerOnNoMemory;

extern "C" {

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc)
{
    return AnswerOnNoMemory<AudioComponent>(nullptr, [&]() -> AudioComponent {
        Registry& reg = TheRegistry();
        std::lock_guard<std::recursive_mutex> guard(reg.lock);
        ScanOnce(reg);
        size_t i = 0;
        if (inComponent != nullptr) {
            while (i < reg.components.size() && reg.components[i] != inComponent) ++i;
            if (i == reg.components.size()) return nullptr; // not one of ours
            ++i;
        }
        for (; i < reg.components.size(); ++i) {
            AudioComponent c = reg.components[i];
            if (!Matches(c->desc, inDesc)) continue;
            // Where several bundles carry the same codes, one whose code will not
            // load must not hide the others: it is tried now and passed over.
            if (HasTwin(reg, c) && !Loadable(c)) continue;
            return c;
        }
        return nullptr;
    });
}

UInt32 AudioComponentCount(const AudioComponentDescription* inDesc)
{
    return AnswerOnNoMemory<UInt32>(0, [&]() -> UInt32 {
        Registry& reg = TheRegistry();
        std::lock_guard<std::recursive_mutex> guard(reg.lock);
        ScanOnce(reg);
        UInt32 n = 0;
        for (AudioComponent c : reg.components)
            if (Matches(c->desc, inDesc)) ++n;
        return n;
    });
}

OSStatus AudioComponentCopyName(AudioComponent inComponent, CFStringRef* outName)
{
    if (inComponent == nullptr || outName == nullptr) return paramErr;
    *outName = static_cast<CFStringRef>(CFRetain(inComponent->name));
    return noErr;
}

OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDesc)
{
    if (inComponent == nullptr || outDesc == nullptr) return paramErr;
    *outDesc = inComponent->desc;
    return noErr;
}

OSStatus AudioComponentGetVersion(AudioComponent inComponent, UInt32* outVersion)
{
    if (inComponent == nullptr || outVersion == nullptr) return paramErr;
    *outVersion = inComponent->version;
    return noErr;
}

CFBundleRef AudioComponentGetBundle(AudioComponent inComponent) { return inComponent ? inComponent->bundle : nullptr; }

OSStatus AudioComponentRegisterBundle(CFURLRef bundleURL, AudioComponent* outComponent)
{
    return AnswerOnNoMemory<OSStatus>(memFullErr, [&]() -> OSStatus {
        if (outComponent) *outComponent = nullptr;
        if (bundleURL == nullptr) return paramErr;
        char path[PATH_MAX];
        if (!CFURLGetFileSystemRepresentation(bundleURL, true, reinterpret_cast<UInt8*>(path), sizeof path))
            return fnfErr;
        Registry& reg = TheRegistry();
        std::lock_guard<std::recursive_mutex> guard(reg.lock);
        switch (RegisterAt(reg, path, true, outComponent)) {
        case Outcome::Registered: return noErr;
        case Outcome::NotABundle: return fnfErr;
        case Outcome::Unusable: break;
        }
        return kAudioUnitErr_InvalidFile;
    });
}

AudioComponent AudioComponentRegister(const AudioComponentDescription* inDesc, CFStringRef inName, UInt32 inVersion,
                                      AudioComponentEntryProc inEntry)
{
    return AnswerOnNoMemory<AudioComponent>(nullptr, [&]() -> AudioComponent {
        if (inDesc == nullptr || inName == nullptr || inEntry == nullptr) return nullptr;
        Registry& reg = TheRegistry();
        std::lock_guard<std::recursive_mutex> guard(reg.lock);
        for (AudioComponent c : reg.components) {
            if (c->bundle == nullptr && c->entry.load(std::memory_order_relaxed) == inEntry &&
                std::memcmp(&c->desc, inDesc, sizeof *inDesc) == 0)
                return c;
        }
        // Held until the registry has room for it, so that running out of
        // memory on the way loses nothing.
        std::unique_ptr<OpaqueAudioComponent> made(new OpaqueAudioComponent);
        made->bundlePath = "(registered in process)";
        made->desc = *inDesc;
        made->version = inVersion;
        reg.components.push_back(made.get());
        AudioComponent c = made.release();
        c->name = static_cast<CFStringRef>(CFRetain(inName));
        c->entry.store(inEntry, std::memory_order_release);
        return c;
    });
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance)
{
    return AnswerOnNoMemory<OSStatus>(memFullErr, [&]() -> OSStatus {
        if (outInstance) *outInstance = nullptr;
        if (inComponent == nullptr || outInstance == nullptr) return paramErr;

        AudioComponentEntryProc entry = inComponent->entry.load(std::memory_order_acquire);
        if (entry == nullptr) {
            Registry& reg = TheRegistry();
            std::lock_guard<std::recursive_mutex> guard(reg.lock);
            bool reported = inComponent->loadFailed;
            std::string why = Resolve(inComponent);
            if (!why.empty()) {
                if (!reported)
                    std::fprintf(stderr, "AudioUnit: cannot open component \"%s\" from %s: %s\n",
                                 StringOf(inComponent->name).c_str(), inComponent->bundlePath.c_str(), why.c_str());
                return kAudioUnitErr_InvalidFile;
            }
            entry = inComponent->entry.load(std::memory_order_acquire);
        }

        AudioComponentInstance handle = nullptr;
        InstanceSlot* slot = OpenSlot(inComponent, entry, handle);
        if (slot == nullptr) return memFullErr;
        // The component stores its object with SetComponentInstanceStorage during open.
        OSStatus err = tarnby_au::CallEntry(entry, kComponentOpenSelect, nullptr, handle);
        if (err != noErr) {
            AbandonSlot(slot, handle);
            return err;
        }
        *outInstance = handle;
        return noErr;
    });
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance)
{
    if (inInstance == nullptr) return paramErr;
    InstanceSlot* slot = FindSlot(inInstance);
    if (slot == nullptr) return paramErr;
    // One disposal wins; a second, or any later call, finds the handle closed.
    UInt32 live = HandleGeneration(inInstance);
    if (!slot->generation.compare_exchange_strong(live, live + 1, std::memory_order_acq_rel)) return paramErr;
    // Whoever kept registrations for the unit drops them now, while its
    // object still exists.
    for (auto& observer : gDisposeObservers) {
        auto proc = observer.load(std::memory_order_acquire);
        if (proc != nullptr) proc(inInstance);
    }
    // The open reference goes; a call still running on another thread
    // finishes the close when it leaves.
    return ReleaseSlot(slot);
}

AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance inInstance)
{
    InstanceSlot* slot = LiveSlot(inInstance);
    return slot != nullptr ? slot->component : nullptr;
}

void SetComponentInstanceStorage(ComponentInstance aComponentInstance, Handle theStorage)
{
    if (InstanceSlot* slot = LiveSlot(aComponentInstance)) slot->storage.store(theStorage, std::memory_order_release);
}

Handle GetComponentInstanceStorage(ComponentInstance aComponentInstance)
{
    InstanceSlot* slot = LiveSlot(aComponentInstance);
    return slot != nullptr ? slot->storage.load(std::memory_order_acquire) : nullptr;
}

void AudioComponentInstanceObserveDisposal(void (*inObserver)(AudioComponentInstance))
{
    if (inObserver == nullptr) return;
    for (auto& observer : gDisposeObservers) {
        void (*expected)(AudioComponentInstance) = nullptr;
        if (observer.load() == inObserver) return;
        if (observer.compare_exchange_strong(expected, inObserver)) return;
    }
}

} // extern "C"
