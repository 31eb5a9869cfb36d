/*
 * Turns status codes, CoreFoundation strings and numbers into text for the user, and compares and
 * counts UTF-8 text by code point. check() ties the status text to the Error exception, and warn()
 * writes to standard error unless quiet is set. Comparing and counting share one decoder, so
 * broken bytes are treated alike in both. The program name and the quiet flag are plain globals
 * without a lock, to be set before other threads use them.
 */
#include "Status.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <wctype.h>

namespace host {

std::string statusText(OSStatus status) {
    std::string text = std::to_string(status);
    const char* meaning = AudioUnitStatusDescription(status);
    if (meaning && *meaning) text += std::string(" (") + meaning + ")";
    return text;
}

void check(OSStatus status, const std::string& what) {
    if (status != noErr) throw Error(what + " failed: " + statusText(status));
}

// Highest byte first: 0x61756678 gives "aufx". A byte outside printable ASCII is written in hex,
// so a zero byte shows as \x00.
std::string fourCC(OSType code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char c = static_cast<unsigned char>((code >> shift) & 0xFF);
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            s += hex;
        }
    }
    return s;
}

std::string toStdString(CFStringRef s) {
    if (!s) return {};
    // The direct pointer may be null even for a valid string. The text is then copied into a
    // buffer of the largest possible UTF-8 size plus a terminator, and cut to its real length.
    if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) return p;
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8)) return {};
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

namespace {

// The next code point of UTF-8 text at i (moved past it); a byte that starts
// no valid sequence stands for itself, so that any bytes compare.
char32_t nextCodePoint(const std::string& s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length <= 1 || i + static_cast<size_t>(length) > s.size()) {
        ++i;
        return c < 0x80 ? c : 0xDC00 + c; // invalid bytes: lone surrogates, which no text holds
    }
    // The mask keeps the payload bits of the first byte. For C3 A9 the length is 2, 0x7F >> 2 is
    // 0x1F, C3 gives 3, and 3 << 6 | 0x29 is 0xE9.
    char32_t cp = c & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        unsigned char more = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((more & 0xC0) != 0x80) {
            ++i;
            return 0xDC00 + c;
        }
        cp = (cp << 6) | (more & 0x3F);
    }
    i += static_cast<size_t>(length);
    return cp;
}

// Unicode's simple lower case, from the C library's UTF-8 locale (which
// knows every script); ASCII only where there is none.
char32_t lowerCase(char32_t c) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

} // namespace

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    // The two positions move separately, since the two cases of a letter may take different
    // numbers of bytes. Equal texts reach both ends together.
    while (i < a.size() && j < b.size())
        if (lowerCase(nextCodePoint(a, i)) != lowerCase(nextCodePoint(b, j))) return false;
    return i == a.size() && j == b.size();
}

size_t characterCount(const std::string& text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) nextCodePoint(text, i);
    return count;
}

namespace {
const char* gProgramName = "tarnby";
bool gQuiet = false;
} // namespace

// Keeps the pointer and not the text, so name must stay valid as long as warnings can be written.
void setProgramName(const char* name) { gProgramName = name; }
const char* programName() { return gProgramName; }
void setQuiet(bool q) { gQuiet = q; }
bool quiet() { return gQuiet; }

void warn(const std::string& text) {
    if (!gQuiet) std::fprintf(stderr, "%s: warning: %s\n", gProgramName, text.c_str());
}

std::string formatNumber(double value) {
    if (value == 0) value = 0; // -0 reads as a mistake
    char text[48];
    // Whole numbers in full ("2000000 Hz", not "2e+06 Hz"); others as %g.
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string takeErrorDescription(CFErrorRef error) {
    if (!error) return {};
    CFRef description(CFErrorCopyDescription(error));
    CFRelease(error);
    return toStdString(static_cast<CFStringRef>(description.get()));
}

} // namespace host
