// The listener services against a small unit of their own (ListenerTestUnit):
// where, when and how often callbacks come, who is left out, and what every
// call answers for bad input.
#include <AudioToolbox/AudioToolbox.h>
#include <gtest/gtest.h>

#include "BundleRegistration.h"
#include "ListenerTestUnit.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The function-local static registers the bundle on the first call and hands out the same handle
// afterwards. A null result would be kept too; SetUp checks for it.
AudioComponent ListenerTestComponent()
{
    static AudioComponent component = testsupport::RegisteredComponent(LISTENER_TEST_BUNDLE);
    return component;
}

// One callback as it arrived: its arguments, the thread it ran on and the time of arrival. The
// event is stored by value, so it can be examined after the callback has returned.
struct Received {
    void* object;
    AudioUnitEvent event;
    Float32 value;
    UInt64 hostTime;
    std::thread::id thread;
    // Taken inside the callback on the CFAbsoluteTime clock, so it can be compared with the tests'
    // own readings; hostTime comes with the event instead.
    CFAbsoluteTime when;
};

// Records every callback; an optional hook runs after recording, outside the lock.
struct Recorder {
    // Guards got, which a worker's callback may fill while the test thread reads it. It does not
    // guard hook, so tests set the hook before they post anything.
    std::mutex mutex;
    std::vector<Received> got;
    std::function<void(const Received&)> hook;

    // Matches the listener proc signature. refCon is the Recorder handed to AUEventListenerCreate,
    // while object is whatever the registration named, so one recorder can tell several
    // registrations apart.
    static void Proc(void* refCon, void* object, const AudioUnitEvent* event, UInt64 hostTime, Float32 value)
    {
        auto* self = static_cast<Recorder*>(refCon);
        Received r{object, *event, value, hostTime, std::this_thread::get_id(), CFAbsoluteTimeGetCurrent()};
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->got.push_back(r);
        }
        // With the lock released, a hook may sleep, dispose of the listener or call Count()
        // without blocking other readers or deadlocking on the mutex.
        if (self->hook) self->hook(r);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return got.size();
    }
    // Returns a copy, so a test can walk the results while further callbacks may still be adding
    // to the original.
    std::vector<Received> Snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        got.clear();
    }
};

// Runs the calling thread's loop in mode until pred holds; false if it never
// does within a generous limit (the limit only keeps a broken build from hanging).
bool RunUntil(const std::function<bool()>& pred, CFStringRef mode = kCFRunLoopDefaultMode)
{
    CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + 5.0;
    // The predicate is tested before the loop first runs, so a condition that already holds
    // returns true without delivering anything.
    while (!pred()) {
        if (CFAbsoluteTimeGetCurrent() > deadline) return false;
        // With true as the last argument the run ends after one handled source, so pred is looked
        // at again soon after a delivery and at the latest after about 10 ms. A mode without
        // sources or timers reports Finished at once; the short sleep keeps that case from
        // spinning.
        if (CFRunLoopRunInMode(mode, 0.01, true) == kCFRunLoopRunFinished)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the calling thread's loop in mode for about this long.
void RunFor(double seconds, CFStringRef mode = kCFRunLoopDefaultMode)
{
    CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + seconds;
    // A run may end before its time, so the remainder is worked out afresh on each pass. Here the
    // last argument is false: handling a source does not end the run. In an empty mode the thread
    // sleeps for the remainder instead.
    for (CFAbsoluteTime now = CFAbsoluteTimeGetCurrent(); now < deadline; now = CFAbsoluteTimeGetCurrent()) {
        if (CFRunLoopRunInMode(mode, deadline - now, false) == kCFRunLoopRunFinished)
            std::this_thread::sleep_for(std::chrono::duration<double>(deadline - now));
    }
}

// Builds an event for the global scope, element 0. Gesture events use the same mParameter member
// as value changes, so the type is the one thing that differs between them.
AudioUnitEvent ParameterEvent(AudioUnit unit, AudioUnitParameterID id,
                              AudioUnitEventType type = kAudioUnitEvent_ParameterValueChange)
{
    AudioUnitEvent e{};
    e.mEventType = type;
    e.mArgument.mParameter = {unit, id, kAudioUnitScope_Global, 0};
    return e;
}

// The element can be chosen here because it is part of what a property registration matches.
AudioUnitEvent PropertyEvent(AudioUnit unit, AudioUnitPropertyID id, AudioUnitElement element = 0)
{
    AudioUnitEvent e{};
    e.mEventType = kAudioUnitEvent_PropertyChange;
    e.mArgument.mProperty = {unit, id, kAudioUnitScope_Global, element};
    return e;
}

// Gives each test a fresh unit and keeps track of the listeners made through Make. A listener
// disposed of early has to go through Dispose, or TearDown would dispose of it a second time and
// fail.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(ListenerTestComponent(), nullptr);
        ASSERT_EQ(AudioComponentInstanceNew(ListenerTestComponent(), &unit), noErr);
    }
    void TearDown() override
    {
        // Listeners go before the unit, so that their registrations are taken off while the unit
        // is still open.
        for (AUEventListenerRef l : listeners) EXPECT_EQ(AUListenerDispose(l), noErr);
        EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
    }

    // A listener on this thread's loop that the fixture disposes of at the end.
    AUEventListenerRef Make(Recorder& rec, Float32 interval, CFStringRef mode = kCFRunLoopDefaultMode)
    {
        AUEventListenerRef l = nullptr;
        // One value serves as both interval and granularity. Zero asks for no merging of events;
        // 0.05f lets changes within 50 ms be merged.
        EXPECT_EQ(AUEventListenerCreate(Recorder::Proc, &rec, CFRunLoopGetCurrent(), mode, interval, interval, &l),
                  noErr);
        if (l != nullptr) listeners.push_back(l);
        return l;
    }
    OSStatus Dispose(AUEventListenerRef l)
    {
        // Forgetting the handle first keeps TearDown from disposing of it again, which would
        // answer an error. A handle that is not in the list is left to AUListenerDispose alone.
        listeners.erase(std::remove(listeners.begin(), listeners.end(), l), listeners.end());
        return AUListenerDispose(l);
    }
    AudioUnitParameter Parameter(AudioUnitParameterID id) { return {unit, id, kAudioUnitScope_Global, 0}; }
    // Sets through the listener services with no sender named, so no registration is left out of
    // the notification.
    OSStatus Set(AudioUnitParameterID id, Float32 value)
    {
        AudioUnitParameter p = Parameter(id);
        return AUParameterSet(nullptr, nullptr, &p, value, 0);
    }
    // Property listeners the unit has installed for property id.
    UInt32 InstalledListeners(AudioUnitPropertyID id)
    {
        // The query passes the property id in the element argument. n starts at a value no real
        // count would have, so a failed query cannot pass for zero listeners.
        UInt32 n = 0xFFFFFFFF, size = sizeof n;
        EXPECT_EQ(AudioUnitGetProperty(unit, kTestProperty_ListenerCount, kAudioUnitScope_Global, id, &n, &size),
                  noErr);
        return n;
    }
    // A successful set makes the unit announce the change for this element; the listeners hear of
    // it through the unit's property listener, not through AUParameterSet.
    OSStatus SetProperty(AudioUnitPropertyID id, Float32 value, AudioUnitElement element = 0)
    {
        return AudioUnitSetProperty(unit, id, kAudioUnitScope_Global, element, &value, sizeof value);
    }

    AudioUnit unit = nullptr;
    std::vector<AUEventListenerRef> listeners;
};

// The first change finds no delivery before it and comes through at once. Values 2 to 30 then fall
// into the 50 ms that follow and are merged, so the expected values are 1 and then 30.
TEST_F(ListenerTest, BurstWithinTheIntervalGivesOneDeliveryNowAndOneWithTheLatestValueAtItsEnd)
{
    Recorder rec;
    AUEventListenerRef l = Make(rec, 0.05f);
    AudioUnitEvent e = ParameterEvent(unit, 0);
    ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);

    ASSERT_EQ(Set(0, 1), noErr);
    // The first delivery has to happen before the burst starts. Otherwise value 1 would still be
    // pending and could be merged with the later ones.
    ASSERT_TRUE(RunUntil([&] { return rec.Count() == 1; }));
    for (int v = 2; v <= 30; ++v) ASSERT_EQ(Set(0, static_cast<Float32>(v)), noErr);
    CFAbsoluteTime burstEnd = CFAbsoluteTimeGetCurrent();
    // Five intervals long, enough for the held-back change to arrive and for a surplus delivery to
    // show itself.
    RunFor(0.25);

    std::vector<Received> got = rec.Snapshot();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].value, 1.0f);
    EXPECT_EQ(got.back().value, 30.0f);
    EXPECT_EQ(got.back().object, &rec);
    EXPECT_GE(got.back().hostTime, got[0].hostTime);
    // Only a burst that really fitted into the interval proves the count; a
    // descheduled test thread may have spread it over two.
    if (burstEnd - got[0].when < 0.04) {
        // The 0.04 limit leaves 10 ms of the interval spare. A burst that ended 3 ms after the
        // first delivery must give exactly two callbacks; one that took 45 ms is not judged by
        // count.
        EXPECT_EQ(got.size(), 2u);
        // Allows the timer to be up to 5 ms early against the 50 ms interval.
        EXPECT_GE(got[1].when - got[0].when, 0.045) << "the held-back change came before the interval ended";
    }
}

// Two parameters are set in turn: odd values go to parameter 1 and even ones to parameter 0. A
// queue that merged changes or sorted them by parameter would lose the sequence 1 to 10.
TEST_F(ListenerTest, IntervalZeroDeliversEveryEventInPostingOrder)
{
    Recorder rec;
    AUEventListenerRef l = Make(rec, 0);
    for (AudioUnitParameterID id : {0u, 1u}) {
        AudioUnitEvent e = ParameterEvent(unit, id);
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
    }
    for (int v = 1; v <= 10; ++v) ASSERT_EQ(Set(v % 2, static_cast<Float32>(v)), noErr);
    ASSERT_TRUE(RunUntil([&] { return rec.Count() >= 10; }));
    // The wait above ends at the tenth callback; this extra time lets an eleventh appear before
    // the size is checked.
    RunFor(0.05);

    std::vector<Received> got = rec.Snapshot();
    ASSERT_EQ(got.size(), 10u);
    for (int v = 1; v <= 10; ++v) {
        const Received& r = got[v - 1];
        EXPECT_EQ(r.value, static_cast<Float32>(v));
        EXPECT_EQ(r.event.mEventType, kAudioUnitEvent_ParameterValueChange);
        EXPECT_EQ(r.event.mArgument.mParameter.mAudioUnit, unit);
        EXPECT_EQ(r.event.mArgument.mParameter.mParameterID, static_cast<UInt32>(v % 2));
        if (v > 1) {
            // Host times may be equal for changes posted in quick succession, but must not run
            // backwards in delivery order.
            EXPECT_GE(r.hostTime, got[v - 2].hostTime);
        }
    }
}

// A registration is a listener together with an object. l1 holds two, for a and b, and l2 holds
// one for a, so the cases can show that sharing just the listener or just the object with the
// sender is not enough to be left out.
TEST_F(ListenerTest, PostingLeavesOutOnlyTheSendersOwnRegistration)
{
    Recorder rec1, rec2;
    AUEventListenerRef l1 = Make(rec1, 0), l2 = Make(rec2, 0);
    int a = 0, b = 0;
    AudioUnitEvent e = ParameterEvent(unit, 2);
    ASSERT_EQ(AUEventListenerAddEventType(l1, &a, &e), noErr);
    ASSERT_EQ(AUEventListenerAddEventType(l1, &b, &e), noErr);
    ASSERT_EQ(AUEventListenerAddEventType(l2, &a, &e), noErr);

    using Receiver = std::pair<int, void*>; // listener number, object
    // The expected receivers form a multiset: a double delivery counts as a difference, while the
    // order in which the two listeners are served does not.
    struct Case {
        AUEventListenerRef sender;
        void* object;
        std::multiset<Receiver> expected;
    };
    // Naming l1 with a null object matches no registration, so that case has the same three
    // receivers as a post without any sender.
    const Case cases[] = {
        {l1, &a, {{1, &b}, {2, &a}}},
        {l1, &b, {{1, &a}, {2, &a}}},
        {l2, &a, {{1, &a}, {1, &b}}},
        {l1, nullptr, {{1, &a}, {1, &b}, {2, &a}}},
        {nullptr, nullptr, {{1, &a}, {1, &b}, {2, &a}}},
    };
    AudioUnitParameter p = Parameter(2);
    // The three ways of posting have to leave out the same receiver. AUParameterSet also stores
    // the value 5; the other two just notify.
    const std::pair<const char*, std::function<OSStatus(AUEventListenerRef, void*)>> posters[] = {
        {"AUParameterSet", [&](AUEventListenerRef s, void* o) { return AUParameterSet(s, o, &p, 5, 0); }},
        {"AUParameterListenerNotify",
         [&](AUEventListenerRef s, void* o) { return AUParameterListenerNotify(s, o, &p); }},
        {"AUEventListenerNotify", [&](AUEventListenerRef s, void* o) { return AUEventListenerNotify(s, o, &e); }},
    };
    for (const auto& [name, post] : posters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ", case " + std::to_string(&c - cases));
            rec1.Clear();
            rec2.Clear();
            ASSERT_EQ(post(c.sender, c.object), noErr);
            // Waiting for at least the expected number lets a surplus delivery end the wait and
            // fail the comparison below, rather than run into the time limit.
            ASSERT_TRUE(RunUntil([&] { return rec1.Count() + rec2.Count() >= c.expected.size(); }));
            RunFor(0.02);
            std::multiset<Receiver> got;
            for (const Received& r : rec1.Snapshot()) got.insert({1, r.object});
            for (const Received& r : rec2.Snapshot()) got.insert({2, r.object});
            EXPECT_EQ(got, c.expected);
        }
    }
}

// Covers both ways of delivery, direct with interval 0 and timed with 0.05. The event is posted
// once and has to wait until the loop runs in the right mode.
TEST_F(ListenerTest, DeliversOnlyWhileTheLoopRunsInTheListenersMode)
{
    CFStringRef mode = CFSTR("org.tarnby.test.ListenerMode");
    for (Float32 interval : {0.0f, 0.05f}) {
        SCOPED_TRACE(interval);
        Recorder rec;
        AUEventListenerRef l = Make(rec, interval, mode);
        AudioUnitEvent e = ParameterEvent(unit, 1);
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
        ASSERT_EQ(Set(1, 4), noErr);
        // Twice the longer interval in the wrong mode, so a timer installed in the default mode by
        // mistake would have fired.
        RunFor(0.1, kCFRunLoopDefaultMode);
        EXPECT_EQ(rec.Count(), 0u);
        EXPECT_TRUE(RunUntil([&] { return rec.Count() == 1; }, mode));
        // The recorder ends with this iteration, so the listener that points to it has to go
        // first.
        EXPECT_EQ(Dispose(l), noErr);
    }
}

TEST_F(ListenerTest, EventsPostedOnAnotherThreadWaitForTheListenersLoop)
{
    Recorder rec;
    AUEventListenerRef l = Make(rec, 0);
    for (AudioUnitParameterID id = 0; id < 3; ++id) {
        AudioUnitEvent e = ParameterEvent(unit, id);
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
    }
    // Joining the poster before the loop runs means the events have been posted but cannot have
    // been delivered yet, unless the callback ran on the poster's own stack. The count of zero
    // tests exactly that.
    std::thread poster([&] {
        for (AudioUnitParameterID id = 0; id < 3; ++id) EXPECT_EQ(Set(id, 10.0f + id), noErr);
    });
    poster.join();
    EXPECT_EQ(rec.Count(), 0u) << "delivered on the poster's stack";
    ASSERT_TRUE(RunUntil([&] { return rec.Count() == 3; }));
    // The callbacks must run on the thread whose loop the listener was given, not on the one that
    // posted.
    for (const Received& r : rec.Snapshot()) EXPECT_EQ(r.thread, std::this_thread::get_id());
}

TEST_F(ListenerTest, AListenerOnAWorkersLoopIsCalledOnTheWorker)
{
    Recorder rec;
    std::atomic<AUEventListenerRef> listener{nullptr};
    std::atomic<bool> stop{false};
    std::thread::id workerId;
    // The listener is made inside the worker because CFRunLoopGetCurrent answers with the calling
    // thread's loop.
    std::thread worker([&] {
        AUEventListenerRef l = nullptr;
        ASSERT_EQ(
            AUEventListenerCreate(Recorder::Proc, &rec, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0.05f, 0.05f, &l),
            noErr);
        AudioUnitEvent e = ParameterEvent(unit, 3);
        EXPECT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
        // Published after the registration is in place, so the test thread, which waits for this
        // handle, cannot post too early.
        listener = l;
        RunUntil([&] { return stop.load(); });
        EXPECT_EQ(AUListenerDispose(l), noErr);
    });
    // Taken before the join, since a joined std::thread no longer has an id to compare with.
    workerId = worker.get_id();
    while (listener.load() == nullptr) std::this_thread::yield();
    EXPECT_EQ(Set(3, 8), noErr);
    CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + 5.0;
    // The test thread just sleeps and looks at the count. Running its own loop would prove
    // nothing, as the delivery has to come from the worker's.
    while (rec.Count() == 0 && CFAbsoluteTimeGetCurrent() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true; // the worker looks at the flag every 10 ms
    worker.join();
    std::vector<Received> got = rec.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].thread, workerId);
    EXPECT_EQ(got[0].value, 8.0f);
}

TEST_F(ListenerTest, AForeignLoopDeliversThroughThePollDescriptor)
{
    Recorder rec;
    AUEventListenerRef l = Make(rec, 0.05f);
    AudioUnitEvent e = ParameterEvent(unit, 0);
    ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
    // Posted from a thread that has ended by the time the descriptor is polled, so the wake-up has
    // to stay readable until the loop is serviced.
    std::thread([&] { EXPECT_EQ(Set(0, 3), noErr); }).join();

    CFRunLoopRef rl = CFRunLoopGetCurrent();
    pollfd fd{_CFRunLoopGetPollDescriptor(rl), POLLIN, 0};
    ASSERT_GE(fd.fd, 0);
    CFAbsoluteTime deadline = CFAbsoluteTimeGetCurrent() + 5.0;
    while (rec.Count() == 0 && CFAbsoluteTimeGetCurrent() < deadline) {
        // The loop is serviced only when the descriptor is readable, so a missing wake-up fails
        // the test instead of being hidden by a periodic service. The 100 ms timeout lets the
        // deadline be checked in between.
        if (poll(&fd, 1, 100) > 0) _CFRunLoopServiceForeign(rl, kCFRunLoopDefaultMode);
    }
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rec.Snapshot()[0].value, 3.0f);
}

// Follows a property registration through its life: shared between listeners, matched by element,
// and taken off the unit when the last user goes.
TEST_F(ListenerTest, PropertyEventsComeFromTheUnitsOwnPropertyListener)
{
    Recorder rec1, rec2;
    AUEventListenerRef l1 = Make(rec1, 0), l2 = Make(rec2, 0.05f);
    AudioUnitEvent p1000 = PropertyEvent(unit, kTestProperty_First),
                   p1001 = PropertyEvent(unit, kTestProperty_First + 1);
    ASSERT_EQ(AUEventListenerAddEventType(l1, &rec1, &p1000), noErr);
    ASSERT_EQ(AUEventListenerAddEventType(l2, &rec2, &p1000), noErr);
    ASSERT_EQ(AUEventListenerAddEventType(l1, &rec1, &p1001), noErr);
    // Both listeners registered for this property, yet the unit holds one property listener, which
    // serves the two of them.
    EXPECT_EQ(InstalledListeners(kTestProperty_First), 1u);
    EXPECT_EQ(InstalledListeners(kTestProperty_First + 1), 1u);

    // The change is made on another thread, so the thread check below shows that property events
    // too are handed over to the listener's loop.
    std::thread([&] { EXPECT_EQ(SetProperty(kTestProperty_First, 0.5f), noErr); }).join();
    ASSERT_TRUE(RunUntil([&] { return rec1.Count() == 1 && rec2.Count() == 1; }));
    for (Recorder* rec : {&rec1, &rec2}) {
        Received r = rec->Snapshot()[0];
        EXPECT_EQ(r.object, rec);
        EXPECT_EQ(r.thread, std::this_thread::get_id());
        EXPECT_EQ(r.event.mEventType, kAudioUnitEvent_PropertyChange);
        EXPECT_EQ(r.event.mArgument.mProperty.mAudioUnit, unit);
        EXPECT_EQ(r.event.mArgument.mProperty.mPropertyID, static_cast<UInt32>(kTestProperty_First));
        EXPECT_EQ(r.event.mArgument.mProperty.mScope, kAudioUnitScope_Global);
        EXPECT_EQ(r.event.mArgument.mProperty.mElement, 0u);
    }

    // The element is part of the registration; a failed set announces nothing.
    ASSERT_EQ(SetProperty(kTestProperty_First, 0.25f, 1), noErr);
    ASSERT_EQ(AudioUnitSetProperty(unit, kTestProperty_First, kAudioUnitScope_Global, 0, nullptr, 0),
              kAudioUnitErr_InvalidPropertyValue);
    // Twice the interval of l2, so an event held back for its timer would have arrived by now.
    RunFor(0.1);
    EXPECT_EQ(rec1.Count(), 1u);
    EXPECT_EQ(rec2.Count(), 1u);

    // The unit's listener stays while any registration needs it.
    ASSERT_EQ(AUEventListenerRemoveEventType(l1, &rec1, &p1000), noErr);
    // l1 has left, but l2 still relies on the unit's listener. It comes off with the removal of
    // l2's registration further down.
    EXPECT_EQ(InstalledListeners(kTestProperty_First), 1u);
    ASSERT_EQ(SetProperty(kTestProperty_First, 1.0f), noErr);
    ASSERT_TRUE(RunUntil([&] { return rec2.Count() == 2; }));
    ASSERT_EQ(AUEventListenerRemoveEventType(l2, &rec2, &p1000), noErr);
    EXPECT_EQ(InstalledListeners(kTestProperty_First), 0u);
    // l1 still has its registration for the second property. Disposal has to take that off the
    // unit without a separate removal.
    EXPECT_EQ(Dispose(l1), noErr);
    EXPECT_EQ(InstalledListeners(kTestProperty_First + 1), 0u);
    RunFor(0.05);
    // Still one: the change to 1.0f was made after l1 had given up this property and reached l2
    // alone.
    EXPECT_EQ(rec1.Count(), 1u);
}

// With interval 0 the later changes sit in the queue for the loop; with 0.05 they are held back
// for the timer. Disposal has to drop them in both states, along with the property event.
TEST_F(ListenerTest, DisposalDropsEventsAlreadyQueued)
{
    for (Float32 interval : {0.0f, 0.05f}) {
        SCOPED_TRACE(interval);
        Recorder rec;
        AUEventListenerRef l = Make(rec, interval);
        AudioUnitEvent e = ParameterEvent(unit, 0), p = PropertyEvent(unit, kTestProperty_First);
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &p), noErr);
        ASSERT_EQ(Set(0, 1), noErr);
        // This first delivery starts the interval, so with 0.05 the two changes that follow are
        // held back rather than due at once.
        ASSERT_TRUE(RunUntil([&] { return rec.Count() == 1; }));
        // Queued for the loop, and with an interval held back for the timer.
        ASSERT_EQ(Set(0, 2), noErr);
        ASSERT_EQ(Set(0, 3), noErr);
        ASSERT_EQ(SetProperty(kTestProperty_First, 1), noErr);
        ASSERT_EQ(Dispose(l), noErr);
        EXPECT_EQ(InstalledListeners(kTestProperty_First), 0u);
        // Three times the longer interval, so a timer that had survived the disposal would have
        // fired.
        RunFor(0.15);
        EXPECT_EQ(rec.Count(), 1u);
    }
}

TEST_F(ListenerTest, ClosingAUnitDropsItsRegistrations)
{
    for (Float32 interval : {0.0f, 0.05f}) {
        SCOPED_TRACE(interval);
        Recorder rec;
        AUEventListenerRef l = Make(rec, interval);
        AudioUnit doomed = nullptr;
        ASSERT_EQ(AudioComponentInstanceNew(ListenerTestComponent(), &doomed), noErr);
        AudioUnitEvent e = ParameterEvent(doomed, 0), p = PropertyEvent(doomed, kTestProperty_First);
        // A registration on the fixture's own unit with the same listener, to show at the end that
        // closing the other unit leaves it alone.
        AudioUnitEvent mine = ParameterEvent(unit, 0);
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &p), noErr);
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &mine), noErr);
        // An event still waiting for the loop when the unit goes is not delivered.
        const AudioUnitParameter param{doomed, 0, kAudioUnitScope_Global, 0};
        // The loop does not run between this post and the closing of the unit, so the event is
        // certain to be still pending.
        ASSERT_EQ(AUParameterSet(nullptr, nullptr, &param, 1.0f, 0), noErr);
        ASSERT_EQ(AudioComponentInstanceDispose(doomed), noErr);

        // The registrations on the closed unit are gone; removing them is an
        // error, not a call into the dead unit.
        EXPECT_EQ(AUEventListenerRemoveEventType(l, &rec, &e), kAudio_ParamError);
        EXPECT_EQ(AUEventListenerRemoveEventType(l, &rec, &p), kAudio_ParamError);
        RunFor(0.1);
        // The listener has a live registration as well, but nothing was posted for it yet, so a
        // callback here could only come from the closed unit.
        EXPECT_EQ(rec.Count(), 0u);
        // A new registration on the dead handle is refused; the live unit's still works.
        EXPECT_NE(AUEventListenerAddEventType(l, &rec, &p), noErr);
        ASSERT_EQ(Set(0, 2), noErr);
        ASSERT_TRUE(RunUntil([&] { return rec.Count() == 1; }));
        // The count of one and this unit handle together show that the dead unit's event did not
        // turn up late.
        EXPECT_EQ(rec.Snapshot()[0].event.mArgument.mParameter.mAudioUnit, unit);
        EXPECT_EQ(Dispose(l), noErr);
    }
}

TEST_F(ListenerTest, DisposalFromInsideACallbackStopsTheRestOfTheBatch)
{
    Recorder rec;
    AUEventListenerRef l = Make(rec, 0);
    AudioUnitEvent e = ParameterEvent(unit, 0);
    ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
    // 1 stands for "not disposed yet", which no successful call returns. It keeps a second
    // callback from disposing of the listener again, and the check below fails if the hook never
    // ran.
    OSStatus disposeStatus = 1;
    rec.hook = [&](const Received&) {
        if (disposeStatus == 1) disposeStatus = Dispose(l);
    };
    // The three changes are posted before the loop runs, so with interval 0 they are waiting
    // together when the first callback disposes of the listener.
    for (int v = 1; v <= 3; ++v) ASSERT_EQ(Set(0, static_cast<Float32>(v)), noErr);
    ASSERT_TRUE(RunUntil([&] { return rec.Count() >= 1; }));
    RunFor(0.05);
    EXPECT_EQ(disposeStatus, noErr);
    // Values 2 and 3 were already queued, and still must not be delivered after the disposal in
    // the first callback.
    EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(ListenerTest, DisposalOnAnotherThreadWaitsForARunningCallback)
{
    Recorder rec;
    std::atomic<int> entered{0}, finished{0};
    // The two counters differ exactly while a callback is in progress. The 30 ms sleep makes it
    // likely that the disposal falls into that time.
    rec.hook = [&](const Received&) {
        ++entered;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ++finished;
    };
    std::atomic<AUEventListenerRef> listener{nullptr};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        AUEventListenerRef l = nullptr;
        // Made without the fixture's Make, because the listeners vector is not locked and this
        // handle is disposed of on the test thread.
        ASSERT_EQ(AUEventListenerCreate(Recorder::Proc, &rec, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0, 0, &l),
                  noErr);
        AudioUnitEvent e = ParameterEvent(unit, 1);
        EXPECT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
        listener = l;
        RunUntil([&] { return stop.load(); });
    });
    while (listener.load() == nullptr) std::this_thread::yield();
    // Five events at 30 ms each give the worker about 150 ms of work, so there is still a queue to
    // drop when the disposal comes.
    for (int v = 1; v <= 5; ++v) ASSERT_EQ(Set(1, static_cast<Float32>(v)), noErr);
    while (entered.load() == 0) std::this_thread::yield();
    ASSERT_EQ(AUListenerDispose(listener.load()), noErr);
    // finished is read before entered. In the other order a callback could end between the two
    // reads: entered 2, then finished 2 would look equal although the callback outlived the
    // disposal.
    int finishedAtReturn = finished.load();
    int enteredAtReturn = entered.load();
    // A change after disposal has no receiver left. Together with the events still queued it tests
    // that nothing more is called.
    ASSERT_EQ(Set(1, 9), noErr);
    // Longer than three callbacks, while the worker's loop still runs, so an event that had not
    // been dropped would raise entered.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    worker.join();
    EXPECT_EQ(finishedAtReturn, enteredAtReturn) << "a callback was still running when disposal returned";
    EXPECT_EQ(entered.load(), enteredAtReturn) << "a callback came after disposal returned";
    // Five would mean that the queue had run empty before the disposal, and the test would not
    // have shown that pending events are dropped.
    EXPECT_LT(enteredAtReturn, 5);
}

// Four registrations share one listener and one object, so a removal has to find its own by
// parameter or property and event type and leave the others in place.
TEST_F(ListenerTest, RemovalEndsOnlyTheRegistrationRemoved)
{
    Recorder rec;
    AUEventListenerRef l = Make(rec, 0);
    int obj = 0;
    AudioUnitEvent p0 = ParameterEvent(unit, 0), p1 = ParameterEvent(unit, 1),
                   begin2 = ParameterEvent(unit, 2, kAudioUnitEvent_BeginParameterChangeGesture),
                   prop = PropertyEvent(unit, kTestProperty_First);
    for (AudioUnitEvent* e : {&p0, &p1, &begin2, &prop}) ASSERT_EQ(AUEventListenerAddEventType(l, &obj, e), noErr);

    // A pending event of a registration removed before the loop runs is dropped too.
    ASSERT_EQ(Set(0, 1), noErr);
    AudioUnitParameter param0 = Parameter(0), param2 = Parameter(2);
    // Parameter 0 was set just before and the loop has not run since, so its change is pending at
    // this point.
    ASSERT_EQ(AUListenerRemoveParameter(l, &obj, &param0), noErr);
    ASSERT_EQ(AUListenerRemoveParameter(l, &obj, &param2), noErr); // gesture registrations are parameter registrations
    ASSERT_EQ(AUEventListenerRemoveEventType(l, &obj, &prop), noErr);
    EXPECT_EQ(InstalledListeners(kTestProperty_First), 0u);

    // One post for each of the four registrations. Just the last, for parameter 1, still has a
    // receiver, which is why a single callback with the value 7 is expected.
    ASSERT_EQ(Set(0, 2), noErr);
    ASSERT_EQ(AUEventListenerNotify(nullptr, nullptr, &begin2), noErr);
    ASSERT_EQ(SetProperty(kTestProperty_First, 1), noErr);
    ASSERT_EQ(Set(1, 7), noErr);
    ASSERT_TRUE(RunUntil([&] { return rec.Count() >= 1; }));
    RunFor(0.05);
    std::vector<Received> got = rec.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event.mArgument.mParameter.mParameterID, 1u);
    EXPECT_EQ(got[0].value, 7.0f);

    // Removed once is removed: a second removal is an error.
    EXPECT_EQ(AUListenerRemoveParameter(l, &obj, &param0), kAudio_ParamError);
    EXPECT_EQ(AUEventListenerRemoveEventType(l, &obj, &prop), kAudio_ParamError);
}

TEST_F(ListenerTest, ARepeatedRegistrationIsOneRegistration)
{
    Recorder rec;
    AUEventListenerRef l = Make(rec, 0);
    AudioUnitEvent e = ParameterEvent(unit, 0), prop = PropertyEvent(unit, kTestProperty_First);
    // The second pass repeats both registrations with the same listener and object, and has to
    // succeed without adding anything.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &e), noErr);
        ASSERT_EQ(AUEventListenerAddEventType(l, &rec, &prop), noErr);
    }
    EXPECT_EQ(InstalledListeners(kTestProperty_First), 1u);
    ASSERT_EQ(Set(0, 1), noErr);
    ASSERT_EQ(SetProperty(kTestProperty_First, 1), noErr);
    ASSERT_TRUE(RunUntil([&] { return rec.Count() >= 2; }));
    RunFor(0.05);
    // One parameter event and one property event. If the repeats counted, there would be four.
    EXPECT_EQ(rec.Count(), 2u);

    // Registrations are not counted: one removal undoes both adds, and the next one finds nothing
    // and answers an error.
    ASSERT_EQ(AUEventListenerRemoveEventType(l, &rec, &e), noErr);
    ASSERT_EQ(AUEventListenerRemoveEventType(l, &rec, &prop), noErr);
    EXPECT_EQ(InstalledListeners(kTestProperty_First), 0u);
    EXPECT_EQ(AUEventListenerRemoveEventType(l, &rec, &e), kAudio_ParamError);
}

// The two registrations differ in event type and object but not in parameter, so the object shows
// which registration an event was matched to.
TEST_F(ListenerTest, NotificationsCarryTheValueTheUnitHoldsAndKeepTheirEventType)
{
    Recorder rec;
    AUEventListenerRef l = Make(rec, 0);
    int changes = 0, gestures = 0;
    AudioUnitEvent change = ParameterEvent(unit, 3),
                   begin = ParameterEvent(unit, 3, kAudioUnitEvent_BeginParameterChangeGesture);
    ASSERT_EQ(AUEventListenerAddEventType(l, &changes, &change), noErr);
    ASSERT_EQ(AUEventListenerAddEventType(l, &gestures, &begin), noErr);

    // Storing a value notifies nobody by itself.
    ASSERT_EQ(AudioUnitSetParameter(unit, 3, kAudioUnitScope_Global, 0, 7.5f, 0), noErr);
    RunFor(0.05);
    EXPECT_EQ(rec.Count(), 0u);

    AudioUnitParameter p = Parameter(3);
    // The gesture is posted first and has to arrive first. Neither this call nor the next takes a
    // value.
    ASSERT_EQ(AUEventListenerNotify(nullptr, nullptr, &begin), noErr);
    ASSERT_EQ(AUParameterListenerNotify(nullptr, nullptr, &p), noErr);
    ASSERT_TRUE(RunUntil([&] { return rec.Count() >= 2; }));
    RunFor(0.05);
    std::vector<Received> got = rec.Snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].object, &gestures);
    EXPECT_EQ(got[0].event.mEventType, kAudioUnitEvent_BeginParameterChangeGesture);
    EXPECT_EQ(got[1].object, &changes);
    EXPECT_EQ(got[1].event.mEventType, kAudioUnitEvent_ParameterValueChange);
    // Both events report 7.5, the value stored earlier without a notification, so it must have
    // been read from the unit. This holds for the gesture event too.
    for (const Received& r : got) EXPECT_EQ(r.value, 7.5f);
}

// A valid proc for the creation cases, so that the argument under test is the one thing wrong with
// the call.
void NoOp(void*, void*, const AudioUnitEvent*, UInt64, Float32) {}

TEST_F(ListenerTest, BadCallsAnswerAnErrorStatus)
{
    Recorder rec;
    AUEventListenerRef l = Make(rec, 0);
    // Kept after its disposal as a stale handle, to be told apart from madeUp, which points to
    // live memory that was never a listener.
    AUEventListenerRef gone = Make(rec, 0);
    ASSERT_EQ(Dispose(gone), noErr);
    AUEventListenerRef madeUp = reinterpret_cast<AUEventListenerRef>(&rec);
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    AUEventListenerRef out = nullptr;

    AudioUnitEvent good = ParameterEvent(unit, 0), noUnit = ParameterEvent(nullptr, 0), badType = good;
    badType.mEventType = 9;
    // refused names a property on which the unit will not accept a listener. notRegistered is a
    // well-formed event that simply was never added, so removing it is the error.
    AudioUnitEvent refused = PropertyEvent(unit, kTestProperty_NoListeners), notRegistered = ParameterEvent(unit, 1);
    AudioUnitParameter badParam = Parameter(kTestParameterCount), goodParam = Parameter(0);
    AudioUnitEvent badParamEvent = ParameterEvent(unit, kTestParameterCount);

    // The calls are wrapped in lambdas so that they run one by one in the loop below, where a
    // failure is reported with the name of its case.
    const std::pair<const char*, std::function<OSStatus()>> cases[] = {
        {"create without proc",
         [&] { return AUEventListenerCreate(nullptr, nullptr, rl, kCFRunLoopDefaultMode, 0, 0, &out); }},
        {"create without out",
         [&] { return AUEventListenerCreate(NoOp, nullptr, rl, kCFRunLoopDefaultMode, 0, 0, nullptr); }},
        {"create without run loop",
         [&] { return AUEventListenerCreate(NoOp, nullptr, nullptr, kCFRunLoopDefaultMode, 0, 0, &out); }},
        {"create, negative interval",
         [&] { return AUEventListenerCreate(NoOp, nullptr, rl, kCFRunLoopDefaultMode, -1, 0, &out); }},
        {"create, NaN granularity",
         [&] { return AUEventListenerCreate(NoOp, nullptr, rl, kCFRunLoopDefaultMode, 0, std::nanf(""), &out); }},
        {"add to a disposed listener", [&] { return AUEventListenerAddEventType(gone, nullptr, &good); }},
        {"add to a made-up listener", [&] { return AUEventListenerAddEventType(madeUp, nullptr, &good); }},
        {"add without event", [&] { return AUEventListenerAddEventType(l, nullptr, nullptr); }},
        {"add without unit", [&] { return AUEventListenerAddEventType(l, nullptr, &noUnit); }},
        {"add unknown event type", [&] { return AUEventListenerAddEventType(l, nullptr, &badType); }},
        {"remove unregistered event", [&] { return AUEventListenerRemoveEventType(l, nullptr, &notRegistered); }},
        {"remove refused property", [&] { return AUEventListenerRemoveEventType(l, nullptr, &refused); }},
        {"remove from a disposed listener", [&] { return AUEventListenerRemoveEventType(gone, nullptr, &good); }},
        {"remove unregistered parameter", [&] { return AUListenerRemoveParameter(l, nullptr, &goodParam); }},
        {"remove parameter without record", [&] { return AUListenerRemoveParameter(l, nullptr, nullptr); }},
        {"remove parameter, made-up listener", [&] { return AUListenerRemoveParameter(madeUp, nullptr, &goodParam); }},
        {"dispose twice", [&] { return AUListenerDispose(gone); }},
        {"dispose null", [&] { return AUListenerDispose(nullptr); }},
        {"dispose made-up", [&] { return AUListenerDispose(madeUp); }},
        {"set without record", [&] { return AUParameterSet(nullptr, nullptr, nullptr, 1, 0); }},
        {"notify without event", [&] { return AUEventListenerNotify(nullptr, nullptr, nullptr); }},
        {"notify unknown event type", [&] { return AUEventListenerNotify(nullptr, nullptr, &badType); }},
        {"notify without record", [&] { return AUParameterListenerNotify(nullptr, nullptr, nullptr); }},
    };
    for (const auto& [name, call] : cases) EXPECT_EQ(call(), kAudio_ParamError) << name;
    // The creation cases share out. It is still null, so no failed creation has written a handle
    // to it.
    EXPECT_EQ(out, nullptr);

    // The unit's own refusals come back as they are, and nothing is registered.
    EXPECT_EQ(AUEventListenerAddEventType(l, nullptr, &refused), kAudioUnitErr_InvalidProperty);
    // A parameter registration is accepted without asking the unit about the id. The refusal comes
    // when a value is set or read, as the next two calls show.
    ASSERT_EQ(AUEventListenerAddEventType(l, nullptr, &badParamEvent), noErr);
    EXPECT_EQ(AUParameterSet(nullptr, nullptr, &badParam, 1, 0), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(AUParameterListenerNotify(nullptr, nullptr, &badParam), kAudioUnitErr_InvalidParameter);
    RunFor(0.05);
    // A receiver for the bad parameter is registered, so zero callbacks show that a refused set or
    // notification posts no event.
    EXPECT_EQ(rec.Count(), 0u);
}

} // namespace
