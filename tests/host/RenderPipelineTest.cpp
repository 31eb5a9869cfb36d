// The three-stage render on its own: the same output as one thread doing the
// stages in turn whatever the chunk size, queue depth and scheduling (and the
// one-thread mode the same again), and a failure or a stop in any stage
// ending all three.
#include "RenderPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace host {
namespace {

// Stirs the scheduling: now and then a stage sleeps a little or yields, so
// that every queue runs full and empty in turn.
class Jitter {
public:
    explicit Jitter(unsigned seed) : mRandom(seed) {}
    void operator()() {
        unsigned r = mRandom() % 16;
        if (r == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(mRandom() % 200));
        else if (r < 4)
            std::this_thread::yield();
    }

private:
    std::minstd_rand mRandom;
};

// A source that answers reads of uneven sizes: x[n] = n-th value of a fixed sequence.
struct Source {
    size_t total;
    size_t position = 0;
    std::minstd_rand sizes{7};
    static float value(size_t n, int channel) { return std::sin(0.001f * static_cast<float>(n) + channel) * 0.5f; }
    size_t read(float* l, float* r, size_t capacity) {
        size_t n = std::min<size_t>({capacity, total - position, 1 + sizes() % 3000});
        for (size_t i = 0; i < n; ++i) {
            l[i] = value(position + i, 0);
            r[i] = value(position + i, 1);
        }
        position += n;
        return n;
    }
};

// A processor whose output depends on everything before it (a one-pole
// filter per channel and a frame counter), followed by a tail of tailFrames.
struct Processor {
    size_t tailFrames;
    float state[2] = {0, 0};
    size_t frame = 0, tailDone = 0;
    float step(float x, int c) {
        state[c] = 0.75f * state[c] + x + static_cast<float>(frame % 97) * 1e-4f;
        return state[c];
    }
    size_t chunks = 0;
    bool render(StereoChunk* in, StereoChunk& out) {
        if (in) {
            // Every other chunk in place, its buffers then swapped into out,
            // as a unit that processes in place is driven.
            const bool inPlace = chunks++ % 2 == 1;
            StereoChunk& to = inPlace ? *in : out;
            for (size_t i = 0; i < in->frames; ++i, ++frame) {
                to.left[i] = step(in->left[i], 0);
                to.right[i] = step(in->right[i], 1);
            }
            if (inPlace) {
                std::swap(in->left, out.left);
                std::swap(in->right, out.right);
            }
            out.frames = in->frames;
            return true;
        }
        size_t n = std::min(out.capacity(), tailFrames - tailDone);
        for (size_t i = 0; i < n; ++i, ++frame) {
            out.left[i] = step(0, 0);
            out.right[i] = step(0, 1);
        }
        out.frames = n;
        tailDone += n;
        return tailDone < tailFrames;
    }
};

// The same, one frame at a time on this thread: what the pipeline must equal.
std::vector<float> reference(size_t inputFrames, size_t tailFrames) {
    Processor p{tailFrames};
    std::vector<float> out;
    for (size_t n = 0; n < inputFrames + tailFrames; ++n) {
        bool tail = n >= inputFrames;
        out.push_back(p.step(tail ? 0 : Source::value(n, 0), 0));
        out.push_back(p.step(tail ? 0 : Source::value(n, 1), 1));
        ++p.frame;
    }
    return out;
}

void expectBitsEqual(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        uint32_t a, b;
        std::memcpy(&a, &got[i], 4);
        std::memcpy(&b, &want[i], 4);
        ASSERT_EQ(a, b) << "sample " << i;
    }
}

TEST(RenderPipeline, OutputEqualsTheStagesRunOneAfterTheOther) {
    struct Case {
        size_t chunk, depth, input, tail;
    };
    const Case cases[] = {
        {4096, 4, 100000, 12345}, {1, 1, 300, 7},      {7, 2, 1000, 0},      {4096, 1, 0, 5000},
        {4096, 3, 0, 0},          {64, 8, 64 * 5, 64}, {16384, 4, 16383, 1}, {1000, 2, 250000, 30000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + ", depth " + std::to_string(c.depth) + ", input " +
                     std::to_string(c.input) + ", tail " + std::to_string(c.tail));
        // Seed 0: the stages in turn on one thread; the others on three.
        for (unsigned seed = 0; seed <= 3; ++seed) {
            Source source{c.input};
            Processor processor{c.tail};
            Jitter readJitter(seed), renderJitter(seed * 11), writeJitter(seed * 101);
            std::vector<float> written;
            RenderPipeline::Stages stages;
            stages.read = [&](float* l, float* r, size_t cap) {
                readJitter();
                return source.read(l, r, cap);
            };
            stages.render = [&](StereoChunk* in, StereoChunk& out) {
                renderJitter();
                return processor.render(in, out);
            };
            stages.write = [&](const StereoChunk& out) {
                writeJitter();
                EXPECT_GT(out.frames, 0u);
                for (size_t i = 0; i < out.frames; ++i) {
                    written.push_back(out.left[i]);
                    written.push_back(out.right[i]);
                }
            };
            RenderPipeline::Options options;
            options.chunkFrames = c.chunk;
            options.depth = c.depth;
            options.oneThread = seed == 0;
            ASSERT_TRUE(RenderPipeline::run(stages, options));
            expectBitsEqual(written, reference(c.input, c.tail));
        }
    }
}

// A source with no end of its own: a stage has to stop it.
struct EndlessStages {
    std::atomic<size_t> reads{0}, renders{0}, writes{0};
    std::atomic<bool> tooFar{false};
    size_t failAt = 0; // chunk number that fails in the chosen stage; 0: none
    int failingStage = -1;
    RenderPipeline::Stages stages() {
        RenderPipeline::Stages s;
        s.read = [this](float* l, float* r, size_t cap) {
            size_t n = ++reads;
            if (failingStage == 0 && n == failAt) throw std::runtime_error("read failed");
            // Far past any point where the run should have stopped.
            if (n > 1000000) {
                tooFar = true;
                return size_t(0);
            }
            std::fill(l, l + cap, 0.25f);
            std::fill(r, r + cap, -0.25f);
            return cap;
        };
        s.render = [this](const StereoChunk* in, StereoChunk& out) {
            size_t n = ++renders;
            if (failingStage == 1 && n == failAt) throw std::runtime_error("render failed");
            if (!in) return false;
            std::copy(in->left.begin(), in->left.begin() + in->frames, out.left.begin());
            std::copy(in->right.begin(), in->right.begin() + in->frames, out.right.begin());
            out.frames = in->frames;
            return true;
        };
        s.write = [this](const StereoChunk&) {
            size_t n = ++writes;
            if (failingStage == 2 && n == failAt) throw std::runtime_error("write failed");
        };
        return s;
    }
};

TEST(RenderPipeline, AFailureInAnyStageStopsAllThreeAndIsRethrown) {
    const char* const messages[] = {"read failed", "render failed", "write failed"};
    for (int stage = 0; stage < 3; ++stage) {
        for (size_t failAt : {size_t(1), size_t(50)}) {
            SCOPED_TRACE(std::string(messages[stage]) + " at chunk " + std::to_string(failAt));
            EndlessStages e;
            e.failingStage = stage;
            e.failAt = failAt;
            RenderPipeline::Options options;
            options.chunkFrames = 256;
            options.depth = 3;
            try {
                RenderPipeline::run(e.stages(), options);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), messages[stage]);
            }
            EXPECT_FALSE(e.tooFar);
            // The others stopped within the chunks there are, not at the end of the input.
            const size_t slack = 2 * options.depth + 2;
            EXPECT_LE(e.reads.load(), failAt + slack + (stage == 0 ? 0 : 2 * slack));
            EXPECT_LE(e.writes.load(), failAt + (stage == 2 ? 0 : slack));
            size_t afterRun = e.reads + e.renders + e.writes;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(e.reads + e.renders + e.writes, afterRun) << "a stage still runs after run() returned";
        }
    }
}

TEST(RenderPipeline, AStopRequestEndsTheRunEarlyAndAnswersFalse) {
    EndlessStages e;
    RenderPipeline::Options options;
    options.chunkFrames = 256;
    options.depth = 4;
    options.tickInterval = std::chrono::milliseconds(1);
    size_t ticks = 0;
    options.tick = [&] { ++ticks; };
    options.stopRequested = [&] { return e.writes >= 200; };
    EXPECT_FALSE(RenderPipeline::run(e.stages(), options));
    EXPECT_FALSE(e.tooFar);
    EXPECT_GE(e.writes.load(), 200u);
    EXPECT_GT(ticks, 0u);
}

TEST(RenderPipeline, ARenderThatEndsBeforeTheInputStopsTheReader) {
    std::atomic<size_t> reads{0};
    size_t writtenFrames = 0;
    RenderPipeline::Stages s;
    s.read = [&](float* l, float* r, size_t cap) {
        if (++reads > 1000000) throw std::runtime_error("the reader was never stopped");
        std::fill(l, l + cap, 0.0f);
        std::fill(r, r + cap, 0.0f);
        return cap;
    };
    size_t rendered = 0;
    s.render = [&](const StereoChunk* in, StereoChunk& out) {
        out.frames = in ? in->frames : 0;
        return ++rendered < 10;
    };
    s.write = [&](const StereoChunk& out) { writtenFrames += out.frames; };
    RenderPipeline::Options options;
    options.chunkFrames = 100;
    options.depth = 2;
    EXPECT_TRUE(RenderPipeline::run(s, options));
    EXPECT_EQ(writtenFrames, 1000u);
    EXPECT_LE(reads.load(), 10u + 2 * options.depth + 1);
}

TEST(RenderPipeline, AStageDeafToTheStopIsReportedAsStuckAndThenAwaited) {
    // The reader hands over one chunk, then blocks as in a read from a silent
    // pipe until stuck() lets it go; the run is ended by a stop request or by
    // the render failing on that chunk.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "after a failure" : "after a stop");
        std::mutex m;
        std::condition_variable cv;
        bool released = false, stuckCalled = false;
        std::atomic<bool> readerWaiting{false};
        size_t reads = 0;
        RenderPipeline::Stages s;
        s.read = [&](float*, float*, size_t capacity) {
            if (reads++ == 0) return capacity;
            std::unique_lock<std::mutex> lock(m);
            readerWaiting = true;
            cv.wait(lock, [&] { return released; });
            return size_t(0);
        };
        s.render = [&](const StereoChunk* in, StereoChunk& out) {
            // The failure waits for the reader to be deaf in its read: thrown
            // sooner, the reader could see the stop before it reads again,
            // and there would be nothing stuck to report.
            if (failing) {
                while (!readerWaiting.load()) std::this_thread::yield();
                throw std::runtime_error("render failed");
            }
            out.frames = in ? in->frames : 0;
            return in != nullptr;
        };
        s.write = [](const StereoChunk&) {};
        RenderPipeline::Options options;
        options.chunkFrames = 64;
        options.tickInterval = std::chrono::milliseconds(1);
        options.stopRequested = [&] { return !failing && readerWaiting.load(); };
        options.stuckAfter = std::chrono::milliseconds(20);
        options.stuck = [&](std::exception_ptr failure) {
            EXPECT_EQ(static_cast<bool>(failure), failing);
            std::lock_guard<std::mutex> lock(m);
            stuckCalled = true;
            released = true;
            cv.notify_all();
        };
        if (failing)
            EXPECT_THROW(RenderPipeline::run(s, options), std::runtime_error);
        else
            EXPECT_FALSE(RenderPipeline::run(s, options));
        EXPECT_TRUE(stuckCalled);
    }
}

} // namespace
} // namespace host
