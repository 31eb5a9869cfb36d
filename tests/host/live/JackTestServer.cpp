#include "JackTestServer.h"

#include <jack/jack.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
extern "C" void quiet(const char*) {}
} // namespace

JackTestServer::~JackTestServer() { stop(); }

bool JackTestServer::start(int rate, int period, const std::vector<std::string>& driverArgs) {
    // JACK has room for eight servers on a machine; when other tests hold
    // them all, one of them will end soon. A server of this name that went
    // with a test killed on a timeout counts as running until it is reaped.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (startOnce(rate, period, driverArgs)) return true;
        bool busy = mError.find("Too many servers already active") != std::string::npos ||
                    mError.find("server already active") != std::string::npos;
        if (!busy || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

bool JackTestServer::startOnce(int rate, int period, const std::vector<std::string>& driverArgs) {
    mName = TARNBY_TEST_JACK_SERVER;
    mRate = rate;
    mPeriod = period;
    mDriverArgs = driverArgs;
    setenv("JACK_DEFAULT_SERVER", mName.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    mLog = "/tmp/" + mName + "-" + std::to_string(getpid()) + ".log";

    // Synchronous: a client that is late (the machine is busy running the
    // rest of the suite) holds the cycle up instead of losing its period,
    // so recordings stay comparable bit for bit.
    std::vector<std::string> args = {
        "jackd", "--no-realtime",      "--sync", "--timeout",           "10000", "-d", "dummy",
        "-r",    std::to_string(rate), "-p",     std::to_string(period)};
    args.insert(args.end(), driverArgs.begin(), driverArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t parent = getpid();
    mPid = fork();
    if (mPid == 0) {
        // The server goes with the test process, also on a crash or a timeout.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        int log = open(mLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        execvp("jackd", argv.data());
        _exit(127);
    }
    if (mPid < 0) {
        mError = std::string("cannot start jackd: ") + std::strerror(errno);
        return false;
    }

    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            std::ifstream in(mLog);
            std::stringstream text;
            text << in.rdbuf();
            mError = "jackd ended at once: " + text.str();
            return false;
        }
        jack_status_t jackStatus{};
        jack_client_t* probe = jack_client_open("tarnby-test-probe", JackNoStartServer, &jackStatus);
        if (probe) {
            jack_client_close(probe);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    mError = "jackd did not accept clients within 20 s";
    stop(SIGKILL);
    return false;
}

std::string JackTestServer::log() const {
    std::ifstream in(mLog);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void JackTestServer::stop(int signal) {
    if (mPid > 0) {
        kill(mPid, signal);
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
        // A killed server leaves its entry in the machine's server registry;
        // one of the same name that starts and ends in order clears it.
        if (signal == SIGKILL && !mRestarting) {
            mRestarting = true;
            if (start(mRate, mPeriod, mDriverArgs)) stop(SIGTERM);
            mRestarting = false;
        }
    }
    if (!mLog.empty()) {
        unlink(mLog.c_str());
        mLog.clear();
    }
}
