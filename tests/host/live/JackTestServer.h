// A private JACK server for one test: jackd with the dummy back-end under the
// server name of this build's tests, which take turns (ctest's resource
// lock), so that no other server on the machine is ever shared.
#ifndef TARNBY_TESTS_HOST_LIVE_JACKTESTSERVER_H
#define TARNBY_TESTS_HOST_LIVE_JACKTESTSERVER_H

#include <string>
#include <sys/types.h>
#include <vector>

class JackTestServer {
public:
    JackTestServer() = default;
    ~JackTestServer();
    JackTestServer(const JackTestServer&) = delete;
    JackTestServer& operator=(const JackTestServer&) = delete;

    // Sets JACK_DEFAULT_SERVER and JACK_NO_AUDIO_RESERVATION for this process
    // (and so for every program it starts), starts jackd with the dummy
    // back-end and these extra driver arguments, and waits until a client can
    // connect. False with a message in error() otherwise.
    bool start(int rate, int period, const std::vector<std::string>& driverArgs = {});
    // Ends the server with this signal and waits for it.
    void stop(int signal = 15);
    pid_t pid() const { return mPid; }
    const std::string& name() const { return mName; }
    const std::string& error() const { return mError; }
    // What jackd has printed so far.
    std::string log() const;

private:
    bool startOnce(int rate, int period, const std::vector<std::string>& driverArgs);
    pid_t mPid = -1;
    std::string mName, mError, mLog;
    int mRate = 0, mPeriod = 0;
    std::vector<std::string> mDriverArgs;
    bool mRestarting = false;
};

#endif
