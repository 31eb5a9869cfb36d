// Preloaded into `tarnby live` (LD_PRELOAD) by the tests: wraps the process
// callback the program gives libjack and counts, on that thread and only
// inside the callback, every allocation, free and mutex lock (through the
// allocation hooks linked in here) and the calls into the kernel that a
// blocking or sleeping thread makes. Writes the totals to the file named by
// TARNBY_RT_PROBE_OUT when the program ends.
#include "AllocationHooks.h"

#include <jack/jack.h>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

JackProcessCallback gCallback = nullptr;
void* gArgument = nullptr;

std::atomic<long> gCalls{0}, gAllocations{0}, gLocks{0}, gSystemCalls{0}, gMaxFrames{0};
thread_local bool tInside = false;
thread_local long tSystemCalls = 0;

int Wrapped(jack_nframes_t frames, void*) {
    long systemCalls;
    HookCounts counts;
    int result;
    {
        tSystemCalls = 0;
        ScopedCallCounter counter;
        tInside = true;
        result = gCallback(frames, gArgument);
        tInside = false;
        counts = counter.Counts();
        systemCalls = tSystemCalls;
    }
    gCalls.fetch_add(1, std::memory_order_relaxed);
    gAllocations.fetch_add(counts.Total() - counts.mutexLocks, std::memory_order_relaxed);
    gLocks.fetch_add(counts.mutexLocks, std::memory_order_relaxed);
    gSystemCalls.fetch_add(systemCalls, std::memory_order_relaxed);
    long seen = gMaxFrames.load(std::memory_order_relaxed);
    while (static_cast<long>(frames) > seen &&
           !gMaxFrames.compare_exchange_weak(seen, static_cast<long>(frames), std::memory_order_relaxed)) {
    }
    return result;
}

template <class Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void Note() {
    if (tInside) ++tSystemCalls;
}

__attribute__((destructor)) void WriteTotals() {
    const char* path = std::getenv("TARNBY_RT_PROBE_OUT");
    if (path == nullptr) return;
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) return;
    std::fprintf(out, "calls %ld\nallocations %ld\nlocks %ld\nsystem_calls %ld\nmax_frames %ld\n", gCalls.load(),
                 gAllocations.load(), gLocks.load(), gSystemCalls.load(), gMaxFrames.load());
    std::fclose(out);
}

} // namespace

extern "C" {

int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback, void* argument) {
    using Fn = int (*)(jack_client_t*, JackProcessCallback, void*);
    static Fn real = Next<Fn>("jack_set_process_callback");
    gCallback = callback;
    gArgument = argument;
    return real(client, callback ? Wrapped : nullptr, nullptr);
}

// The usual ways a thread waits or talks to the kernel; each is counted
// inside the callback and then passed on.
ssize_t write(int fd, const void* bytes, size_t n) {
    static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
    Note();
    return real(fd, bytes, n);
}
ssize_t read(int fd, void* bytes, size_t n) {
    static auto real = Next<ssize_t (*)(int, void*, size_t)>("read");
    Note();
    return real(fd, bytes, n);
}
int poll(struct pollfd* fds, nfds_t count, int timeout) {
    static auto real = Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    Note();
    return real(fds, count, timeout);
}
int nanosleep(const struct timespec* want, struct timespec* left) {
    static auto real = Next<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    Note();
    return real(want, left);
}
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* want, struct timespec* left) {
    static auto real = Next<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep");
    Note();
    return real(clock, flags, want, left);
}
int usleep(useconds_t micros) {
    static auto real = Next<int (*)(useconds_t)>("usleep");
    Note();
    return real(micros);
}
int sched_yield() {
    static auto real = Next<int (*)()>("sched_yield");
    Note();
    return real();
}
int sem_wait(sem_t* s) {
    static auto real = Next<int (*)(sem_t*)>("sem_wait");
    Note();
    return real(s);
}
int sem_post(sem_t* s) {
    static auto real = Next<int (*)(sem_t*)>("sem_post");
    Note();
    return real(s);
}
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    static auto real = reinterpret_cast<int (*)(pthread_cond_t*, pthread_mutex_t*)>(
        dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2"));
    Note();
    return real(c, m);
}
int pthread_cond_signal(pthread_cond_t* c) {
    static auto real =
        reinterpret_cast<int (*)(pthread_cond_t*)>(dlvsym(RTLD_NEXT, "pthread_cond_signal", "GLIBC_2.3.2"));
    Note();
    return real(c);
}
int pthread_cond_broadcast(pthread_cond_t* c) {
    static auto real =
        reinterpret_cast<int (*)(pthread_cond_t*)>(dlvsym(RTLD_NEXT, "pthread_cond_broadcast", "GLIBC_2.3.2"));
    Note();
    return real(c);
}

} // extern "C"
