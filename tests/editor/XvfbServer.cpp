#include "XvfbServer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

XvfbServer::~XvfbServer()
{
    stop();
}

bool XvfbServer::start()
{
    int fds[2];
    if (pipe(fds) != 0) {
        mError = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::string fdText = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp", "-noreset", nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Xvfb's chatter about fonts and extensions is not the test's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&mPid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        mPid = -1;
        mError = std::string("cannot start Xvfb: ") + strerror(spawned);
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
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int status = 0;
        waitpid(mPid, &status, 0);
        mPid = -1;
    }
}
