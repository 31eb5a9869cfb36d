// The fourteen parameters as one constant table: IDs, names, ranges and
// defaults. The unit's constructor, its parameter-info answers and the tests
// all read this table, so a name or a default lives in exactly one place.
#ifndef TARNBY_UNIT_TARNBYPARAMETERS_H
#define TARNBY_UNIT_TARNBYPARAMETERS_H

#include "TarnbyIdentity.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>

// Host-visible names; constant strings owned by the unit for the life of the
// program, never released by anyone.
extern const CFStringRef kParameter_mainvol_L_Name;
extern const CFStringRef kParameter_mainvol_R_Name;
extern const CFStringRef kParameter_echovol_L_Name;
extern const CFStringRef kParameter_echovol_R_Name;
extern const CFStringRef kParameter_echoFB_Name;
extern const CFStringRef kParameter_echodelay_Name;
extern const CFStringRef kParameter_firC0_Name;
extern const CFStringRef kParameter_firC1_Name;
extern const CFStringRef kParameter_firC2_Name;
extern const CFStringRef kParameter_firC3_Name;
extern const CFStringRef kParameter_firC4_Name;
extern const CFStringRef kParameter_firC5_Name;
extern const CFStringRef kParameter_firC6_Name;
extern const CFStringRef kParameter_firC7_Name;

struct TarnbyParameterRow {
    AudioUnitParameterID id;
    const char* idName;      // the ID's name in code, e.g. "mainvol_L"
    const CFStringRef* name; // the name constant
    const char* hostName;    // its text, e.g. "Dry(L)"
    AudioUnitParameterUnit unit;
    AudioUnitParameterValue minValue;
    AudioUnitParameterValue maxValue;
    AudioUnitParameterValue defaultValue;
};

// Indexed by parameter ID.
extern const TarnbyParameterRow kTarnbyParameters[kNumberOfParameters];

// The parameter-info answer for (scope, ID), as the unit gives it to hosts.
// Writes the readable/writable flags before any test; on success also the
// name (CF and C), unit, range and default. Other fields are left alone.
OSStatus TarnbyGetParameterInfo(AudioUnitScope inScope, AudioUnitParameterID inParameterID,
                                AudioUnitParameterInfo& outParameterInfo);

#endif
