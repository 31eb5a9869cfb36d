// Every file tarnby writes: never over something that is not a regular file
// of ours, never over the input, keeping a replaced file's mode, links and
// read-only files as a user expects, and standard input and output as streams.
// Special files are made in the test's own directory: a FIFO, and as root
// character devices made with mknod, so that a regression can never replace
// the machine's real /dev/null.
#include "HostTestSupport.h"

#include <csignal>
#include <filesystem>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hosttest {
namespace {

// Reads a FIFO to its end on a thread of its own (the writer's open blocks
// until a reader is there).
class FifoReader {
public:
    explicit FifoReader(const std::string& p)
        : mThread([this, p] {
              int fd = open(p.c_str(), O_RDONLY);
              if (fd < 0) return;
              char buffer[65536];
              ssize_t n;
              while ((n = ::read(fd, buffer, sizeof buffer)) > 0) mBytes.append(buffer, static_cast<size_t>(n));
              close(fd);
          }) {}
    std::string finish() {
        mThread.join();
        return mBytes;
    }

private:
    std::string mBytes;
    std::thread mThread;
};

class FifoWriter {
public:
    FifoWriter(const std::string& p, std::string bytes)
        : mThread([p, bytes] {
              int fd = open(p.c_str(), O_WRONLY);
              if (fd < 0) return;
              size_t at = 0;
              while (at < bytes.size()) {
                  ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                  if (n <= 0) break; // the reader gave up
                  at += static_cast<size_t>(n);
              }
              close(fd);
          }) {}
    ~FifoWriter() { mThread.join(); }

private:
    std::thread mThread;
};

mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

class OutputFileTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // A FIFO whose reader went away must fail the writer, not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // Makes a character device here as root; false (and the test skips) otherwise.
    bool makeDevice(const std::string& p, unsigned major, unsigned minor, mode_t type = S_IFCHR) {
        if (geteuid() != 0) return false;
        return mknod(p.c_str(), type | 0666, makedev(major, minor)) == 0;
    }

    void expectStillDevice(const std::string& p, unsigned major, unsigned minor, mode_t type = S_IFCHR) {
        struct stat st;
        ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & S_IFMT, type) << p << " was replaced";
        EXPECT_EQ(st.st_rdev, makedev(major, minor));
    }

    // The two commands that replace a file in place: a render of `in` and a preset save.
    struct Writer {
        std::vector<std::string> args;
        std::string out;
    };
    std::vector<Writer> writers(const std::string& in) {
        return {{{"render", in, path("out.wav"), "--tail", "0"}, path("out.wav")},
                {{"preset", "save", path("out.aupreset")}, path("out.aupreset")}};
    }

    // The render of `in` into a regular WAV, for comparing streams with.
    Audio reference(const std::string& in, const std::vector<std::string>& options) {
        std::vector<std::string> args{"render", in, path("reference.wav")};
        args.insert(args.end(), options.begin(), options.end());
        Result r = tarnby(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read(path("reference.wav"));
    }

    // Decodes the bytes of a stream the way a reader of a file would, to its
    // end: a stream's header need not know its length (FLAC's says 0).
    Audio decode(const std::string& bytes, const std::string& name) {
        writeText(path(name), bytes);
        Audio a;
        SNDFILE* f = sf_open(path(name).c_str(), SFM_READ, &a.info);
        EXPECT_NE(f, nullptr) << name << ": " << sf_strerror(nullptr);
        if (!f) return a;
        const size_t channels = static_cast<size_t>(a.info.channels);
        std::vector<float> floats(4096 * channels);
        std::vector<int32_t> ints(4096 * channels);
        sf_count_t n;
        while ((n = sf_readf_float(f, floats.data(), 4096)) > 0)
            a.samples.insert(a.samples.end(), floats.begin(), floats.begin() + n * static_cast<sf_count_t>(channels));
        sf_seek(f, 0, SEEK_SET);
        while ((n = sf_readf_int(f, ints.data(), 4096)) > 0)
            a.ints.insert(a.ints.end(), ints.begin(), ints.begin() + n * static_cast<sf_count_t>(channels));
        sf_close(f);
        a.info.frames = static_cast<sf_count_t>(a.samples.size() / channels);
        return a;
    }
};

TEST_F(OutputFileTest, FifoIsWrittenIntoAndStaysAFifo) {
    std::string in = impulseFile(2000);
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    Audio expected = reference(in, {"--tail", "0.1"});

    // No extension: a stream takes the input's container when it can (WAV here).
    FifoReader reader(path("pipe"));
    Result r = tarnby({"render", in, path("pipe"), "--tail", "0.1"});
    std::string bytes = reader.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISFIFO(modeOf(path("pipe"))));
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    Audio got = decode(bytes, "from-pipe.wav");
    EXPECT_EQ(got.info.format, expected.info.format);
    EXPECT_EQ(got.samples, expected.samples);

    for (const char* type : {"au", "flac", "raw"}) {
        SCOPED_TRACE(type);
        FifoReader typed(path("pipe"));
        Result t = tarnby({"render", in, path("pipe"), "--tail", "0.1", "--type", type});
        std::string streamed = typed.finish();
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_TRUE(S_ISFIFO(modeOf(path("pipe"))));
        EXPECT_FALSE(streamed.empty());
    }
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

TEST_F(OutputFileTest, FifoRefusesContainersThatNeedSeeking) {
    std::string in = impulseFile(1000);
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0644), 0);
    // Held open so that a regression that writes cannot block the test.
    int held = open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    for (const char* type : {"aiff", "caf", "w64"}) {
        SCOPED_TRACE(type);
        Result r = tarnby({"render", in, path("pipe"), "--type", type});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(path("pipe")), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("needs a file it can seek in"), std::string::npos) << r.err;
    }
    char byte;
    EXPECT_LE(::read(held, &byte, 1), 0) << "something was written";
    close(held);
    EXPECT_TRUE(S_ISFIFO(modeOf(path("pipe"))));
}

TEST_F(OutputFileTest, DevicesAreWrittenIntoNeverReplaced) {
    if (!makeDevice(path("null"), 1, 3)) GTEST_SKIP() << "needs root and mknod for a null device here";
    std::string in = impulseFile(1000);

    Result r = tarnby({"render", in, path("null"), "--tail", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    expectStillDevice(path("null"), 1, 3);

    Result preset = tarnby({"preset", "save", path("null"), "--set", "FeedBack=-40"});
    EXPECT_EQ(preset.status, 0) << preset.err;
    expectStillDevice(path("null"), 1, 3);

    Result aiff = tarnby({"render", in, path("null"), "--type", "aiff"});
    EXPECT_EQ(aiff.status, 1);
    EXPECT_NE(aiff.err.find("needs a file it can seek in"), std::string::npos) << aiff.err;
    expectStillDevice(path("null"), 1, 3);

    // A full device: the write fails, the device stays.
    ASSERT_TRUE(makeDevice(path("full"), 1, 7));
    Result full = tarnby({"render", in, path("full"), "--tail", "0"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find(path("full")), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    expectStillDevice(path("full"), 1, 7);

    // Anything else that is not a regular file is refused outright.
    ASSERT_TRUE(makeDevice(path("block"), 7, 0, S_IFBLK));
    Result block = tarnby({"render", in, path("block"), "--type", "wav"});
    EXPECT_EQ(block.status, 1);
    EXPECT_NE(block.err.find("it is a block device"), std::string::npos) << block.err;
    expectStillDevice(path("block"), 7, 0, S_IFBLK);
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

TEST_F(OutputFileTest, TheInputIsNeverTheOutput) {
    std::string in = noiseFile("in.wav", 2000, 44100);
    const std::string original = readText(in);
    ASSERT_EQ(symlink("in.wav", path("soft.wav").c_str()), 0);
    ASSERT_EQ(link(in.c_str(), path("hard.wav").c_str()), 0);
    for (const std::string& out : {in, path("soft.wav"), path("hard.wav"), path("./in.wav")}) {
        SCOPED_TRACE(out);
        Result r = tarnby({"render", in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("it is the input file " + in), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
        EXPECT_EQ(readText(in), original);
    }
    // A preset read and saved to the same name is the same mistake.
    ASSERT_EQ(tarnby({"preset", "save", path("p.aupreset")}).status, 0);
    const std::string preset = readText(path("p.aupreset"));
    Result r = tarnby({"preset", "save", path("p.aupreset"), "--preset", path("p.aupreset")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("it is the input file"), std::string::npos) << r.err;
    EXPECT_EQ(readText(path("p.aupreset")), preset);
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

TEST_F(OutputFileTest, SymbolicLinkStaysALinkToTheNewFile) {
    std::string in = impulseFile(1000);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
    writeText(path("elsewhere/real.wav"), "old");
    ASSERT_EQ(symlink("elsewhere/real.wav", path("link.wav").c_str()), 0);
    Result r = tarnby({"render", in, path("link.wav"), "--tail", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISLNK(modeOf(path("link.wav"))));
    char target[256] = {};
    ASSERT_GT(readlink(path("link.wav").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "elsewhere/real.wav");
    EXPECT_EQ(read(path("elsewhere/real.wav")).frames(), 1000u);
    for (const auto& entry : std::filesystem::directory_iterator(path("elsewhere")))
        EXPECT_EQ(entry.path().filename().string(), "real.wav");

    // A link to a file not there yet makes the file where it points, through
    // a link to a link too, and stays a link; a loop is refused.
    ASSERT_EQ(symlink("elsewhere/new.wav", path("dangling.wav").c_str()), 0);
    ASSERT_EQ(symlink("dangling.wav", path("twice.wav").c_str()), 0);
    for (const char* name : {"dangling.wav", "twice.wav"}) {
        SCOPED_TRACE(name);
        unlink(path("elsewhere/new.wav").c_str());
        Result made = tarnby({"render", in, path(name), "--tail", "0"});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_TRUE(S_ISLNK(modeOf(path(name))));
        EXPECT_EQ(read(path("elsewhere/new.wav")).frames(), 1000u);
    }
    ASSERT_EQ(symlink("loop.wav", path("loop.wav").c_str()), 0);
    Result loop = tarnby({"render", in, path("loop.wav")});
    EXPECT_EQ(loop.status, 1);
    EXPECT_NE(loop.err.find("symbolic links"), std::string::npos) << loop.err;
}

TEST_F(OutputFileTest, ReplacedFileKeepsItsMode) {
    std::string in = impulseFile(1000);
    for (const Writer& c : writers(in)) {
        for (mode_t mode : {0600, 0640, 0755}) {
            SCOPED_TRACE(c.out + " mode " + std::to_string(mode));
            writeText(c.out, "old");
            ASSERT_EQ(chmod(c.out.c_str(), mode), 0);
            Result r = tarnby(c.args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(readText(c.out), "old");
            EXPECT_EQ(modeOf(c.out) & 07777, mode);
        }
    }
    // A new file gets the usual mode for the umask.
    mode_t mask = umask(022);
    Result r = tarnby({"render", in, path("new.wav"), "--tail", "0"});
    umask(mask);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(modeOf(path("new.wav")) & 07777, 0644u);
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

TEST_F(OutputFileTest, ReadOnlyFileIsReplacedOnlyWithForce) {
    std::string in = impulseFile(1000);
    for (const Writer& c : writers(in)) {
        SCOPED_TRACE(c.out);
        writeText(c.out, "keep me");
        ASSERT_EQ(chmod(c.out.c_str(), 0444), 0);
        Result refused = tarnby(c.args);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(c.out), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("read-only (--force replaces it)"), std::string::npos) << refused.err;
        EXPECT_EQ(readText(c.out), "keep me");

        std::vector<std::string> forced = c.args;
        forced.push_back("--force");
        Result r = tarnby(forced);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(readText(c.out), "keep me");
        EXPECT_EQ(modeOf(c.out) & 07777, 0444u);
    }
}

TEST_F(OutputFileTest, StandardInputToStandardOutputRoundTrip) {
    std::string in = noiseFile("in.wav", 3000, 44100);
    const std::string bytes = readText(in);
    ASSERT_EQ(mkfifo(path("stdin").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(path("stdout").c_str(), 0644), 0);
    Audio expected = reference(in, {"--tail", "0.2"});

    struct Case {
        const char* type;
        int container;
    };
    for (const Case& c : {Case{nullptr, SF_FORMAT_WAV}, Case{"au", SF_FORMAT_AU}, Case{"flac", SF_FORMAT_FLAC}}) {
        SCOPED_TRACE(c.type ? c.type : "the input's container");
        std::vector<std::string> args{"render", "-", "-", "--tail", "0.2"};
        if (c.type) args.insert(args.end(), {"--type", c.type});
        FifoReader out(path("stdout"));
        Result r;
        {
            FifoWriter feed(path("stdin"), bytes);
            r = tarnbyWith(args, path("stdin"), path("stdout"));
        }
        std::string streamed = out.finish();
        ASSERT_EQ(r.status, 0) << r.err;
        Audio got = decode(streamed, std::string("streamed.") + (c.type ? c.type : "wav"));
        EXPECT_EQ(got.info.format & SF_FORMAT_TYPEMASK, c.container);
        EXPECT_EQ(got.ints, expected.ints);
        if (c.container == SF_FORMAT_FLAC) {
            // The stream is the file but for STREAMINFO's length and checksum
            // (left "unknown"): nothing after the last frame, where a rewrite
            // that cannot seek back would land.
            ASSERT_EQ(tarnby({"render", in, path("file.flac"), "--tail", "0.2"}).status, 0);
            const std::string file = readText(path("file.flac"));
            ASSERT_EQ(streamed.size(), file.size());
            EXPECT_EQ(streamed.compare(0, 4, "fLaC"), 0);
            EXPECT_TRUE(streamed.substr(42) == file.substr(42)) << "the streams differ past STREAMINFO";
        }
    }

    // What cannot come through a pipe says so, naming standard input.
    writeFloats(path("in.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, std::vector<float>(2000, 0.25f));
    FifoReader out(path("stdout"));
    Result r;
    {
        FifoWriter feed(path("stdin"), readText(path("in.flac")));
        r = tarnbyWith({"render", "-", "-"}, path("stdin"), path("stdout"));
    }
    EXPECT_TRUE(out.finish().empty());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read standard input: not a WAV or AU stream"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("lost sync"), std::string::npos) << r.err;
}

// "-" (or /dev/stdout) is standard output whatever it is: a file the shell
// opened is written as a file of the input's container (or --type's), one
// appended to or a pipe as a stream; each holds the render.
TEST_F(OutputFileTest, StandardOutputTakesTheInputsContainerWhateverItIs) {
    std::string in = noiseFile("in.wav", 3000, 44100);
    Audio expected = reference(in, {"--tail", "0.1"});
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    struct Case {
        const char* out;
        const char* type;
        const char* kind; // "file", "append" (after a few bytes already there), "fifo"
        int container;
    };
    const Case cases[] = {
        {"-", nullptr, "file", SF_FORMAT_WAV},           {"/dev/stdout", nullptr, "file", SF_FORMAT_WAV},
        {"-", "aiff", "file", SF_FORMAT_AIFF},           {"-", "flac", "file", SF_FORMAT_FLAC},
        {"-", nullptr, "append", SF_FORMAT_WAV},         {"-", "au", "append", SF_FORMAT_AU},
        {"/dev/stdout", "flac", "fifo", SF_FORMAT_FLAC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.out) + " " + (c.type ? c.type : "") + " " + c.kind);
        std::vector<std::string> args{"render", in, c.out, "--tail", "0.1"};
        if (c.type) args.insert(args.end(), {"--type", c.type});
        std::string bytes;
        Result r;
        if (std::string(c.kind) == "fifo") {
            FifoReader reader(path("fifo"));
            r = tarnbyWith(args, "/dev/null", path("fifo"));
            bytes = reader.finish();
        } else {
            // tarnbyWith opens an existing file without truncating it, at its
            // start; appending takes a shell's >>.
            const std::string prefix = std::string(c.kind) == "append" ? "JUNK" : "";
            writeText(path("stdout.bin"), prefix);
            if (prefix.empty()) {
                r = tarnbyWith(args, "/dev/null", path("stdout.bin"));
            } else {
                std::string line = "'" TARNBY_EXECUTABLE "'";
                for (const std::string& a : args) line += " '" + a + "'";
                int status = system((line + " >> '" + path("stdout.bin") + "' 2> '" + path("err.txt") + "'").c_str());
                r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                r.err = readText(path("err.txt"));
            }
            bytes = readText(path("stdout.bin")).substr(prefix.size());
        }
        ASSERT_EQ(r.status, 0) << r.err;
        Audio got = decode(bytes, std::string("got.") + (c.type ? c.type : "wav"));
        EXPECT_EQ(got.info.format & SF_FORMAT_TYPEMASK, c.container);
        EXPECT_EQ(got.ints, expected.ints);
    }
}

TEST_F(OutputFileTest, AudioIsNeverWrittenToATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
    std::string terminal = ptsname(master);
    Result r = tarnbyWith({"render", impulseFile(1000), "-"}, "/dev/null", terminal);
    close(master);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write to standard output: it is a terminal"), std::string::npos) << r.err;
}

// Where unnamed files cannot be linked in (no /proc here: a private mount
// namespace with an empty /proc, as root), the writer falls back to a hidden
// temporary beside the target: renamed over it when complete, removed on a
// failure and on Ctrl-C, and the replaced file's mode kept.
TEST_F(OutputFileTest, WithoutUnnamedFilesAHiddenTemporaryIsUsedAndNeverLeftBehind) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtimes need /proc; the plain and release builds run this";
#endif
    if (geteuid() != 0 || system("unshare -m sh -c 'mount -t tmpfs none /proc' 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root, unshare and mount";
    std::string in = noiseFile("in.wav", 4410, 44100);
    const std::string exe = TARNBY_EXECUTABLE;
    const std::string stage = exe.substr(0, exe.rfind("/bin/"));
    // Without /proc the loader cannot resolve $ORIGIN, nor tarnby find the
    // component beside itself: both are given.
    const std::string tarnbyLine = "LD_LIBRARY_PATH='" + stage + "/lib' '" + exe + "' render '" + in +
                                   "' --component '" + stage + "/lib/Components/Tarnby.component' ";
    auto runWithoutProc = [&](const std::string& script) {
        writeText(path("script.sh"), "mount -t tmpfs none /proc || exit 99\n" + script);
        std::string command = "cd '" + mDir + "' && unshare -m sh ./script.sh > out.log 2>&1";
        int status = system(command.c_str());
        std::string log = readText(path("out.log"));
        unlink(path("out.log").c_str());
        unlink(path("script.sh").c_str());
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, log);
    };

    // A new file, and a replaced one that keeps its mode.
    auto made = runWithoutProc(tarnbyLine + "new.wav --tail 0\n");
    ASSERT_EQ(made.first, 0) << made.second;
    EXPECT_EQ(read(path("new.wav")).frames(), 4410u);
    writeText(path("old.wav"), "old");
    ASSERT_EQ(chmod(path("old.wav").c_str(), 0640), 0);
    auto replaced = runWithoutProc(tarnbyLine + "old.wav --tail 0\n");
    ASSERT_EQ(replaced.first, 0) << replaced.second;
    EXPECT_EQ(read(path("old.wav")).frames(), 4410u);
    EXPECT_EQ(modeOf(path("old.wav")) & 07777, 0640u);
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});

    // A write that fails part way (a file size limit, as a full disk would).
    writeText(path("kept.wav"), "keep me");
    auto failed = runWithoutProc("ulimit -f 4\n" + tarnbyLine + "kept.wav --tail 0\n");
    EXPECT_EQ(failed.first, 1) << failed.second;
    EXPECT_NE(failed.second.find("cannot write"), std::string::npos) << failed.second;
    EXPECT_EQ(readText(path("kept.wav")), "keep me");
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});

    // Ctrl-C in the middle of a long tail: an hour of output is written in
    // about a second here, so the signal waits for the hidden temporary to
    // hold a megabyte rather than for a fixed time, which a fast render beats.
    auto interrupted = runWithoutProc(
        tarnbyLine + "kept.wav --tail 3600 &\n"
                     "i=0\n"
                     "while [ $i -lt 2000 ] && [ -z \"$(find . -maxdepth 1 -name '.*' -type f -size +1024k)\" ]; do\n"
                     "  sleep 0.01; i=$((i+1))\n"
                     "done\n"
                     "kill -INT $!\nwait $!\n");
    EXPECT_NE(interrupted.first, 0) << interrupted.second;
    EXPECT_EQ(readText(path("kept.wav")), "keep me");
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

TEST_F(OutputFileTest, WriteErrorOnStandardOutputFailsEveryCommand) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string in = impulseFile(1000);
    ASSERT_EQ(tarnby({"preset", "save", path("p.aupreset")}).status, 0);
    // /dev/full is only ever opened here as the program's standard output,
    // never handed to it as a path.
    const std::vector<std::vector<std::string>> commands = {
        {"info"},
        {"info", "--json"},
        {"--help"},
        {"preset", "show", path("p.aupreset")},
        {"render", in, "-", "--tail", "0"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        Result r = tarnbyWith(args, "/dev/null", "/dev/full");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace hosttest
