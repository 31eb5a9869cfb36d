#include "TarnbyParameters.h"
#include "Tarnby.h"

const CFStringRef kParameter_mainvol_L_Name = CFSTR("Dry(L)");
const CFStringRef kParameter_mainvol_R_Name = CFSTR("Dry(R)");
const CFStringRef kParameter_echovol_L_Name = CFSTR("Wet(L)");
const CFStringRef kParameter_echovol_R_Name = CFSTR("Wet(R)");
const CFStringRef kParameter_echoFB_Name = CFSTR("FeedBack");
const CFStringRef kParameter_echodelay_Name = CFSTR("Delay");
const CFStringRef kParameter_firC0_Name = CFSTR("Filter a0");
const CFStringRef kParameter_firC1_Name = CFSTR("Filter a1");
const CFStringRef kParameter_firC2_Name = CFSTR("Filter a2");
const CFStringRef kParameter_firC3_Name = CFSTR("Filter a3");
const CFStringRef kParameter_firC4_Name = CFSTR("Filter a4");
const CFStringRef kParameter_firC5_Name = CFSTR("Filter a5");
const CFStringRef kParameter_firC6_Name = CFSTR("Filter a6");
const CFStringRef kParameter_firC7_Name = CFSTR("Filter a7");

namespace {
constexpr AudioUnitParameterUnit kIndexed = kAudioUnitParameterUnit_Indexed;
}

// The ID and its name in code, both from the one list of IDs.
#define ID(name) kParam_##name, #name

// Row order is ID order: the constructor sets the defaults in this order.
const TarnbyParameterRow kTarnbyParameters[kNumberOfParameters] = {
    {ID(mainvol_L), &kParameter_mainvol_L_Name, "Dry(L)", kIndexed, -128.0f, 127.0f, 127.0f},
    {ID(mainvol_R), &kParameter_mainvol_R_Name, "Dry(R)", kIndexed, -128.0f, 127.0f, 127.0f},
    {ID(echovol_L), &kParameter_echovol_L_Name, "Wet(L)", kIndexed, -128.0f, 127.0f, 50.0f},
    {ID(echovol_R), &kParameter_echovol_R_Name, "Wet(R)", kIndexed, -128.0f, 127.0f, -50.0f},
    {ID(echoFB), &kParameter_echoFB_Name, "FeedBack", kIndexed, -128.0f, 127.0f, -70.0f},
    {ID(echodelay), &kParameter_echodelay_Name, "Delay", kIndexed, 0.0f, 15.0f, 6.0f},
    {ID(firC0), &kParameter_firC0_Name, "Filter a0", kIndexed, -128.0f, 127.0f, 127.0f},
    {ID(firC1), &kParameter_firC1_Name, "Filter a1", kIndexed, -128.0f, 127.0f, 0.0f},
    {ID(firC2), &kParameter_firC2_Name, "Filter a2", kIndexed, -128.0f, 127.0f, 0.0f},
    {ID(firC3), &kParameter_firC3_Name, "Filter a3", kIndexed, -128.0f, 127.0f, 0.0f},
    {ID(firC4), &kParameter_firC4_Name, "Filter a4", kIndexed, -128.0f, 127.0f, 0.0f},
    {ID(firC5), &kParameter_firC5_Name, "Filter a5", kIndexed, -128.0f, 127.0f, 0.0f},
    {ID(firC6), &kParameter_firC6_Name, "Filter a6", kIndexed, -128.0f, 127.0f, 0.0f},
    {ID(firC7), &kParameter_firC7_Name, "Filter a7", kIndexed, -128.0f, 127.0f, 0.0f},
};

#undef ID

OSStatus TarnbyGetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                AudioUnitParameterInfo& outParameterInfo)
{
    // Hosts see these flags even on a refused call.
    outParameterInfo.flags = kAudioUnitParameterFlag_IsReadable | kAudioUnitParameterFlag_IsWritable;
    // A parameter in another scope does not exist; that is reported as a bad
    // parameter, not as a bad scope.
    if (inScope != kAudioUnitScope_Global) return kAudioUnitErr_InvalidParameter;
    if (inParameterID >= kNumberOfParameters) return kAudioUnitErr_InvalidParameter;

    const TarnbyParameterRow& row = kTarnbyParameters[inParameterID];
    // A constant string: not retained, and no CFNameRelease flag, so the
    // caller never releases it.
    outParameterInfo.cfNameString = *row.name;
    outParameterInfo.flags |= kAudioUnitParameterFlag_HasCFNameString;
    CFStringGetCString(*row.name, outParameterInfo.name, sizeof(outParameterInfo.name), kCFStringEncodingUTF8);
    outParameterInfo.unit = row.unit;
    outParameterInfo.minValue = row.minValue;
    outParameterInfo.maxValue = row.maxValue;
    outParameterInfo.defaultValue = row.defaultValue;
    return noErr;
}
