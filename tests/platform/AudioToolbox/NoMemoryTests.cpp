// The C functions of the AudioUnit and AudioToolbox libraries when memory
// runs out: each allocation a call makes is failed in turn, and the call must
// answer its failure value (memFullErr, NULL) instead of letting std::bad_alloc
// out to a caller that may be C; once a call needs no more allocations than
// were failed, it must work again.
#include <AudioToolbox/AudioToolbox.h>
#include <gtest/gtest.h>

#include "AllocationHooks.h"
#include "BundleRegistration.h"
#include "ListenerTestUnit.h"

#include <functional>
#include <ostream>
#include <string>

namespace {

void Ignore(void*, void*, const AudioUnitEvent*, UInt64, Float32) {}

// An in-process component that is never opened.
ComponentResult NoEntry(ComponentParameters*, void*) { return noErr; }

// What the calls below need, made before any allocation is failed: an
// instance of the listener tests' unit, a listener registered for its
// parameter 1, and a component name.
struct World {
    AudioUnit unit = nullptr;
    AUEventListenerRef listener = nullptr;
    CFStringRef name = nullptr;
    bool ready = false;
    World()
    {
        AudioComponent c = testsupport::RegisteredComponent(LISTENER_TEST_BUNDLE);
        if (c == nullptr || AudioComponentInstanceNew(c, &unit) != noErr) unit = nullptr;
        if (AUEventListenerCreate(Ignore, nullptr, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0, 0, &listener) !=
            noErr)
            listener = nullptr;
        AudioUnitEvent e = ParameterEvent(1);
        name = CFSTR("Test: no memory"); // a constant string is made on its first use
        ready = unit && listener && AUEventListenerAddEventType(listener, nullptr, &e) == noErr;
    }
    ~World()
    {
        if (listener) AUListenerDispose(listener);
        if (unit) AudioComponentInstanceDispose(unit);
    }
    AudioUnitEvent ParameterEvent(AudioUnitParameterID id) const
    {
        AudioUnitEvent e{};
        e.mEventType = kAudioUnitEvent_ParameterValueChange;
        e.mArgument.mParameter = {unit, id, kAudioUnitScope_Global, 0};
        return e;
    }
};

struct Case {
    const char* name;
    // Makes the call with an allocation failed: true when it answered its
    // out-of-memory value (a call that still worked cleans up after itself).
    std::function<bool(World&)> failed;
    // Makes the call with nothing failed: true when it worked.
    std::function<bool(World&)> worked;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class OutOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(OutOfMemory, AnswersItsFailureAndWorksAgainAfterwards)
{
    World world;
    ASSERT_TRUE(world.ready);
    const Case& c = GetParam();
    long failedAt = 0;
    for (long n = 1; n < 1000; ++n) {
        bool answered = false, threw = false;
        FailOperatorNewAt(n);
        try {
            answered = c.failed(world);
        } catch (...) {
            threw = true;
        }
        const bool reached = OperatorNewCallsSinceArmed() >= n;
        FailOperatorNewAt(0);
        ASSERT_FALSE(threw) << "allocation " << n << " let an exception out";
        if (!reached) break;
        failedAt = n;
        EXPECT_TRUE(answered) << "allocation " << n;
    }
    EXPECT_GE(failedAt, 1) << "the call allocated nothing, so nothing was tested";
    EXPECT_TRUE(c.worked(world));
}

OSStatus CreateListener(AUEventListenerRef* out)
{
    return AUEventListenerCreate(Ignore, nullptr, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0, 0, out);
}

bool CreateFails(World&)
{
    AUEventListenerRef l = reinterpret_cast<AUEventListenerRef>(0x1);
    const OSStatus err = CreateListener(&l);
    if (err == noErr) AUListenerDispose(l);
    return err == memFullErr && l == nullptr;
}

bool CreateWorks(World&)
{
    AUEventListenerRef l = nullptr;
    return CreateListener(&l) == noErr && l != nullptr && AUListenerDispose(l) == noErr;
}

OSStatus AddParameter(World& w, AudioUnitParameterID id)
{
    AudioUnitEvent e = w.ParameterEvent(id);
    return AUEventListenerAddEventType(w.listener, nullptr, &e);
}

OSStatus SetWithListener(World& w)
{
    AudioUnitParameter p{w.unit, 1, kAudioUnitScope_Global, 0};
    return AUParameterSet(nullptr, nullptr, &p, 0.5f, 0);
}

// 'aufx' 'NoMm' 'Test'
const AudioComponentDescription kInProcess{0x61756678, 0x4E6F4D6D, 0x54657374, 0, 0};

bool RegisterFails(World& w) { return AudioComponentRegister(&kInProcess, w.name, 1, NoEntry) == nullptr; }

bool RegisterWorks(World& w)
{
    AudioComponent c = AudioComponentRegister(&kInProcess, w.name, 1, NoEntry);
    return c != nullptr && AudioComponentFindNext(nullptr, &kInProcess) == c;
}

INSTANTIATE_TEST_SUITE_P(
    CBoundary, OutOfMemory,
    ::testing::Values(Case{"AUEventListenerCreate", CreateFails, CreateWorks},
                      Case{"AUEventListenerAddEventType", [](World& w) { return AddParameter(w, 0) == memFullErr; },
                           [](World& w) { return AddParameter(w, 0) == noErr; }},
                      // The set posts the change to the listener registered for it.
                      Case{"AUParameterSet", [](World& w) { return SetWithListener(w) == memFullErr; },
                           [](World& w) { return SetWithListener(w) == noErr; }},
                      Case{"AudioComponentRegister", RegisterFails, RegisterWorks}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
