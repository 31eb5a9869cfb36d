// Arbitrary bytes through the property-list reader and the saved-state
// restore. Every input is tried twice: as a property list (what a host reads
// from an .aupreset file) and as the parameter blob of an otherwise valid
// state, which the reader would rarely produce by mutation alone. Whatever a
// restore accepts must save, restore into a fresh instance and save again to
// an equal dictionary, also through the XML form.
#include "FuzzPlatform.h"
#include "StateFixtureUnit.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Aborts instead of returning a failure, so that libFuzzer takes the input for a crash and keeps
// it.
void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "state fuzzer: %s\n", what);
        std::abort();
    }
}

// The caller owns the returned reference and must release it.
CFPropertyListRef Save(StateFixtureUnit& unit)
{
    CFPropertyListRef state = nullptr;
    Check(unit.SaveState(&state) == noErr && state != nullptr, "SaveState failed");
    return state;
}

// Writes the state as XML and parses that into a new property list, which the caller releases; the
// state passed in stays the caller's.
CFPropertyListRef ThroughXML(CFPropertyListRef state)
{
    CFErrorRef error = nullptr;
    CFDataRef xml = CFPropertyListCreateData(nullptr, state, kCFPropertyListXMLFormat_v1_0, 0, &error);
    if (error != nullptr) {
        // The reason goes out here because the check below aborts with a fixed text only.
        CFStringRef why = CFErrorCopyDescription(error);
        char text[512] = "";
        if (why != nullptr) {
            CFStringGetCString(why, text, sizeof(text), kCFStringEncodingUTF8);
            CFRelease(why);
        }
        std::fprintf(stderr, "state fuzzer: writing XML: %s\n", text);
        CFRelease(error);
    }
    Check(xml != nullptr, "a saved state does not serialize");
    // Cleared so that the release below can only meet an error from this read, not one already
    // released above.
    error = nullptr;
    CFPropertyListRef back = CFPropertyListCreateWithData(nullptr, xml, kCFPropertyListImmutable, nullptr, &error);
    if (error != nullptr) CFRelease(error);
    CFRelease(xml);
    Check(back != nullptr, "a serialized state does not read back");
    return back;
}

// Restores the value, which stays the caller's, into an uninitialized and an initialized unit.
// Both must return the same status; only an accepted value goes on to the round trips.
void Exercise(CFPropertyListRef value)
{
    StateFixtureUnit unit(FuzzInstance());
    unit.PostConstructor();
    // Not checked here: a refusal is a proper answer to a damaged state.
    const OSStatus status = unit.RestoreState(value);

    // The same value on an initialized instance, through the property set.
    StateFixtureUnit running(FuzzInstance());
    running.PostConstructor();
    Check(running.DoInitialize() == noErr, "the fixture does not initialize");
    // The property's data is the reference itself, hence the address of the variable and the size
    // of a pointer.
    Check(running.DispatchSetProperty(kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &value, sizeof(value)) ==
              status,
          "a restore gives another result on an initialized instance");
    // Saved whatever the status was: after a refused restore the unit must still be able to save.
    CFPropertyListRef runningState = Save(running);
    CFRelease(runningState);
    running.PreDestructor();

    if (status == noErr) {
        CFPropertyListRef first = Save(unit);
        StateFixtureUnit fresh(FuzzInstance());
        fresh.PostConstructor();
        Check(fresh.RestoreState(first) == noErr, "a saved state is refused");
        CFPropertyListRef second = Save(fresh);
        // The first save is the yardstick, not the input, which may differ from what a unit
        // writes. CFEqual compares contents, so two separate dictionaries can match.
        Check(CFEqual(first, second), "save, restore, save changed the state");

        CFPropertyListRef read = ThroughXML(first);
        StateFixtureUnit reread(FuzzInstance());
        reread.PostConstructor();
        Check(reread.RestoreState(read) == noErr, "a saved state read back from XML is refused");
        CFPropertyListRef third = Save(reread);
        Check(CFEqual(first, third), "the XML form of a saved state restores differently");
        CFRelease(read);
        CFRelease(third);
        CFRelease(second);
        CFRelease(first);
        reread.PreDestructor();
        fresh.PreDestructor();
    }
    // Runs on both paths, before the destructor at the end of the scope.
    unit.PreDestructor();
}

void SetNumber(CFMutableDictionaryRef dict, CFStringRef key, SInt32 value)
{
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    // The dictionary retains the number, so the reference made here is released next.
    CFDictionarySetValue(dict, key, number);
    CFRelease(number);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFDataRef bytes = CFDataCreate(nullptr, data, static_cast<CFIndex>(size));

    CFErrorRef error = nullptr;
    CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, nullptr, &error);
    if (error != nullptr) CFRelease(error);
    // Null when the bytes are no property list; the second try below still runs.
    if (plist != nullptr) {
        Exercise(plist);
        CFRelease(plist);
    }

    CFMutableDictionaryRef state =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SetNumber(state, CFSTR("version"), 0);
    // The cast keeps the code's 32 bits. Four ASCII characters start with a byte of at most 0x7F,
    // so such a code stays positive.
    SetNumber(state, CFSTR("type"), static_cast<SInt32>(kFuzzType));
    SetNumber(state, CFSTR("subtype"), static_cast<SInt32>(kFuzzSubType));
    SetNumber(state, CFSTR("manufacturer"), static_cast<SInt32>(kFuzzManufacturer));
    // An empty input still makes an entry here, with a length of zero.
    CFDictionarySetValue(state, CFSTR("data"), bytes);
    Exercise(state);
    CFRelease(state);

    CFRelease(bytes);
    return 0;
}
