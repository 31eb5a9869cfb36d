// tarnby render IN OUT: the file through the unit, block by block, then a tail
// of silence so that the echoes can die away.
#include "AudioFile.h"
#include "Host.h"
#include "Options.h"
#include "RenderPipeline.h"
#include "RenderTail.h"
#include "StereoRender.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace host {

namespace {

constexpr UInt32 kMaxBlock = 1u << 20;
constexpr unsigned long kMaxJobs = 256;
// A longer --tail is a typing mistake more likely than a wish.
constexpr double kLongestTailSeconds = 3600.0;
// The rates the Tarnby unit publishes as its range; it refuses others.
constexpr double kTarnbyMinRate = 2000.0, kTarnbyMaxRate = 1536000.0;
// Between the stages: chunks of about this many frames, and at most about this
// much audio waiting in each queue, so that memory stays flat at any --block.
constexpr size_t kChunkFrames = 65536;
constexpr size_t kQueueBytes = size_t(8) << 20;

struct RenderOptions {
    std::string in, out, component, type;
    bool floatOutput = false, bypass = false, quiet = false, verbose = false, force = false, ignoreLength = false;
    UInt32 block = 512;
    bool tailGiven = false;
    double tailSeconds = 0;
    Settings settings;
    // Many files at once: the inputs, where their outputs go and how many at a time.
    std::vector<std::string> inputs;
    std::string outDir, suffix;
    bool suffixGiven = false;
    unsigned jobs = 0; // 0: the processor count
    // The options as given but those of the batch itself, for each file's render.
    std::vector<std::string> perFile;
};

// One branch per option: long because render has many options, each a few
// lines, not because it does much.
RenderOptions parseRenderOptions(const std::vector<std::string>& args) {
    RenderOptions o;
    std::vector<std::string> positional;
    OptionWalker walk(args, "render");
    while (walk.next()) {
        if (walk.isPositional()) {
            positional.push_back(walk.positional());
        } else if (walk.is("--set")) {
            o.settings.parameters.push_back(splitAssignment("--set", walk.value()));
        } else if (walk.flag("--unclamped")) {
            o.settings.unclamped = true;
        } else if (walk.is("--band")) {
            o.settings.bands.push_back(parseBand(walk.value()));
        } else if (walk.is("--preset")) {
            o.settings.presetPath = walk.value();
        } else if (walk.is("--block")) {
            std::string v = walk.value();
            unsigned long n = parseCount("--block", v);
            if (n < 1 || n > kMaxBlock)
                throw UsageError("--block: frames per call must be 1.." + std::to_string(kMaxBlock) + ", not " + v);
            o.block = static_cast<UInt32>(n);
        } else if (walk.is("--tail")) {
            std::string v = walk.value();
            double seconds = parseFloat("--tail", v);
            if (seconds < 0) throw UsageError("--tail: seconds must not be negative, not " + v);
            if (seconds > kLongestTailSeconds)
                throw UsageError("--tail: at most " + formatNumber(kLongestTailSeconds) + " seconds (one hour), not " +
                                 v);
            o.tailGiven = true;
            o.tailSeconds = seconds;
        } else if (walk.is("--component")) {
            o.component = walk.value();
        } else if (walk.is("--type")) {
            o.type = walk.value();
        } else if (walk.flag("--force")) {
            o.force = true;
        } else if (walk.flag("--float")) {
            o.floatOutput = true;
        } else if (walk.flag("--bypass")) {
            o.bypass = true;
        } else if (walk.flag("--ignore-length")) {
            o.ignoreLength = true;
        } else if (walk.flag("--quiet") || walk.flag("-q")) {
            o.quiet = true;
        } else if (walk.flag("--verbose") || walk.flag("-v")) {
            o.verbose = true;
        } else if (walk.is("--out-dir")) {
            o.outDir = walk.value();
            continue;
        } else if (walk.is("--suffix")) {
            o.suffix = walk.value();
            o.suffixGiven = true;
            if (o.suffix.find('/') != std::string::npos)
                throw UsageError("--suffix: '" + o.suffix + "' would make a folder of the name; no '/' in it");
            continue;
        } else if (walk.is("--jobs")) {
            std::string v = walk.value();
            unsigned long n = parseCount("--jobs", v);
            if (n < 1 || n > kMaxJobs)
                throw UsageError("--jobs: files at once must be 1.." + std::to_string(kMaxJobs) + ", not " + v);
            o.jobs = static_cast<unsigned>(n);
            continue;
        } else {
            walk.unknown();
        }
        if (!walk.isPositional()) {
            std::vector<std::string> words = walk.taken();
            o.perFile.insert(o.perFile.end(), words.begin(), words.end());
        }
    }
    if (!o.outDir.empty()) {
        if (positional.empty()) throw UsageError("render --out-dir DIR wants one or more input files");
        o.inputs = positional;
        return o;
    }
    if (o.suffixGiven || o.jobs) throw UsageError(std::string(o.jobs ? "--jobs" : "--suffix") + " goes with --out-dir");
    if (positional.size() < 2) throw UsageError("render wants an input and an output file (IN OUT)");
    if (positional.size() > 2)
        throw UsageError("render takes one input and one output file, not " + std::to_string(positional.size()) +
                         " files (--out-dir DIR renders many)");
    o.in = positional[0];
    o.out = positional[1];
    return o;
}

class Progress {
public:
    Progress(bool enabled, sf_count_t total, int rate) : mEnabled(enabled), mTotal(total), mRate(rate) {}
    void update(uint64_t done, bool inTail) {
        if (!mEnabled) return;
        auto now = std::chrono::steady_clock::now();
        // A render done in a moment needs no progress line; one that takes a
        // while shows it from its second second on.
        if (now - mStarted < std::chrono::seconds(2)) return;
        if (now - mLast < std::chrono::milliseconds(100)) return;
        mLast = now;
        double seconds = static_cast<double>(done) / mRate;
        if (!inTail && mTotal > 0) {
            int percent = static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(mTotal));
            if (percent > 100) percent = 100;
            char bar[31];
            int filled = percent * 30 / 100;
            for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
            bar[30] = '\0';
            std::fprintf(stderr, "\r[%s] %3d%%  %.1f s", bar, percent, seconds);
        } else {
            std::fprintf(stderr, "\r%s %.1f s", inTail ? "tail:" : "rendered", seconds);
        }
        std::fprintf(stderr, "\033[K");
        std::fflush(stderr);
        mShown = true;
    }
    void finish() {
        if (mShown) std::fprintf(stderr, "\r\033[K");
        mShown = false;
    }

private:
    bool mEnabled;
    sf_count_t mTotal;
    int mRate;
    bool mShown = false;
    std::chrono::steady_clock::time_point mStarted = std::chrono::steady_clock::now(), mLast{};
};

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void setupUnit(Unit& unit, const RenderOptions& o, double rate, hostkit::StereoRender& stereo) {
    AudioUnit au = unit.get();
    const OSStatus status = stereo.configure(rate, o.block);
    if (stereo.failedStep() == hostkit::StereoRender::Step::InputFormat) {
        // The one refusal a file brings about: say it in the file's terms.
        const std::string name = o.in == "-" ? "standard input" : o.in;
        const std::string hz = std::to_string(static_cast<long>(rate)) + " Hz";
        if (isTarnby(unit.component().description) && (rate < kTarnbyMinRate || rate > kTarnbyMaxRate))
            throw Error("cannot render " + name + ": its sample rate is " + hz + "; " + unit.component().name +
                        " works at " + std::to_string(static_cast<long>(kTarnbyMinRate)) + " to " +
                        std::to_string(static_cast<long>(kTarnbyMaxRate)) + " Hz");
        throw Error("cannot render " + name + ": the unit does not take its sample rate of " + hz + " (" +
                    statusText(status) + ")");
    }
    checkStereoSetUp(stereo, status, rate, o.block);

    applySettings(unit, o.settings);
    if (o.bypass) {
        UInt32 on = 1;
        check(AudioUnitSetProperty(au, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &on, sizeof on),
              "switching bypass on");
    }
    check(AudioUnitInitialize(au), "initializing the unit");
}

// ---- many files at once ----

// Each file is rendered by a process of its own, this program's `render IN
// OUT` with the same options: the file is bit for bit what a single render
// gives, a failure or a crash stays with its file, and memory is one render's
// per job. This process starts them, relays what they say and shows the
// progress of the whole.
struct Job {
    std::string in, out;
    off_t bytes = 0;
    pid_t pid = -1;
    int errFd = -1;
    std::string said;
    int status = -1; // the exit status, or 128 + the signal that ended it
};

std::string outputFor(const RenderOptions& o, const std::string& in) {
    size_t slash = in.rfind('/');
    std::string base = slash == std::string::npos ? in : in.substr(slash + 1);
    size_t dot = base.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
    if (!o.type.empty()) ext = "." + o.type;
    return o.outDir + (o.outDir.back() == '/' ? "" : "/") + stem + o.suffix + ext;
}

unsigned processorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

void startJob(Job& job, const std::string& program, const RenderOptions& o) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("cannot start a render: ") + std::strerror(errno));
    std::vector<std::string> words{"tarnby", "render", job.in, job.out};
    words.insert(words.end(), o.perFile.begin(), o.perFile.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    int rc = posix_spawn(&job.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        job.pid = -1;
        throw Error("cannot start " + program + ": " + std::strerror(rc));
    }
    job.errFd = fds[0];
}

// Reads what the job has said; false once it has closed standard error.
bool drain(Job& job) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(job.errFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            job.said.append(buffer, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buffer) return true;
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

void finishJob(Job& job) {
    ::close(job.errFd);
    job.errFd = -1;
    int wstatus = 0;
    while (waitpid(job.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    job.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    job.pid = -1;
}

std::string clockText(double seconds) {
    long s = std::lround(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// The jobs of a batch, one per input file, each with its output; refuses
// what would make two of them write one file.
std::vector<Job> planJobs(const RenderOptions& o) {
    struct stat st;
    if (stat(o.outDir.c_str(), &st) != 0) throw Error("cannot write to " + o.outDir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw Error("cannot write to " + o.outDir + ": it is not a folder");
    std::vector<Job> jobs;
    std::map<std::string, std::string> seen; // output -> input
    for (const std::string& in : o.inputs) {
        if (in == "-") throw UsageError("render --out-dir takes files by name, not standard input");
        Job job;
        job.in = in;
        job.out = outputFor(o, in);
        if (auto [at, fresh] = seen.emplace(job.out, in); !fresh)
            throw UsageError(at->second + " and " + in + " would both be written to " + job.out +
                             " (--suffix or another --out-dir tells them apart)");
        struct stat is;
        if (stat(in.c_str(), &is) == 0 && S_ISREG(is.st_mode)) job.bytes = is.st_size;
        jobs.push_back(job);
    }
    return jobs;
}

std::string thisProgram() {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        throw Error(std::string("cannot find this program to run it once per file: ") + std::strerror(errno));
    return std::string(self, static_cast<size_t>(length));
}

// The jobs run at most maxJobs at a time, what each says relayed as it ends.
class Batch {
public:
    Batch(const RenderOptions& o, std::vector<Job> jobs, std::string program)
        : mO(o), mJobs(std::move(jobs)), mProgram(std::move(program)),
          mMaxJobs(std::max(
              1u, std::min<unsigned>(o.jobs ? o.jobs : processorCount(), static_cast<unsigned>(mJobs.size())))) {
        for (const Job& job : mJobs) mTotalBytes += job.bytes;
    }

    int run() {
        // Ctrl-C reaches the jobs from the terminal, SIGTERM only this
        // process: either way it is handed on, no job is started after it,
        // and each job leaves no output behind.
        const int stopFd = catchStopRequests();
        const bool showProgress = !mO.quiet && isatty(STDERR_FILENO);
        mStarted = Clock::now();
        while (mFinished < mJobs.size()) {
            startDue();
            if (mRunning == 0) {
                // Stopped before these started: they count as not done.
                for (; mNext < mJobs.size(); ++mNext, ++mFinished) mJobs[mNext].status = 128 + stopSignal();
                break;
            }
            waitOnce(stopFd);
            if (stopRequested() && !mStopping) {
                mStopping = true;
                drainStopRequests();
                for (const Job& job : mJobs)
                    if (job.pid > 0) kill(job.pid, stopSignal());
            }
            if (showProgress) show();
        }
        clearProgress();
        return summary();
    }

private:
    void startDue() {
        while (!mStopping && mRunning < mMaxJobs && mNext < mJobs.size()) {
            Job& job = mJobs[mNext++];
            try {
                startJob(job, mProgram, mO);
                int flags = fcntl(job.errFd, F_GETFL);
                fcntl(job.errFd, F_SETFL, flags | O_NONBLOCK);
                ++mRunning;
            } catch (const Error& e) {
                job.said = std::string("tarnby: ") + e.what() + "\n";
                job.status = 1;
                ++mFinished;
            }
        }
    }

    // Waits a quarter of a second at most for a job to say something or end,
    // or for a stop request.
    void waitOnce(int stopFd) {
        std::vector<pollfd> fds;
        std::vector<Job*> polled;
        for (Job& job : mJobs)
            if (job.errFd >= 0) {
                fds.push_back({job.errFd, POLLIN, 0});
                polled.push_back(&job);
            }
        if (stopFd >= 0) fds.push_back({stopFd, POLLIN, 0});
        int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), 250);
        if (ready < 0 && errno != EINTR) throw Error(std::string("waiting for the renders: ") + std::strerror(errno));
        for (size_t i = 0; i < polled.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Job& job = *polled[i];
            if (drain(job)) continue;
            finishJob(job);
            --mRunning;
            ++mFinished;
            mDoneBytes += job.bytes;
            clearProgress();
            std::fputs(job.said.c_str(), stderr);
        }
    }

    void show() {
        const double elapsed = secondsSince(mStarted);
        std::string line = "[" + std::to_string(mFinished) + "/" + std::to_string(mJobs.size()) + " files] " +
                           std::to_string(mRunning) + " rendering, " + clockText(elapsed);
        if (mDoneBytes > 0 && mTotalBytes > mDoneBytes)
            line +=
                ", about " +
                clockText(elapsed * static_cast<double>(mTotalBytes - mDoneBytes) / static_cast<double>(mDoneBytes)) +
                " left";
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        mShown = true;
    }

    void clearProgress() {
        if (mShown) std::fprintf(stderr, "\r\033[K");
        mShown = false;
    }

    int summary() const {
        std::string failed;
        size_t failures = 0, rendered = 0;
        for (const Job& job : mJobs) {
            if (job.status == 0) {
                ++rendered;
                continue;
            }
            ++failures;
            failed += (failed.empty() ? "" : ", ") + job.in;
        }
        if (mStopping) {
            std::fprintf(stderr, "tarnby: interrupted; %zu of %zu files rendered into %s, the others not written\n",
                         rendered, mJobs.size(), mO.outDir.c_str());
            return 128 + stopSignal();
        }
        if (failures > 0) {
            std::fprintf(stderr, "tarnby: %zu of %zu files failed (%s); %zu rendered into %s\n", failures, mJobs.size(),
                         failed.c_str(), rendered, mO.outDir.c_str());
            return 1;
        }
        if (mO.verbose && !mO.quiet)
            std::fprintf(stderr, "tarnby: %zu files rendered into %s, %u at a time, in %.3f s\n", mJobs.size(),
                         mO.outDir.c_str(), mMaxJobs, secondsSince(mStarted));
        return 0;
    }

    const RenderOptions& mO;
    std::vector<Job> mJobs;
    const std::string mProgram;
    const unsigned mMaxJobs;
    off_t mTotalBytes = 0, mDoneBytes = 0;
    size_t mNext = 0, mRunning = 0, mFinished = 0;
    bool mShown = false, mStopping = false;
    Clock::time_point mStarted = Clock::now();
};

int renderMany(const RenderOptions& o) {
    setQuiet(o.quiet);
    std::vector<Job> jobs = planJobs(o);
    std::string program = thisProgram();
    Batch batch(o, std::move(jobs), std::move(program));
    return batch.run();
}

// ---- one file ----

// The unit as one render uses it: set up for the file's rate, then asked
// (once initialized) whether it processes in place; a unit that cannot say
// is taken not to.
struct RenderUnit {
    Unit unit;
    hostkit::StereoRender stereo;
    bool inPlace = false;

    RenderUnit(const Component& component, const RenderOptions& o, int rate) : unit(component), stereo(unit.get()) {
        setupUnit(unit, o, rate, stereo);
        UInt32 value = 0, size = sizeof value;
        inPlace = AudioUnitGetProperty(unit.get(), kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0,
                                       &value, &size) == noErr &&
                  size == sizeof value && value != 0;
    }
};

// One file through the unit: reading, rendering and writing each on a thread
// of their own (RenderPipeline), then the tail. The unit is still fed in
// order, o.block frames a call, exactly as one thread would feed it; only the
// chunks between the stages are larger. What OUT is was decided before: the
// output is made only once the unit has taken the file's rate.
class RenderJob {
public:
    RenderJob(const RenderOptions& o, const OutputTarget& target, Clock::time_point started)
        : mO(o), mStarted(started), mReader(o.in, o.ignoreLength), mRate(mReader.info().samplerate),
          mOutFormat(chooseOutputFormat(mReader.info().format, mRate, target.standardOutput ? "-" : o.out,
                                        o.floatOutput, o.type, !target.seekable)),
          mComponent(locateComponent(o.component)), mUnit(mComponent, o, mRate), mTemp(target),
          mWriter(mTemp, mTemp.displayName(), mOutFormat, mRate), mBlock(o.block), mSilence(mBlock, 0.0f),
          mTail(mRate, mBlock, o.tailGiven ? o.tailSeconds : -1.0), mOutName(mTemp.displayName()) {
        mWriter.setStrings(mReader.strings());
    }

    int run() {
        RenderPipeline::Options pipeline;
        pipeline.chunkFrames = mBlock * std::max<size_t>(1, (kChunkFrames + mBlock - 1) / mBlock);
        pipeline.depth = std::clamp<size_t>(kQueueBytes / (pipeline.chunkFrames * 2 * sizeof(float)), 2, 4);
        RenderPipeline::Stages stages;
        stages.read = [this](float* left, float* right, size_t capacity) { return read(left, right, capacity); };
        stages.render = [this](StereoChunk* in, StereoChunk& out) { return render(in, out); };
        stages.write = [this](const StereoChunk& out) { write(out); };

        // A stream's length is not known: its progress is the time rendered.
        Progress progress(!mO.quiet && isatty(STDERR_FILENO), mReader.isStream() ? 0 : mReader.info().frames, mRate);
        pipeline.tick = [&] {
            uint64_t done = mFramesWritten;
            progress.update(done, mInputEnded && done >= mInputSeen);
        };
        // From here SIGINT, SIGTERM and SIGHUP ask the stages to stop, so that
        // all three end and the output is dropped in order, with a word.
        catchStopRequests();
        pipeline.stopRequested = [] { return stopRequested(); };
        pipeline.stuck = [&](std::exception_ptr failure) {
            progress.finish();
            stuck(failure);
        };
        // TARNBY_RENDER_THREADS=1: the stages in turn on this thread, to compare with.
        const char* threads = std::getenv("TARNBY_RENDER_THREADS");
        pipeline.oneThread = threads && std::strcmp(threads, "1") == 0;
        const double setupTime = secondsSince(mStarted);
        bool finished = RenderPipeline::run(stages, pipeline);
        progress.finish();
        if (!finished) return interrupted(); // the temporary file removes what was written

        if (mReader.promisedFrames() >= 0 && mReader.framesRead() < static_cast<uint64_t>(mReader.promisedFrames()))
            warn(mReader.displayName() + " is cut short: its header promises " +
                 std::to_string(mReader.promisedFrames()) + " frames, it holds " +
                 std::to_string(mReader.framesRead()) + "; rendered what is there");

        auto t0 = Clock::now();
        mWriter.close();
        if (stopRequested()) return interrupted();
        mTemp.commit();
        report(setupTime, secondsSince(t0));
        return 0;
    }

private:
    // Renders frames frames of input into out, o.block at most.
    void renderBlock(const float* inL, const float* inR, float* outL, float* outR, UInt32 frames) {
        const Float64 at = mUnit.stereo.sampleTime();
        const OSStatus status = mUnit.stereo.renderPiece(inL, inR, outL, outR, frames);
        if (status != noErr)
            throw Error("AudioUnitRender failed at frame " + std::to_string(static_cast<long long>(at)) + ": " +
                        statusText(status));
    }

    // The reading thread.
    size_t read(float* left, float* right, size_t capacity) {
        auto t0 = Clock::now();
        size_t n = mReader.read(left, right, capacity);
        mReadTime += secondsSince(t0);
        mInputSeen += n;
        if (n == 0) mInputEnded = true;
        return n;
    }

    // The rendering thread: a chunk of input, or with none the tail, into out
    // until it is full; false once the tail is over.
    bool render(StereoChunk* in, StereoChunk& out) {
        auto t0 = Clock::now();
        bool more = true;
        if (in) {
            // A unit that processes in place renders into the input chunk
            // itself, which then becomes the output: its input callback finds
            // the data already where the unit wants it, with no copy.
            StereoChunk& to = mUnit.inPlace ? *in : out;
            for (size_t at = 0; at < in->frames; at += mBlock) {
                size_t n = std::min(mBlock, in->frames - at);
                renderBlock(in->left.data() + at, in->right.data() + at, to.left.data() + at, to.right.data() + at,
                            static_cast<UInt32>(n));
            }
            if (mUnit.inPlace) {
                std::swap(in->left, out.left);
                std::swap(in->right, out.right);
            }
            out.frames = in->frames;
            mInputFrames += in->frames;
        } else {
            more = mTail.fill(out.left.data(), out.right.data(), out.frames, out.capacity(),
                              [this](float* l, float* r, size_t n) {
                                  renderBlock(mSilence.data(), mSilence.data(), l, r, static_cast<UInt32>(n));
                              });
        }
        mRenderTime += secondsSince(t0);
        return more;
    }

    // The writing thread.
    void write(const StereoChunk& out) {
        auto t0 = Clock::now();
        mWriter.write(out.left.data(), out.right.data(), out.frames);
        mWriteTime += secondsSince(t0);
        mFramesWritten += out.frames;
    }

    int interrupted() const {
        if (mTemp.direct())
            std::fprintf(stderr, "tarnby: interrupted; the output to %s stops short\n", mOutName.c_str());
        else
            std::fprintf(stderr, "tarnby: interrupted; %s was not written\n", mOutName.c_str());
        return 128 + (stopSignal() ? stopSignal() : SIGINT);
    }

    // A stage is held in a system call (a read from a pipe gone quiet): end
    // as the signal or the failure would have, leaving nothing behind.
    [[noreturn]] void stuck(std::exception_ptr failure) const {
        if (!mTemp.path().empty()) unlink(mTemp.path().c_str());
        if (!failure) std::_Exit(interrupted());
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tarnby: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "tarnby: the render failed\n");
        }
        std::_Exit(1);
    }

    void report(double setupTime, double finishTime) const {
        if (mTail.cutWhileSounding()) {
            char level[32];
            std::snprintf(level, sizeof level, "%.1f", mTail.lastPeakDb());
            warn("the tail was cut at " + formatNumber(RenderTail::kMaxSeconds) + " s while the echoes still sound (" +
                 level + " dBFS); --tail SECONDS renders a longer one");
        }
        if (mO.quiet) return;
        if (mWriter.clippedSamples() > 0)
            std::fprintf(stderr, "tarnby: warning: %llu samples were past full scale and were clipped\n",
                         static_cast<unsigned long long>(mWriter.clippedSamples()));
        if (mWriter.firstNonFiniteFrame() >= 0)
            std::fprintf(stderr,
                         "tarnby: warning: the output is not finite (NaN or infinity) from %.6f s on (frame %lld)\n",
                         static_cast<double>(mWriter.firstNonFiniteFrame()) / mRate,
                         static_cast<long long>(mWriter.firstNonFiniteFrame()));
        if (!mO.verbose) return;
        std::fprintf(stderr, "tarnby: %s -> %s: %d Hz, %s; %llu input frames + %llu tail frames (%.3f s)\n",
                     mO.in.c_str(), mO.out.c_str(), mRate, describeFormat(mOutFormat).c_str(),
                     static_cast<unsigned long long>(mInputFrames), static_cast<unsigned long long>(mTail.frames()),
                     static_cast<double>(mTail.frames()) / mRate);
        // The stages overlap: the total is near the slowest of them, not their sum.
        std::fprintf(stderr,
                     "tarnby: time: read %.3f s, render %.3f s, write %.3f s (in parallel), "
                     "setup %.3f s, finishing %.3f s, total %.3f s\n",
                     mReadTime, mRenderTime, mWriteTime, setupTime, finishTime, secondsSince(mStarted));
    }

    const RenderOptions& mO;
    const Clock::time_point mStarted;
    AudioReader mReader;
    const int mRate;
    const int mOutFormat;
    const Component mComponent;
    RenderUnit mUnit;
    TempFile mTemp;
    AudioWriter mWriter;
    const size_t mBlock;
    const std::vector<float> mSilence;
    RenderTail mTail; // the rendering thread's
    const std::string mOutName;
    // Per stage, each written by its own thread only and read after the run.
    double mReadTime = 0, mRenderTime = 0, mWriteTime = 0;
    uint64_t mInputFrames = 0;
    // Read by the progress display while the stages run.
    std::atomic<uint64_t> mFramesWritten{0}, mInputSeen{0};
    std::atomic<bool> mInputEnded{false};
};

} // namespace

int renderCommand(const std::vector<std::string>& args) {
    RenderOptions o = parseRenderOptions(args);
    if (!o.outDir.empty()) return renderMany(o);
    auto started = Clock::now();
    setQuiet(o.quiet);
    // Past a file size limit a write fails with EFBIG, which is reported and
    // cleaned up like a full disk, rather than the signal ending the program.
    std::signal(SIGXFSZ, SIG_IGN);

    // What OUT is decides before anything is read: never the input, never
    // over a device.
    OutputRules rules;
    rules.force = o.force;
    rules.binary = true;
    rules.inputs = {o.in};
    if (!o.settings.presetPath.empty()) rules.inputs.push_back(o.settings.presetPath);
    const OutputTarget target = inspectOutput(o.out, rules);
    RenderJob job(o, target, started);
    return job.run();
}

} // namespace host
