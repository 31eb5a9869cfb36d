// What the test unit records about itself, read by the tests through the
// unit's probe property (the unit lives in a component bundle of its own and
// is reached only through the host calls).
#ifndef TARNBY_TESTS_AUBASE_GAINPROBE_H
#define TARNBY_TESTS_AUBASE_GAINPROBE_H

#include <AudioUnit/AudioUnit.h>

enum {
    kGainParam_Gain = 0, // the kernels multiply by it
    kGainParam_Mode = 1, // offers value strings
    kGainNumParams = 2,
    kGainProperty_Probe = 70000,   // GainProbe*: read-only
    kGainProperty_Custom = 70001,  // UInt32, the unit's own property
    kGainProperty_Tail = 70002,    // UInt32: whether the unit offers the tail time
    kGainProperty_Channels = 70003 // UInt32: 1 publishes the channel table (1,1),(2,2); 0 none
};

// How the unit's construction should fail (set before an open).
enum GainOpenFailure {
    kOpenOK = 0,
    kOpenBadAlloc,
    kOpenThrowsStatus,         // OSStatus -10875
    kOpenThrowsOSErr,          // OSErr -43
    kOpenThrowsOther,          // std::runtime_error
    kOpenPostConstructorThrows // OSStatus -10877 from PostConstructor
};

struct GainProcessCall {
    UInt32 channel;
    UInt32 frames;
    UInt32 stride;
    Float32 gain;
    bool silenceIn;
    bool inPlace;          // source and destination were the same memory
    bool subnormalFlushed; // a subnormal operand read as zero inside Process
};

struct GainProbe {
    static const int kMaxCalls = 64;
    int kernelsMade;
    int kernelsDeleted;
    int kernelResets;
    int changeFormatCalls;
    int throwOnKernel; // NewKernel throws bad_alloc when this many kernels exist in the list (-1: never)
    Float64 kernelSampleRate[4];
    UInt32 kernelChannels[4];
    UInt32 kernelsInList;
    int numCalls;
    GainProcessCall calls[kMaxCalls];
    int resetsDuringProcess; // a kernel's Reset ran while its Process did (atomic builtins)
};

extern "C" {
typedef void (*GainSetOpenFailureProc)(int failure);
typedef int (*GainLiveInstancesProc)(void);
}

#endif
