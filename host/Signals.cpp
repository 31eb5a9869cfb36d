#include "Signals.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace host {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler: fixed storage, nothing that allocates or locks.
char gTempPath[PATH_MAX];
volatile sig_atomic_t gTempActive = 0;
volatile sig_atomic_t gStopMode = 0;
volatile sig_atomic_t gStopRequested = 0;
int gStopPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int sig) {
    if (gStopMode) {
        gStopRequested = sig;
        if (gStopPipe[1] >= 0) {
            int saved = errno;
            char byte = 1;
            ssize_t n = write(gStopPipe[1], &byte, 1);
            (void)n;
            errno = saved;
        }
        return;
    }
    if (gTempActive) unlink(gTempPath);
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
        }
    }
    gStopMode = 1;
    installSignalHandlers();
    return gStopPipe[0];
}

bool stopRequested() { return gStopRequested != 0; }

int stopSignal() { return gStopRequested; }

void drainStopRequests() {
    if (gStopPipe[0] < 0) return;
    char bytes[64];
    while (read(gStopPipe[0], bytes, sizeof bytes) > 0) {
    }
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
    if (length >= sizeof gTempPath) return false;
    std::memcpy(gTempPath, path, length + 1);
    gTempActive = 1;
    return true;
}

void clearTemporaryPath() { gTempActive = 0; }

bool haveTemporaryPath() { return gTempActive != 0; }

} // namespace host
