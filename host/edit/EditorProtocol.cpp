/*
 * Converts between text lines and Message values, and cuts an incoming byte stream into such
 * lines. On the way in, LineReader takes chunks through append() and hands out lines from next();
 * parse() then checks a line against the kWords table and the sending side before it fills a
 * Message. On the way out, small builders such as set() fill a Message and pass it to format(),
 * which adds the newline. Only LineReader keeps anything between calls, so each stream needs its
 * own.
 */
#include "EditorProtocol.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace editorlink {

namespace {

struct Word {
    const char* name;
    Kind kind;
    bool fromPlugin, fromEditor;
};

// Both directions read this table: parse() looks a word up by name, nameOf() by kind. A new
// message needs a row here as well as its cases in parse() and format().
const Word kWords[] = {
    {"hello", Kind::Hello, true, true},      {"ready", Kind::Ready, false, true},
    {"state", Kind::State, true, false},     {"set", Kind::Set, true, true},
    {"begin", Kind::Begin, false, true},     {"end", Kind::End, false, true},
    {"band", Kind::Band, true, true},        {"bandbegin", Kind::BandBegin, false, true},
    {"bandend", Kind::BandEnd, false, true},
};

const char* nameOf(Kind kind) {
    for (const Word& w : kWords)
        if (w.kind == kind) return w.name;
    return "?";
}

// Splits on single spaces; false when a field is empty (two spaces, a space
// at either end).
bool split(const std::string& text, std::string fields[], size_t maxFields, size_t& count) {
    count = 0;
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        std::string field = text.substr(start, space == std::string::npos ? std::string::npos : space - start);
        // Checking the count before storing keeps the write inside the caller's array. "set 3 0.5"
        // gives three fields; "set  3" fails on the empty field between its two spaces.
        if (field.empty() || count == maxFields) return false;
        fields[count++] = field;
        if (space == std::string::npos) return true;
        start = space + 1;
    }
}

// The limit is exclusive: with 14, "13" passes and "14" does not. out is written only on success.
bool parseUnsigned(const std::string& text, unsigned limit, unsigned& out) {
    // Nine digits are at most 999999999, which fits a 32-bit unsigned, so the from_chars call
    // below cannot overflow and its result needs no check.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    // No leading zeros: one spelling per number.
    if (text.size() > 1 && text[0] == '0') return false;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value >= limit) return false;
    out = value;
    return true;
}

bool parseValue(const std::string& text, float& out) {
    float value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    std::from_chars_result r = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars stops at the first character it cannot use, so "0.5x" is caught by the end
    // pointer. It also accepts "inf" and "nan", which isfinite() turns away.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(value)) return false;
    out = value;
    return true;
}

std::string number(float value) {
    char text[32];
    // Without a precision argument, to_chars writes the shortest text that reads back as the same
    // float, 0.1f as "0.1". It adds no terminating NUL, so r.ptr marks the end.
    std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

// A raw newline in the XML would end the protocol line early, and parse() refuses raw tabs and
// carriage returns. The backslash is doubled so that unescape() can tell a literal one from an
// escape.
std::string escape(const std::string& xml) {
    std::string out;
    out.reserve(xml.size() + xml.size() / 8);
    for (char c : xml) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c; break;
        }
    }
    return out;
}

bool unescape(const std::string& text, std::string& out, std::string& why) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps onto the character after the backslash. A backslash as the last character has
        // none, and reading on would go past the text.
        if (++i == text.size()) {
            why = "the state ends inside an escape";
            return false;
        }
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: why = std::string("unknown escape \\") + text[i] + " in the state"; return false;
        }
    }
    return true;
}

} // namespace

bool parse(const std::string& line, Sender from, Message& out, std::string& why) {
    // Runs on the raw line, before unescape(), so an escaped newline is still two printable
    // characters here. The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would
    // be negative and count as control bytes.
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            why = "a control byte in the line";
            return false;
        }
    }
    size_t space = line.find(' ');
    // Without a space, find() gives npos and the whole line becomes the word, as for "ready". A
    // line that starts with a space gives an empty word.
    std::string word = line.substr(0, space);
    const Word* found = nullptr;
    for (const Word& w : kWords)
        if (word == w.name) found = &w;
    if (found == nullptr) {
        why = word.empty() ? std::string("an empty message") : "unknown message '" + word + "'";
        return false;
    }
    if (!(from == Sender::Plugin ? found->fromPlugin : found->fromEditor)) {
        why = "'" + word + "' is not a message the " + (from == Sender::Plugin ? "plug-in" : "editor") + " sends";
        return false;
    }
    // Everything is collected in a local Message and copied to out only at the end, so a refused
    // line leaves the caller's message as it was.
    Message m;
    m.kind = found->kind;
    // State is handled before split() because its XML contains spaces: everything after the first
    // space is the payload.
    if (m.kind == Kind::State) {
        if (space == std::string::npos || space + 1 == line.size()) {
            why = "state without its XML";
            return false;
        }
        if (!unescape(line.substr(space + 1), m.state, why)) return false;
        out = m;
        return true;
    }

    // One slot more than the longest message needs, so "set 3 0.5 9" still splits and is refused
    // by the field count below.
    std::string fields[4];
    size_t count = 0;
    if (!split(line, fields, 4, count)) {
        why = "fields must be separated by single spaces";
        return false;
    }
    // Counts the word itself, so "set 3 0.5" is 3; the error text subtracts one to speak of the
    // fields after it.
    size_t wanted = 1;
    switch (m.kind) {
    case Kind::Ready: wanted = 1; break;
    case Kind::Hello:
    case Kind::Begin:
    case Kind::End:
    case Kind::BandBegin:
    case Kind::BandEnd: wanted = 2; break;
    case Kind::Set:
    case Kind::Band: wanted = 3; break;
    case Kind::State: break;
    }
    if (count != wanted) {
        why = "'" + word + "' takes " + std::to_string(wanted - 1) + " field" + (wanted == 2 ? "" : "s") + ", not " +
              std::to_string(count - 1);
        return false;
    }
    switch (m.kind) {
    case Kind::Hello: {
        unsigned version = 0;
        // Any version from 1 to 999999 parses. Whether it is the right one is left to the
        // receiver, which can then name the other side's version.
        if (!parseUnsigned(fields[1], 1000000, version) || version == 0) {
            why = "the version '" + fields[1] + "' is not a number from 1";
            return false;
        }
        m.version = static_cast<int>(version);
        break;
    }
    case Kind::Set:
    case Kind::Begin:
    case Kind::End:
        // The receiver uses this number as an array index, so the range check here is what keeps
        // it within kParameters; bands get the same check against kBands.
        if (!parseUnsigned(fields[1], kParameters, m.id)) {
            why = "'" + fields[1] + "' is not a parameter (0.." + std::to_string(kParameters - 1) + ")";
            return false;
        }
        break;
    case Kind::Band:
    case Kind::BandBegin:
    case Kind::BandEnd:
        if (!parseUnsigned(fields[1], kBands, m.id)) {
            why = "'" + fields[1] + "' is not a band (0.." + std::to_string(kBands - 1) + ")";
            return false;
        }
        break;
    default: break;
    }
    if ((m.kind == Kind::Set || m.kind == Kind::Band) && !parseValue(fields[2], m.value)) {
        why = "'" + fields[2] + "' is not a finite number";
        return false;
    }
    out = m;
    return true;
}

// Writes what it is given without checking ranges. A NaN value would come out as text that parse()
// refuses, so callers must filter such values first.
std::string format(const Message& m) {
    std::string line = nameOf(m.kind);
    switch (m.kind) {
    case Kind::Hello: line += " " + std::to_string(m.version); break;
    case Kind::State: line += " " + escape(m.state); break;
    case Kind::Set:
    case Kind::Band: line += " " + std::to_string(m.id) + " " + number(m.value); break;
    case Kind::Begin:
    case Kind::End:
    case Kind::BandBegin:
    case Kind::BandEnd: line += " " + std::to_string(m.id); break;
    case Kind::Ready: break;
    }
    return line + "\n";
}

namespace {
// Fills the version, ID and value whatever the kind; format() picks out the ones that the kind
// carries.
std::string make(Kind kind, unsigned id = 0, float value = 0) {
    Message m;
    m.kind = kind;
    m.id = id;
    m.value = value;
    m.version = kVersion;
    return format(m);
}
} // namespace

std::string hello() { return make(Kind::Hello); }
std::string ready() { return make(Kind::Ready); }
std::string state(const std::string& xml) {
    Message m;
    m.kind = Kind::State;
    m.state = xml;
    return format(m);
}
std::string set(unsigned id, float value) { return make(Kind::Set, id, value); }
std::string begin(unsigned id) { return make(Kind::Begin, id); }
std::string end(unsigned id) { return make(Kind::End, id); }
std::string band(unsigned b, float value) { return make(Kind::Band, b, value); }
std::string bandBegin(unsigned b) { return make(Kind::BandBegin, b); }
std::string bandEnd(unsigned b) { return make(Kind::BandEnd, b); }

void LineReader::append(const char* bytes, size_t count) {
    // Once all the bytes are consumed the buffer starts afresh, which costs nothing to move.
    if (mStart > 0 && mStart == mBuffer.size()) {
        mBuffer.clear();
        mStart = 0;
    }
    mBuffer.append(bytes, count);
}

// Bytes before mStart have been handed out or dropped. Call it again until it returns None, since
// one append() can bring several lines.
LineReader::Result LineReader::next(std::string& line, std::string& why) {
    for (;;) {
        size_t newline = mBuffer.find('\n', mStart);
        if (newline == std::string::npos) {
            // Guards memory against a line that never ends: an unfinished tail is kept up to
            // kMaxLine bytes. Past that, mDropping makes later calls discard bytes until a newline
            // turns up, and the test of mDropping keeps a second overflow of the same line from
            // being reported again.
            if (mBuffer.size() - mStart > kMaxLine) {
                // Keep nothing of it; the rest of the line goes too.
                mBuffer.clear();
                mStart = 0;
                if (!mDropping) mReportDrop = true;
                mDropping = true;
            }
            // Moves the unread tail to the front only when more than half the buffer is used up.
            // With 1000 bytes and mStart at 600, 400 bytes move; at 400 nothing does, which avoids
            // copying a long tail after each short line.
            if (mStart > 0 && mStart > mBuffer.size() / 2) {
                mBuffer.erase(0, mStart);
                mStart = 0;
            }
            if (mReportDrop) {
                mReportDrop = false;
                why = "a line longer than " + std::to_string(kMaxLine) + " bytes";
                return Result::Refused;
            }
            return Result::None;
        }
        size_t start = mStart;
        mStart = newline + 1;
        if (mDropping) {
            // The end of the line already reported.
            mDropping = false;
            continue;
        }
        // Catches a long line that arrived together with its newline. mStart is already past it,
        // so the next call goes on with the following line.
        if (newline - start > kMaxLine) {
            why = "a line longer than " + std::to_string(kMaxLine) + " bytes";
            return Result::Refused;
        }
        line.assign(mBuffer, start, newline - start);
        return Result::Line;
    }
}

std::string quoted(const std::string& line) {
    std::string out = "'";
    size_t n = 0;
    for (unsigned char c : line) {
        // The limit counts input bytes, not output: 80 bytes are shown in full and the 81st
        // becomes "...". An escaped byte takes four characters, a tab becoming \x09.
        if (++n > 80) {
            out += "...";
            break;
        }
        if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

} // namespace editorlink
