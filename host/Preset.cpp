#include "Preset.h"
#include "OutputFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

bool numberFor(CFDictionaryRef dict, const char* key, SInt32& out) {
    CFRef k(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
    const void* value = nullptr;
    if (!CFDictionaryGetValueIfPresent(dict, k.get(), &value) || !value) return false;
    if (CFGetTypeID(value) != CFNumberGetTypeID()) return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &out);
}

std::string readBoundedFile(const std::string& path, const char* what, size_t limit) {
    const std::string name = std::string(what) + " " + path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw Error("cannot read " + name + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) throw Error("cannot read " + name + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw Error("cannot read " + name + ": it is a directory");
    const std::string tooLarge =
        "cannot read " + name + ": larger than " + std::to_string(limit >> 20) + " MB, which no such file is";
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) throw Error(tooLarge);
    // Devices and FIFOs have no size to look at: read, but never past the bound.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("cannot read " + name + ": " + std::strerror(errno));
        if (n == 0) break;
        if (bytes.size() + static_cast<size_t>(n) > limit) throw Error(tooLarge);
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

namespace {

std::string codes(OSType type, OSType subtype, OSType manufacturer) {
    return fourCC(type) + "/" + fourCC(subtype) + "/" + fourCC(manufacturer);
}

} // namespace

PresetFile readPreset(const std::string& path) {
    std::string bytes = readBoundedFile(path, "preset");
    CFRef data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                            static_cast<CFIndex>(bytes.size())));
    CFErrorRef error = nullptr;
    PresetFile preset;
    preset.plist = CFRef(CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get()),
                                                      kCFPropertyListImmutable, nullptr, &error));
    std::string why = takeErrorDescription(error);
    if (!preset.plist)
        throw Error("damaged preset " + path + ": not a property list" + (why.empty() ? "" : " (" + why + ")"));
    if (CFGetTypeID(preset.plist.get()) != CFDictionaryGetTypeID())
        throw Error("damaged preset " + path + ": the property list is not a dictionary");
    SInt32 type = 0, subtype = 0, manufacturer = 0;
    preset.haveType = numberFor(preset.dict(), "type", type);
    if (!numberFor(preset.dict(), "subtype", subtype) || !numberFor(preset.dict(), "manufacturer", manufacturer))
        throw Error("damaged preset " + path + ": no subtype or manufacturer code");
    if (!numberFor(preset.dict(), "version", preset.version))
        throw Error("damaged preset " + path + ": no version number");
    preset.type = static_cast<OSType>(type);
    preset.subtype = static_cast<OSType>(subtype);
    preset.manufacturer = static_cast<OSType>(manufacturer);
    return preset;
}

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

CFRef loadPreset(const std::string& path, const Component& component) {
    PresetFile preset = readPreset(path);
    checkPresetIdentity(preset, path, component);
    checkPresetVersion(preset, path);
    return std::move(preset.plist);
}

void applyPreset(Unit& unit, const std::string& path) {
    CFRef preset = loadPreset(path, unit.component());
    try {
        unit.restoreState(preset.get());
    } catch (const Error& e) {
        throw Error("the unit refused the preset " + path + ": " + e.what());
    }
}

void namePreset(Unit& unit, const std::string& name) {
    CFRef presetName(CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8));
    if (!presetName) throw Error("the preset name is not valid UTF-8");
    AUPreset preset{-1, static_cast<CFStringRef>(presetName.get())};
    check(AudioUnitSetProperty(unit.get(), kAudioUnitProperty_PresentPreset, kAudioUnitScope_Global, 0, &preset,
                               sizeof preset),
          "naming the preset (present-preset property)");
}

void savePreset(Unit& unit, const std::string& path, const OutputRules& rules) {
    CFRef state = unit.copyState();
    CFErrorRef error = nullptr;
    CFRef xml(CFPropertyListCreateData(kCFAllocatorDefault, state.get(), kCFPropertyListXMLFormat_v1_0, 0, &error));
    std::string why = takeErrorDescription(error);
    if (!xml) throw Error("cannot write the unit's state as a property list" + (why.empty() ? "" : ": " + why));
    auto data = static_cast<CFDataRef>(xml.get());
    writeFileAtomically(path, CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)), rules);
}

} // namespace host
