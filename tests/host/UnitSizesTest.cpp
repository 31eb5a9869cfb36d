// tarnby info on a component that lies about the sizes of its properties:
// the program must refuse the answer with a line naming the property, quickly
// and without allocating on the unit's word.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct InfoRun {
    int status = -1;
    std::string err;
    long maxRssKiB = 0;
};

// tarnby info on the lying bundle, with TARNBY_LYING_COMPONENT set to lie.
InfoRun infoOnLiar(const char* lie, bool json) {
    char errPath[] = "/tmp/tarnby-lying-XXXXXX";
    int errFd = mkstemp(errPath);
    EXPECT_GE(errFd, 0);
    InfoRun r;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        setenv("TARNBY_LYING_COMPONENT", lie, 1);
        // Past a minute the test has failed anyway; a runaway child must not
        // take the machine's memory with it.
        alarm(60);
        const char* argv[] = {TARNBY_EXECUTABLE,         "info", "--component", LYING_BUNDLE,
                              json ? "--json" : nullptr, nullptr};
        execv(TARNBY_EXECUTABLE, const_cast<char**>(argv));
        _exit(127);
    }
    int wstatus = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.maxRssKiB = usage.ru_maxrss;
    std::ifstream in(errPath);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    close(errFd);
    unlink(errPath);
    return r;
}

struct LieCase {
    const char* lie;
    const char* says; // what the error line must contain
};

class UnitSizes : public ::testing::TestWithParam<LieCase> {};

TEST_P(UnitSizes, InfoRefusesTheAnswerAndStaysSmall) {
    const LieCase& c = GetParam();
    for (bool json : {false, true}) {
        InfoRun r = infoOnLiar(c.lie, json);
        EXPECT_EQ(r.status, 1) << c.lie << (json ? " --json" : "") << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << r.err;
        // A sanitizer build carries its own shadow memory; a gigabyte is far
        // above either build's needs and far below what the lie asks for.
        EXPECT_LT(r.maxRssKiB, 1024L * 1024) << c.lie;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lies, UnitSizes,
    ::testing::Values(LieCase{"parameter-list", "claims 4294967280 bytes for its parameter list (property 3)"},
                      LieCase{"channels", "claims 4294967280 bytes for its channel configurations (property 13)"},
                      LieCase{"editor", "claims 4294967280 bytes for its editor location (property 31)"},
                      LieCase{"overlong",
                              "answered 4294967280 bytes for its parameter list (property 3) into room for 8"}),
    [](const ::testing::TestParamInfo<LieCase>& info) {
        std::string name = info.param.lie;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

} // namespace
