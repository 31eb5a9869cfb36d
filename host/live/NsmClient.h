// tarnby live as a client of a session manager (NSM_URL in the
// environment): it announces itself, takes the folder and the client name
// the manager opens it with, and answers save, show and hide. OSC over UDP,
// to and from the manager's address only.
#ifndef TARNBY_HOST_LIVE_NSMCLIENT_H
#define TARNBY_HOST_LIVE_NSMCLIENT_H

#include "Osc.h"

#include <functional>
#include <string>

namespace host::live {

class NsmClient {
public:
    // Resolves the manager's address (osc.udp://HOST:PORT/) and makes the
    // socket; throws Error.
    NsmClient(const std::string& url, bool optionalGui);
    ~NsmClient();
    NsmClient(const NsmClient&) = delete;
    NsmClient& operator=(const NsmClient&) = delete;

    struct Open {
        std::string path, displayName, clientId;
    };
    // Announces and waits for the manager to open the session; throws
    // Error when it refuses or says nothing within the time.
    Open announceAndWaitForOpen(double seconds);

    void reply(const std::string& to, const std::string& message);
    void error(const std::string& to, int code, const std::string& message);
    void guiShown(bool shown);

    int fd() const { return mSocket; }
    // Takes the datagrams waiting: save and show/hide go to these.
    struct Handlers {
        std::function<void()> save;
        std::function<void(bool show)> gui; // empty: no window
    };
    void receive(const Handlers& handlers);

    static constexpr int kErrGeneral = -1, kErrBadProject = -9, kErrNotNow = -8;

private:
    void send(const OscMessage& message);
    bool next(OscMessage& message);
    std::string mUrl;
    bool mOptionalGui;
    int mSocket = -1;
};

} // namespace host::live

#endif
