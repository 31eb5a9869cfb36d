// Reading variable-size properties from a unit without trusting the sizes it
// reports: a broken or hostile unit must not make the host allocate gigabytes
// on its word, nor make it read past the buffer it was given.
#ifndef TARNBY_HOST_UNITPROPERTY_H
#define TARNBY_HOST_UNITPROPERTY_H

#include "Status.h"

#include <cstring>
#include <vector>

namespace host {

// Largest answers this program reads. Far above what any real unit needs
// (a parameter list of 65536 IDs is 256 KiB), far below what would hurt.
constexpr size_t kMaxParameterCount = 65536;
constexpr size_t kMaxChannelConfigurations = 1024;
constexpr size_t kMaxEditorClasses = 64;

// The property's bytes, of at most headerSize + maxRecords * recordSize.
// Returns the unit's status when it refuses the property (out is empty then).
// Throws Error naming the property when the size it claims is larger than
// that bound, or when it answers with more bytes than it was given room for.
OSStatus readPropertyBytes(AudioUnit au, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                           size_t headerSize, size_t recordSize, size_t maxRecords, const std::string& what,
                           std::vector<unsigned char>& out);

// An array property of records of T, as many whole records as the unit gave.
template <typename T>
OSStatus readPropertyArray(AudioUnit au, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                           size_t maxRecords, const std::string& what, std::vector<T>& out) {
    std::vector<unsigned char> bytes;
    out.clear();
    OSStatus status = readPropertyBytes(au, id, scope, element, 0, sizeof(T), maxRecords, what, bytes);
    if (status != noErr) return status;
    out.resize(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return noErr;
}

} // namespace host

#endif
