// Open Sound Control messages as the session-manager protocol uses them:
// an address, then strings and 32-bit integers. Enough to write and read
// one message a datagram; nothing of bundles or other types.
#ifndef TARNBY_HOST_LIVE_OSC_H
#define TARNBY_HOST_LIVE_OSC_H

#include <cstdint>
#include <string>
#include <vector>

namespace host::live {

struct OscArgument {
    char type; // 's' or 'i'
    std::string text;
    int32_t number = 0;
};

struct OscMessage {
    std::string address;
    std::vector<OscArgument> arguments;

    OscMessage& add(const std::string& s) {
        arguments.push_back({'s', s, 0});
        return *this;
    }
    OscMessage& add(int32_t i) {
        arguments.push_back({'i', std::string(), i});
        return *this;
    }
    // The argument's text, or "" when there is none of that type there.
    std::string text(size_t i) const {
        return i < arguments.size() && arguments[i].type == 's' ? arguments[i].text : std::string();
    }
    std::string types() const;
};

std::string encodeOsc(const OscMessage& message);
// False for a datagram that is no message of strings, integers and floats
// (floats are read and kept as their integer part).
bool decodeOsc(const char* data, size_t size, OscMessage& message);

} // namespace host::live

#endif
