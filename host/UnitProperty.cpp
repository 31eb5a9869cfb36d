/*
 * Fetches a property in two calls, first its size and then its bytes, and checks the unit's answer
 * after each one. The size is held against the caller's bound before any memory is allocated for
 * it.
 */
#include "UnitProperty.h"

namespace host {

OSStatus readPropertyBytes(AudioUnit au, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                           size_t headerSize, size_t recordSize, size_t maxRecords, const std::string& what,
                           std::vector<unsigned char>& out) {
    out.clear();
    UInt32 size = 0;
    Boolean writable = false;
    OSStatus status = AudioUnitGetPropertyInfo(au, id, scope, element, &size, &writable);
    if (status != noErr) return status;
    const size_t limit = headerSize + maxRecords * recordSize;
    if (size > limit)
        throw Error("the unit claims " + std::to_string(size) + " bytes for its " + what + " (property " +
                    std::to_string(id) + "); at most " + std::to_string(limit) + " are read");
    if (size == 0) return noErr;
    out.resize(size);
    UInt32 got = size;
    status = AudioUnitGetProperty(au, id, scope, element, out.data(), &got);
    if (status != noErr) {
        out.clear();
        return status;
    }
    if (got > size)
        throw Error("the unit answered " + std::to_string(got) + " bytes for its " + what + " (property " +
                    std::to_string(id) + ") into room for " + std::to_string(size));
    // A unit may answer with fewer bytes than it claimed; the vector is cut to what was written,
    // so callers can go by its size.
    out.resize(got);
    return noErr;
}

} // namespace host
