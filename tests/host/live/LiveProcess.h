// `tarnby live` as a child process: its standard input a pipe the test
// writes commands to, its standard error collected in a file.
#ifndef TARNBY_TESTS_HOST_LIVE_LIVEPROCESS_H
#define TARNBY_TESTS_HOST_LIVE_LIVEPROCESS_H

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class LiveProcess {
public:
    LiveProcess() = default;
    ~LiveProcess();
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;

    // program and args as for execv; env entries NAME=VALUE added to ours;
    // run in folder when one is given.
    bool start(const std::string& program, const std::vector<std::string>& args, const std::string& errFile,
               const std::vector<std::string>& env = {}, const std::string& folder = "");
    // Whether the process holds this signal blocked, or has a handler for
    // it (from /proc): a test can wait for the moment a start-up takes
    // signals in hand instead of guessing at it.
    bool blocks(int sig) const;
    bool catches(int sig) const;
    bool writeLine(const std::string& line);
    void closeInput();
    void signal(int sig);
    // Exit status (or 128 + signal); -1 when it did not end in time (it is
    // then killed).
    int wait(double seconds);
    bool running();
    pid_t pid() const { return mPid; }
    std::string err() const;

private:
    pid_t mPid = -1;
    int mInput = -1;
    int mStatus = -1;
    std::string mErrFile;
};

#endif
