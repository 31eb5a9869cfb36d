/*
 * Stands in for the allocator and mutex entry points and forwards each call to the next definition
 * that dlsym finds, counting it or making it fail on the way. Resolve fills the shared function
 * pointers on first use, and requests arriving before a pointer is known are served from a static
 * arena. Counts and failure settings are thread-local, so arming one thread leaves the others
 * alone. operator new and delete go through the malloc and free defined here, so one successful
 * new shows up in both news and mallocs.
 */
#include "AllocationHooks.h"

#include <dlfcn.h>
#include <pthread.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
using MutexLockFn = int (*)(pthread_mutex_t*);

MallocFn gRealMalloc = nullptr;
CallocFn gRealCalloc = nullptr;
ReallocFn gRealRealloc = nullptr;
FreeFn gRealFree = nullptr;
MutexLockFn gRealMutexLock = nullptr;
MutexLockFn gRealMutexTryLock = nullptr;

// dlsym may itself allocate before the real functions are known; those few
// early blocks come from here and are never freed.
alignas(std::max_align_t) unsigned char gBootstrapArena[64 * 1024];
std::size_t gBootstrapUsed = 0;
bool gResolving = false;

// Rounds the size up so that the next block stays aligned: with a 16-byte max_align_t, 20 becomes
// 32. Returns null once the arena can't hold the request.
void* BootstrapAlloc(std::size_t n)
{
    n = (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (gBootstrapUsed + n > sizeof(gBootstrapArena)) return nullptr;
    void* p = gBootstrapArena + gBootstrapUsed;
    gBootstrapUsed += n;
    return p; // static storage: already zero
}

// Arena blocks are recognised by address alone; free and realloc need this because the real
// allocator never issued them.
bool FromBootstrap(const void* p)
{
    auto* c = static_cast<const unsigned char*>(p);
    return c >= gBootstrapArena && c < gBootstrapArena + sizeof(gBootstrapArena);
}

// dlsym can call back into malloc, and gResolving makes that inner call return at once instead of
// recursing. gRealFree is looked up last because it doubles as the sign that the lookups are done.
void Resolve()
{
    if (gRealFree != nullptr || gResolving) return;
    gResolving = true;
    gRealMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
    gRealCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
    gRealRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
    gRealMutexLock = reinterpret_cast<MutexLockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    gRealMutexTryLock = reinterpret_cast<MutexLockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    gRealFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    gResolving = false;
}

thread_local bool tCounting = false;
thread_local HookCounts tCounts;
thread_local long tFailNewAt = 0;
thread_local long tNewCalls = 0;
thread_local long tFailCallocAt = 0;
thread_local long tCallocCalls = 0;

} // namespace

// Resolving comes first so that allocations made by those lookups stay out of the counts. Counters
// don't nest on a thread: a second one clears the first one's counts, and its end stops the
// counting.
ScopedCallCounter::ScopedCallCounter()
{
    Resolve();
    tCounts = HookCounts{};
    tCounting = true;
}

ScopedCallCounter::~ScopedCallCounter() { tCounting = false; }

void ScopedCallCounter::Pause() { tCounting = false; }

void ScopedCallCounter::Resume() { tCounting = true; }

// Switches counting off for the copy and then restores the earlier setting, so reading a paused
// counter leaves it paused.
HookCounts ScopedCallCounter::Counts() const
{
    const bool was = tCounting;
    tCounting = false;
    HookCounts c = tCounts;
    tCounting = was;
    return c;
}

// With n = 3 two calls succeed, the third throws and disarms, and the fourth succeeds again. Calls
// are tallied only while armed, so OperatorNewCallsSinceArmed then stays at 3.
void FailOperatorNewAt(long n)
{
    tFailNewAt = n;
    tNewCalls = 0;
}

void FailCallocAt(long n)
{
    tFailCallocAt = n;
    tCallocCalls = 0;
}

long OperatorNewCallsSinceArmed() { return tNewCalls; }

long CallocCallsSinceArmed() { return tCallocCalls; }

extern "C" {

void* malloc(std::size_t n)
{
    Resolve();
    if (gRealMalloc == nullptr) return BootstrapAlloc(n);
    if (tCounting) ++tCounts.mallocs;
    return gRealMalloc(n);
}

void* calloc(std::size_t count, std::size_t size)
{
    Resolve();
    if (gRealCalloc == nullptr) {
        // Refuses a product that would wrap around to a small block; testing size first avoids
        // dividing by zero.
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        return BootstrapAlloc(count * size);
    }
    if (tCounting) ++tCounts.callocs;
    // The failing call has already been counted in callocs. It disarms itself and sets errno as a
    // genuine shortage would.
    if (tFailCallocAt > 0 && ++tCallocCalls == tFailCallocAt) {
        tFailCallocAt = 0;
        errno = ENOMEM;
        return nullptr;
    }
    return gRealCalloc(count, size);
}

void* realloc(void* p, std::size_t n)
{
    Resolve();
    if (tCounting) ++tCounts.reallocs;
    if (p != nullptr && FromBootstrap(p)) {
        void* q = malloc(n);
        if (q != nullptr) std::memcpy(q, p, n); // the arena outlives any read
        return q;
    }
    if (gRealRealloc == nullptr) return BootstrapAlloc(n);
    return gRealRealloc(p, n);
}

void free(void* p)
{
    // Null and arena pointers leave before the counting, so they don't appear in frees.
    if (p == nullptr || FromBootstrap(p)) return;
    Resolve();
    if (tCounting) ++tCounts.frees;
    if (gRealFree != nullptr) gRealFree(p); // else: freed while resolving, kept
}

// The aligned allocators look up their real function on first use and are counted as mallocs; the
// failure settings don't apply to them.
int posix_memalign(void** out, std::size_t alignment, std::size_t n)
{
    using Fn = int (*)(void**, std::size_t, std::size_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "posix_memalign"));
    if (tCounting) ++tCounts.mallocs;
    return real(out, alignment, n);
}

void* memalign(std::size_t alignment, std::size_t n)
{
    using Fn = void* (*)(std::size_t, std::size_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "memalign"));
    if (tCounting) ++tCounts.mallocs;
    return real(alignment, n);
}

void* aligned_alloc(std::size_t alignment, std::size_t n)
{
    using Fn = void* (*)(std::size_t, std::size_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "aligned_alloc"));
    if (tCounting) ++tCounts.mallocs;
    return real(alignment, n);
}

int pthread_mutex_lock(pthread_mutex_t* m)
{
    Resolve();
    if (tCounting) ++tCounts.mutexLocks;
    return gRealMutexLock(m);
}

// Counted before the attempt, so a try that finds the mutex taken counts too.
int pthread_mutex_trylock(pthread_mutex_t* m)
{
    Resolve();
    if (tCounting) ++tCounts.mutexTryLocks;
    return gRealMutexTryLock(m);
}

} // extern "C"

namespace {
// An injected failure is counted in news but not in mallocs, since it throws before the malloc. A
// request for 0 bytes asks for 1, because malloc(0) may return null while operator new must not.
void* NewOrThrow(std::size_t n)
{
    if (tCounting) ++tCounts.news;
    if (tFailNewAt > 0 && ++tNewCalls == tFailNewAt) {
        tFailNewAt = 0;
        throw std::bad_alloc();
    }
    void* p = malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void DeleteBlock(void* p) noexcept
{
    if (p == nullptr) return;
    if (tCounting) ++tCounts.deletes;
    free(p);
}
} // namespace

void* operator new(std::size_t n) { return NewOrThrow(n); }
void* operator new[](std::size_t n) { return NewOrThrow(n); }
// Shares NewOrThrow with the throwing form, so an injected failure counts the same way and
// surfaces here as null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return NewOrThrow(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return NewOrThrow(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { DeleteBlock(p); }
void operator delete[](void* p) noexcept { DeleteBlock(p); }
void operator delete(void* p, std::size_t) noexcept { DeleteBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { DeleteBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { DeleteBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { DeleteBlock(p); }
