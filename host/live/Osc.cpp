/*
 * Turns an OscMessage into one OSC datagram and back: the address, a string of type tags behind a
 * comma, then the arguments, each part filling a multiple of four bytes. encodeOsc() appends the
 * parts in that order; decodeOsc() walks them with one position, which each read checks against
 * the size and moves on.
 */
#include "Osc.h"

#include <cstring>

namespace host::live {

namespace {

void pad(std::string& out) {
    // At least one zero goes out, as the terminator: "abc" gets one, "abcd" four. Counting the
    // whole buffer works because each earlier part ended on a multiple of four.
    do out.push_back('\0');
    while (out.size() % 4 != 0);
}

void addText(std::string& out, const std::string& s) {
    out += s;
    pad(out);
}

// A padded string at data[at..size); false when it does not end inside.
bool readText(const char* data, size_t size, size_t& at, std::string& out) {
    const void* end = at < size ? std::memchr(data + at, '\0', size - at) : nullptr;
    if (!end) return false;
    size_t length = static_cast<size_t>(static_cast<const char*>(end) - (data + at));
    out.assign(data + at, length);
    // Steps over terminator and padding: length 3 moves on by 4, length 4 by 8. Padding that runs
    // past the end fails the check below.
    at += (length + 4) & ~static_cast<size_t>(3);
    return at <= size;
}

uint32_t readWord(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           static_cast<uint32_t>(b[3]);
}

} // namespace

std::string OscMessage::types() const {
    std::string t;
    for (const OscArgument& a : arguments) t += a.type;
    return t;
}

std::string encodeOsc(const OscMessage& message) {
    std::string out;
    addText(out, message.address);
    addText(out, "," + message.types());
    for (const OscArgument& a : message.arguments) {
        if (a.type == 's') {
            addText(out, a.text);
        } else {
            // Big-endian on the wire, whatever the host's own order; readWord() is the
            // counterpart.
            const auto v = static_cast<uint32_t>(a.number);
            const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                                   static_cast<char>(v)};
            out.append(bytes, 4);
        }
    }
    return out;
}

bool decodeOsc(const char* data, size_t size, OscMessage& message) {
    // Cleared first, but filled as reading goes on: after a false return it may hold part of a
    // message.
    message = OscMessage();
    size_t at = 0;
    std::string types;
    if (!readText(data, size, at, message.address) || message.address.empty() || message.address[0] != '/')
        return false;
    if (at == size) return true; // no type tags: no arguments
    if (!readText(data, size, at, types) || types.empty() || types[0] != ',') return false;
    for (size_t i = 1; i < types.size(); ++i) {
        OscArgument a{types[i], std::string(), 0};
        if (a.type == 's') {
            if (!readText(data, size, at, a.text)) return false;
        } else if (a.type == 'i' || a.type == 'f') {
            if (at > size || size - at < 4) return false;
            uint32_t word = readWord(data + at);
            at += 4;
            if (a.type == 'f') {
                float f;
                std::memcpy(&f, &word, sizeof f);
                a.number = static_cast<int32_t>(f);
                a.type = 'i';
            } else {
                a.number = static_cast<int32_t>(word);
            }
        } else {
            // The size of an unknown type is not known, so nothing behind it could be found.
            return false;
        }
        message.arguments.push_back(a);
    }
    return true;
}

} // namespace host::live
