// The registry as the fuzz target needs it: one instance, registered under the
// component's codes, so that restores get past the identity checks.
#include "FuzzPlatform.h"

#include <AudioToolbox/AudioToolbox.h>

#include <cstring>

namespace {
int sInstanceTag;
int sComponentTag;
} // namespace

AudioComponentInstance FuzzInstance() { return reinterpret_cast<AudioComponentInstance>(&sInstanceTag); }

extern "C" AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance inInstance)
{
    return inInstance == FuzzInstance() ? reinterpret_cast<AudioComponent>(&sComponentTag) : nullptr;
}

extern "C" OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDesc)
{
    if (outDesc == nullptr || inComponent != reinterpret_cast<AudioComponent>(&sComponentTag)) return paramErr;
    std::memset(outDesc, 0, sizeof(*outDesc));
    outDesc->componentType = kFuzzType;
    outDesc->componentSubType = kFuzzSubType;
    outDesc->componentManufacturer = kFuzzManufacturer;
    return noErr;
}

// Nothing is connected: a unit that pulls input gets the platform's answer.
extern "C" OSStatus AudioUnitRender(AudioUnit, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32,
                                    AudioBufferList*)
{
    return kAudioUnitErr_NoConnection;
}

// Nobody listens in the fuzz process: the band controls' announcements go nowhere.
extern "C" OSStatus AUEventListenerNotify(AUEventListenerRef, void*, const AudioUnitEvent*) { return noErr; }
