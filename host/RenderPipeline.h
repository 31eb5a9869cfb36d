// Offline rendering in three stages on three threads: reading (and decoding),
// rendering, writing (and encoding), with bounded queues of fixed chunks
// between them. The stages see their chunks strictly in order and the data
// never depends on how the threads are scheduled, so the result is the same as
// doing the three one after the other on one thread.
//
// A stage that throws stops the other two; run() waits for all three and then
// rethrows the first failure. A stop request (the user's Ctrl-C) stops all
// three the same way, and run() answers false.
#ifndef TARNBY_HOST_RENDERPIPELINE_H
#define TARNBY_HOST_RENDERPIPELINE_H

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace host {

// Stereo audio in flight between two stages.
struct StereoChunk {
    std::vector<float> left, right;
    size_t frames = 0;
    size_t capacity() const { return left.size(); }
};

class RenderPipeline {
public:
    struct Stages {
        // Reading thread: fills up to capacity frames of both channels and
        // answers how many; 0 at the end of the input. The pipeline calls it
        // again until the chunk is full, so it may answer less.
        std::function<size_t(float* left, float* right, size_t capacity)> read;
        // Rendering thread: in is the next input chunk, in order, and out
        // must receive in->frames frames. It may render in place in in and
        // then swap the two chunks' buffers, which hold the same number of
        // frames. Once the input has ended, in is nullptr and out receives up
        // to its capacity of the tail. Answers false when nothing more is to
        // come (out may still hold frames).
        std::function<bool(StereoChunk* in, StereoChunk& out)> render;
        // Writing thread: each rendered chunk, in order; empty ones are skipped.
        std::function<void(const StereoChunk& out)> write;
    };

    struct Options {
        size_t chunkFrames = 16384;
        // Chunks per queue: how far one stage may run ahead of the next.
        size_t depth = 4;
        // Asked between chunks and while waiting; true stops the render.
        std::function<bool()> stopRequested;
        // Called on run()'s thread about every tickInterval while the stages run.
        std::function<void()> tick;
        std::chrono::milliseconds tickInterval{100};
        // A stage can be deaf to a stop while it waits in a system call (a
        // read from a pipe whose writer has gone quiet). When the stages have
        // not ended stuckAfter after a stop or a failure, stuck is called on
        // run()'s thread with the failure (null after a stop); it may end the
        // process. run() waits on if it returns.
        std::function<void(std::exception_ptr failure)> stuck;
        std::chrono::milliseconds stuckAfter{2000};
        // The same stages in turn on run()'s own thread, chunk by chunk: the
        // reference the threads must match, and a way to rule them out.
        bool oneThread = false;
    };

    // Runs the stages to the end on threads of their own and returns true.
    // Returns false when stopRequested stopped them; rethrows the first
    // exception a stage threw. Either way all three have ended by then.
    static bool run(const Stages& stages, const Options& options);
};

} // namespace host

#endif
