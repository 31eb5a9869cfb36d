/*
 * Runs the program under test as a child process and makes and decodes the audio files it works
 * on. Each test gets its own temporary directory from SetUp, and the other methods build on that
 * path until TearDown deletes the tree. A run sends the child's output to dot files in that
 * directory, reads them back once the child has ended and unlinks them, so a later listing of
 * hidden files shows what the program itself left behind. Audio goes through libsndfile, with
 * failures recorded as test failures.
 */
#include "HostTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hosttest {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readText(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::string& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
    // The assertion returns from this function only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(out.good()) << p;
}

void HostTest::SetUp() {
    char pattern[] = "/tmp/tarnby-host-test-XXXXXX";
    // mkdtemp fills in the X's in place, hence a writable array. If it fails, mDir stays empty and
    // TearDown removes nothing.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mDir = pattern;
}

void HostTest::TearDown() {
    if (!mDir.empty()) std::filesystem::remove_all(mDir);
}

Result HostTest::tarnby(const std::vector<std::string>& args) const { return tarnbyWith(args, "/dev/null", ""); }

Result HostTest::tarnbyWith(const std::vector<std::string>& args, const std::string& stdinPath,
                            const std::string& stdoutPath) const {
    // An empty stdoutPath asks for capture. A given path is opened without O_CREAT or O_TRUNC, so
    // it must already exist, and out is then left unfilled.
    const bool capture = stdoutPath.empty();
    std::string outPath = capture ? mDir + "/.stdout" : stdoutPath, errPath = mDir + "/.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     capture ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argvStrings{TARNBY_EXECUTABLE};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    // These pointers point into argvStrings, which must not grow once they are taken. The list
    // ends in a null pointer, as exec requires.
    std::vector<char*> argv;
    for (std::string& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Result r;
    // posix_spawn returns the error number itself, so rc, not errno, goes to strerror.
    int rc = posix_spawn(&pid, TARNBY_EXECUTABLE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << TARNBY_EXECUTABLE << ": " << std::strerror(rc);
        return r;
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // As in a shell, exit code 2 gives 2, and death by signal 11 gives 128 + 11 = 139.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.err = readText(errPath);
    unlink(errPath.c_str());
    if (capture) {
        r.out = readText(outPath);
        unlink(outPath.c_str());
    }
    return r;
}

std::vector<std::string> HostTest::hiddenFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mDir)) {
        std::string name = entry.path().filename().string();
        if (!name.empty() && name[0] == '.') names.push_back(name);
    }
    return names;
}

bool HostTest::exists(const std::string& p) const {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(p.c_str(), &st) == 0;
}

namespace {

SNDFILE* openForWriting(const std::string& p, int format, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << p << ": " << sf_strerror(nullptr);
    return f;
}

} // namespace

void HostTest::writeFloats(const std::string& p, int format, int rate, int channels,
                           const std::vector<float>& samples) {
    SNDFILE* f = openForWriting(p, format, rate, channels);
    if (!f) return;
    // Samples are interleaved: 8820 values in 2 channels make 4410 frames.
    sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    EXPECT_EQ(sf_writef_float(f, samples.data(), frames), frames);
    EXPECT_EQ(sf_close(f), 0);
}

void HostTest::writeInts(const std::string& p, int format, int rate, int channels,
                         const std::vector<int32_t>& samples) {
    SNDFILE* f = openForWriting(p, format, rate, channels);
    if (!f) return;
    sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    EXPECT_EQ(sf_writef_int(f, samples.data(), frames), frames);
    EXPECT_EQ(sf_close(f), 0);
}

Audio HostTest::read(const std::string& p) const {
    Audio a;
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &a.info);
    EXPECT_NE(f, nullptr) << p << ": " << sf_strerror(nullptr);
    if (!f) return a;
    size_t n = static_cast<size_t>(a.info.frames) * static_cast<size_t>(a.info.channels);
    a.samples.resize(n);
    EXPECT_EQ(sf_readf_float(f, a.samples.data(), a.info.frames), a.info.frames);
    a.ints.resize(n);
    // The float pass ended at the last frame, so rewind before decoding the same frames as
    // integers.
    sf_seek(f, 0, SEEK_SET);
    EXPECT_EQ(sf_readf_int(f, a.ints.data(), a.info.frames), a.info.frames);
    sf_close(f);
    return a;
}

std::string HostTest::impulseFile(int frames, int rate) {
    std::vector<float> s(static_cast<size_t>(frames) * 2, 0.0f);
    // Only the first frame sounds, in both channels, so frames must be at least 1.
    s[0] = s[1] = 0.5f;
    std::string p = path("impulse.wav");
    writeFloats(p, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, s);
    return p;
}

std::string HostTest::noiseFile(const std::string& name, int frames, int rate, int channels) {
    std::vector<int32_t> s(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    // The fixed seed makes the same noise on every run; the unsigned arithmetic wraps modulo 2^32.
    uint32_t state = 12345;
    for (int32_t& v : s) {
        state = state * 1664525u + 1013904223u;
        // The upper 16 bits, quartered, stay within -8192..8191; multiplying by 65536 moves them
        // to the half of the int that 16-bit PCM keeps. The first state, 87628868, gives 1337,
        // then 334, then 21889024.
        v = static_cast<int32_t>(static_cast<int16_t>(state >> 16) / 4) * 65536;
    }
    std::string p = path(name);
    writeInts(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, channels, s);
    return p;
}

} // namespace hosttest
