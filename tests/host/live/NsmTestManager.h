// The session manager's side of the protocol, played by the test: a UDP
// socket on the loopback that takes a client's messages and sends it the
// manager's, OSC written and read here on its own (not with the
// program's code), so that the two sides check each other.
#ifndef TARNBY_TESTS_HOST_LIVE_NSMTESTMANAGER_H
#define TARNBY_TESTS_HOST_LIVE_NSMTESTMANAGER_H

#include <netinet/in.h>
#include <string>
#include <vector>

class NsmTestManager {
public:
    struct Message {
        std::string address, types;
        std::vector<std::string> strings; // the string arguments in order
        std::vector<int> numbers;         // the integer arguments in order
    };

    NsmTestManager();
    ~NsmTestManager();
    // "osc.udp://127.0.0.1:PORT/"
    std::string url() const;
    // The next message from the client whose address is this one (others
    // are kept for later), or false when none came in time.
    bool expect(const std::string& address, Message& message, double seconds);
    // To the client that last wrote: a message of string arguments.
    void send(const std::string& address, const std::vector<std::string>& strings);

private:
    int mSocket = -1;
    sockaddr_in mClient{};
    bool mHaveClient = false;
    std::vector<Message> mKept;
};

#endif
