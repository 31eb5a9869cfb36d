/*
 * Runs a child process with a pipe as its input and a file for its error output. start() forks and
 * keeps the pid and the pipe's write end; running() reaps an ended child and stores its status,
 * which wait() polls for and returns. Reaping sets mPid to -1, so later calls neither signal nor
 * inspect a pid the system may have reused.
 */
#include "LiveProcess.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

LiveProcess::~LiveProcess() {
    closeInput();
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
}

bool LiveProcess::start(const std::string& program, const std::vector<std::string>& args, const std::string& errFile,
                        const std::vector<std::string>& env, const std::string& folder) {
    mErrFile = errFile;
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // putenv() keeps the pointer it is given, so the child needs writable strings that last until
    // execv().
    std::vector<std::string> envCopy(env);

    pid_t parent = getpid();
    mPid = fork();
    if (mPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl(), no death signal would come; a changed parent pid
        // shows it.
        if (getppid() != parent) _exit(127);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
        // With its own copy of the write end open, the child would not see end of input after
        // closeInput().
        close(fds[1]);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, STDERR_FILENO);
        int devNull = open("/dev/null", O_WRONLY);
        if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
        for (std::string& e : envCopy) putenv(e.data());
        // Comes after errFile is opened, so a relative errFile is resolved in the caller's folder,
        // but a relative program in the new one.
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[0]);
    if (mPid < 0) {
        close(fds[1]);
        return false;
    }
    mInput = fds[1];
    return true;
}

bool LiveProcess::writeLine(const std::string& line) {
    std::string text = line + "\n";
    return mInput >= 0 && ::write(mInput, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void LiveProcess::closeInput() {
    if (mInput >= 0) {
        close(mInput);
        mInput = -1;
    }
}

void LiveProcess::signal(int sig) {
    if (mPid > 0) kill(mPid, sig);
}

bool LiveProcess::running() {
    if (mPid <= 0) return false;
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
        // Exit status 1 gives 1; death by SIGKILL gives 128 + 9 = 137.
        mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        mPid = -1;
        return false;
    }
    return true;
}

int LiveProcess::wait(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // If an earlier running() has already reaped the child, this ends at once and the stored
    // status is returned.
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
            mPid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return mStatus;
}

std::string LiveProcess::err() const {
    std::ifstream in(mErrFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {
// The mask of a "Sig...:" line of /proc/PID/status, 0 when there is none.
unsigned long long statusMask(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)), nullptr, 16);
    return 0;
}
} // namespace

// Signal n is bit n - 1: SIGTERM, 15, is tested by shifting 14 places, so a mask of 4000 hex gives
// true.
bool LiveProcess::blocks(int sig) const { return mPid > 0 && (statusMask(mPid, "SigBlk:") >> (sig - 1) & 1) != 0; }

bool LiveProcess::catches(int sig) const { return mPid > 0 && (statusMask(mPid, "SigCgt:") >> (sig - 1) & 1) != 0; }
