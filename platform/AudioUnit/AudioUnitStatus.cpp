// Texts for the status codes a host is likely to meet, so that a failure can
// be printed as more than a bare number.

#include <AudioUnit/AudioUnit.h>

namespace {

// Pairs a code with a string literal, so neither member needs releasing.
struct StatusText {
    OSStatus status;
    const char* text;
};

// Each text begins with the constant's name, so printed output can be searched for it. The table
// is read from the top and the first match wins, so a second entry for the same code would never
// be reached.
const StatusText kStatusTexts[] = {
    {noErr, "noErr: no error"},
    {paramErr, "paramErr: a parameter or handle is not valid"},
    {fnfErr, "fnfErr: file or resource not found"},
    {memFullErr, "memFullErr: out of memory"},
    {invalidComponentID, "invalidComponentID: not a valid component"},
    {badComponentSelector, "badComponentSelector: the component does not handle this call"},
    {kAudioUnitErr_InvalidProperty, "kAudioUnitErr_InvalidProperty: the property is not supported"},
    {kAudioUnitErr_InvalidParameter, "kAudioUnitErr_InvalidParameter: the parameter is not supported"},
    {kAudioUnitErr_InvalidElement, "kAudioUnitErr_InvalidElement: the element does not exist in that scope"},
    {kAudioUnitErr_NoConnection, "kAudioUnitErr_NoConnection: the unit has no input to pull from"},
    {kAudioUnitErr_FailedInitialization, "kAudioUnitErr_FailedInitialization: the unit could not be initialized"},
    {kAudioUnitErr_TooManyFramesToProcess,
     "kAudioUnitErr_TooManyFramesToProcess: more frames than the maximum frames per slice"},
    {kAudioUnitErr_InvalidFile, "kAudioUnitErr_InvalidFile: the component's file or bundle is not usable"},
    {kAudioUnitErr_FormatNotSupported, "kAudioUnitErr_FormatNotSupported: the stream format is not supported"},
    {kAudioUnitErr_Uninitialized, "kAudioUnitErr_Uninitialized: the unit is not initialized"},
    {kAudioUnitErr_InvalidScope, "kAudioUnitErr_InvalidScope: the scope is not valid for this call"},
    {kAudioUnitErr_PropertyNotWritable, "kAudioUnitErr_PropertyNotWritable: the property cannot be set"},
    {kAudioUnitErr_CannotDoInCurrentContext,
     "kAudioUnitErr_CannotDoInCurrentContext: the call is not possible in the unit's current state"},
    {kAudioUnitErr_InvalidPropertyValue, "kAudioUnitErr_InvalidPropertyValue: the property value is not valid"},
    {kAudioUnitErr_PropertyNotInUse, "kAudioUnitErr_PropertyNotInUse: the property has no value at present"},
    {kAudioUnitErr_Initialized, "kAudioUnitErr_Initialized: not possible while the unit is initialized"},
    {kAudioUnitErr_InvalidOfflineRender, "kAudioUnitErr_InvalidOfflineRender: the unit cannot render offline"},
    {kAudioUnitErr_Unauthorized, "kAudioUnitErr_Unauthorized: the component is not authorized to run"},
};

} // namespace

// Answers with a pointer to static text on every path, so the result is never NULL, stays valid
// for the whole run and must not be freed. It touches no shared state that changes, so threads may
// call it at the same time.
extern "C" const char* AudioUnitStatusDescription(OSStatus inStatus)
{
    // A linear search is enough for a short table and needs no sorted order, so a new code can be
    // added at any place. noErr stands first and is found at once.
    for (const StatusText& s : kStatusTexts)
        if (s.status == inStatus) return s.text;
    // A code outside the table, such as 1, ends here. The number is not part of the text, so a
    // caller who wants to show it must print it as well.
    return "unknown status";
}
