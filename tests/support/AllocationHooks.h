// Counting and failure injection for the allocator and mutex calls of this
// process. The executable that links these hooks defines malloc, calloc,
// realloc, the aligned allocations, free, operator new/delete and the mutex
// lock calls itself; with its
// symbols exported (-rdynamic) they also take the calls of the libraries and
// components it loads. Nothing is counted or failed until a thread arms
// itself, and only that thread's calls are.
#ifndef TARNBY_TESTS_ALLOCATIONHOOKS_H
#define TARNBY_TESTS_ALLOCATIONHOOKS_H

struct HookCounts {
    long mallocs = 0;
    long callocs = 0;
    long reallocs = 0;
    long frees = 0;
    long news = 0;
    long deletes = 0;
    long mutexLocks = 0;
    long mutexTryLocks = 0; // never wait; counted apart so that a test can tell them from locks

    long Total() const { return mallocs + callocs + reallocs + frees + news + deletes + mutexLocks + mutexTryLocks; }
};

// Counts this thread's calls from construction to destruction, except while
// paused (for a call between two counted ones that may allocate).
class ScopedCallCounter {
public:
    ScopedCallCounter();
    ~ScopedCallCounter();
    ScopedCallCounter(const ScopedCallCounter&) = delete;
    ScopedCallCounter& operator=(const ScopedCallCounter&) = delete;
    HookCounts Counts() const;
    void Pause();
    void Resume();
};

// On this thread, the n-th (1-based) call of operator new / calloc from now on
// throws std::bad_alloc / returns NULL; 0 disarms. Returns how many calls were
// seen since arming, so a caller can tell whether the failure was reached.
void FailOperatorNewAt(long n);
void FailCallocAt(long n);
long OperatorNewCallsSinceArmed();
long CallocCallsSinceArmed();

#endif
