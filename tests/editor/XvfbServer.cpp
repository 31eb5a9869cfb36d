/*
 * Runs Xvfb as a child process and learns its display number through a pipe, whose write end the
 * child inherits across exec. start() waits for that number, and stop() ends the child and reaps
 * it; the destructor calls stop() too. A positive mPid marks a child that still has to be stopped.
 */
#include "XvfbServer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

XvfbServer::~XvfbServer() { stop(); }

bool XvfbServer::start()
{
    int fds[2];
    if (pipe(fds) != 0) {
        mError = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::string fdText = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb",         "-displayfd", fdText.c_str(), "-screen",  "0",
                          "1280x1024x24", "-nolisten",  "tcp",          "-noreset", nullptr};

    pid_t parent = getpid();
    mPid = fork();
    if (mPid == 0) {
        // The server goes with the test process, also when that one crashes
        // or is killed on a timeout.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // id reveals that case.
        if (getppid() != parent) {
            _exit(127);
        }
        close(fds[0]);
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execvp("Xvfb", const_cast<char**>(argv));
        _exit(127);
    }
    // With this copy closed, the child holds the last write end, so a failed exec shows up below
    // as end of file and not as a 30 second wait.
    close(fds[1]);
    if (mPid < 0) {
        close(fds[0]);
        mError = std::string("cannot start Xvfb: ") + strerror(errno);
        return false;
    }

    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        int ready = poll(&p, 1, 30000);
        if (ready <= 0) {
            break;
        }
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') {
            break;
        }
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        mError = "Xvfb did not report a display";
        stop();
        return false;
    }
    mDisplay = ":" + number;
    return true;
}

void XvfbServer::stop()
{
    // The check matters: kill with -1 would signal every process this user may signal.
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
    }
}
