/*
 * Turns a unit's saved state into a property-list file and back, checking everything read before a
 * unit sees it. The bytes come in under a size limit, are parsed into a dictionary that PresetFile
 * owns, and have their parameter blob decoded once just to prove it whole. Identity and version
 * are separate checks that loadPreset and applyPreset run after the read and before handing the
 * state on. Saving goes the other way: the whole state is serialised in memory first, then passed
 * to the atomic writer.
 */
#include "Preset.h"
#include "OutputFile.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

// A number that does not fit in 32 signed bits also gives false, because CFNumberGetValue reports
// a lossy conversion as failure. It may still have written an approximation to out, so use out
// only after true.
bool numberFor(CFDictionaryRef dict, const char* key, SInt32& out) {
    CFRef k(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
    const void* value = nullptr;
    if (!CFDictionaryGetValueIfPresent(dict, k.get(), &value) || !value) return false;
    if (CFGetTypeID(value) != CFNumberGetTypeID()) return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &out);
}

std::string readBoundedFile(const std::string& path, const char* what, size_t limit) {
    const std::string name = std::string(what) + " " + path;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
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
    // Back to blocking mode, so that a slow pipe makes read wait instead of failing with EAGAIN.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("cannot read " + name + ": " + std::strerror(errno));
        if (n == 0) break;
        // Tested before appending, so the string never grows past limit; a file of exactly limit
        // bytes passes. This also catches a regular file that grew after fstat.
        if (bytes.size() + static_cast<size_t>(n) > limit) throw Error(tooLarge);
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

namespace {

// The caller must have four bytes at p. The bytes 00 00 01 02 give 258. Each byte is widened
// before its shift, since a plain UInt8 would be promoted to signed int and could overflow at 24
// bits.
UInt32 bigEndian32(const UInt8* p) {
    return (UInt32(p[0]) << 24) | (UInt32(p[1]) << 16) | (UInt32(p[2]) << 8) | UInt32(p[3]);
}

// The result is borrowed from dict and must not be released or used after dict is gone.
const void* valueForKey(CFDictionaryRef dict, const char* key) {
    CFRef k(CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8));
    const void* value = nullptr;
    return CFDictionaryGetValueIfPresent(dict, k.get(), &value) ? value : nullptr;
}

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
    // The type is optional: its absence is recorded in haveType, while a missing subtype,
    // manufacturer or version makes the file damaged.
    preset.haveType = numberFor(preset.dict(), "type", type);
    if (!numberFor(preset.dict(), "subtype", subtype) || !numberFor(preset.dict(), "manufacturer", manufacturer))
        throw Error("damaged preset " + path + ": no subtype or manufacturer code");
    if (!numberFor(preset.dict(), "version", preset.version))
        throw Error("damaged preset " + path + ": no version number");
    // The codes are read as signed 32-bit numbers; the cast keeps their bits, so a stored -1
    // becomes 0xFFFFFFFF.
    preset.type = static_cast<OSType>(type);
    preset.subtype = static_cast<OSType>(subtype);
    preset.manufacturer = static_cast<OSType>(manufacturer);
    // A damaged parameter blob is the preset's fault, said as such, not a
    // status code from the unit that refuses it.
    std::vector<PresetValue> values;
    presetValues(preset, path, values);
    return preset;
}

// The blob is a run of big-endian records: scope, element and count, then count pairs of id and
// float. A record with two values takes 12 + 2 * 8 = 28 bytes. An empty blob returns true with no
// values, unlike a missing one. After a throw, out may hold the values decoded so far.
bool presetValues(const PresetFile& preset, const std::string& path, std::vector<PresetValue>& out) {
    out.clear();
    CFTypeRef data = valueForKey(preset.dict(), "data");
    if (!data) return false;
    if (CFGetTypeID(data) != CFDataGetTypeID())
        throw Error("damaged preset " + path + ": the parameter data is not a data blob");
    const UInt8* p = CFDataGetBytePtr(static_cast<CFDataRef>(data));
    size_t length = static_cast<size_t>(CFDataGetLength(static_cast<CFDataRef>(data)));
    size_t at = 0;
    while (at < length) {
        if (length - at < 12) throw Error("damaged preset " + path + ": the parameter data ends inside a record");
        UInt32 scope = bigEndian32(p + at), element = bigEndian32(p + at + 4), count = bigEndian32(p + at + 8);
        at += 12;
        // Dividing the bytes left avoids count * 8, which would wrap in 32 bits: 0x20000000 * 8 is
        // 0. With 20 bytes left, 20 / 8 allows two pairs, and a count of 3 is refused.
        if (count > (length - at) / 8)
            throw Error("damaged preset " + path + ": a parameter record runs past the end of the data");
        for (UInt32 i = 0; i < count; ++i, at += 8) {
            PresetValue v;
            v.scope = scope;
            v.element = element;
            v.id = bigEndian32(p + at);
            UInt32 bits = bigEndian32(p + at + 4);
            // Copies the bit pattern rather than converting the number: 0x3F800000 becomes 1.0.
            std::memcpy(&v.value, &bits, sizeof v.value);
            out.push_back(v);
        }
    }
    return true;
}

// Only subtype and manufacturer decide. The type appears in the message alone, as 0 where the
// preset has none.
void checkPresetIdentity(const PresetFile& preset, const std::string& path, const Component& component) {
    const AudioComponentDescription& d = component.description;
    if (preset.subtype != d.componentSubType || preset.manufacturer != d.componentManufacturer)
        throw Error("preset " + path + " is for another unit (" +
                    codes(preset.haveType ? preset.type : 0, preset.subtype, preset.manufacturer) + "), not for " +
                    component.name + " (" + codes(d.componentType, d.componentSubType, d.componentManufacturer) + ")");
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
    // A member is not moved by a plain return, so the explicit move hands over the reference
    // PresetFile held.
    return std::move(preset.plist);
}

void applyPreset(Unit& unit, const std::string& path) {
    PresetFile preset = readPreset(path);
    checkPresetIdentity(preset, path, unit.component());
    checkPresetVersion(preset, path);
    try {
        unit.restoreState(preset.plist.get());
    } catch (const Error& e) {
        throw Error("the unit refused the preset " + path + ": " + e.what());
    }
    std::vector<PresetValue> values;
    presetValues(preset, path, values);
    std::string odd;
    for (const PresetValue& v : values) {
        // The lookup takes an id and nothing else, so values of other scopes or elements are left
        // out of the range check.
        if (v.scope != kAudioUnitScope_Global || v.element != 0) continue;
        const ParameterInfo* p = unit.findParameter(v.id);
        if (!p) continue;
        // Both ends belong to the range: for 0..1, a stored 1.0 passes and 1.5 is listed. The
        // finite test also rejects infinities that an unbounded range would let through.
        if (std::isfinite(v.value) && v.value >= p->minValue && v.value <= p->maxValue) continue;
        if (!odd.empty()) odd += ", ";
        odd += p->name + " " + formatNumber(v.value) + " (" + formatNumber(p->minValue) + ".." +
               formatNumber(p->maxValue) + ")";
    }
    if (!odd.empty())
        warn("preset " + path + " holds values outside their ranges: " + odd + "; loaded as the unit allows");
}

void namePreset(Unit& unit, const std::string& name) {
    CFRef presetName(CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8));
    if (!presetName) throw Error("the preset name is not valid UTF-8");
    // A negative number marks a user preset, as opposed to a factory one. The struct only borrows
    // the string, so presetName has to outlive the call below.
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
