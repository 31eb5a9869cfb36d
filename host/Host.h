// tarnby, the host program: what the commands share. Everything here reaches
// the component only through the platform's C calls.
#ifndef TARNBY_HOST_HOST_H
#define TARNBY_HOST_HOST_H

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace host {

// A failure the user should see as one line; main prints it and exits non-zero.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A bad command line: same as Error, but main also points at --help.
struct UsageError : Error {
    using Error::Error;
};

// "-10878 (kAudioUnitErr_InvalidParameter: ...)"
std::string statusText(OSStatus status);
// Throws Error("<what> failed: <status text>") unless status is noErr.
void check(OSStatus status, const std::string& what);

std::string fourCC(OSType code);
std::string toStdString(CFStringRef s);
bool equalsIgnoreCase(const std::string& a, const std::string& b);

// Owns one CF reference.
class CFRef {
public:
    CFRef() = default;
    explicit CFRef(CFTypeRef ref) : mRef(ref) {}
    CFRef(const CFRef&) = delete;
    CFRef& operator=(const CFRef&) = delete;
    CFRef(CFRef&& other) noexcept : mRef(other.mRef) { other.mRef = nullptr; }
    CFRef& operator=(CFRef&& other) noexcept {
        std::swap(mRef, other.mRef);
        return *this;
    }
    ~CFRef() {
        if (mRef) CFRelease(mRef);
    }
    CFTypeRef get() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }

private:
    CFTypeRef mRef = nullptr;
};

// The component the commands work on.
struct Component {
    AudioComponent component = nullptr;
    AudioComponentDescription description{};
    std::string name;
    UInt32 version = 0;
    std::string bundlePath; // where it was registered from, when known
};

// explicitBundle empty: the Tarnby.component installed beside the program,
// then the registry's search path. Otherwise that bundle, registered by path.
Component locateComponent(const std::string& explicitBundle);

// True when the codes are those of the Tarnby unit (subtype and manufacturer
// decide, as they do for saved states).
bool isTarnby(const AudioComponentDescription& d);

struct ParameterInfo {
    AudioUnitParameterID id = 0;
    std::string name;   // as the unit publishes it
    std::string idName; // the code's name of the ID, known for Tarnby only
    AudioUnitParameterUnit unit = 0;
    float minValue = 0, maxValue = 0, defaultValue = 0;
    UInt32 flags = 0;
};

// One open instance; closed when it goes out of scope.
class Unit {
public:
    explicit Unit(const Component& c);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    AudioUnit get() const { return mUnit; }
    const Component& component() const { return mComponent; }

    // The global scope's parameters, in the order the unit lists them.
    const std::vector<ParameterInfo>& parameters();
    const ParameterInfo* findParameter(AudioUnitParameterID id);
    float parameterValue(AudioUnitParameterID id);

    void setParameter(AudioUnitParameterID id, float value);
    void setBand(int band, float value);
    // Gives the unit a saved state (class-info property).
    void restoreState(CFPropertyListRef state);

private:
    Component mComponent;
    AudioUnit mUnit = nullptr;
    bool mHaveParameters = false;
    std::vector<ParameterInfo> mParameters;
};

// Settings applied before the unit runs, in this order: preset, bands, parameters.
struct Settings {
    std::string presetPath;
    std::vector<std::pair<int, float>> bands;
    // NAME, VALUE as given: both are checked against the unit's parameters,
    // so that a mistake can be answered with the valid names.
    std::vector<std::pair<std::string, std::string>> parameters;
};

// "NAME=VALUE" split at the first '='; throws UsageError.
std::pair<std::string, std::string> splitAssignment(const std::string& option, const std::string& text);
// "B=V", B a band index 0..4.
std::pair<int, float> parseBand(const std::string& text);
// A finite float, all of text; throws UsageError naming the option.
float parseFloat(const std::string& option, const std::string& text);

// NAME: host name (case-insensitive), ID name or numeric ID.
AudioUnitParameterID resolveParameter(Unit& unit, const std::string& name);
void applySettings(Unit& unit, const Settings& settings);

// Reads an .aupreset file: a property-list dictionary with a version and the
// unit's codes; throws Error("damaged preset ...") otherwise.
struct PresetFile {
    CFRef plist;
    CFDictionaryRef dict() const { return static_cast<CFDictionaryRef>(plist.get()); }
    OSType type = 0, subtype = 0, manufacturer = 0;
    bool haveType = false;
    SInt32 version = 0;
};
PresetFile readPreset(const std::string& path);
// The checks a unit would make, as errors that say which: another unit, or a
// version this program does not read.
void checkPresetIdentity(const PresetFile& preset, const std::string& path, const Component& component);
void checkPresetVersion(const PresetFile& preset, const std::string& path);
// readPreset and both checks.
CFRef loadPreset(const std::string& path, const Component& component);
// Value of a signed 32-bit number entry, false if absent or not a number.
bool numberFor(CFDictionaryRef dict, const char* key, SInt32& out);

// A file made beside its final path under a unique name and renamed over that
// path by commit(); removed on destruction otherwise, and on SIGINT, SIGTERM or
// SIGHUP while it exists. One at a time per process.
class TempFile {
public:
    explicit TempFile(const std::string& finalPath);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return mFd; }
    const std::string& path() const { return mPath; }
    void commit();

private:
    std::string mFinalPath, mPath;
    int mFd = -1;
    bool mCommitted = false;
};

// Writes bytes to path through a TempFile.
void writeFileAtomically(const std::string& path, const void* bytes, size_t size);

// The directory holding the running executable.
std::string executableDirectory();

int renderCommand(const std::vector<std::string>& args);
int infoCommand(const std::vector<std::string>& args);
int presetCommand(const std::vector<std::string>& args);

} // namespace host

#endif
