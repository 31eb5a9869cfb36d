#include "RenderPipeline.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace host {

namespace {

// What the three threads share. Every chunk is in exactly one queue or in one
// stage's hands, so a queue never holds more than the chunks there are and
// only taking from a queue ever waits.
class Shared {
public:
    enum Queue {
        FreeInput,
        FullInput,
        FreeOutput,
        FullOutput,
        QueueCount
    };

    // The next chunk of q, waiting for one; nullptr once the render stops or
    // q's producer has said it is done and q is empty. Each queue has one
    // taker, so each has its own condition and a give wakes only that taker.
    StereoChunk* take(Queue q) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mStopping && mQueues[q].empty() && !mClosed[q]) {
            ++mWaiting[q];
            mReady[q].wait(lock, [&] { return mStopping || !mQueues[q].empty() || mClosed[q]; });
            --mWaiting[q];
        }
        if (mStopping || mQueues[q].empty()) return nullptr;
        StereoChunk* c = mQueues[q].front();
        mQueues[q].erase(mQueues[q].begin());
        return c;
    }
    void give(Queue q, StereoChunk* c) {
        std::unique_lock<std::mutex> lock(mMutex);
        mQueues[q].push_back(c);
        bool wake = mWaiting[q] > 0;
        lock.unlock();
        if (wake) mReady[q].notify_one();
    }
    // Nothing more will be given to q, and what it holds is not wanted.
    void abandon(Queue q) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueues[q].clear();
            mClosed[q] = true;
        }
        mReady[q].notify_all();
    }
    // Nothing more will be given to q.
    void close(Queue q) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed[q] = true;
        }
        mReady[q].notify_all();
    }
    void fail(std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mFailure) mFailure = e;
            mStopping = true;
        }
        wakeEveryone();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
            mStopped = true;
        }
        wakeEveryone();
    }
    void stageEnded() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mEnded;
        }
        mStagesEnded.notify_all();
    }
    // Waits up to interval for all stages to end, or for a failure; true when
    // they have ended.
    bool waitForStages(int stages, std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mStagesEnded.wait_for(lock, interval, [&] { return mEnded == stages || mFailure; }) && mEnded == stages;
    }
    // Waits up to interval for all stages to end; true when they have.
    bool waitForEnd(int stages, std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mStagesEnded.wait_for(lock, interval, [&] { return mEnded == stages; });
    }
    void waitForStagesForever(int stages) {
        std::unique_lock<std::mutex> lock(mMutex);
        mStagesEnded.wait(lock, [&] { return mEnded == stages; });
    }
    std::exception_ptr failure() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFailure;
    }
    bool stopped() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStopped;
    }

private:
    void wakeEveryone() {
        for (std::condition_variable& c : mReady) c.notify_all();
        mStagesEnded.notify_all();
    }

    std::mutex mMutex;
    std::condition_variable mReady[QueueCount];
    int mWaiting[QueueCount] = {};
    std::condition_variable mStagesEnded;
    // A handful of chunks each: a vector is as good as a deque, without the
    // deque's allocation when it first grows.
    std::vector<StereoChunk*> mQueues[QueueCount];
    bool mClosed[QueueCount] = {};
    bool mStopping = false, mStopped = false;
    int mEnded = 0;
    std::exception_ptr mFailure;
};

void readStage(Shared& s, const RenderPipeline::Stages& stages) {
    for (;;) {
        StereoChunk* c = s.take(Shared::FreeInput);
        if (!c) break;
        c->frames = 0;
        bool ended = false;
        while (c->frames < c->capacity()) {
            size_t n = stages.read(c->left.data() + c->frames, c->right.data() + c->frames, c->capacity() - c->frames);
            if (n == 0) {
                ended = true;
                break;
            }
            if (n > c->capacity() - c->frames) throw std::logic_error("read stage: more frames than asked for");
            c->frames += n;
        }
        if (c->frames > 0)
            s.give(Shared::FullInput, c);
        else
            s.give(Shared::FreeInput, c);
        if (ended) break;
    }
    s.close(Shared::FullInput);
}

void renderStage(Shared& s, const RenderPipeline::Stages& stages) {
    bool more = true;
    bool inputEnded = false;
    while (more) {
        StereoChunk* in = nullptr;
        if (!inputEnded) {
            in = s.take(Shared::FullInput);
            if (!in) {
                if (s.stopped() || s.failure()) break;
                inputEnded = true;
            }
        }
        StereoChunk* out = s.take(Shared::FreeOutput);
        if (!out) break;
        out->frames = 0;
        more = stages.render(in, *out);
        if (out->frames > out->capacity()) throw std::logic_error("render stage: more frames than the chunk holds");
        if (in) s.give(Shared::FreeInput, in);
        s.give(out->frames > 0 ? Shared::FullOutput : Shared::FreeOutput, out);
    }
    // Also when the render ended before the input did: the reader then finds
    // no more free chunks and ends.
    s.abandon(Shared::FreeInput);
    s.close(Shared::FullOutput);
}

void writeStage(Shared& s, const RenderPipeline::Stages& stages) {
    for (;;) {
        StereoChunk* c = s.take(Shared::FullOutput);
        if (!c) break;
        stages.write(*c);
        s.give(Shared::FreeOutput, c);
    }
}

bool runOnOneThread(const RenderPipeline::Stages& stages, const RenderPipeline::Options& options) {
    StereoChunk in, out;
    in.left.resize(options.chunkFrames);
    in.right.resize(options.chunkFrames);
    out.left.resize(options.chunkFrames);
    out.right.resize(options.chunkFrames);
    bool inputEnded = false, more = true;
    auto lastTick = std::chrono::steady_clock::now();
    while (more) {
        if (options.stopRequested && options.stopRequested()) return false;
        in.frames = 0;
        while (!inputEnded && in.frames < in.capacity()) {
            size_t n = stages.read(in.left.data() + in.frames, in.right.data() + in.frames, in.capacity() - in.frames);
            if (n > in.capacity() - in.frames) throw std::logic_error("read stage: more frames than asked for");
            if (n == 0) inputEnded = true;
            in.frames += n;
        }
        out.frames = 0;
        more = stages.render(in.frames > 0 ? &in : nullptr, out);
        if (out.frames > out.capacity()) throw std::logic_error("render stage: more frames than the chunk holds");
        if (out.frames > 0) stages.write(out);
        if (options.tick && std::chrono::steady_clock::now() - lastTick >= options.tickInterval) {
            options.tick();
            lastTick = std::chrono::steady_clock::now();
        }
    }
    return true;
}

} // namespace

bool RenderPipeline::run(const Stages& stages, const Options& options) {
    if (options.chunkFrames == 0 || options.depth == 0) throw std::invalid_argument("RenderPipeline: empty chunks");
    if (options.oneThread) return runOnOneThread(stages, options);
    std::vector<StereoChunk> chunks(2 * options.depth);
    Shared s;
    for (size_t i = 0; i < chunks.size(); ++i) {
        chunks[i].left.resize(options.chunkFrames);
        chunks[i].right.resize(options.chunkFrames);
        s.give(i < options.depth ? Shared::FreeInput : Shared::FreeOutput, &chunks[i]);
    }

    auto guarded = [&s](void (*stage)(Shared&, const Stages&), const Stages& st) {
        try {
            stage(s, st);
        } catch (...) {
            s.fail(std::current_exception());
        }
        s.stageEnded();
    };
    std::vector<std::thread> threads;
    try {
        threads.emplace_back(guarded, readStage, std::cref(stages));
        threads.emplace_back(guarded, renderStage, std::cref(stages));
        threads.emplace_back(guarded, writeStage, std::cref(stages));
    } catch (...) {
        s.fail(std::current_exception());
    }
    const int started = static_cast<int>(threads.size());
    // This thread watches: for the stages' end, for a stop request, and the
    // tick (progress) in between. Nothing here may leave before the joins.
    for (;;) {
        bool stop = false;
        try {
            stop = options.stopRequested && options.stopRequested();
        } catch (...) {
            s.fail(std::current_exception());
        }
        if (stop) s.stop();
        if (stop || s.failure()) {
            if (!s.waitForEnd(started, options.stuckAfter) && options.stuck) options.stuck(s.failure());
            s.waitForStagesForever(started);
            break;
        }
        if (s.waitForStages(started, options.tickInterval)) break;
        try {
            if (options.tick) options.tick();
        } catch (...) {
            s.fail(std::current_exception());
        }
    }
    for (std::thread& t : threads) t.join();
    if (std::exception_ptr e = s.failure()) std::rethrow_exception(e);
    return !s.stopped();
}

} // namespace host
