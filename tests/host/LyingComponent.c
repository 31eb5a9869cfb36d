/* A component that lies about the sizes of its properties, as a broken or
 * hostile unit might. What it lies about is chosen by the environment
 * variable TARNBY_LYING_COMPONENT, read at each call, so one bundle serves
 * every case of the test:
 *   parameter-list   claims 0xFFFFFFF0 bytes of parameter IDs
 *   channels         claims 0xFFFFFFF0 bytes of channel configurations
 *   editor           claims 0xFFFFFFF0 bytes of editor location
 *   overlong         claims 8 bytes of parameter IDs, then answers 0xFFFFFFF0
 * Every other property is absent and it has no parameters. */
#include <AudioUnit/AudioUnit.h>

#include <stdlib.h>
#include <string.h>

enum {
    kHuge = 0xFFFFFFF0u
};

static int Lies(const char* what) {
    const char* chosen = getenv("TARNBY_LYING_COMPONENT");
    return chosen != NULL && strcmp(chosen, what) == 0;
}

static int Claimed(AudioUnitPropertyID id, AudioUnitScope scope, UInt32* size) {
    if (scope != kAudioUnitScope_Global) return 0;
    if ((id == kAudioUnitProperty_ParameterList && Lies("parameter-list")) ||
        (id == kAudioUnitProperty_SupportedNumChannels && Lies("channels")) ||
        (id == kAudioUnitProperty_CocoaUI && Lies("editor"))) {
        *size = kHuge;
        return 1;
    }
    if (id == kAudioUnitProperty_ParameterList && Lies("overlong")) {
        *size = 2 * sizeof(AudioUnitParameterID);
        return 1;
    }
    return 0;
}

ComponentResult LyingEntry(ComponentParameters* p, void* storage) {
    switch (p->what) {
    case kComponentOpenSelect: {
        void* s = malloc(16);
        if (s == NULL) return memFullErr;
        SetComponentInstanceStorage((ComponentInstance)p->params[0], (Handle)s);
        return noErr;
    }
    case kComponentCloseSelect: free(storage); return noErr;
    case kComponentCanDoSelect:
        return p->params[0] >= kComponentVersionSelect && p->params[0] <= kAudioUnitGetPropertySelect;
    case kComponentVersionSelect: return 0x00010000;
    case kAudioUnitInitializeSelect:
    case kAudioUnitUninitializeSelect: return noErr;
    case kAudioUnitGetPropertyInfoSelect: {
        UInt32 size = 0;
        if (!Claimed((AudioUnitPropertyID)p->params[0], (AudioUnitScope)p->params[1], &size))
            return kAudioUnitErr_InvalidProperty;
        if (p->params[3]) *(UInt32*)p->params[3] = size;
        if (p->params[4]) *(Boolean*)p->params[4] = 0;
        return noErr;
    }
    case kAudioUnitGetPropertySelect: {
        UInt32 size = 0;
        AudioUnitPropertyID id = (AudioUnitPropertyID)p->params[0];
        UInt32* ioSize = (UInt32*)p->params[4];
        if (!Claimed(id, (AudioUnitScope)p->params[1], &size)) return kAudioUnitErr_InvalidProperty;
        if (ioSize == NULL || p->params[3] == 0) return paramErr;
        if (Lies("overlong")) {
            /* Writes what it was given room for and claims far more. */
            AudioUnitParameterID ids[2] = {0, 1};
            memcpy((void*)p->params[3], ids, *ioSize < sizeof ids ? *ioSize : sizeof ids);
            *ioSize = kHuge;
        }
        return noErr;
    }
    case kAudioUnitGetParameterSelect:
    case kAudioUnitSetParameterSelect: return kAudioUnitErr_InvalidParameter;
    default: return kAudioUnitErr_InvalidProperty;
    }
}
