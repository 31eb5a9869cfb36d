// Scheduled parameter events for render tests, by what they do rather than
// by the union member they fill.
#ifndef TARNBY_TESTS_PARAMETEREVENTS_H
#define TARNBY_TESTS_PARAMETEREVENTS_H

#include <AudioUnit/AudioUnit.h>

namespace testsupport {

// value from offset frames into the next render on.
inline AudioUnitParameterEvent Immediate(AudioUnitParameterID id, UInt32 offset, Float32 value)
{
    AudioUnitParameterEvent e{};
    e.scope = kAudioUnitScope_Global;
    e.parameter = id;
    e.eventType = kParameterEvent_Immediate;
    e.eventValues.immediate.bufferOffset = offset;
    e.eventValues.immediate.value = value;
    return e;
}

// A line from `from` to `to` over duration frames, starting start frames into
// the next render (negative: begun before it).
inline AudioUnitParameterEvent Ramp(AudioUnitParameterID id, SInt32 start, UInt32 duration, Float32 from, Float32 to)
{
    AudioUnitParameterEvent e{};
    e.scope = kAudioUnitScope_Global;
    e.parameter = id;
    e.eventType = kParameterEvent_Ramped;
    e.eventValues.ramp.startBufferOffset = start;
    e.eventValues.ramp.durationInFrames = duration;
    e.eventValues.ramp.startValue = from;
    e.eventValues.ramp.endValue = to;
    return e;
}

} // namespace testsupport

#endif
