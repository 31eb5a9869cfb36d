/*
 * Finds the component to work on and wraps one open instance of it. locateComponent takes a bundle
 * given by path, the one beside the program or the registry's match, and fills a Component; a Unit
 * copies that, opens an instance and turns its methods into property and parameter calls on it.
 * Failed calls go through check, whose text names the step. A Unit reads its parameter list once
 * and keeps it, and findParameter searches that copy. Whatever a get-property or copy call hands
 * out is released here or passed on in a CFRef.
 */
#include "Component.h"
#include "UnitProperty.h"

#include "TarnbyIdentity.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
#include <limits.h>
#include <new>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

// Cuts the link's target at its last slash: /opt/tarnby/bin/tarnby gives /opt/tarnby/bin, and a
// program directly under the root gives "/". If the link cannot be read the answer is ".", the
// current directory.
std::string executableDirectory() {
    char buffer[PATH_MAX];
    // readlink writes no terminator, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

namespace {

// Tarnby's codes and its parameters' names in code, which no host call
// tells; names, ranges and IDs themselves are read from the unit.
constexpr OSType kTarnbySubtype = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_SUBTYPE);
constexpr OSType kTarnbyManufacturer = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_MANUFACTURER);

// Keeps the name of each listed ID as a string and drops its number. The table follows the list's
// order and Unit::parameters indexes it by ID, so the list must run 0, 1, 2 and on without gaps.
#define TARNBY_ID_NAME(name, id) #name,
const char* const kTarnbyIDNames[] = {TARNBY_PARAMETER_IDS(TARNBY_ID_NAME)};
#undef TARNBY_ID_NAME

// stat follows symbolic links, so a link to a bundle directory counts; a path that cannot be
// examined answers false.
bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// realpath resolves links and ".." only for a path that exists. Otherwise the path comes back as
// given, so that a message can still name it.
std::string absolutePath(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer)) return buffer;
    return path;
}

AudioComponent registerBundle(const std::string& path) {
    std::string absolute = absolutePath(path);
    // The last argument marks the path as a directory, which a bundle is.
    CFRef url(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                      reinterpret_cast<const UInt8*>(absolute.c_str()),
                                                      static_cast<CFIndex>(absolute.size()), true));
    if (!url) throw Error("cannot make a URL of " + absolute);
    AudioComponent component = nullptr;
    check(AudioComponentRegisterBundle(static_cast<CFURLRef>(url.get()), &component),
          "registering the component bundle " + absolute);
    // Callers use the component without testing it, so success with a null component must end
    // here.
    if (!component) throw Error("the bundle " + absolute + " holds no component");
    return component;
}

// The bundle comes from a Get call and is not released; the copied URL and path are, through
// CFRef. An empty string means the location is not known, which is no error.
std::string bundlePathOf(AudioComponent component) {
    CFBundleRef bundle = AudioComponentGetBundle(component);
    if (!bundle) return {};
    CFRef url(CFBundleCopyBundleURL(bundle));
    if (!url) return {};
    CFRef path(CFURLCopyFileSystemPath(static_cast<CFURLRef>(url.get()), kCFURLPOSIXPathStyle));
    return toStdString(static_cast<CFStringRef>(path.get()));
}

// The search folders that exist but cannot be read, with the cause: what a
// "not found" should mention, since their bundles were never seen.
std::string unreadableSearchFolders() {
    std::vector<std::string> dirs;
    const char* env = std::getenv("AUDIO_COMPONENT_PATH");
    // A non-empty variable replaces the default folders instead of adding to them.
    if (env && *env) {
        std::string list(env);
        // For "/a::/b" this yields /a and /b: the empty entry has end equal to start and is
        // skipped. After the last colon find answers npos, which min turns into the list's length,
        // and start then steps past it and ends the loop.
        for (size_t start = 0; start <= list.size();) {
            size_t end = std::min(list.find(':', start), list.size());
            if (end > start) dirs.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    } else {
        if (const char* home = std::getenv("HOME"); home && *home)
            dirs.push_back(std::string(home) + "/.local/lib/Components");
        dirs.push_back("/usr/local/lib/Components");
        dirs.push_back("/usr/lib/Components");
    }
    std::string problems;
    for (const std::string& dir : dirs) {
        DIR* d = opendir(dir.c_str());
        if (d) {
            closedir(d);
            continue;
        }
        // A search folder that does not exist is ordinary and goes unmentioned; other causes, such
        // as missing permission, are reported.
        if (errno == ENOENT) continue;
        problems += (problems.empty() ? "" : "; ") + dir + " cannot be read: " + std::strerror(errno);
    }
    return problems;
}

} // namespace

AudioStreamBasicDescription floatFormat(double rate, UInt32 channels) { return hostkit::floatFormat(rate, channels); }

// Relies on status being the one the failed step answered, since check lets noErr pass. A Memory
// failure is told as std::bad_alloc instead of a status. The rate is cut to whole hertz for the
// message only.
void checkStereoSetUp(const hostkit::StereoRender& stereo, OSStatus status, double rate, UInt32 frames) {
    const std::string described = " (" + std::to_string(static_cast<long>(rate)) + " Hz, 2 channels, 32-bit float)";
    switch (stereo.failedStep()) {
    case hostkit::StereoRender::Step::None: return;
    case hostkit::StereoRender::Step::InputFormat: check(status, "setting the input stream format" + described); break;
    case hostkit::StereoRender::Step::OutputFormat:
        check(status, "setting the output stream format" + described);
        break;
    case hostkit::StereoRender::Step::MaximumFrames:
        check(status, "raising the maximum frames per slice to " + std::to_string(frames));
        break;
    case hostkit::StereoRender::Step::Memory: throw std::bad_alloc();
    case hostkit::StereoRender::Step::Callback: check(status, "setting the render callback"); break;
    }
}

// componentType is not compared, so a unit of another type with these two codes passes as well.
bool isTarnby(const AudioComponentDescription& d) {
    return d.componentSubType == kTarnbySubtype && d.componentManufacturer == kTarnbyManufacturer;
}

Component locateComponent(const std::string& explicitBundle) {
    AudioComponent found = nullptr;
    if (!explicitBundle.empty()) {
        // A bundle asked for by path is not replaced by another: if it is missing or does not
        // register, the call throws and the other places are not tried.
        if (!isDirectory(explicitBundle)) throw Error("component bundle " + explicitBundle + " not found");
        found = registerBundle(explicitBundle);
    } else {
        // For a program in /opt/tarnby/bin this gives /opt/tarnby/lib/Components/Tarnby.component.
        // The ".." is resolved first, so the message below shows a plain path.
        std::string beside = absolutePath(executableDirectory() + "/..") + "/lib/Components/Tarnby.component";
        if (isDirectory(beside)) {
            found = registerBundle(beside);
        } else {
            // Zero flags and a zero mask put no condition on the flags; the null start makes the
            // search begin at the first component.
            AudioComponentDescription wanted{kAudioUnitType_Effect, kTarnbySubtype, kTarnbyManufacturer, 0, 0};
            found = AudioComponentFindNext(nullptr, &wanted);
            if (!found) {
                std::string unreadable = unreadableSearchFolders();
                throw Error("no Tarnby component: not installed beside the program (" + beside +
                            ") nor in the component search path" + (unreadable.empty() ? "" : " (" + unreadable + ")") +
                            "; give one with --component PATH");
            }
        }
    }
    Component c;
    c.component = found;
    // The description is required, because isTarnby and the preset check compare its codes. Name,
    // version and bundle path may be lacking and then stay empty or 0.
    check(AudioComponentGetDescription(found, &c.description), "AudioComponentGetDescription");
    CFStringRef name = nullptr;
    if (AudioComponentCopyName(found, &name) == noErr && name) {
        c.name = toStdString(name);
        CFRelease(name);
    }
    if (AudioComponentGetVersion(found, &c.version) != noErr) c.version = 0;
    c.bundlePath = bundlePathOf(found);
    return c;
}

// ---- one instance ----

Unit::Unit(const Component& c) : mComponent(c) {
    // mComponent is a copy, so the Component passed in need not outlive the Unit. If this throws,
    // the destructor does not run.
    check(AudioComponentInstanceNew(c.component, &mUnit), "opening the component (AudioComponentInstanceNew)");
}

// The dispose status is dropped here; call close first where a failure matters. After close mUnit
// is null, so nothing is disposed of twice.
Unit::~Unit() {
    if (mUnit) AudioComponentInstanceDispose(mUnit);
}

// mUnit is cleared before the dispose, so that when check throws the destructor does not dispose
// of the same instance again. A second call does nothing.
void Unit::close() {
    if (!mUnit) return;
    AudioUnit unit = mUnit;
    mUnit = nullptr;
    check(AudioComponentInstanceDispose(unit), "closing the unit (AudioComponentInstanceDispose)");
}

// After the first full read the list does not change, so the reference, and the pointers
// findParameter gives, hold as long as the Unit. Ranges the unit alters later are not seen.
const std::vector<ParameterInfo>& Unit::parameters() {
    if (mHaveParameters) return mParameters;
    std::vector<AudioUnitParameterID> ids;
    OSStatus status = readPropertyArray(mUnit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0,
                                        kMaxParameterCount, "parameter list", ids);
    // A unit without this property is let through as one that lists no parameters; other failures
    // throw.
    if (status != noErr && status != kAudioUnitErr_InvalidProperty) check(status, "reading the parameter list");
    for (AudioUnitParameterID id : ids) {
        AudioUnitParameterInfo raw;
        // Fields the unit leaves unset then read as zero or null.
        std::memset(&raw, 0, sizeof raw);
        UInt32 infoSize = sizeof raw;
        // For this property the element argument carries the parameter's ID.
        check(
            AudioUnitGetProperty(mUnit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, id, &raw, &infoSize),
            "reading the info of parameter " + std::to_string(id));
        ParameterInfo p;
        p.id = id;
        // The string is copied before the release, and released only when the flag says the
        // reference was handed over.
        if ((raw.flags & kAudioUnitParameterFlag_HasCFNameString) && raw.cfNameString) {
            p.name = toStdString(raw.cfNameString);
            if (raw.flags & kAudioUnitParameterFlag_CFNameRelease) CFRelease(raw.cfNameString);
        } else {
            // A name that fills the whole array has no terminator, so one is forced before it is
            // read as a C string.
            raw.name[sizeof raw.name - 1] = '\0';
            p.name = raw.name;
        }
        if (isTarnby(mComponent.description) && id < std::size(kTarnbyIDNames)) p.idName = kTarnbyIDNames[id];
        p.unit = raw.unit;
        p.minValue = raw.minValue;
        p.maxValue = raw.maxValue;
        p.defaultValue = raw.defaultValue;
        p.flags = raw.flags;
        mParameters.push_back(p);
    }
    mHaveParameters = true;
    return mParameters;
}

const ParameterInfo* Unit::findParameter(AudioUnitParameterID id) {
    for (const ParameterInfo& p : parameters())
        if (p.id == id) return &p;
    return nullptr;
}

// Asks the unit at each call, so the answer is the current value, not the default in the cached
// list.
float Unit::parameterValue(AudioUnitParameterID id) {
    AudioUnitParameterValue value = 0;
    check(AudioUnitGetParameter(mUnit, id, kAudioUnitScope_Global, 0, &value),
          "reading parameter " + std::to_string(id));
    return value;
}

// The value goes out as given, without a check against the cached range. The final 0 is the offset
// in frames within the next buffer.
void Unit::setParameter(AudioUnitParameterID id, float value) {
    check(AudioUnitSetParameter(mUnit, id, kAudioUnitScope_Global, 0, value, 0),
          "setting parameter " + std::to_string(id));
}

// Bands are consecutive properties, so band 3 is kProperty_Band0 + 3. The index is not checked
// here and must be a valid band.
void Unit::setBand(int band, float value) {
    const auto property = static_cast<AudioUnitPropertyID>(kProperty_Band0 + band);
    check(AudioUnitSetProperty(mUnit, property, kAudioUnitScope_Global, 0, &value, sizeof value),
          "setting band " + std::to_string(band) + " (property " + std::to_string(property) + ")");
}

// The property's value is the reference itself, hence its address and the size of a pointer.
void Unit::restoreState(CFPropertyListRef state) {
    check(AudioUnitSetProperty(mUnit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, sizeof state),
          "restoring the preset (class-info property)");
}

// The get call hands over a reference the caller must release; the returned CFRef takes charge of
// it.
CFRef Unit::copyState() {
    CFPropertyListRef state = nullptr;
    UInt32 size = sizeof state;
    check(AudioUnitGetProperty(mUnit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size),
          "reading the unit's state (class-info property)");
    if (!state) throw Error("the unit returned no state");
    return CFRef(state);
}

EditorLocation Unit::editorLocation() {
    std::vector<unsigned char> buffer;
    UInt32 claimed = 0;
    Boolean writable = false;
    // Asks only whether the property exists, to give a clear message; the claimed size is not used
    // afterwards.
    OSStatus status =
        AudioUnitGetPropertyInfo(mUnit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &claimed, &writable);
    if (status != noErr) throw Error("the unit names no Cocoa editor: " + statusText(status));
    check(readPropertyBytes(mUnit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, sizeof(CFURLRef),
                            sizeof(CFStringRef), kMaxEditorClasses, "editor location", buffer),
          "reading the editor's location (Cocoa editor property)");
    if (buffer.size() < sizeof(AudioUnitCocoaViewInfo)) throw Error("the unit names no Cocoa editor");
    size_t size = buffer.size();
    auto* info = reinterpret_cast<AudioUnitCocoaViewInfo*>(buffer.data());
    // The class names follow the bundle URL to the end of the data. With 8-byte pointers, 24 bytes
    // hold (24 - 8) / 8 = 2 names.
    size_t classCount = size < offsetof(AudioUnitCocoaViewInfo, mCocoaAUViewClass)
                            ? 0
                            : (size - offsetof(AudioUnitCocoaViewInfo, mCocoaAUViewClass)) / sizeof(CFStringRef);
    // What a get-property call hands out belongs to the caller.
    EditorLocation where;
    if (info->mCocoaAUViewBundleLocation) {
        CFRef url(info->mCocoaAUViewBundleLocation);
        char path[PATH_MAX];
        if (CFURLGetFileSystemRepresentation(info->mCocoaAUViewBundleLocation, true, reinterpret_cast<UInt8*>(path),
                                             sizeof path))
            where.bundlePath = path;
    }
    // The first usable name is kept, but the loop runs on because each name handed out has to be
    // released.
    for (size_t i = 0; i < classCount; ++i) {
        if (!info->mCocoaAUViewClass[i]) continue;
        CFRef name(info->mCocoaAUViewClass[i]);
        if (where.factoryClass.empty()) where.factoryClass = toStdString(info->mCocoaAUViewClass[i]);
    }
    if (where.bundlePath.empty() || where.factoryClass.empty()) throw Error("the unit's editor location is incomplete");
    return where;
}

} // namespace host
