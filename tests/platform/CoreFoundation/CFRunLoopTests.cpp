/*
 * Drives a run loop through sources and timers whose callbacks count their calls in probe objects,
 * then compares those counts with the result of each run. Most work happens on the loop of the
 * test thread, which the tests share, so sources and timers are taken off it again at the end; one
 * left behind would change whether a later run finishes or times out. Other threads appear where a
 * test needs a signal, a rearmed timer or a loop from outside. Probes are passed as raw pointers
 * and must outlive the source or timer that uses them.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Generous upper bounds so a loaded machine never fails a test; no test
// asserts how long anything took.
constexpr CFTimeInterval kPatience = 10.0;
// Holds only what a test puts into it, so a run in this mode shows what is kept apart from the
// default mode.
const CFStringRef kOtherMode = CFSTR("TestOtherMode");

// The counters are atomic because callbacks can run on another thread, as when a source is added
// to a different thread's loop. performThread and onPerform are plain, so they are touched only on
// the thread that runs the loop.
struct Probe {
    std::atomic<int> performed{0};
    std::atomic<int> scheduled{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> retains{0};
    std::atomic<int> releases{0};
    std::thread::id performThread;
    std::function<void()> onPerform;
};

CFRunLoopSourceRef makeSource(Probe* probe, CFIndex order = 0)
{
    CFRunLoopSourceContext ctx = {};
    ctx.info = probe;
    // Only counts, and hands back the same pointer. The probe's lifetime is not extended by it.
    ctx.retain = [](const void* info) -> const void* {
        static_cast<Probe*>(const_cast<void*>(info))->retains++;
        return info;
    };
    ctx.release = [](const void* info) { static_cast<Probe*>(const_cast<void*>(info))->releases++; };
    // Schedule and cancel report the source entering and leaving a mode, so adding it to one mode
    // and removing it gives one call of each.
    ctx.schedule = [](void* info, CFRunLoopRef, CFStringRef) { static_cast<Probe*>(info)->scheduled++; };
    ctx.cancel = [](void* info, CFRunLoopRef, CFStringRef) { static_cast<Probe*>(info)->cancelled++; };
    ctx.perform = [](void* info) {
        auto p = static_cast<Probe*>(info);
        p->performThread = std::this_thread::get_id();
        // Counted before onPerform runs, so the hook already sees its own call included.
        p->performed++;
        if (p->onPerform) p->onPerform();
    };
    return CFRunLoopSourceCreate(nullptr, order, &ctx);
}

struct TimerProbe {
    std::atomic<int> fired{0};
    std::function<void(CFRunLoopTimerRef)> onFire;
};

// An interval of 0 makes a timer that fires once, and a date that has already come makes it due on
// the next run. The callback captures nothing, as it must to become a plain function pointer, so
// the probe travels through the context.
CFRunLoopTimerRef makeTimer(TimerProbe* probe, CFAbsoluteTime when, CFTimeInterval interval)
{
    CFRunLoopTimerContext ctx = {0, probe, nullptr, nullptr, nullptr};
    return CFRunLoopTimerCreate(
        nullptr, when, interval, 0, 0,
        [](CFRunLoopTimerRef t, void* info) {
            auto p = static_cast<TimerProbe*>(info);
            p->fired++;
            if (p->onFire) p->onFire(t);
        },
        &ctx);
}

// A timeout of 0 checks without waiting. Both a timeout and a failed poll give false.
bool readable(int fd, int timeoutMs)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST(CFRunLoop, ResultsOfARun)
{
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    // An empty mode returns at once and does not wait out the ten seconds.
    EXPECT_EQ(CFRunLoopRunInMode(kOtherMode, kPatience, false), kCFRunLoopRunFinished) << "a mode with nothing in it";

    Probe probe;
    CFRunLoopSourceRef source = makeSource(&probe);
    CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
    // Zero seconds gives a single pass. The idle source keeps the mode from being empty, which is
    // why this times out and does not finish.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunTimedOut) << "nothing signalled";
    EXPECT_EQ(probe.performed, 0);

    CFRunLoopSourceSignal(source);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(probe.performed, 1);

    // The next run passes false, so handling a source does not end it; the stop made inside the
    // callback does.
    probe.onPerform = [rl] { CFRunLoopStop(rl); };
    CFRunLoopSourceSignal(source);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, false), kCFRunLoopRunStopped);
    EXPECT_EQ(probe.performed, 2);

    CFRunLoopRemoveSource(rl, source, kCFRunLoopDefaultMode);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, false), kCFRunLoopRunFinished);
    EXPECT_EQ(probe.scheduled, 1);
    EXPECT_EQ(probe.cancelled, 1);
    CFRelease(source);
    // These count the retain of the probe made when the source was created and the release when it
    // was freed. Adding the source to the loop retains the source, not the probe.
    EXPECT_EQ(probe.retains, 1);
    EXPECT_EQ(probe.releases, 1);
}

TEST(CFRunLoop, SourceFiresOnlyInModesItWasAddedTo)
{
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    Probe probe, other;
    CFRunLoopSourceRef source = makeSource(&probe);
    CFRunLoopSourceRef keepsOtherModeBusy = makeSource(&other);
    CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
    // Without a source of its own the other mode would finish immediately, and the timed-out
    // result below could not show that the signal was held back.
    CFRunLoopAddSource(rl, keepsOtherModeBusy, kOtherMode);

    CFRunLoopSourceSignal(source);
    EXPECT_EQ(CFRunLoopRunInMode(kOtherMode, 0.05, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(probe.performed, 0);
    // The signal was not lost in the other mode; it stayed pending until a run in a mode that has
    // the source.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(probe.performed, 1);

    CFRunLoopSourceInvalidate(source);
    CFRunLoopSourceInvalidate(keepsOtherModeBusy);
    CFRelease(source);
    CFRelease(keepsOtherModeBusy);
}

TEST(CFRunLoop, CommonModesFireInTheDefaultMode)
{
    Probe probe;
    CFRunLoopSourceRef source = makeSource(&probe);
    // The common modes are a set and not a mode to run in. The default mode belongs to it, so the
    // source is found there.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CFRunLoopSourceSignal(source);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(probe.performed, 1);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CFRelease(source);
}

TEST(CFRunLoop, SourcesRunInTheirOrderAndOnlyOneWhenAskedTo)
{
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    std::vector<int> trace;
    Probe late, early;
    late.onPerform = [&] { trace.push_back(2); };
    early.onPerform = [&] { trace.push_back(1); };
    // The source with the higher order is added and signalled first, so a trace starting with 1
    // can only come from the order values.
    CFRunLoopSourceRef a = makeSource(&late, 5);
    CFRunLoopSourceRef b = makeSource(&early, -5);
    CFRunLoopAddSource(rl, a, kCFRunLoopDefaultMode);
    CFRunLoopAddSource(rl, b, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(a);
    CFRunLoopSourceSignal(b);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(trace, std::vector<int>{1});
    // The late source is still signalled from before and runs in this single pass. Handling it is
    // not reported, because the flag is false.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(trace, (std::vector<int>{1, 2}));
    CFRunLoopSourceInvalidate(a);
    CFRunLoopSourceInvalidate(b);
    CFRelease(a);
    CFRelease(b);
}

TEST(CFRunLoop, SignalFromAnotherThreadIsPerformedOnTheLoopsThread)
{
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    Probe probe;
    CFRunLoopSourceRef source = makeSource(&probe);
    CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
    std::thread signaller([&] {
        CFRunLoopSourceSignal(source);
        // Signalling only marks the source as ready; waking the loop is what gets it out of a
        // wait. The test holds whether this happens before or after the run begins.
        CFRunLoopWakeUp(rl);
    });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, true), kCFRunLoopRunHandledSource);
    // Joined before the source is invalidated and released, since the thread uses both it and the
    // loop.
    signaller.join();
    EXPECT_EQ(probe.performed, 1);
    EXPECT_EQ(probe.performThread, std::this_thread::get_id());
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
}

TEST(CFRunLoop, CalloutsMayChangeTheLoop)
{
    // A perform that removes itself, adds a timer and invalidates another
    // source must not deadlock or touch freed memory.
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    Probe first, second;
    TimerProbe timerProbe;
    CFRunLoopSourceRef a = makeSource(&first);
    CFRunLoopSourceRef b = makeSource(&second);
    // Already due, but in no loop yet, so it cannot fire until the first source's callback adds
    // it.
    CFRunLoopTimerRef timer = makeTimer(&timerProbe, CFAbsoluteTimeGetCurrent(), 0);
    timerProbe.onFire = [rl](CFRunLoopTimerRef) { CFRunLoopStop(rl); };
    first.onPerform = [&] {
        CFRunLoopRemoveSource(rl, a, kCFRunLoopDefaultMode);
        // This source is already signalled when it is invalidated, so the loop must check again
        // before performing it. Both have order 0, and the test relies on the one added first
        // going first.
        CFRunLoopSourceInvalidate(b);
        CFRunLoopAddTimer(rl, timer, kCFRunLoopDefaultMode);
    };
    CFRunLoopAddSource(rl, a, kCFRunLoopDefaultMode);
    CFRunLoopAddSource(rl, b, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(a);
    CFRunLoopSourceSignal(b);
    // By now both sources have left the mode. The timer added during the callback is all that
    // keeps the run going until it fires and stops it.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, false), kCFRunLoopRunStopped);
    EXPECT_EQ(first.performed, 1);
    EXPECT_EQ(second.performed, 0) << "invalidated before its turn";
    EXPECT_FALSE(CFRunLoopSourceIsValid(b));
    EXPECT_EQ(second.cancelled, 1);
    EXPECT_EQ(timerProbe.fired, 1);
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    CFRelease(a);
    CFRelease(b);
}

TEST(CFRunLoop, OneShotTimerStaysScheduledAndCanBeRearmedFromAnotherThread)
{
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    TimerProbe probe;
    probe.onFire = [rl](CFRunLoopTimerRef) { CFRunLoopStop(rl); };
    CFRunLoopTimerRef timer = makeTimer(&probe, CFAbsoluteTimeGetCurrent() + 0.01, 0);
    CFRunLoopAddTimer(rl, timer, kCFRunLoopDefaultMode);

    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, false), kCFRunLoopRunStopped);
    EXPECT_EQ(probe.fired, 1);
    // A timer that fires once is still valid and in its mode afterwards. That is why the next run
    // times out and does not finish, and why a new date can start it again.
    EXPECT_TRUE(CFRunLoopTimerIsValid(timer));
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false), kCFRunLoopRunTimedOut) << "fires once only";
    EXPECT_EQ(probe.fired, 1);

    // No explicit wake-up here: setting the date must itself be enough for a loop that may already
    // be waiting.
    std::thread rearm([&] { CFRunLoopTimerSetNextFireDate(timer, CFAbsoluteTimeGetCurrent()); });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, false), kCFRunLoopRunStopped);
    rearm.join();
    EXPECT_EQ(probe.fired, 2);

    CFRunLoopTimerInvalidate(timer);
    EXPECT_FALSE(CFRunLoopTimerIsValid(timer));
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, false), kCFRunLoopRunFinished);
    CFRelease(timer);
}

TEST(CFRunLoop, RepeatingTimerKeepsFiringAndRespectsModes)
{
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    TimerProbe probe;
    probe.onFire = [rl, &probe](CFRunLoopTimerRef) {
        // The count goes up before this hook, so the third firing sees 3 and stops the loop before
        // a fourth.
        if (probe.fired == 3) CFRunLoopStop(rl);
    };
    CFRunLoopTimerRef timer = makeTimer(&probe, CFAbsoluteTimeGetCurrent(), 0.005);
    CFRunLoopAddTimer(rl, timer, kCFRunLoopDefaultMode);
    Probe other;
    CFRunLoopSourceRef keepsOtherModeBusy = makeSource(&other);
    CFRunLoopAddSource(rl, keepsOtherModeBusy, kOtherMode);

    // The timer is due throughout this run, which spans ten of its intervals, so a count of zero
    // shows that the mode kept it out.
    EXPECT_EQ(CFRunLoopRunInMode(kOtherMode, 0.05, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(probe.fired, 0) << "the timer is not in this mode";
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, kPatience, false), kCFRunLoopRunStopped);
    EXPECT_EQ(probe.fired, 3);
    EXPECT_GT(CFRunLoopTimerGetNextFireDate(timer), 0);

    CFRunLoopRemoveTimer(rl, timer, kCFRunLoopDefaultMode);
    CFRelease(timer);
    CFRunLoopSourceInvalidate(keepsOtherModeBusy);
    CFRelease(keepsOtherModeBusy);
}

TEST(CFRunLoop, ForeignLoopServicesThroughThePollDescriptor)
{
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    // Lets a thread that waits in its own poll() learn that the loop has work, and then have it
    // performed by the servicing call.
    int fd = _CFRunLoopGetPollDescriptor(rl);
    ASSERT_GE(fd, 0);
    Probe probe;
    CFRunLoopSourceRef source = makeSource(&probe);
    CFRunLoopAddSource(rl, source, kCFRunLoopDefaultMode);
    _CFRunLoopServiceForeign(rl, kCFRunLoopDefaultMode); // settle anything earlier tests left readable
    EXPECT_FALSE(readable(fd, 0));

    // Signalled from another thread while this one waits in poll().
    std::thread signaller([&] { CFRunLoopSourceSignal(source); });
    // The signaller makes no wake-up call, so the signal alone has to make the descriptor
    // readable.
    EXPECT_TRUE(readable(fd, static_cast<int>(kPatience * 1000)));
    signaller.join();
    EXPECT_TRUE(_CFRunLoopServiceForeign(rl, kCFRunLoopDefaultMode));
    EXPECT_EQ(probe.performed, 1);
    EXPECT_EQ(probe.performThread, std::this_thread::get_id());
    EXPECT_FALSE(readable(fd, 0)) << "serviced work leaves the descriptor quiet";
    EXPECT_FALSE(_CFRunLoopServiceForeign(rl, kCFRunLoopDefaultMode));

    // A due timer makes it readable too.
    TimerProbe timerProbe;
    CFRunLoopTimerRef timer = makeTimer(&timerProbe, CFAbsoluteTimeGetCurrent() + 0.01, 0);
    CFRunLoopAddTimer(rl, timer, kCFRunLoopDefaultMode);
    EXPECT_TRUE(readable(fd, static_cast<int>(kPatience * 1000)));
    EXPECT_TRUE(_CFRunLoopServiceForeign(rl, kCFRunLoopDefaultMode));
    EXPECT_EQ(timerProbe.fired, 1);
    EXPECT_FALSE(readable(fd, 0));

    // Servicing another mode performs nothing of this one.
    CFRunLoopSourceSignal(source);
    // False means nothing was performed. The signal remains pending, and servicing the default
    // mode next delivers it.
    EXPECT_FALSE(_CFRunLoopServiceForeign(rl, kOtherMode));
    EXPECT_EQ(probe.performed, 1);
    EXPECT_TRUE(_CFRunLoopServiceForeign(rl, kCFRunLoopDefaultMode));
    EXPECT_EQ(probe.performed, 2);

    // Only the owning thread may service a loop.
    CFRunLoopSourceSignal(source);
    // Starts as true so that the false checked below must have come from the call.
    bool serviced = true;
    std::thread([&] { serviced = _CFRunLoopServiceForeign(rl, kCFRunLoopDefaultMode); }).join();
    EXPECT_FALSE(serviced);
    EXPECT_EQ(probe.performed, 2);

    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
    // The last signal was never serviced by the owning thread. This call clears what it may have
    // left readable, and the invalidated source is not performed.
    _CFRunLoopServiceForeign(rl, kCFRunLoopDefaultMode);
}

TEST(CFRunLoop, OneLoopPerThreadAndTheMainOne)
{
    CFRunLoopRef mine = CFRunLoopGetCurrent();
    EXPECT_EQ(mine, CFRunLoopGetCurrent());
    EXPECT_EQ(CFGetTypeID(mine), CFRunLoopGetTypeID());
    EXPECT_EQ(CFRunLoopGetMain(), mine) << "tests run on the process's main thread";

    CFRunLoopRef theirs = nullptr;
    CFRunLoopRef theirMain = nullptr;
    std::thread([&] {
        theirs = CFRunLoopGetCurrent();
        theirMain = CFRunLoopGetMain();
    }).join();
    // Only the pointer value is compared; the other loop must not be used once its thread has
    // ended.
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirMain, mine);
}

TEST(CFRunLoop, CurrentModeIsKnownOnlyWhileRunning)
{
    CFRunLoopRef rl = CFRunLoopGetCurrent();
    EXPECT_EQ(CFRunLoopCopyCurrentMode(rl), nullptr);
    Probe probe;
    CFStringRef seen = nullptr;
    // The callback runs inside the loop, where the mode is known. The copy belongs to the test and
    // is released below.
    probe.onPerform = [&] { seen = CFRunLoopCopyCurrentMode(rl); };
    CFRunLoopSourceRef source = makeSource(&probe);
    CFRunLoopAddSource(rl, source, kOtherMode);
    CFRunLoopSourceSignal(source);
    EXPECT_EQ(CFRunLoopRunInMode(kOtherMode, kPatience, true), kCFRunLoopRunHandledSource);
    ASSERT_NE(seen, nullptr);
    EXPECT_TRUE(CFEqual(seen, kOtherMode));
    CFRelease(seen);
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
}

TEST(CFRunLoop, ALoopDiesWithItsThreadAndReleasesWhatItHeld)
{
    Probe probe;
    CFRunLoopSourceRef source = makeSource(&probe);
    // The join returns after the thread has ended and its loop is gone, so the loop's reference to
    // the source must have been dropped by then.
    std::thread([&] { CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode); }).join();
    // Only our reference is left; signalling must not touch the dead loop.
    EXPECT_EQ(CFGetRetainCount(source), 1);
    CFRunLoopSourceSignal(source);
    CFRelease(source);
    // The last reference was ours, so releasing the source frees it and lets go of the probe
    // exactly once.
    EXPECT_EQ(probe.releases, 1);
}

} // namespace
