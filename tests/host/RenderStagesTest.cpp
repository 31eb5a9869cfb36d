// tarnby render's three stages end to end: the same bits as the stages run in
// turn on one thread, and a failure in reading, in writing, or a Ctrl-C in the
// middle each ending the program with a word and no output.
#include "HostTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hosttest {
namespace {

// Sets an environment variable for the programs this test starts.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : mName(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(mName); }

private:
    const char* mName;
};

void expectSameBits(const Audio& a, const Audio& b, const std::string& what) {
    ASSERT_EQ(a.info.frames, b.info.frames) << what;
    ASSERT_EQ(a.info.format, b.info.format) << what;
    ASSERT_EQ(a.samples.size(), b.samples.size()) << what;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        uint32_t x, y;
        std::memcpy(&x, &a.samples[i], 4);
        std::memcpy(&y, &b.samples[i], 4);
        ASSERT_EQ(x, y) << what << ": sample " << i;
    }
}

// The running program, started with its standard error in a file, for the
// tests that must act on it while it runs or limit it before it starts.
class Running {
public:
    Running(const std::string& errPath, const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY,
            int input = -1)
        : mErrPath(errPath) {
        std::vector<std::string> argvStrings{TARNBY_EXECUTABLE};
        argvStrings.insert(argvStrings.end(), args.begin(), args.end());
        mPid = fork();
        if (mPid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (devnull < 0 || err < 0) _exit(127);
            dup2(input >= 0 ? input : devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            // As a shell leaves them: the program must not rely on another setting.
            signal(SIGXFSZ, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            if (fileSizeLimit != RLIM_INFINITY) {
                struct rlimit limit = {fileSizeLimit, fileSizeLimit};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            std::vector<char*> argv;
            for (std::string& a : argvStrings) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(TARNBY_EXECUTABLE, argv.data());
            _exit(127);
        }
    }
    pid_t pid() const { return mPid; }
    // Threads of the running program; 0 once it has gone.
    int threads() const {
        std::ifstream status("/proc/" + std::to_string(mPid) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "Threads:") {
                int n = 0;
                status >> n;
                return n;
            }
        }
        return 0;
    }
    // Bytes the running program has handed to write calls; -1 once it has gone.
    long long bytesWritten() const {
        std::ifstream io("/proc/" + std::to_string(mPid) + "/io");
        std::string key;
        long long value;
        while (io >> key >> value)
            if (key == "wchar:") return value;
        return -1;
    }
    Result wait() {
        int wstatus = 0;
        while (waitpid(mPid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        Result r;
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.err = readText(mErrPath);
        unlink(mErrPath.c_str());
        return r;
    }

private:
    std::string mErrPath;
    pid_t mPid = -1;
};

TEST_F(HostTest, ThreeStagesRenderTheSameBitsAsOneThread) {
    // Long enough for many chunks between the stages; the default tail ends
    // mid-block and mid-chunk. Filter a0 off 127 puts the filter in the loop.
    const std::string stereo = noiseFile("stereo.wav", 70000, 48000);
    const std::string mono = noiseFile("mono.wav", 30000, 44100, 1);
    struct Case {
        std::string in;
        std::vector<std::string> options;
        const char* extension;
    };
    const Case cases[] = {
        {stereo, {"--set", "Filter a0=100"}, "wav"},
        {stereo, {"--set", "Filter a0=100", "--block", "1"}, "wav"},
        {stereo, {"--block", "37", "--tail", "0.3"}, "wav"},
        {stereo, {"--block", "16384", "--float"}, "wav"},
        {stereo, {"--block", "20000", "--set", "FeedBack=-120"}, "wav"},
        {mono, {"--block", "4096", "--tail", "0"}, "wav"},
        {stereo, {"--block", "1000"}, "ogg"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.options) shown += " " + a;
        SCOPED_TRACE(c.in + shown + " to " + c.extension);
        const std::string onePath = path(std::string("one.") + c.extension);
        const std::string threePath = path(std::string("three.") + c.extension);
        std::vector<std::string> args = {"render", c.in, onePath};
        args.insert(args.end(), c.options.begin(), c.options.end());
        {
            ScopedEnv one("TARNBY_RENDER_THREADS", "1");
            Result r = tarnby(args);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        args[2] = threePath;
        Result r = tarnby(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Audio one = read(onePath), three = read(threePath);
        ASSERT_GT(one.frames(), 20000u);
        expectSameBits(three, one, "three stages against one thread");
        for (size_t i = 0; i < one.ints.size(); ++i) ASSERT_EQ(three.ints[i], one.ints[i]) << i;
    }
}

TEST_F(HostTest, LossyOutputDoesNotDependOnTheBlockSize) {
    // libsndfile's Vorbis encoder answers differently for the same samples
    // handed over in calls of other sizes; the writer hands them over in
    // pieces of its own, so --block must not show in the decoded file.
    const std::string in = noiseFile("in.wav", 200000, 44100);
    ASSERT_EQ(tarnby({"render", in, path("ref.ogg")}).status, 0);
    const Audio ref = read(path("ref.ogg"));
    ASSERT_GT(ref.frames(), 200000u);
    // Blocks past the chunk size make chunks, and calls, of their own size.
    for (const char* block : {"1", "37", "1000", "65537", "100000", "300000"}) {
        Result r = tarnby({"render", in, path("out.ogg"), "--block", block});
        ASSERT_EQ(r.status, 0) << block << ": " << r.err;
        expectSameBits(read(path("out.ogg")), ref, std::string("--block ") + block);
    }
}

TEST_F(HostTest, ADamagedInputStopsTheRenderWithNoOutput) {
    // A FLAC file whose middle is overwritten: the decoder fails there, after
    // the writer has already had blocks before it.
    std::string good = noiseFile("noise.wav", 240000, 48000);
    ASSERT_EQ(tarnby({"render", good, path("noise.flac"), "--bypass", "--tail", "0"}).status, 0);
    std::string bytes = readText(path("noise.flac"));
    ASSERT_GT(bytes.size(), 100000u);
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 20000; ++i) bytes[i] = static_cast<char>(i * 7);
    writeText(path("damaged.flac"), bytes);
    writeText(path("out.wav"), "keep me");

    Result r = tarnby({"render", path("damaged.flac"), path("out.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tarnby: cannot read " + path("damaged.flac") + " at frame "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    EXPECT_EQ(readText(path("out.wav")), "keep me");
    r = tarnby({"render", path("damaged.flac"), path("new.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(path("new.wav")));
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

TEST_F(HostTest, AWriteErrorStopsTheRenderWithNoOutput) {
    // A file size limit as a full disk would: the writer fails with the
    // output a fifth written (and the size-limit signal, left at its default,
    // must not kill the program before it can clean up).
    std::string in = noiseFile("in.wav", 480000, 48000);
    Running run(path(".err"), {"render", in, path("out.wav"), "--tail", "0"}, 400000);
    Result r = run.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("tarnby: cannot write " + path("out.wav") + ": " + std::strerror(EFBIG)), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(path("out.wav")));
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

TEST_F(HostTest, CtrlCInTheMiddleStopsTheRenderWithNoOutput) {
    // A tail of an hour, the longest there is, keeps the render going until the signal.
    std::string in = noiseFile("in.wav", 48000, 48000);
    struct Case {
        bool existing;
        int signal; // the exit status is 128 + the signal, as for a shell
    };
    for (const Case& c : {Case{false, SIGINT}, Case{true, SIGINT}, Case{false, SIGTERM}}) {
        const bool existing = c.existing;
        SCOPED_TRACE(std::string(existing ? "over an existing file" : "a new file") + ", signal " +
                     std::to_string(c.signal));
        if (existing)
            writeText(path("out.wav"), "keep me");
        else
            unlink(path("out.wav").c_str());
        Running run(path(".err"), {"render", in, path("out.wav"), "--tail", "3600"});
        // The writer hands the file a megabyte at a time: after the first,
        // the render is well under way.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        long long written = 0;
        while ((written = run.bytesWritten()) >= 0 && written < (1 << 20) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kill(run.pid(), c.signal);
        Result r = run.wait();
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        EXPECT_NE(r.err.find("tarnby: interrupted; " + path("out.wav") + " was not written"), std::string::npos)
            << r.err;
        if (existing)
            EXPECT_EQ(readText(path("out.wav")), "keep me");
        else
            EXPECT_FALSE(exists(path("out.wav")));
        EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
    }
}

TEST_F(HostTest, CtrlCWhileReadingASilentPipeStillEndsTheRender) {
    // Standard input is a pipe that delivers a header and a little audio and
    // then nothing, without closing: the reader waits in read() and cannot
    // hear a stop. The program must end anyway, with the word and no output.
    std::string wav = readText(noiseFile("in.wav", 48000, 48000));
    // Both ends close on exec: the program must hold only its standard input.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Running run(path(".err"), {"render", "-", path("out.wav"), "--tail", "0"}, RLIM_INFINITY, fds[0]);
    close(fds[0]);
    ASSERT_EQ(write(fds[1], wav.data(), 20000), 20000);
    // Main thread and the three stages: the render is under way.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run.threads() > 0 && run.threads() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // At least: ThreadSanitizer's runtime keeps a thread of its own.
    ASSERT_GE(run.threads(), 4);
    auto sent = std::chrono::steady_clock::now();
    kill(run.pid(), SIGINT);
    // Should the program wait for the reader for good, the pipe's end after
    // 10 s frees it, and the test fails instead of hanging.
    std::mutex m;
    std::condition_variable ended;
    bool done = false;
    std::thread closer([&] {
        std::unique_lock<std::mutex> lock(m);
        ended.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        close(fds[1]);
    });
    Result r = run.wait();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    ended.notify_all();
    closer.join();
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_NE(r.err.find("tarnby: interrupted; " + path("out.wav") + " was not written"), std::string::npos) << r.err;
    EXPECT_LT(waited, 10.0);
    EXPECT_FALSE(exists(path("out.wav")));
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

TEST_F(HostTest, SixteenBitInputReachesTheUnitAsLibsndfileReadsIt) {
    // Every 16-bit value, through the unit bypassed into floats: the reader's
    // own conversion must give libsndfile's floats, in each container's byte order.
    std::vector<int32_t> stereo(2 * 65536 + 2), mono(65536 + 1);
    for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<int16_t>(i * 40503u) * 65536;
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<int16_t>(i * 40503u) * 65536;
    writeInts(path("stereo.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, stereo);
    writeInts(path("stereo.aiff"), SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 48000, 2, stereo);
    writeInts(path("mono.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, mono);
    for (const char* name : {"stereo.wav", "stereo.aiff", "mono.flac"}) {
        SCOPED_TRACE(name);
        Result r = tarnby({"render", path(name), path("out.wav"), "--bypass", "--float", "--tail", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        Audio in = read(path(name)), out = read(path("out.wav"));
        ASSERT_EQ(out.frames(), in.frames());
        for (size_t i = 0; i < in.frames(); ++i)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(out.at(i, c), in.at(i, in.info.channels == 1 ? 0 : c)) << "frame " << i << " channel " << c;
    }
}

} // namespace
} // namespace hosttest

namespace hosttest {
namespace {

// The children a running program has started.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

// Many files at once: each output is what a render of that file alone gives,
// bit for bit, whatever runs beside it; a file that fails is named and does
// not stop the others; the exit status says a file failed.
TEST_F(HostTest, ManyFilesAtOnceRenderAsEachAloneAndFailuresAreNamed) {
    ASSERT_EQ(mkdir(path("in").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    std::vector<std::string> inputs;
    for (int i = 0; i < 5; ++i)
        inputs.push_back(
            noiseFile("in/noise " + std::to_string(i) + ".wav", 4000 + 977 * i, i % 2 ? 48000 : 44100, i == 3 ? 1 : 2));
    writeFloats(path("in/float.aiff"), SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 96000, 2, std::vector<float>(2 * 3000, 0.25f));
    inputs.push_back(path("in/float.aiff"));
    writeText(path("in/broken.wav"), "not audio");
    inputs.push_back(path("in/broken.wav"));

    std::vector<std::string> args{"render", "--out-dir", path("out"), "--suffix", "-echo",
                                  "--jobs", "3",         "--set",     "Delay=3"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    Result r = tarnby(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot read " + path("in/broken.wav") + ": not an audio file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tarnby: 1 of 7 files failed (" + path("in/broken.wav") + ")"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(path("out/broken-echo.wav")));
    for (const std::string& in : inputs) {
        if (in.find("broken") != std::string::npos) continue;
        SCOPED_TRACE(in);
        std::string name = in.substr(in.rfind('/') + 1);
        std::string batch = path("out/" + name.insert(name.rfind('.'), "-echo"));
        const std::string alone = path("alone" + name.substr(name.rfind('.')));
        ASSERT_EQ(tarnby({"render", in, alone, "--set", "Delay=3"}).status, 0);
        // The same samples bit for bit (the files themselves may differ in a
        // time stamp: AIFF-C's PEAK chunk has one).
        expectSameBits(read(batch), read(alone), name);
    }
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});

    Result fine = tarnby({"render", "--out-dir", path("out"), inputs[0], inputs[1], "--jobs", "1"});
    EXPECT_EQ(fine.status, 0) << fine.err;
    EXPECT_EQ(fine.err, "");
}

TEST_F(HostTest, ManyFilesAtOnceStopTogetherOnSigterm) {
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    std::vector<std::string> args{"render", "--out-dir", path("out"), "--tail", "3600", "--jobs", "2"};
    for (int i = 0; i < 3; ++i) args.push_back(noiseFile("in" + std::to_string(i) + ".wav", 48000, 48000));
    Running run(path(".err"), args);
    // Both jobs under way: each an hour's render.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (childrenOf(run.pid()).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(childrenOf(run.pid()).size(), 2u);
    kill(run.pid(), SIGTERM);
    Result r = run.wait();
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_NE(r.err.find("tarnby: interrupted; 0 of 3 files rendered into " + path("out")), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(path("out")));
}

} // namespace
} // namespace hosttest

namespace hosttest {
namespace {

// Runs the program with standard error on a pseudo-terminal, as a user at a
// terminal sees it; returns what reached the terminal (empty status -1 when
// there is no pseudo-terminal here).
Result onTerminal(const std::vector<std::string>& args) {
    Result r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    const std::string terminal = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        int tty = open(terminal.c_str(), O_RDWR | O_NOCTTY);
        if (devnull < 0 || tty < 0) _exit(127);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(tty, STDERR_FILENO);
        std::vector<std::string> words{TARNBY_EXECUTABLE};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(TARNBY_EXECUTABLE, argv.data());
        _exit(127);
    }
    // Read until the program has ended and the terminal holds nothing more.
    int wstatus = 0;
    bool ended = false;
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, 100) > 0 && (fd.revents & POLLIN)) {
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                r.err.append(buffer, static_cast<size_t>(n));
                continue;
            }
        }
        if (ended) break;
        ended = waitpid(pid, &wstatus, WNOHANG) == pid;
    }
    close(master);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return r;
}

// On a terminal: one progress line for many files, rewritten in place and
// cleared at the end, under the files' own messages; none for a render over
// in a moment, and none with --quiet.
TEST_F(HostTest, ManyFilesShowOneProgressLineOnATerminal) {
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    std::vector<std::string> args{"render", "--out-dir", path("out"), "--jobs", "2"};
    for (int i = 0; i < 3; ++i) args.push_back(noiseFile("in" + std::to_string(i) + ".wav", 4000, 44100));
    writeText(path("broken.wav"), "not audio");
    args.push_back(path("broken.wav"));
    Result r = onTerminal(args);
    if (r.status == -1) GTEST_SKIP() << "no pseudo-terminal";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("\r[4/4 files] 0 rendering"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cannot read " + path("broken.wav")), std::string::npos) << r.err;
    // The line is cleared before the summary, which stands on its own.
    EXPECT_NE(r.err.find("\r\033[Ktarnby: 1 of 4 files failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\n["), std::string::npos) << "a progress line left on its own line: " << r.err;

    Result quiet = onTerminal({"render", "--out-dir", path("out"), "-q", path("in0.wav")});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    Result brief = onTerminal({"render", path("in0.wav"), path("single.wav")});
    EXPECT_EQ(brief.status, 0) << brief.err;
    EXPECT_EQ(brief.err, "");
}

} // namespace
} // namespace hosttest
