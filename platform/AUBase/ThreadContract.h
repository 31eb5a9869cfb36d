// The thread rules of an instance (docs/architecture.md, Threads), checked at
// run time where assertions are on (no NDEBUG: the Debug and sanitizer
// builds). A broken rule prints what happened on stderr and aborts: it is a
// fault of the caller that would otherwise show up, rarely, as a render on
// freed buffers or a torn event queue.
//
// Only what every host honours is checked. One render at a time: a render
// never overlaps another render of the same instance, nor re-enters itself.
// Initialize and Uninitialize never run while a render does (on another
// thread, or from within the render on its own). Closing needs no check: the
// instance handle closes the unit only once the last call into it returns. Parameter events are
// scheduled from the render thread or between renders, never beside a render
// on another thread. Not checked, because hosts do it: property, parameter,
// state and reset calls from any thread while rendering; a render thread that
// changes from one render to the next (thread pools, a host that restarts its
// audio); Initialize and Uninitialize from different threads.
//
// Release and RelWithDebInfo builds compile the checks away: they cost two
// atomic operations a render, and the builds hosts load (and the benchmarks
// measure) stay as they were. Define TARNBY_THREAD_CONTRACTS to 1 or 0 to
// choose otherwise (the thread-sanitizer build turns them on).
#ifndef TARNBY_AUBASE_THREADCONTRACT_H
#define TARNBY_AUBASE_THREADCONTRACT_H

#ifndef TARNBY_THREAD_CONTRACTS
#ifdef NDEBUG
#define TARNBY_THREAD_CONTRACTS 0
#else
#define TARNBY_THREAD_CONTRACTS 1
#endif
#endif

#if TARNBY_THREAD_CONTRACTS
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#endif

class ThreadContract {
public:
#if TARNBY_THREAD_CONTRACTS
    // A render from here to the end of the scope.
    class RenderScope {
    public:
        explicit RenderScope(ThreadContract& contract) : mContract(contract)
        {
            const std::uintptr_t self = Self();
            std::uintptr_t none = 0;
            if (!mContract.mRendering.compare_exchange_strong(none, self))
                Broken(none == self ? "AudioUnitRender called from within a render of the same instance"
                                    : "AudioUnitRender called on two threads at once for one instance");
            if (const char* call = mContract.mLifecycle.load())
                Broken("AudioUnitRender called while another thread runs", call);
        }
        ~RenderScope() { mContract.mRendering.store(0); }
        RenderScope(const RenderScope&) = delete;
        RenderScope& operator=(const RenderScope&) = delete;

    private:
        ThreadContract& mContract;
    };

    // Initialize or Uninitialize (named by call) from here to the end of the scope.
    class LifecycleScope {
    public:
        LifecycleScope(ThreadContract& contract, const char* call) : mContract(contract)
        {
            mContract.mLifecycle.store(call);
            mContract.CheckNoRender(call);
        }
        ~LifecycleScope() { mContract.mLifecycle.store(nullptr); }
        LifecycleScope(const LifecycleScope&) = delete;
        LifecycleScope& operator=(const LifecycleScope&) = delete;

    private:
        ThreadContract& mContract;
    };

    // Scheduling parameter events: from the render thread (within or between
    // renders), never beside a render on another thread.
    void CheckNoRenderElsewhere(const char* call) const
    {
        const std::uintptr_t rendering = mRendering.load();
        if (rendering != 0 && rendering != Self())
            Broken(call, "called while another thread renders the same instance");
    }

private:
    // No render may be running, on any thread.
    void CheckNoRender(const char* call) const
    {
        const std::uintptr_t rendering = mRendering.load();
        if (rendering == 0) return;
        Broken(call, rendering == Self() ? "called from within a render of the same instance"
                                         : "called while another thread renders the same instance");
    }

    static std::uintptr_t Self() { return static_cast<std::uintptr_t>(pthread_self()); }

    [[noreturn]] static void Broken(const char* what, const char* detail = nullptr)
    {
        std::fprintf(stderr, "thread contract broken: %s%s%s (docs/architecture.md, Threads)\n", what,
                     detail != nullptr ? " " : "", detail != nullptr ? detail : "");
        std::abort();
    }

    std::atomic<std::uintptr_t> mRendering{0};    // the thread of the render in progress, 0 between renders
    std::atomic<const char*> mLifecycle{nullptr}; // the lifecycle call in progress, NULL when none
#else
    class RenderScope {
    public:
        explicit RenderScope(ThreadContract&) {}
    };
    class LifecycleScope {
    public:
        LifecycleScope(ThreadContract&, const char*) {}
    };
    void CheckNoRenderElsewhere(const char*) const {}
#endif
};

#endif
