// Registering a component bundle by its path, the way every test that opens
// a built component starts: a file URL for the path, then the registry call.
#ifndef TARNBY_TESTS_BUNDLEREGISTRATION_H
#define TARNBY_TESTS_BUNDLEREGISTRATION_H

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace testsupport {

// The registry's answer for the bundle at path; *out is its first component.
inline OSStatus RegisterBundle(const std::string& path, AudioComponent* out)
{
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(path.c_str()),
                                                           static_cast<CFIndex>(path.size()), true);
    if (url == nullptr) return paramErr;
    const OSStatus err = AudioComponentRegisterBundle(url, out);
    CFRelease(url);
    return err;
}

// The bundle's first component, or NULL when the registry refuses it.
inline AudioComponent RegisteredComponent(const std::string& path)
{
    AudioComponent component = nullptr;
    return RegisterBundle(path, &component) == noErr ? component : nullptr;
}

} // namespace testsupport

#endif
