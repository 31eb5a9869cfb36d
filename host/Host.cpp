/*
 * Carries a user's settings into an audio unit and puts finished files on disk. locateComponent
 * finds the component, a Unit opens it, and applySettings lays a preset, then bands, then named
 * parameters on it. Presets are parsed by readPreset and must pass the identity and version checks
 * before loadPreset hands them on. Failures are thrown, as UsageError for what was typed and Error
 * for calls and files. TempFile writes beside the final name and renames on commit; it shares one
 * path and one flag with the signal handler, so a process can have a single temporary output at a
 * time.
 */
#include "Host.h"
#include "UnitProperty.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

// The number is always given; the meaning follows in brackets when there is one.
std::string statusText(OSStatus status) {
    std::string text = std::to_string(status);
    const char* meaning = AudioUnitStatusDescription(status);
    if (meaning && *meaning) text += std::string(" (") + meaning + ")";
    return text;
}

// Returns only for noErr, so the code after a check may use what the call delivered.
void check(OSStatus status, const std::string& what) {
    if (status != noErr) throw Error(what + " failed: " + statusText(status));
}

// Takes the highest byte first, so 0x54624563 gives TbEc on any machine. Bytes outside printable
// ASCII are written in hexadecimal: a zero code becomes \x00 four times.
std::string fourCC(OSType code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char c = static_cast<unsigned char>((code >> shift) & 0xFF);
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

std::string toStdString(CFStringRef s) {
    if (!s) return {};
    // This shortcut may answer null even for a string that converts well, so null only means that
    // the text has to be copied out below.
    if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) return p;
    // The worst case for the length, plus the terminator; the buffer is cut to the real length
    // after the conversion.
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8)) return {};
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// Compares byte by byte. The casts are needed because tolower is undefined for negative values,
// which a plain char may hold.
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

std::string executableDirectory() {
    char buffer[PATH_MAX];
    // One byte less than the buffer is offered, and the length comes from n because readlink adds
    // no terminator.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    // The slash is dropped except for a program in the root directory, whose folder is "/" itself.
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// ---- the component ----

namespace {

constexpr OSType kTarnbySubtype = 0x54624563;      // 'TbEc'
constexpr OSType kTarnbyManufacturer = 0x54726E62; // 'Trnb'

// The position is the parameter's ID: 5 is echodelay and 6 to 13 are firC0 to firC7. Changing the
// order would attach names to the wrong parameters.
const char* const kTarnbyIDNames[] = {"mainvol_L", "mainvol_R", "echovol_L", "echovol_R", "echoFB",
                                      "echodelay", "firC0",     "firC1",     "firC2",     "firC3",
                                      "firC4",     "firC5",     "firC6",     "firC7"};

bool isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path must exist to be resolved; if it does not, it is returned unchanged.
std::string absolutePath(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer)) return buffer;
    return path;
}

// Throws rather than answer null, so locateComponent can use the result directly.
AudioComponent registerBundle(const std::string& path) {
    std::string absolute = absolutePath(path);
    CFRef url(CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                      reinterpret_cast<const UInt8*>(absolute.c_str()),
                                                      static_cast<CFIndex>(absolute.size()), true));
    if (!url) throw Error("cannot make a URL of " + absolute);
    AudioComponent component = nullptr;
    check(AudioComponentRegisterBundle(static_cast<CFURLRef>(url.get()), &component),
          "registering the component bundle " + absolute);
    if (!component) throw Error("the bundle " + absolute + " holds no component");
    return component;
}

// Answers an empty string when the component has no bundle or the bundle no URL. Only the copied
// objects are released.
std::string bundlePathOf(AudioComponent component) {
    CFBundleRef bundle = AudioComponentGetBundle(component);
    if (!bundle) return {};
    CFRef url(CFBundleCopyBundleURL(bundle));
    if (!url) return {};
    CFRef path(CFURLCopyFileSystemPath(static_cast<CFURLRef>(url.get()), kCFURLPOSIXPathStyle));
    return toStdString(static_cast<CFStringRef>(path.get()));
}

} // namespace

bool isTarnby(const AudioComponentDescription& d) {
    return d.componentSubType == kTarnbySubtype && d.componentManufacturer == kTarnbyManufacturer;
}

// The places are tried in order, but one that exists and fails to register ends the search with an
// error. The registry is asked only when no bundle lies beside the program.
Component locateComponent(const std::string& explicitBundle) {
    AudioComponent found = nullptr;
    if (!explicitBundle.empty()) {
        if (!isDirectory(explicitBundle)) throw Error("component bundle " + explicitBundle + " not found");
        found = registerBundle(explicitBundle);
    } else {
        std::string beside = absolutePath(executableDirectory() + "/..") + "/lib/Components/Tarnby.component";
        if (isDirectory(beside)) {
            found = registerBundle(beside);
        } else {
            AudioComponentDescription wanted{kAudioUnitType_Effect, kTarnbySubtype, kTarnbyManufacturer, 0, 0};
            found = AudioComponentFindNext(nullptr, &wanted);
            if (!found)
                throw Error("no Tarnby component: not installed beside the program (" + beside +
                            ") nor in the component search path; give one with --component PATH");
        }
    }
    Component c;
    c.component = found;
    // Without the codes a preset could not be matched to the unit, so this failure is fatal,
    // unlike a missing name or version.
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
    // The Component is copied into the Unit, which applySettings later reads back to check a
    // preset against it.
    check(AudioComponentInstanceNew(c.component, &mUnit), "opening the component (AudioComponentInstanceNew)");
}

Unit::~Unit() {
    if (mUnit) AudioComponentInstanceDispose(mUnit);
}

// Reads the list and each parameter's info at the first call and answers from the copy afterwards.
// The unit's order is kept, which decides the match when two names are equal.
const std::vector<ParameterInfo>& Unit::parameters() {
    if (mHaveParameters) return mParameters;
    std::vector<AudioUnitParameterID> ids;
    OSStatus status = readPropertyArray(mUnit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0,
                                        kMaxParameterCount, "parameter list", ids);
    // InvalidProperty means the unit has no such list, which is accepted; anything else is an
    // error.
    if (status != noErr && status != kAudioUnitErr_InvalidProperty) check(status, "reading the parameter list");
    for (AudioUnitParameterID id : ids) {
        AudioUnitParameterInfo raw;
        std::memset(&raw, 0, sizeof raw);
        UInt32 infoSize = sizeof raw;
        check(AudioUnitGetProperty(mUnit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, id, &raw,
                                   &infoSize),
              "reading the info of parameter " + std::to_string(id));
        ParameterInfo p;
        p.id = id;
        // The flag and the pointer must both be there. The name is copied before its reference is
        // released, and the release happens only if the unit gave the reference away.
        if ((raw.flags & kAudioUnitParameterFlag_HasCFNameString) && raw.cfNameString) {
            p.name = toStdString(raw.cfNameString);
            if (raw.flags & kAudioUnitParameterFlag_CFNameRelease) CFRelease(raw.cfNameString);
        } else {
            // Forces an end on a name that may fill the array completely.
            raw.name[sizeof raw.name - 1] = '\0';
            p.name = raw.name;
        }
        // IDs past the table, and other units' parameters, keep an empty idName.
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

// The pointer leads into the cached list and lasts as long as the Unit; null means the unit lists
// no such ID.
const ParameterInfo* Unit::findParameter(AudioUnitParameterID id) {
    for (const ParameterInfo& p : parameters())
        if (p.id == id) return &p;
    return nullptr;
}

float Unit::parameterValue(AudioUnitParameterID id) {
    AudioUnitParameterValue value = 0;
    check(AudioUnitGetParameter(mUnit, id, kAudioUnitScope_Global, 0, &value),
          "reading parameter " + std::to_string(id));
    return value;
}

void Unit::setParameter(AudioUnitParameterID id, float value) {
    check(AudioUnitSetParameter(mUnit, id, kAudioUnitScope_Global, 0, value, 0),
          "setting parameter " + std::to_string(id));
}

// Band 0 is property 64000 and band 4 is 64004. The index is taken as it comes; parseBand limits
// it to 0..4.
void Unit::setBand(int band, float value) {
    check(AudioUnitSetProperty(mUnit, static_cast<AudioUnitPropertyID>(64000 + band), kAudioUnitScope_Global, 0,
                               &value, sizeof value),
          "setting band " + std::to_string(band) + " (property " + std::to_string(64000 + band) + ")");
}

void Unit::restoreState(CFPropertyListRef state) {
    check(AudioUnitSetProperty(mUnit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, sizeof state),
          "restoring the preset (class-info property)");
}

// ---- settings ----

float parseFloat(const std::string& option, const std::string& text) {
    // The text must be used up whole: in "1.5x" the conversion stops at the x and the text is
    // refused. Empty text needs its own test, since there begin and end are equal. "inf" and "nan"
    // convert but are not finite.
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it, so an old ERANGE would refuse a
    // good number.
    errno = 0;
    float value = std::strtof(begin, &end);
    if (text.empty() || end != begin + text.size() || errno == ERANGE || !std::isfinite(value))
        throw UsageError(option + ": '" + text + "' is not a finite number");
    return value;
}

// Splits at the first equals sign: "a=b=c" gives "a" and "b=c". An empty name is refused here; an
// empty value passes and is left to parseFloat.
std::pair<std::string, std::string> splitAssignment(const std::string& option, const std::string& text) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError(option + " wants NAME=VALUE, not '" + text + "'");
    return {text.substr(0, eq), text.substr(eq + 1)};
}

// "2=0.5" gives band 2 and 0.5. Exactly one digit is accepted, so "02" and "+2" are refused.
std::pair<int, float> parseBand(const std::string& text) {
    auto [index, value] = splitAssignment("--band", text);
    if (index.size() != 1 || index[0] < '0' || index[0] > '4')
        throw UsageError("--band: the band index is 0..4, not '" + index + "'");
    return {index[0] - '0', parseFloat("--band " + index, value)};
}

namespace {

std::string validNames(Unit& unit) {
    std::string list;
    for (const ParameterInfo& p : unit.parameters()) {
        if (!list.empty()) list += ", ";
        list += p.name + " (";
        if (!p.idName.empty()) list += p.idName + ", ";
        list += std::to_string(p.id) + ")";
    }
    return list.empty() ? "none: the unit has no parameters" : list;
}

// Nine digits at most, so that the number fits in 32 bits and stoul cannot overflow in
// resolveParameter.
bool allDigits(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

// Text of up to nine digits is taken as an ID only and must be one the unit lists. Anything else
// is compared with the published and the code names, ignoring case, and the first match in the
// unit's order wins.
AudioUnitParameterID resolveParameter(Unit& unit, const std::string& name) {
    if (allDigits(name)) {
        AudioUnitParameterID id = static_cast<AudioUnitParameterID>(std::stoul(name));
        if (unit.findParameter(id)) return id;
    } else {
        for (const ParameterInfo& p : unit.parameters())
            if (equalsIgnoreCase(p.name, name) || (!p.idName.empty() && equalsIgnoreCase(p.idName, name))) return p.id;
    }
    throw UsageError("unknown parameter '" + name + "'; valid names: " + validNames(unit));
}

// Settings take effect one by one, and those already made stay in the unit when a later one
// throws.
void applySettings(Unit& unit, const Settings& settings) {
    // The preset comes first so that bands and parameters given along with it are laid over its
    // values.
    if (!settings.presetPath.empty()) {
        CFRef preset = loadPreset(settings.presetPath, unit.component());
        unit.restoreState(preset.get());
    }
    for (const auto& [band, value] : settings.bands) unit.setBand(band, value);
    for (const auto& [name, text] : settings.parameters) {
        AudioUnitParameterID id = resolveParameter(unit, name);
        float value;
        try {
            value = parseFloat("--set " + name, text);
        } catch (const UsageError& e) {
            // Throws the same message again with the list of names added, which parseFloat cannot
            // know.
            throw UsageError(std::string(e.what()) + "; valid names: " + validNames(unit));
        }
        unit.setParameter(id, value);
    }
}

// ---- presets ----

bool numberFor(CFDictionaryRef dict, const char* key, SInt32& out) {
    // False when the key is absent, holds something other than a number, or holds one that does
    // not fit 32 signed bits exactly. The value found still belongs to the dictionary and is not
    // released.
    CFRef k(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
    const void* value = nullptr;
    if (!CFDictionaryGetValueIfPresent(dict, k.get(), &value) || !value) return false;
    if (CFGetTypeID(value) != CFNumberGetTypeID()) return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &out);
}

namespace {

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Error("cannot read " + path + ": " + std::strerror(errno));
    return bytes;
}

std::string codes(OSType type, OSType subtype, OSType manufacturer) {
    return fourCC(type) + "/" + fourCC(subtype) + "/" + fourCC(manufacturer);
}

} // namespace

// Checks the form only: a dictionary with subtype, manufacturer and version. Whether the preset
// suits a unit is left to checkPresetIdentity and checkPresetVersion.
PresetFile readPreset(const std::string& path) {
    std::string bytes = readWholeFile(path);
    CFRef data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                            static_cast<CFIndex>(bytes.size())));
    CFErrorRef error = nullptr;
    PresetFile preset;
    preset.plist = CFRef(CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get()),
                                                      kCFPropertyListImmutable, nullptr, &error));
    if (!preset.plist) {
        std::string why;
        // The error object belongs to the caller, so it is released once its description has been
        // copied.
        if (error) {
            CFRef description(CFErrorCopyDescription(error));
            why = toStdString(static_cast<CFStringRef>(description.get()));
            CFRelease(error);
        }
        throw Error("damaged preset " + path + ": not a property list" + (why.empty() ? "" : " (" + why + ")"));
    }
    if (error) CFRelease(error);
    // Must come before the lookups below, which are valid on a dictionary only.
    if (CFGetTypeID(preset.plist.get()) != CFDictionaryGetTypeID())
        throw Error("damaged preset " + path + ": the property list is not a dictionary");
    SInt32 type = 0, subtype = 0, manufacturer = 0;
    // The type may be missing; haveType records that, and type then stays 0.
    preset.haveType = numberFor(preset.dict(), "type", type);
    if (!numberFor(preset.dict(), "subtype", subtype) || !numberFor(preset.dict(), "manufacturer", manufacturer))
        throw Error("damaged preset " + path + ": no subtype or manufacturer code");
    if (!numberFor(preset.dict(), "version", preset.version))
        throw Error("damaged preset " + path + ": no version number");
    // The codes were read as signed numbers; the cast gives back the same 32 bits, also for a code
    // whose top bit is set.
    preset.type = static_cast<OSType>(type);
    preset.subtype = static_cast<OSType>(subtype);
    preset.manufacturer = static_cast<OSType>(manufacturer);
    return preset;
}

// A differing type does not refuse a preset; the type only appears in the message, as 0 when the
// file has none.
void checkPresetIdentity(const PresetFile& preset, const std::string& path, const Component& component) {
    const AudioComponentDescription& d = component.description;
    if (preset.subtype != d.componentSubType || preset.manufacturer != d.componentManufacturer)
        throw Error("preset " + path + " is for another unit (" +
                    codes(preset.haveType ? preset.type : 0, preset.subtype, preset.manufacturer) + "), not for " +
                    component.name + " (" + codes(d.componentType, d.componentSubType, d.componentManufacturer) +
                    ")");
}

void checkPresetVersion(const PresetFile& preset, const std::string& path) {
    if (preset.version != 0)
        throw Error("preset " + path + " has version " + std::to_string(preset.version) +
                    "; only version 0 is understood");
}

// Identity is checked before version, so a preset for another unit is reported as that whatever
// its version. The caller receives ownership of the property list.
CFRef loadPreset(const std::string& path, const Component& component) {
    PresetFile preset = readPreset(path);
    checkPresetIdentity(preset, path, component);
    checkPresetVersion(preset, path);
    return std::move(preset.plist);
}

// ---- temporary files ----

namespace {

// Read by the signal handler: a fixed buffer, so that no allocation happens there.
char gTempPath[PATH_MAX];
// Of this type because a handler can read it whole even when it interrupts the main code.
// gTempPath means something only while this is 1.
volatile sig_atomic_t gTempActive = 0;

// Uses only calls permitted in a signal handler. With the default action restored, the raised
// signal ends the process once the handler returns, so the parent sees a death by that signal and
// not a normal exit.
extern "C" void removeTempAndDie(int sig) {
    if (gTempActive) unlink(gTempPath);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void installSignalCleanup() {
    // The handlers are installed once and stay; with no temporary file active they merely end the
    // process.
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = removeTempAndDie;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace

TempFile::TempFile(const std::string& finalPath) : mFinalPath(finalPath) {
    // There is one path buffer for the handler, so a second file at the same time could not be
    // cleaned up.
    if (gTempActive) throw Error("internal: a second temporary output");
    // The temporary file goes in the final file's own directory, because rename cannot cross file
    // systems. "out/mix.wav" gives the pattern "out/.mix.wav.tarnby-XXXXXX".
    size_t slash = finalPath.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : finalPath.substr(0, slash));
    std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    if (base.empty()) throw Error("output " + finalPath + " names a directory, not a file");
    struct stat st;
    // Found out now, since otherwise the rename would fail only after all the work was done.
    if (stat(finalPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Error("output " + finalPath + " is a directory");
    std::string pattern = dir + "/." + base + ".tarnby-XXXXXX";
    // Equal length is refused too: the terminator also has to fit when the name is copied to
    // gTempPath below.
    if (pattern.size() >= sizeof gTempPath) throw Error("output path too long: " + finalPath);

    installSignalCleanup();
    // Signals are held while the name exists but the handler cannot know it yet.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    // mkstemp writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    mFd = mkstemp(name.data());
    // Kept because restoring the signal mask may change errno before the message is made.
    int saved = errno;
    if (mFd >= 0) {
        mPath = name.data();
        std::memcpy(gTempPath, name.data(), name.size());
        // Set after the path is in place, so the handler does not see a half-copied name.
        gTempActive = 1;
    }
    // A signal that arrived meanwhile is delivered here, and the handler can then remove the new
    // file.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (mFd < 0) throw Error("cannot create " + finalPath + ": " + std::strerror(saved));

    // mkstemp makes the file private; the result should look like any new file.
    mode_t mask = umask(0);
    // The mask can be read only by setting it, so it is put back at once.
    umask(mask);
    // With a mask of 022 this gives mode 0644.
    fchmod(mFd, 0666 & ~mask);
}

// Closes before renaming because a write error may show only at close, and a bad file must not
// take the final name. Until the rename succeeds, the file already at that name is untouched.
void TempFile::commit() {
    if (mFd >= 0) {
        if (close(mFd) != 0) throw Error("cannot write " + mFinalPath + ": " + std::strerror(errno));
        mFd = -1;
    }
    if (rename(mPath.c_str(), mFinalPath.c_str()) != 0)
        throw Error("cannot write " + mFinalPath + ": " + std::strerror(errno));
    // From here on the destructor leaves the file alone.
    mCommitted = true;
    gTempActive = 0;
}

// Without a successful commit the temporary file is deleted, so an exception on the way leaves
// nothing behind under either name.
TempFile::~TempFile() {
    if (mFd >= 0) close(mFd);
    if (!mCommitted && !mPath.empty()) {
        gTempActive = 0;
        unlink(mPath.c_str());
    }
}

// If writing fails, the exception destroys temp, which removes the partial file, and whatever was
// at path remains. With size 0 the loop is skipped and an empty file is committed.
void writeFileAtomically(const std::string& path, const void* bytes, size_t size) {
    TempFile temp(path);
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        // write may accept fewer bytes than asked, so p and size move on by what it took.
        ssize_t n = write(temp.fd(), p, size);
        // A call interrupted by a signal before writing anything is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure as well; otherwise the loop could go round without end.
        if (n <= 0) throw Error("cannot write " + path + ": " + std::strerror(errno));
        p += n;
        size -= static_cast<size_t>(n);
    }
    temp.commit();
}

} // namespace host
