/* The real Tarnby unit behind an entry point that breaks one rule, for the
 * tests that tarnby validate finds the break and names the check. The entry
 * loads the built Tarnby executable and forwards every call to TarnbyEntry,
 * except what its variant breaks:
 *   WrongVersionEntry    breaks nothing itself: its bundle's Info.plist
 *                        registers another version than the unit answers
 *   RefusingFormatEntry  refuses every stream format at 22050 Hz, a valid one
 *   CrashingResetEntry   aborts the process in a reset
 *   LeakingStateEntry    leaks every saved state it hands out
 *   SevenFramesEntry     loses the last frame of every 7-frame render
 *   HalfRestoreEntry     renders at half gain once a state was restored
 *   ShortTailEntry       reports a tail time of 10 ms
 *   DeafFilterEntry      keeps parameter 7 to itself: read back, never heard
 *   LateEventsEntry      acts on events for any parameter but the first at
 *                        the start of the render, not at their frame
 *   RunawayEntry         multiplies its output by 1000 at the largest feedback
 *   EagerRenderEntry     answers noErr to a render before initializing
 *   ShortBufferEntry     renders into buffers too small for the frames, as
 *                        far as they go, and answers noErr */
#include <AudioUnit/AudioUnit.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <alloca.h>
#include <stdlib.h>
#include <string.h>

static pthread_once_t gOnce = PTHREAD_ONCE_INIT;
static AudioComponentEntryProc gTarnby;

static void Load(void) {
    void* handle = dlopen(TARNBY_UNIT_EXECUTABLE, RTLD_NOW | RTLD_LOCAL);
    if (handle != NULL) gTarnby = (AudioComponentEntryProc)dlsym(handle, "TarnbyEntry");
}

static ComponentResult Forward(ComponentParameters* p, void* storage) {
    pthread_once(&gOnce, Load);
    if (gTarnby == NULL) return p->what == kComponentOpenSelect ? kAudioUnitErr_FailedInitialization : paramErr;
    return gTarnby(p, storage);
}

ComponentResult WrongVersionEntry(ComponentParameters* p, void* storage) { return Forward(p, storage); }

ComponentResult RefusingFormatEntry(ComponentParameters* p, void* storage) {
    if (p->what == kAudioUnitSetPropertySelect &&
        (AudioUnitPropertyID)p->params[0] == kAudioUnitProperty_StreamFormat && p->params[3] != 0 &&
        (UInt32)p->params[4] >= sizeof(AudioStreamBasicDescription) &&
        ((const AudioStreamBasicDescription*)p->params[3])->mSampleRate == 22050.0)
        return kAudioUnitErr_FormatNotSupported;
    return Forward(p, storage);
}

/* Dies inside a reset, as a unit with a fault there would: the run must report
 * the check that met it and go on with the others. */
ComponentResult CrashingResetEntry(ComponentParameters* p, void* storage) {
    if (p->what == kAudioUnitResetSelect) abort();
    return Forward(p, storage);
}

/* Keeps an extra reference to every saved state it hands out: the state is
 * never freed, as with a unit that leaks its saved state. */
ComponentResult LeakingStateEntry(ComponentParameters* p, void* storage) {
    ComponentResult result = Forward(p, storage);
    if (result == noErr && p->what == kAudioUnitGetPropertySelect &&
        (AudioUnitPropertyID)p->params[0] == kAudioUnitProperty_ClassInfo && p->params[3] != 0) {
        CFPropertyListRef state = *(CFPropertyListRef*)p->params[3];
        if (state != NULL) CFRetain(state);
    }
    return result;
}

/* The arguments of a call after the instance, one long each (a float as its bits). */
static UInt32 ArgU32(const ComponentParameters* p, int i) {
    return (UInt32)((unsigned long)p->params[i] & 0xFFFFFFFFul);
}
static float ArgFloat(const ComponentParameters* p, int i) {
    UInt32 bits = ArgU32(p, i);
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

static int IsRender(const ComponentParameters* p) { return p->what == kAudioUnitRenderSelect; }
static UInt32 RenderFrames(const ComponentParameters* p) { return ArgU32(p, 3); }
static AudioBufferList* RenderData(const ComponentParameters* p) { return (AudioBufferList*)p->params[4]; }

static void ScaleOutput(AudioBufferList* data, UInt32 frames, float gain) {
    for (UInt32 b = 0; b < data->mNumberBuffers; ++b) {
        float* x = (float*)data->mBuffers[b].mData;
        if (x == NULL) continue;
        for (UInt32 i = 0; i < frames; ++i) x[i] *= gain;
    }
}

ComponentResult SevenFramesEntry(ComponentParameters* p, void* storage) {
    ComponentResult result = Forward(p, storage);
    if (result == noErr && IsRender(p) && RenderFrames(p) == 7) {
        AudioBufferList* data = RenderData(p);
        for (UInt32 b = 0; b < data->mNumberBuffers; ++b)
            if (data->mBuffers[b].mData != NULL) ((float*)data->mBuffers[b].mData)[6] = 0.0f;
    }
    return result;
}

/* The instances a state was restored into. */
#define kMostRestored 64
static _Atomic(void*) gRestored[kMostRestored];

static int WasRestored(void* storage) {
    for (int i = 0; i < kMostRestored; ++i)
        if (atomic_load(&gRestored[i]) == storage) return 1;
    return 0;
}

ComponentResult HalfRestoreEntry(ComponentParameters* p, void* storage) {
    ComponentResult result = Forward(p, storage);
    if (result != noErr) return result;
    if (p->what == kAudioUnitSetPropertySelect && (AudioUnitPropertyID)p->params[0] == kAudioUnitProperty_ClassInfo &&
        !WasRestored(storage)) {
        for (int i = 0; i < kMostRestored; ++i) {
            void* expected = NULL;
            if (atomic_compare_exchange_strong(&gRestored[i], &expected, storage)) break;
        }
    }
    if (p->what == kComponentCloseSelect)
        for (int i = 0; i < kMostRestored; ++i) {
            void* expected = storage;
            atomic_compare_exchange_strong(&gRestored[i], &expected, NULL);
        }
    if (IsRender(p) && WasRestored(storage)) ScaleOutput(RenderData(p), RenderFrames(p), 0.5f);
    return result;
}

ComponentResult ShortTailEntry(ComponentParameters* p, void* storage) {
    ComponentResult result = Forward(p, storage);
    if (result == noErr && p->what == kAudioUnitGetPropertySelect &&
        (AudioUnitPropertyID)p->params[0] == kAudioUnitProperty_TailTime && p->params[3] != 0)
        *(Float64*)p->params[3] = 0.01;
    return result;
}

/* Parameter 7's value, held here and never passed on: every instance reads
 * back what was set, and none hears it. */
static _Atomic UInt32 gDeafBits; /* 0.0f */

ComponentResult DeafFilterEntry(ComponentParameters* p, void* storage) {
    if (p->what == kAudioUnitSetParameterSelect && ArgU32(p, 0) == 7 && ArgU32(p, 1) == kAudioUnitScope_Global) {
        atomic_store(&gDeafBits, ArgU32(p, 3));
        return noErr;
    }
    if (p->what == kAudioUnitGetParameterSelect && ArgU32(p, 0) == 7 && ArgU32(p, 1) == kAudioUnitScope_Global &&
        p->params[3] != 0) {
        UInt32 bits = atomic_load(&gDeafBits);
        memcpy((void*)p->params[3], &bits, sizeof bits);
        return noErr;
    }
    if (p->what == kAudioUnitScheduleParametersSelect && p->params[0] != 0 && ArgU32(p, 1) == 1 &&
        ((const AudioUnitParameterEvent*)p->params[0])->parameter == 7)
        return noErr;
    return Forward(p, storage);
}

ComponentResult LateEventsEntry(ComponentParameters* p, void* storage) {
    if (p->what == kAudioUnitScheduleParametersSelect && p->params[0] != 0 && ArgU32(p, 1) == 1) {
        AudioUnitParameterEvent ev = *(const AudioUnitParameterEvent*)p->params[0];
        if (ev.parameter != 0 && ev.eventType == kParameterEvent_Immediate) {
            ev.eventValues.immediate.bufferOffset = 0;
            ComponentParameters* copy = (ComponentParameters*)alloca(sizeof(ComponentParameters) + 2 * sizeof(long));
            memcpy(copy, p, sizeof(ComponentParameters) + sizeof(long));
            copy->params[0] = (long)&ev;
            return Forward(copy, storage);
        }
    }
    return Forward(p, storage);
}

static _Atomic int gFullFeedback;

ComponentResult RunawayEntry(ComponentParameters* p, void* storage) {
    ComponentResult result = Forward(p, storage);
    if (result != noErr) return result;
    if (p->what == kAudioUnitSetParameterSelect && ArgU32(p, 0) == 4)
        atomic_store(&gFullFeedback, ArgFloat(p, 3) == 127.0f);
    if (IsRender(p) && atomic_load(&gFullFeedback)) ScaleOutput(RenderData(p), RenderFrames(p), 1000.0f);
    return result;
}

ComponentResult EagerRenderEntry(ComponentParameters* p, void* storage) {
    ComponentResult result = Forward(p, storage);
    return IsRender(p) && result == kAudioUnitErr_Uninitialized ? noErr : result;
}

/* Too small a host buffer is rendered into the unit's own and copied back as
 * far as it goes: nothing is overrun, yet the host was told all the frames
 * are there. */
ComponentResult ShortBufferEntry(ComponentParameters* p, void* storage) {
    if (!IsRender(p) || p->params[4] == 0) return Forward(p, storage);
    AudioBufferList* data = RenderData(p);
    UInt32 frames = RenderFrames(p), bytes = frames * sizeof(float);
    int shortBuffer = 0;
    for (UInt32 b = 0; b < data->mNumberBuffers; ++b)
        if (data->mBuffers[b].mData != NULL && data->mBuffers[b].mDataByteSize < bytes) shortBuffer = 1;
    if (!shortBuffer || data->mNumberBuffers == 0 || data->mNumberBuffers > 8) return Forward(p, storage);
    unsigned char listBytes[sizeof(AudioBufferList) + 8 * sizeof(AudioBuffer)];
    AudioBufferList* own = (AudioBufferList*)listBytes;
    own->mNumberBuffers = data->mNumberBuffers;
    for (UInt32 b = 0; b < data->mNumberBuffers; ++b) own->mBuffers[b] = (AudioBuffer){1, bytes, NULL};
    ComponentParameters* copy = (ComponentParameters*)alloca(sizeof(ComponentParameters) + 5 * sizeof(long));
    memcpy(copy, p, sizeof(ComponentParameters) + 4 * sizeof(long));
    copy->params[4] = (long)own;
    ComponentResult result = Forward(copy, storage);
    if (result != noErr) return result;
    for (UInt32 b = 0; b < data->mNumberBuffers; ++b) {
        UInt32 n = data->mBuffers[b].mDataByteSize < bytes ? data->mBuffers[b].mDataByteSize : bytes;
        if (data->mBuffers[b].mData != NULL && own->mBuffers[b].mData != NULL)
            memcpy(data->mBuffers[b].mData, own->mBuffers[b].mData, n);
    }
    return noErr;
}
