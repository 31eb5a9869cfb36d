// A small JSON writer for `tarnby info --json`: keys in the order written,
// numbers that are not finite written as null.
#ifndef TARNBY_HOST_JSON_H
#define TARNBY_HOST_JSON_H

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace host {

// Builds JSON text by appending to one string as the calls arrive, so they must come in document
// order: a key before each member's value, and an end for each begin. Keys, values and opening
// brackets first pass through separate(), which settles the comma from a stack holding one flag
// per open container and from a mark left by key().
class JsonWriter {
public:
    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }
    JsonWriter& key(const std::string& k) {
        separate();
        quote(k);
        mText += ':';
        mAfterKey = true;
        return *this;
    }
    JsonWriter& string(const std::string& s) {
        separate();
        quote(s);
        return *this;
    }
    JsonWriter& number(double v) {
        separate();
        if (!std::isfinite(v)) {
            mText += "null";
        } else {
            char text[32];
            // Nine significant digits: 1.0/3 becomes 0.333333333.
            std::snprintf(text, sizeof text, "%.9g", v);
            mText += text;
        }
        return *this;
    }
    JsonWriter& integer(long long v) {
        separate();
        mText += std::to_string(v);
        return *this;
    }
    JsonWriter& boolean(bool b) {
        separate();
        mText += b ? "true" : "false";
        return *this;
    }
    JsonWriter& null() {
        separate();
        mText += "null";
        return *this;
    }
    const std::string& text() const { return mText; }

private:
    JsonWriter& open(char c) {
        separate();
        mText += c;
        mFirst.push_back(true);
        return *this;
    }
    // Needs an open container, since pop_back() on an empty vector is undefined. No separate()
    // here, so an empty container ends as {} or [].
    JsonWriter& close(char c) {
        mText += c;
        mFirst.pop_back();
        return *this;
    }
    // A comma before every value of a container but the first; none after a key.
    void separate() {
        // key() has already placed the comma; a second one here would give {"a":,1}.
        if (mAfterKey) {
            mAfterKey = false;
            return;
        }
        if (mFirst.empty()) return;
        if (!mFirst.back()) mText += ',';
        mFirst.back() = false;
    }
    void quote(const std::string& s) {
        mText += '"';
        // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged instead of comparing
        // as negative and being escaped below.
        for (unsigned char c : s) {
            switch (c) {
            case '"': mText += "\\\""; break;
            case '\\': mText += "\\\\"; break;
            case '\n': mText += "\\n"; break;
            case '\r': mText += "\\r"; break;
            case '\t': mText += "\\t"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    mText += esc;
                } else {
                    mText += static_cast<char>(c);
                }
            }
        }
        mText += '"';
    }

    std::string mText;
    std::vector<bool> mFirst;
    bool mAfterKey = false;
};

} // namespace host

#endif
