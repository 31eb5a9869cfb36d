#include "Signals.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace host {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler runs on whichever thread the signal lands on (a render stage,
// a sound server's thread), so what it reads or writes is shared with the
// thread that sets it up or asks: lock-free atomics, which are safe in a
// handler, rather than volatile, which orders nothing between threads.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");

// The path a deadly signal removes, in two slots: a new path goes into the
// slot not in use and is then published by its number (-1: none), so that a
// handler busy with one path never sees the other half written.
char gTempPath[2][PATH_MAX];
std::atomic<int> gTempSlot{-1};
int gNextTempSlot = 0;
std::atomic<int> gStopMode{0};
std::atomic<int> gStopRequested{0};
int gStopPipe[2] = {-1, -1};
std::atomic<int> gStopPipeWrite{-1};

extern "C" void onTerminationSignal(int sig) {
    if (gStopMode.load()) {
        gStopRequested.store(sig);
        int fd = gStopPipeWrite.load();
        if (fd >= 0) {
            int saved = errno;
            char byte = 1;
            ssize_t n = write(fd, &byte, 1);
            (void)n;
            errno = saved;
        }
        return;
    }
    int slot = gTempSlot.load();
    if (slot >= 0) unlink(gTempPath[slot]);
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void installSignalHandlers() {
    for (int sig : kSignals) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = onTerminationSignal;
        sigemptyset(&sa.sa_mask);
        for (int other : kSignals) sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

int catchStopRequests() {
    if (gStopPipe[0] < 0) {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            gStopPipe[0] = fds[0];
            gStopPipe[1] = fds[1];
            gStopPipeWrite.store(fds[1]);
        }
    }
    gStopMode.store(1);
    installSignalHandlers();
    return gStopPipe[0];
}

bool stopRequested() { return gStopRequested.load() != 0; }

int stopSignal() { return gStopRequested.load(); }

void drainStopRequests() {
    if (gStopPipe[0] < 0) return;
    char bytes[64];
    while (read(gStopPipe[0], bytes, sizeof bytes) > 0) {
    }
}

void forgetStopRequests() {
    gStopRequested.store(0);
    drainStopRequests();
}

SignalBlock::SignalBlock() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kSignals) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &mOld);
}

SignalBlock::~SignalBlock() { sigprocmask(SIG_SETMASK, &mOld, nullptr); }

bool setTemporaryPath(const char* path) {
    size_t length = std::strlen(path);
    if (length >= sizeof gTempPath[0]) return false;
    int slot = gNextTempSlot;
    std::memcpy(gTempPath[slot], path, length + 1);
    gTempSlot.store(slot);
    gNextTempSlot = 1 - slot;
    return true;
}

void clearTemporaryPath() { gTempSlot.store(-1); }

bool haveTemporaryPath() { return gTempSlot.load() >= 0; }

} // namespace host
