// Run loops: one per thread, each with an eventfd for wake-ups and a timerfd
// armed at the earliest timer of the mode it runs in, both inside an epoll
// descriptor. Waiting is a wait on that descriptor, which is also what a
// foreign event loop watches to drive a run loop it does not own.
//
// All membership (which sources and timers are in which loop and mode) and
// all run state sit behind one process-wide mutex. There are few loops and
// the critical sections are short; one lock means no lock ordering between
// loops, sources and timers. No callout ever runs with it held: callouts add
// and remove sources and timers themselves.
#include "CFInternal.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace cf;

const CFStringRef kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFStringRef kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

namespace {

std::mutex& structureLock()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

// Items added for the common modes live in the default mode: this system
// marks no other mode as common.
std::string modeName(CFStringRef mode)
{
    if (CFGetTypeID(mode) != CFStringGetTypeID())
        return std::string();
    const std::string& m = stringUTF8(mode);
    if (m == stringUTF8(kCFRunLoopCommonModes))
        return stringUTF8(kCFRunLoopDefaultMode);
    return m;
}

// Mode names are few; interning them lets callouts receive an immortal string.
CFStringRef modeString(const std::string& name) { return __CFStringMakeConstantString(name.c_str()); }

double monotonicNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

struct __CFRunLoopSource;
struct __CFRunLoopTimer;

struct __CFRunLoop final : Object {
    static constexpr CFTypeID kTypeID = kTypeRunLoop;
    __CFRunLoop();
    ~__CFRunLoop() override;

    struct Mode {
        std::vector<__CFRunLoopSource*> sources; // each retained
        std::vector<__CFRunLoopTimer*> timers;   // each retained
    };
    struct Run {
        std::string mode;
        bool stopped = false;
    };

    int epollFD = -1, eventFD = -1, timerFD = -1;
    // Guarded by structureLock().
    std::map<std::string, Mode> modes;
    std::vector<Run*> runs; // innermost last
    std::string armMode;    // the mode whose timers the timerfd follows

    void wake() const
    {
        uint64_t one = 1;
        ssize_t ignored = write(eventFD, &one, sizeof one); // EAGAIN only when already readable
        (void)ignored;
    }
    void drain() const
    {
        uint64_t v;
        while (read(eventFD, &v, sizeof v) > 0) {
        }
        while (read(timerFD, &v, sizeof v) > 0) {
        }
    }
    bool modeEmptyLocked(const std::string& m) const
    {
        auto found = modes.find(m);
        return found == modes.end() || (found->second.sources.empty() && found->second.timers.empty());
    }
    bool signalledSourceLocked(const std::string& m) const;
    void rearmLocked();
};

struct __CFRunLoopSource final : Object {
    static constexpr CFTypeID kTypeID = kTypeRunLoopSource;
    __CFRunLoopSource(CFIndex o, const CFRunLoopSourceContext& c) : Object(kTypeID, false), order(o), context(c)
    {
        if (context.retain)
            context.info = const_cast<void*>(context.retain(context.info));
    }
    ~__CFRunLoopSource() override
    {
        if (context.release)
            context.release(context.info);
    }
    bool equals(const Object* other) const override
    {
        auto o = static_cast<const __CFRunLoopSource*>(other);
        if (order != o->order || context.perform != o->context.perform)
            return false;
        if (context.equal)
            return context.equal(context.info, o->context.info);
        return context.info == o->context.info;
    }
    CFHashCode hash() const override
    {
        return context.hash ? context.hash(context.info) : reinterpret_cast<uintptr_t>(context.info) >> 4;
    }

    const CFIndex order;
    CFRunLoopSourceContext context;
    std::atomic<bool> signalled{false};
    std::atomic<bool> valid{true};
    // Guarded by structureLock().
    std::vector<std::pair<__CFRunLoop*, std::string>> memberships;
};

struct __CFRunLoopTimer final : Object {
    static constexpr CFTypeID kTypeID = kTypeRunLoopTimer;
    __CFRunLoopTimer(CFAbsoluteTime fire, CFTimeInterval every, CFIndex o, CFRunLoopTimerCallBack cb,
                     const CFRunLoopTimerContext* c)
        : Object(kTypeID, false), interval(every > 0 ? every : 0), order(o), callout(cb),
          context(c ? *c : CFRunLoopTimerContext{0, nullptr, nullptr, nullptr, nullptr}), fireDate(fire)
    {
        if (context.retain)
            context.info = const_cast<void*>(context.retain(context.info));
    }
    ~__CFRunLoopTimer() override
    {
        if (context.release)
            context.release(context.info);
    }

    const CFTimeInterval interval;
    const CFIndex order;
    const CFRunLoopTimerCallBack callout;
    CFRunLoopTimerContext context;
    std::atomic<bool> valid{true};
    // Guarded by structureLock().
    CFAbsoluteTime fireDate;
    bool armed = true; // a one-shot timer is disarmed once it has fired, until re-armed
    __CFRunLoop* loop = nullptr;
    std::vector<std::string> modes;
};

__CFRunLoop::__CFRunLoop() : Object(kTypeID, false), armMode(stringUTF8(kCFRunLoopDefaultMode))
{
    epollFD = epoll_create1(EPOLL_CLOEXEC);
    eventFD = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timerFD = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epollFD < 0 || eventFD < 0 || timerFD < 0)
        fatal("cannot create the descriptors of a run loop");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = eventFD;
    epoll_ctl(epollFD, EPOLL_CTL_ADD, eventFD, &ev);
    ev.data.fd = timerFD;
    epoll_ctl(epollFD, EPOLL_CTL_ADD, timerFD, &ev);
}

__CFRunLoop::~__CFRunLoop()
{
    std::vector<CFTypeRef> released;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        for (auto& entry : modes) {
            for (__CFRunLoopSource* s : entry.second.sources) {
                auto& ms = s->memberships;
                ms.erase(std::remove_if(ms.begin(), ms.end(), [&](auto& m) { return m.first == this; }), ms.end());
                released.push_back(s);
            }
            for (__CFRunLoopTimer* t : entry.second.timers) {
                t->loop = nullptr;
                t->modes.clear();
                released.push_back(t);
            }
        }
        modes.clear();
        // Closed under the lock: a concurrent signal writes to these descriptors under it.
        close(epollFD);
        close(eventFD);
        close(timerFD);
    }
    for (CFTypeRef r : released)
        CFRelease(r);
}

bool __CFRunLoop::signalledSourceLocked(const std::string& m) const
{
    auto found = modes.find(m);
    if (found == modes.end())
        return false;
    for (const __CFRunLoopSource* s : found->second.sources)
        if (s->signalled.load() && s->valid.load())
            return true;
    return false;
}

void __CFRunLoop::rearmLocked()
{
    double earliest = HUGE_VAL;
    auto found = modes.find(armMode);
    if (found != modes.end())
        for (const __CFRunLoopTimer* t : found->second.timers)
            if (t->armed && t->valid.load())
                earliest = std::min(earliest, t->fireDate);
    itimerspec when{};
    if (earliest != HUGE_VAL) {
        double delay = earliest - CFAbsoluteTimeGetCurrent();
        if (delay <= 0) {
            when.it_value.tv_nsec = 1; // already due: readable at once
        } else {
            if (delay > 1e9)
                delay = 1e9;
            when.it_value.tv_sec = static_cast<time_t>(delay);
            when.it_value.tv_nsec = static_cast<long>((delay - std::floor(delay)) * 1e9);
            if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
                when.it_value.tv_nsec = 1;
        }
    }
    timerfd_settime(timerFD, 0, &when, nullptr);
}

namespace {

__CFRunLoop* mainLoop()
{
    static std::mutex m;
    static __CFRunLoop* loop = nullptr; // never released: the main loop lives as long as the process
    std::lock_guard<std::mutex> lock(m);
    if (loop == nullptr)
        loop = new __CFRunLoop;
    return loop;
}

bool onMainThread() { return syscall(SYS_gettid) == getpid(); }

struct ThreadLoop {
    __CFRunLoop* loop = nullptr;
    ~ThreadLoop()
    {
        if (loop)
            CFRelease(loop);
    }
};
thread_local ThreadLoop tCurrent;

__CFRunLoop* currentLoop()
{
    if (tCurrent.loop == nullptr) {
        if (onMainThread())
            tCurrent.loop = static_cast<__CFRunLoop*>(const_cast<void*>(CFRetain(mainLoop())));
        else
            tCurrent.loop = new __CFRunLoop;
    }
    return tCurrent.loop;
}

template <class T>
bool contains(const std::vector<T>& v, const T& x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Grows v, if it must, so that one more element goes in without allocating:
// a membership is recorded on both sides or on neither, even when memory runs out.
template <class T>
void roomForOne(std::vector<T>& v)
{
    if (v.size() == v.capacity())
        v.reserve(2 * v.size() + 1);
}

template <class T>
bool eraseOne(std::vector<T>& v, const T& x)
{
    auto it = std::find(v.begin(), v.end(), x);
    if (it == v.end())
        return false;
    v.erase(it);
    return true;
}

// Fires the due timers of a mode; returns how many fired.
int fireTimers(__CFRunLoop* rl, const std::string& mode)
{
    std::vector<__CFRunLoopTimer*> due;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        auto found = rl->modes.find(mode);
        if (found == rl->modes.end())
            return 0;
        CFAbsoluteTime now = CFAbsoluteTimeGetCurrent();
        for (__CFRunLoopTimer* t : found->second.timers)
            if (t->armed && t->valid.load() && t->fireDate <= now)
                due.push_back(t);
        std::sort(due.begin(), due.end(), [](const __CFRunLoopTimer* a, const __CFRunLoopTimer* b) {
            return a->fireDate < b->fireDate || (a->fireDate == b->fireDate && a->order < b->order);
        });
        // Next dates are settled before the callouts, so a callout that re-arms its timer wins.
        for (__CFRunLoopTimer* t : due) {
            CFRetain(t);
            if (t->interval > 0) {
                double missed = std::floor((now - t->fireDate) / t->interval) + 1;
                t->fireDate += missed * t->interval;
                while (t->fireDate <= now)
                    t->fireDate += t->interval;
            } else {
                t->armed = false;
            }
        }
    }
    int fired = 0;
    for (__CFRunLoopTimer* t : due) {
        bool still;
        {
            std::lock_guard<std::mutex> lock(structureLock());
            still = t->valid.load() && t->loop == rl && contains(t->modes, mode);
        }
        if (still && t->callout) {
            t->callout(t, t->context.info);
            ++fired;
        }
        CFRelease(t);
    }
    std::lock_guard<std::mutex> lock(structureLock());
    rl->rearmLocked();
    return fired;
}

// Performs the signalled sources of a mode in their order; returns how many ran.
int performSources(__CFRunLoop* rl, const std::string& mode, bool onlyOne)
{
    std::vector<__CFRunLoopSource*> ready;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        auto found = rl->modes.find(mode);
        if (found == rl->modes.end())
            return 0;
        for (__CFRunLoopSource* s : found->second.sources)
            if (s->signalled.load() && s->valid.load()) {
                CFRetain(s);
                ready.push_back(s);
            }
    }
    std::stable_sort(ready.begin(), ready.end(),
                     [](const __CFRunLoopSource* a, const __CFRunLoopSource* b) { return a->order < b->order; });
    int performed = 0;
    for (__CFRunLoopSource* s : ready) {
        if (onlyOne && performed > 0)
            break;
        bool still;
        {
            std::lock_guard<std::mutex> lock(structureLock());
            auto found = rl->modes.find(mode);
            still = s->valid.load() && found != rl->modes.end() && contains(found->second.sources, s);
        }
        // Cleared before the callout, so a signal that arrives during it is kept.
        if (still && s->signalled.exchange(false)) {
            if (s->context.perform)
                s->context.perform(s->context.info);
            ++performed;
        }
    }
    for (__CFRunLoopSource* s : ready)
        CFRelease(s);
    return performed;
}

} // namespace

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) - 978307200.0 + static_cast<double>(ts.tv_nsec) * 1e-9;
}

CFTypeID CFRunLoopGetTypeID(void) { return kTypeRunLoop; }

CFRunLoopRef CFRunLoopGetCurrent(void) { return currentLoop(); }

CFRunLoopRef CFRunLoopGetMain(void) { return mainLoop(); }

SInt32 CFRunLoopRunInMode(CFStringRef modeRef, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    __CFRunLoop* rl = currentLoop();
    const std::string mode = modeName(modeRef);
    __CFRunLoop::Run run;
    run.mode = mode;
    std::string savedArm;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        if (mode.empty() || rl->modeEmptyLocked(mode))
            return kCFRunLoopRunFinished;
        rl->runs.push_back(&run);
        savedArm = rl->armMode;
        rl->armMode = mode;
        rl->rearmLocked();
    }
    const double start = monotonicNow();
    const double deadline = seconds > 0 ? start + std::min(seconds, 1e12) : start;

    SInt32 result;
    for (;;) {
        rl->drain();
        fireTimers(rl, mode);
        int performed = performSources(rl, mode, returnAfterSourceHandled);
        if (performed > 0 && returnAfterSourceHandled) {
            result = kCFRunLoopRunHandledSource;
            break;
        }
        bool stopped, empty, pending;
        {
            std::lock_guard<std::mutex> lock(structureLock());
            stopped = run.stopped;
            empty = rl->modeEmptyLocked(mode);
            pending = rl->signalledSourceLocked(mode);
        }
        if (stopped) {
            result = kCFRunLoopRunStopped;
            break;
        }
        if (empty) {
            result = kCFRunLoopRunFinished;
            break;
        }
        double now = monotonicNow();
        if (now >= deadline) {
            result = kCFRunLoopRunTimedOut;
            break;
        }
        if (pending)
            continue;
        double waitMs = std::ceil((deadline - now) * 1000.0);
        int timeout = waitMs > static_cast<double>(INT_MAX) ? -1 : static_cast<int>(waitMs);
        epoll_event events[2];
        epoll_wait(rl->epollFD, events, 2, timeout);
    }

    std::lock_guard<std::mutex> lock(structureLock());
    rl->runs.pop_back();
    rl->armMode = rl->runs.empty() ? savedArm : rl->runs.back()->mode;
    rl->rearmLocked();
    return result;
}

void CFRunLoopRun(void)
{
    SInt32 result;
    do {
        result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false);
    } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

void CFRunLoopStop(CFRunLoopRef rl)
{
    auto loop = as<__CFRunLoop>(rl);
    if (loop == nullptr)
        return;
    {
        // Stops the innermost run; a loop that is not running has nothing to stop.
        std::lock_guard<std::mutex> lock(structureLock());
        if (!loop->runs.empty())
            loop->runs.back()->stopped = true;
    }
    loop->wake();
}

void CFRunLoopWakeUp(CFRunLoopRef rl)
{
    auto loop = as<__CFRunLoop>(rl);
    if (loop != nullptr)
        loop->wake();
}

CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl)
{
    auto loop = as<__CFRunLoop>(rl);
    if (loop == nullptr)
        return nullptr;
    std::string mode;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        if (loop->runs.empty())
            return nullptr;
        mode = loop->runs.back()->mode;
    }
    return modeString(mode);
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context)
{
    if (context == nullptr || context->version != 0)
        return nullptr;
    return new __CFRunLoopSource(order, *context);
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef modeRef)
{
    auto loop = as<__CFRunLoop>(rl);
    auto s = as<__CFRunLoopSource>(source);
    std::string mode = modeName(modeRef);
    if (loop == nullptr || s == nullptr || mode.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        if (!s->valid.load())
            return;
        auto& sources = loop->modes[mode].sources;
        if (contains(sources, s))
            return;
        std::pair<__CFRunLoop*, std::string> membership(loop, mode);
        roomForOne(sources);
        roomForOne(s->memberships);
        CFRetain(s);
        sources.push_back(s);
        s->memberships.push_back(std::move(membership));
        if (s->signalled.load())
            loop->wake();
    }
    if (s->context.schedule)
        s->context.schedule(s->context.info, loop, modeString(mode));
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef modeRef)
{
    auto loop = as<__CFRunLoop>(rl);
    auto s = as<__CFRunLoopSource>(source);
    std::string mode = modeName(modeRef);
    if (loop == nullptr || s == nullptr || mode.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        auto found = loop->modes.find(mode);
        if (found == loop->modes.end() || !eraseOne(found->second.sources, s))
            return;
        eraseOne(s->memberships, std::make_pair(loop, mode));
    }
    if (s->context.cancel)
        s->context.cancel(s->context.info, loop, modeString(mode));
    CFRelease(s);
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    auto s = as<__CFRunLoopSource>(source);
    if (s == nullptr || !s->valid.load())
        return;
    s->signalled.store(true);
    // Waking here too keeps the poll descriptor readable whenever a source is ready.
    std::lock_guard<std::mutex> lock(structureLock());
    for (auto& m : s->memberships)
        m.first->wake();
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    auto s = as<__CFRunLoopSource>(source);
    if (s == nullptr)
        return;
    std::vector<std::pair<__CFRunLoop*, std::string>> removed;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        if (!s->valid.exchange(false))
            return;
        removed.swap(s->memberships);
        for (auto& m : removed)
            eraseOne(m.first->modes[m.second].sources, s);
    }
    // The object may go away with the last membership's reference.
    CFRetain(s);
    for (auto& m : removed) {
        if (s->context.cancel)
            s->context.cancel(s->context.info, m.first, modeString(m.second));
        CFRelease(s);
    }
    CFRelease(s);
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source)
{
    auto s = as<__CFRunLoopSource>(source);
    return s != nullptr && s->valid.load();
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef, CFAbsoluteTime fireDate, CFTimeInterval interval, CFOptionFlags,
                                       CFIndex order, CFRunLoopTimerCallBack callout, CFRunLoopTimerContext* context)
{
    if (context != nullptr && context->version != 0)
        return nullptr;
    return new __CFRunLoopTimer(fireDate, interval, order, callout, context);
}

void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef modeRef)
{
    auto loop = as<__CFRunLoop>(rl);
    auto t = as<__CFRunLoopTimer>(timer);
    std::string mode = modeName(modeRef);
    if (loop == nullptr || t == nullptr || mode.empty())
        return;
    std::lock_guard<std::mutex> lock(structureLock());
    if (!t->valid.load())
        return;
    if (t->loop != nullptr && t->loop != loop) {
        std::fprintf(stderr, "CFRunLoopAddTimer: a timer can be in only one run loop\n");
        return;
    }
    auto& timers = loop->modes[mode].timers;
    if (contains(timers, t))
        return;
    std::string timerMode = mode;
    roomForOne(timers);
    roomForOne(t->modes);
    CFRetain(t);
    timers.push_back(t);
    t->loop = loop;
    t->modes.push_back(std::move(timerMode));
    loop->rearmLocked();
}

void CFRunLoopRemoveTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFStringRef modeRef)
{
    auto loop = as<__CFRunLoop>(rl);
    auto t = as<__CFRunLoopTimer>(timer);
    std::string mode = modeName(modeRef);
    if (loop == nullptr || t == nullptr || mode.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        auto found = loop->modes.find(mode);
        if (found == loop->modes.end() || !eraseOne(found->second.timers, t))
            return;
        eraseOne(t->modes, mode);
        if (t->modes.empty())
            t->loop = nullptr;
        loop->rearmLocked();
    }
    CFRelease(t);
}

void CFRunLoopTimerSetNextFireDate(CFRunLoopTimerRef timer, CFAbsoluteTime fireDate)
{
    auto t = as<__CFRunLoopTimer>(timer);
    if (t == nullptr)
        return;
    std::lock_guard<std::mutex> lock(structureLock());
    if (!t->valid.load())
        return;
    t->fireDate = fireDate;
    t->armed = true;
    if (t->loop != nullptr)
        t->loop->rearmLocked();
}

CFAbsoluteTime CFRunLoopTimerGetNextFireDate(CFRunLoopTimerRef timer)
{
    auto t = as<__CFRunLoopTimer>(timer);
    if (t == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(structureLock());
    return t->valid.load() ? t->fireDate : 0;
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer)
{
    auto t = as<__CFRunLoopTimer>(timer);
    if (t == nullptr)
        return;
    size_t references = 0;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        if (!t->valid.exchange(false))
            return;
        t->armed = false;
        if (t->loop != nullptr) {
            for (const std::string& m : t->modes)
                if (eraseOne(t->loop->modes[m].timers, t))
                    ++references;
            t->loop->rearmLocked();
        }
        t->modes.clear();
        t->loop = nullptr;
    }
    for (size_t i = 0; i < references; ++i)
        CFRelease(t);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer)
{
    auto t = as<__CFRunLoopTimer>(timer);
    return t != nullptr && t->valid.load();
}

int _CFRunLoopGetPollDescriptor(CFRunLoopRef rl)
{
    auto loop = as<__CFRunLoop>(rl);
    return loop == nullptr ? -1 : loop->epollFD;
}

Boolean _CFRunLoopServiceForeign(CFRunLoopRef rl, CFStringRef modeRef)
{
    auto loop = as<__CFRunLoop>(rl);
    std::string mode = modeName(modeRef);
    // Callouts belong on the loop's own thread.
    if (loop == nullptr || mode.empty() || loop != currentLoop())
        return false;
    {
        std::lock_guard<std::mutex> lock(structureLock());
        loop->armMode = loop->runs.empty() ? mode : loop->runs.back()->mode;
    }
    loop->drain();
    int handled = fireTimers(loop, mode);
    handled += performSources(loop, mode, false);
    std::lock_guard<std::mutex> lock(structureLock());
    // Work that arrived during the callouts must leave the descriptor readable.
    if (loop->signalledSourceLocked(mode))
        loop->wake();
    loop->rearmLocked();
    return handled > 0;
}
