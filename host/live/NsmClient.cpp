/*
 * Talks to a session manager through one connected, non-blocking UDP socket that the constructor
 * opens and the destructor closes. Outgoing messages are encoded and sent by send(), incoming ones
 * are read and decoded one datagram at a time by next(). announceAndWaitForOpen() comes first: it
 * blocks until a session is opened, refused or overdue, and drops whatever else arrives meanwhile.
 * From then on receive() drains what is waiting and returns at once, so a caller can watch fd()
 * and call it when there is something to read.
 */
#include "NsmClient.h"

#include "Status.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host::live {

namespace {

const char* const kAnnounce = "/nsm/server/announce";

} // namespace

NsmClient::NsmClient(const std::string& url, bool optionalGui) : mUrl(url), mOptionalGui(optionalGui) {
    const std::string scheme = "osc.udp://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        throw Error("NSM_URL: the session manager's address should be osc.udp://HOST:PORT/, not '" + url + "'");
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last colon splits, so that an IPv6 address keeps its own: "[::1]:14000" gives "[::1]"
    // and "14000". An empty host or port is refused below.
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
        throw Error("NSM_URL: no HOST:PORT in '" + url + "'");
    std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
    // The brackets belong to the URL notation; getaddrinfo takes the bare "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int failed = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (failed != 0) throw Error("NSM_URL: cannot find " + host + ":" + port + ": " + gai_strerror(failed));
    std::string why;
    // Tries the addresses in the resolver's order until one connects; why keeps the reason of the
    // latest failure.
    for (addrinfo* a = found; a && mSocket < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            why = std::strerror(errno);
            continue;
        }
        // Connected: the system passes on datagrams from the manager's
        // address alone, so no one else on the machine can save, show or
        // steer this client.
        if (connect(s, a->ai_addr, a->ai_addrlen) != 0) {
            why = std::strerror(errno);
            close(s);
            continue;
        }
        mSocket = s;
    }
    // Freed ahead of the throw, since the destructor does not run for a constructor that fails.
    freeaddrinfo(found);
    if (mSocket < 0) throw Error("NSM_URL: cannot reach " + url + ": " + why);
}

NsmClient::~NsmClient() {
    if (mSocket >= 0) close(mSocket);
}

void NsmClient::send(const OscMessage& message) {
    std::string bytes = encodeOsc(message);
    // A lost datagram is the protocol's own risk; a full buffer is not
    // worth stopping the music for.
    ssize_t sent = ::send(mSocket, bytes.data(), bytes.size(), 0);
    (void)sent;
}

bool NsmClient::next(OscMessage& message) {
    // Larger than any UDP payload, so no datagram is cut short.
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(mSocket, buffer, sizeof buffer, 0);
        if (n < 0) return false; // nothing waiting (or the manager's port refused)
        // An empty or malformed datagram is dropped and the next one read, so junk does not hide a
        // good message queued behind it.
        if (decodeOsc(buffer, static_cast<size_t>(n), message)) return true;
    }
}

NsmClient::Open NsmClient::announceAndWaitForOpen(double seconds) {
    OscMessage announce{kAnnounce, {}};
    // The manager reads these by position, so their order is fixed.
    announce.add("Tarnby")
        .add(mOptionalGui ? ":optional-gui:" : ":")
        .add("tarnby")
        .add(1)
        .add(2)
        .add(static_cast<int32_t>(getpid()));
    send(announce);
    // Set once, on a clock that no time change moves: unrelated datagrams cannot prolong the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool accepted = false;
    for (;;) {
        OscMessage m;
        while (next(m)) {
            // The first argument names the message being answered, the third carries the
            // explanation.
            if (m.address == "/error" && m.text(0) == kAnnounce) {
                std::string why = m.arguments.size() > 2 ? m.text(2) : std::string();
                throw Error("the session manager at " + mUrl + " refused this client" +
                            (why.empty() ? "" : ": " + why));
            }
            // Only noted for the timeout's wording; the open message is what ends the wait.
            if (m.address == "/reply" && m.text(0) == kAnnounce) accepted = true;
            // Further arguments are tolerated: "sss" and "sssi" pass, "ssi" does not.
            if (m.address == "/nsm/client/open" && m.types().substr(0, 3) == "sss") {
                if (m.text(0).empty() || m.text(2).empty()) {
                    error("/nsm/client/open", kErrBadProject, "no path or client ID");
                    continue;
                }
                // The open is not acknowledged here; reply() is left to the caller.
                return Open{m.text(0), m.text(1), m.text(2)};
            }
        }
        // Rounds towards zero, so less than a millisecond left counts as time up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw Error("the session manager at " + mUrl + (accepted ? " took the announcement but" : "") +
                        " did not open a session within " + formatNumber(seconds) + " s");
        pollfd p{mSocket, POLLIN, 0};
        // Only a sleep: data, a timeout or a signal all lead back to the drain and the deadline
        // check.
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

void NsmClient::reply(const std::string& to, const std::string& message) {
    OscMessage m{"/reply", {}};
    send(m.add(to).add(message));
}

void NsmClient::error(const std::string& to, int code, const std::string& message) {
    OscMessage m{"/error", {}};
    send(m.add(to).add(code).add(message));
}

void NsmClient::guiShown(bool shown) {
    if (!mOptionalGui) return;
    send(OscMessage{shown ? "/nsm/client/gui_is_shown" : "/nsm/client/gui_is_hidden", {}});
}

void NsmClient::receive(const Handlers& handlers) {
    OscMessage m;
    while (next(m)) {
        if (m.address == "/nsm/client/save") {
            // Called without a test, so save must be set, unlike gui. No reply is sent from here.
            handlers.save();
        } else if (m.address == "/nsm/client/show_optional_gui" || m.address == "/nsm/client/hide_optional_gui") {
            const bool show = m.address == "/nsm/client/show_optional_gui";
            if (handlers.gui)
                handlers.gui(show);
            else
                error(m.address, kErrGeneral, "this client has no window (--no-editor)");
        } else if (m.address == "/nsm/client/open") {
            // Opening another session would need the JACK client renamed.
            error(m.address, kErrNotNow, "this client opens one session per run");
        }
        // Anything else (session_is_loaded, replies) needs no answer.
    }
}

} // namespace host::live
