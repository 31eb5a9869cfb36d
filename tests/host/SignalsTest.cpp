// A stop asked for by a signal that lands on a stage's thread, not the one
// that asks whether to stop: the handler's flag is shared between threads, so
// under ThreadSanitizer a plain variable shows as a race here, every time,
// rather than now and then in an end-to-end run.
#include "RenderPipeline.h"
#include "Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace host {
namespace {

// Endless silence through three stages, each noting the thread it runs on.
struct NotedStages {
    std::atomic<pthread_t> threads[3] = {};
    std::atomic<int> seen{0};

    void note(int stage) {
        if (threads[stage].load() == pthread_t{}) {
            threads[stage].store(pthread_self());
            seen.fetch_add(1);
        }
    }
    RenderPipeline::Stages stages() {
        RenderPipeline::Stages s;
        s.read = [this](float* l, float* r, size_t capacity) {
            note(0);
            std::fill(l, l + capacity, 0.0f);
            std::fill(r, r + capacity, 0.0f);
            return capacity;
        };
        s.render = [this](StereoChunk* in, StereoChunk& out) {
            note(1);
            out.frames = in ? in->frames : 0;
            return true;
        };
        s.write = [this](const StereoChunk&) { note(2); };
        return s;
    }
};

bool waitForByte(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    char byte = 0;
    return read(fd, &byte, 1) == 1;
}

// Before a program asks for stop requests a signal ends it as it would, and
// takes the file being written with it, whichever thread it lands on. In a
// child process: the signal ends it.
TEST(Signals, ADeadlySignalRemovesTheTemporaryFileFromAnyThread) {
    for (bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "on another thread" : "on the thread that set the path");
        char dir[] = "/tmp/tarnby-signals-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string kept = std::string(dir) + "/.first", doomed = std::string(dir) + "/.second";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            installSignalHandlers();
            // The first path is replaced by the second: only the second goes.
            for (const std::string& name : {kept, doomed}) {
                int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0600);
                if (fd < 0 || !setTemporaryPath(name.c_str())) _exit(3);
                close(fd);
            }
            if (otherThread) {
                std::thread t([] { raise(SIGTERM); });
                t.join();
            } else {
                raise(SIGTERM);
            }
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        struct stat st;
        EXPECT_EQ(stat(doomed.c_str(), &st), -1) << "the temporary file was left behind";
        EXPECT_EQ(stat(kept.c_str(), &st), 0) << "a path no longer set was removed";
        unlink(kept.c_str());
        unlink(doomed.c_str());
        rmdir(dir);
    }
}

TEST(Signals, AStopSignalOnAnyStageThreadEndsTheRunEveryTime) {
    int stops = catchStopRequests();
    ASSERT_GE(stops, 0);
    const pthread_t runner = pthread_self();
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        forgetStopRequests();
        ASSERT_FALSE(stopRequested());
        NotedStages noted;
        // Rounds go to each stage in turn, and every fourth to run()'s own
        // thread; SIGTERM and SIGHUP take turns with SIGINT.
        const int target = round % 4;
        const int sig = round % 3 == 0 ? SIGINT : round % 3 == 1 ? SIGTERM : SIGHUP;
        std::thread sender([&] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (noted.seen.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (noted.seen.load() < 3) return;
            // ThreadSanitizer holds a signal back until its thread next calls
            // into the runtime, which a thread that has just gone to sleep
            // may not do for a long time: the signal goes again until heard.
            pthread_t to = target == 3 ? runner : noted.threads[target].load();
            for (int tries = 0; tries < 100 && !stopRequested(); ++tries) {
                pthread_kill(to, sig);
                for (int i = 0; i < 100 && !stopRequested(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        RenderPipeline::Options options;
        options.chunkFrames = 64;
        options.depth = 2;
        options.tickInterval = std::chrono::milliseconds(1);
        options.stopRequested = [] { return stopRequested(); };
        bool finished = RenderPipeline::run(noted.stages(), options);
        sender.join();
        ASSERT_EQ(noted.seen.load(), 3);
        EXPECT_FALSE(finished);
        EXPECT_TRUE(stopRequested());
        EXPECT_EQ(stopSignal(), sig);
        // A byte on the pipe for each signal, for a run loop to wake on.
        EXPECT_TRUE(waitForByte(stops));
        drainStopRequests();
    }
    forgetStopRequests();
}

} // namespace
} // namespace host
