/*
 * Plays the manager's end of an OSC conversation over one loopback UDP socket. The constructor
 * binds it, url() tells a client where to write, and expect() reads datagrams until the wanted
 * address turns up, setting other parsed messages aside for later calls. Each datagram received
 * also records its sender, which is where send() replies, so a client has to be heard through
 * expect() before send() has any effect.
 */
#include "NsmTestManager.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// OSC strings end in at least one NUL and fill whole groups of four bytes. "abc" gets one NUL,
// while "abcd" gets four, since its length leaves no room for the terminator.
void padded(std::string& out, const std::string& text) {
    out += text;
    out.append(4 - text.size() % 4, '\0');
}

bool unpadded(const std::string& data, size_t& at, std::string& out) {
    size_t end = data.find('\0', at);
    if (end == std::string::npos) return false;
    out = data.substr(at, end - at);
    // Steps past the terminator to the next multiple of four: a NUL at index 3 gives 4, one at
    // index 4 gives 8. The check below refuses data cut off inside its padding.
    at = (end / 4 + 1) * 4;
    return at <= data.size();
}

bool parse(const std::string& data, NsmTestManager::Message& m) {
    size_t at = 0;
    std::string tags;
    if (!unpadded(data, at, m.address) || !unpadded(data, at, tags) || tags.empty() || tags[0] != ',') return false;
    m.types = tags.substr(1);
    for (char t : m.types) {
        if (t == 's') {
            std::string s;
            if (!unpadded(data, at, s)) return false;
            m.strings.push_back(s);
        } else if (t == 'i') {
            if (at + 4 > data.size()) return false;
            const auto* b = reinterpret_cast<const unsigned char*>(data.data() + at);
            // Big-endian, as OSC sends it; bytes FF FF FF FE give -2. The top byte is widened to
            // unsigned first, so shifting it cannot overflow a signed int.
            m.numbers.push_back(static_cast<int>(static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]));
            at += 4;
        } else {
            // An unknown type has an unknown length, so nothing after it could be located.
            return false;
        }
    }
    return true;
}

} // namespace

NsmTestManager::NsmTestManager() {
    mSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which url() reads back with getsockname().
    a.sin_port = 0;
    if (bind(mSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(mSocket);
        mSocket = -1;
    }
}

NsmTestManager::~NsmTestManager() {
    if (mSocket >= 0) close(mSocket);
}

std::string NsmTestManager::url() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(mSocket, reinterpret_cast<sockaddr*>(&a), &length);
    return "osc.udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
}

bool NsmTestManager::expect(const std::string& address, Message& message, double seconds) {
    // Oldest first, and one message per call, so repeated messages to the same address are handed
    // out in arrival order.
    for (size_t i = 0; i < mKept.size(); ++i) {
        if (mKept[i].address == address) {
            message = mKept[i];
            mKept.erase(mKept.begin() + static_cast<long>(i));
            return true;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (mSocket >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Whole milliseconds only, so a timeout of zero still searches the kept messages but reads
        // nothing from the socket.
        if (left.count() <= 0) return false;
        pollfd p{mSocket, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(mSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) continue;
        // Taken before parsing, so even a datagram that parse() refuses sets the reply address.
        mClient = from;
        mHaveClient = true;
        Message m;
        if (!parse(std::string(buffer, static_cast<size_t>(n)), m)) continue;
        if (m.address == address) {
            message = m;
            return true;
        }
        mKept.push_back(m);
    }
    return false;
}

void NsmTestManager::send(const std::string& address, const std::vector<std::string>& strings) {
    if (!mHaveClient) return;
    std::string data;
    padded(data, address);
    // One tag per argument: two strings make ",ss", padded to four bytes.
    padded(data, "," + std::string(strings.size(), 's'));
    for (const std::string& s : strings) padded(data, s);
    sendto(mSocket, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&mClient), sizeof mClient);
}
