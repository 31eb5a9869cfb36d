// A private X server for one test process: GNUstep's AppKit needs a display,
// and Debian has no headless backend.
#pragma once

#include <string>
#include <sys/types.h>

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts Xvfb on a free display (it picks one and reports it through a
    // pipe); returns false with a message in error() when it cannot.
    bool start();
    void stop();

    const std::string& display() const { return mDisplay; }
    const std::string& error() const { return mError; }

private:
    pid_t mPid = -1;
    std::string mDisplay;
    std::string mError;
};
