// CLAP: hosts expect one file, so the component's code and a private copy of
// the framework libraries are linked into it, and the component is registered
// in process under its fixed codes. Only clap_entry leaves the file, so this
// copy never meets the shared one another format's bundle brings along.
#include "TarnbyComponent.h"

#include <CoreFoundation/CoreFoundation.h>

#ifndef TARNBY_COMPONENT_SUBTYPE_CODE
#error the component codes come from the build
#endif

extern "C" OSStatus TarnbyEntry(ComponentParameters* params, void* obj);

AudioComponent TarnbyFormatComponent(std::string& why) {
    const AudioComponentDescription description{TARNBY_COMPONENT_TYPE_CODE, TARNBY_COMPONENT_SUBTYPE_CODE,
                                                TARNBY_COMPONENT_MANUFACTURER_CODE, 0, 0};
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, TARNBY_COMPONENT_NAME, kCFStringEncodingUTF8);
    AudioComponent component =
        name ? AudioComponentRegister(&description, name, TARNBY_COMPONENT_VERSION, TarnbyEntry) : nullptr;
    if (name) CFRelease(name);
    if (!component) why = "the linked-in component cannot be registered";
    return component;
}
