// The test executable's own definitions of the platform calls that the
// editor makes. The editor bundle is loaded into this executable, so its
// calls bind to these first (the executable exports them); each one does
// the real call through the next definition in line, records it, and can be
// told to report a failure status instead of the real one.
#pragma once

#include <AudioToolbox/AudioToolbox.h>

#include <string>
#include <vector>

struct PlatformCall {
    std::string name;
    AUEventListenerRef listener = nullptr;  // Create: the new listener
    void* object = nullptr;                 // the registration object or sender
    AudioUnitEvent event{};                 // parameter calls carry a type-0 event
    Float32 value = 0.0f;                   // AUParameterSet and AudioUnitSetProperty
};

namespace PlatformCallLog {

// Forgets the recorded calls and any armed failure.
void reset();

// The recorded listener calls (create, add, remove, dispose), parameter sets
// and property sets, in the order they were made.
std::vector<PlatformCall> calls();
std::vector<PlatformCall> callsNamed(const std::string& name);

// The nth call (1 = the next one) of `name` from now on still does its real
// work but reports `status`. Names are the platform functions' names; also
// AudioUnitGetParameter and AudioUnitGetProperty, which are not recorded.
void failCall(const std::string& name, int nth, OSStatus status);

}  // namespace PlatformCallLog
