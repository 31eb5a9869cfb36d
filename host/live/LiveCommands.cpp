/*
 * Cuts bytes that arrive in pieces of any size into lines for a handler, and makes a line fit to
 * show. feed() keeps an unfinished line in mLine for the next call; finish() hands over what is
 * left.
 */
#include "LiveCommands.h"

#include <cstdio>
#include <cstring>

namespace host::live {

void CommandLines::feed(const char* bytes, size_t size) {
    while (size > 0) {
        const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', size));
        size_t piece = newline ? static_cast<size_t>(newline - bytes) : size;
        if (!mDropping) {
            // Tested before appending, so mLine never outgrows kMaxLine: 4000 bytes held plus 96
            // pass, plus 97 drop the whole line.
            if (mLine.size() + piece > kMaxLine) {
                mDropping = true;
                mLine.clear();
                mHandler(std::string(), true);
            } else {
                mLine.append(bytes, piece);
            }
        }
        if (!newline) return;
        if (!mDropping) mHandler(mLine, false);
        mLine.clear();
        mDropping = false;
        bytes = newline + 1;
        size -= piece + 1;
    }
}

void CommandLines::finish() {
    if (!mDropping && !mLine.empty()) mHandler(mLine, false);
    mLine.clear();
    mDropping = false;
}

std::string printableLine(const std::string& line) {
    std::string shown;
    shown.reserve(line.size());
    for (unsigned char c : line) {
        // As unsigned char, bytes from 0x80 up (UTF-8) are not negative and pass unchanged.
        if (c < 0x20 && c != '\t') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        } else if (c == 0x7f) {
            shown += "\\x7F";
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

} // namespace host::live
