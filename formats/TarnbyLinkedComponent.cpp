// Every format's module has the component's code and a private copy of the
// framework libraries linked in, and registers the component in process
// under its fixed codes. Only the format's entry leaves the module, so this
// copy never meets another module's, nor a library of the same name that
// the host process already has.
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
