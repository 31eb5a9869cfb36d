// .aupreset files: an XML property list of the unit's class-info dictionary,
// read with the checks a unit would make and written safely.
#ifndef TARNBY_HOST_PRESET_H
#define TARNBY_HOST_PRESET_H

#include "Component.h"
#include "OutputFile.h"

#include <string>

namespace host {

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

// One stored parameter value of the "data" blob.
struct PresetValue {
    UInt32 scope = 0, element = 0;
    AudioUnitParameterID id = 0;
    float value = 0;
};
// The values the blob holds, in its order; false when there is no blob.
// Throws Error("damaged preset ...") for a blob that is not one (readPreset
// has already checked that, so this throws only on presets made by hand).
bool presetValues(const PresetFile& preset, const std::string& path, std::vector<PresetValue>& out);
// The checks a unit would make, as errors that say which: another unit, or a
// version this program does not read.
void checkPresetIdentity(const PresetFile& preset, const std::string& path, const Component& component);
void checkPresetVersion(const PresetFile& preset, const std::string& path);
// readPreset and both checks.
CFRef loadPreset(const std::string& path, const Component& component);
// loadPreset, then the state given to the unit. Values that are not finite
// or lie outside their parameter's range are loaded as the unit allows, with
// one warning naming them.
void applyPreset(Unit& unit, const std::string& path);
// Presets and property lists larger than this are refused before reading:
// a real one is a few kilobytes.
constexpr size_t kMaxPropertyListBytes = 16u << 20;
// The bytes of a small file, read with that bound; Error naming the file and
// the cause otherwise (a directory, too large, unreadable).
std::string readBoundedFile(const std::string& path, const char* what, size_t limit = kMaxPropertyListBytes);

// Value of a signed 32-bit number entry, false if absent or not a number.
bool numberFor(CFDictionaryRef dict, const char* key, SInt32& out);

// The name the unit stores in its state (present-preset property).
void namePreset(Unit& unit, const std::string& name);
// The unit's state as an XML property list, written through the safe writer:
// the old file stays as it was on any failure.
void savePreset(Unit& unit, const std::string& path, const OutputRules& rules = {});

} // namespace host

#endif
