// A private PipeWire for one test, started as a user without systemd would
// start it: a session bus of its own, then pipewire and wireplumber, all
// under a runtime folder of the test's, so that nothing on the machine is
// shared and the test may kill the daemon. JACK clients reach it through
// pw-jack.
#ifndef TARNBY_TESTS_HOST_LIVE_PIPEWIRETESTSERVER_H
#define TARNBY_TESTS_HOST_LIVE_PIPEWIRETESTSERVER_H

#include "LiveProcess.h"

#include <memory>
#include <string>

class PipeWireTestServer {
public:
    // The programs it needs that are not installed, or an empty string.
    static std::string missingPrograms();

    // Points this process's environment (and so every program it starts)
    // at the private daemon, starts it in folder and waits until a client
    // can connect. False with the logs in error() when it cannot start.
    bool start(const std::string& folder);
    void kill(int sig);
    pid_t daemonPid() const { return mDaemon ? mDaemon->pid() : -1; }
    const std::string& error() const { return mError; }
    std::string logs() const;
    ~PipeWireTestServer();

private:
    std::unique_ptr<LiveProcess> mBus, mDaemon, mSession;
    std::string mError;
};

#endif
