/* The real Tarnby unit behind an entry point that breaks one rule, for the
 * tests that tarnby validate finds the break and names the check. The entry
 * loads the built Tarnby executable and forwards every call to TarnbyEntry,
 * except what its variant breaks:
 *   WrongVersionEntry    breaks nothing itself: its bundle's Info.plist
 *                        registers another version than the unit answers
 *   RefusingFormatEntry  refuses every stream format at 22050 Hz, a valid one
 *   CrashingResetEntry   aborts the process in a reset
 *   LeakingStateEntry    leaks every saved state it hands out */
#include <AudioUnit/AudioUnit.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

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
