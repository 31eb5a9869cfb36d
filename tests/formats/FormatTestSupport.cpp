/*
 * Builds deterministic stereo signals, moves them through WAV files with libsndfile, and runs the
 * staged command-line program as the reference for plug-in output. A reference render writes to a
 * scratch folder, checks the exit status and reads the file back into memory, where
 * firstDifference can compare it with another result. Paths and arguments given to that program go
 * through quoted, because each command is a line for the shell. Helpers that return a value record
 * a non-fatal test failure and carry on, so callers can receive an empty signal or -1.
 */
#include "FormatTestSupport.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <random>
#include <sys/wait.h>

namespace formats_test {

ScratchDir::ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR both fall back to /tmp. mkdtemp overwrites the six X's in place,
    // which is why the pattern is copied into a writable, null-terminated buffer.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnby-formats-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    mPath = name.data();
}

ScratchDir::~ScratchDir() {
    std::string command = "rm -rf '" + mPath + "'";
    // A failed removal is only printed, since a destructor should not throw.
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", mPath.c_str());
}

Stereo testSignal(int rate, double seconds) {
    Stereo s;
    const size_t n = static_cast<size_t>(seconds * rate);
    s.left.assign(n, 0.0f);
    s.right.assign(n, 0.0f);
    // The fixed seed gives the same noise on each call, so separately generated inputs match bit
    // for bit.
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    // Only bursts that fit whole are started. At 48000 Hz and one second, they start at frames 0
    // and 21600; 43200 + 4800 equals n, so the third is left out.
    for (size_t start = 0; start + rate / 10 < n; start += static_cast<size_t>(rate * 0.45)) {
        const double pitch = 180.0 + 40.0 * static_cast<double>(start % 7);
        for (size_t i = 0; i < static_cast<size_t>(rate / 10); ++i) {
            const double t = static_cast<double>(i) / rate;
            // The envelope falls to about 0.05 (e^-3) by the end of the 0.1 s burst.
            const float env = static_cast<float>(std::exp(-t * 30.0));
            s.left[start + i] += env * static_cast<float>(0.6 * std::sin(2 * M_PI * pitch * t));
            s.right[start + i] += env * noise(random);
        }
    }
    return s;
}

void writeFloatWav(const std::string& path, const Stereo& s, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> interleaved(s.frames() * 2);
    for (size_t i = 0; i < s.frames(); ++i) {
        interleaved[2 * i] = s.left[i];
        interleaved[2 * i + 1] = s.right[i];
    }
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(s.frames()));
    sf_close(f);
}

Stereo readFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Stereo s;
    if (!f) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return s;
    }
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    for (sf_count_t i = 0; i < info.frames; ++i) {
        s.left.push_back(interleaved[static_cast<size_t>(i * info.channels)]);
        // A mono file fills both sides from its one channel; channels past the second are ignored.
        s.right.push_back(interleaved[static_cast<size_t>(i * info.channels + (info.channels > 1 ? 1 : 0))]);
    }
    return s;
}

std::string stageDir() { return TARNBY_TEST_STAGE_DIR; }

namespace {
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: a'b becomes 'a'\''b'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
} // namespace

Stereo tarnbyRender(const std::string& in, const std::vector<std::string>& args, const std::string& scratch) {
    const std::string out = scratch + "/reference.wav";
    std::string command =
        quoted(stageDir() + "/bin/tarnby") + " render " + quoted(in) + " " + quoted(out) + " --float --tail 0 --quiet";
    for (const std::string& a : args) command += " " + quoted(a);
    int status = std::system(command.c_str());
    // system returns a wait status, not an exit code, so a program killed by a signal must be told
    // apart first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return readFile(out);
}

double unitTailSeconds(const std::vector<std::string>& args, int rate) {
    std::string command = quoted(stageDir() + "/bin/tarnby") + " info --json --rate " + std::to_string(rate);
    for (const std::string& a : args) command += " " + quoted(a);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << command;
        return -1;
    }
    std::string text;
    char buffer[4096];
    // Reading to the end before pclose keeps the child from blocking on a full pipe.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    const std::string key = "\"tailTime\":";
    const size_t at = text.find(key);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no tail time in: " << text;
        return -1;
    }
    return std::strtod(text.c_str() + at + key.size(), nullptr);
}

void copyTree(const std::string& from, const std::string& to) {
    std::string command = "cp -a " + quoted(from) + " " + quoted(to);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

long firstDifference(const Stereo& a, const Stereo& b) {
    // Unequal lengths count as a difference at index 0; two empty signals give -1.
    if (a.frames() != b.frames()) return 0;
    for (size_t i = 0; i < a.frames(); ++i) {
        // Comparing bytes tells 0.0 from -0.0 and lets identical NaNs match, unlike ==.
        if (std::memcmp(&a.left[i], &b.left[i], sizeof(float)) != 0 ||
            std::memcmp(&a.right[i], &b.right[i], sizeof(float)) != 0)
            return static_cast<long>(i);
    }
    return -1;
}

std::vector<std::string> loadedObjects(const std::string& prefix) {
    std::vector<std::string> found;
    struct Ctx {
        const std::string* prefix;
        std::vector<std::string>* found;
    } ctx{&prefix, &found};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* c = static_cast<Ctx*>(data);
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            size_t slash = name.rfind('/');
            std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
            if (base.compare(0, c->prefix->size(), *c->prefix) == 0) c->found->push_back(name);
            // Zero keeps the iteration going; any other value would end it at this object.
            return 0;
        },
        &ctx);
    return found;
}

} // namespace formats_test
