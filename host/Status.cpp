#include "Status.h"

#include <cctype>
#include <cstdio>
#include <cstring>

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
    if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) return p;
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8)) return {};
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

namespace {
const char* gProgramName = "tarnby";
bool gQuiet = false;
} // namespace

void setProgramName(const char* name) { gProgramName = name; }
const char* programName() { return gProgramName; }
void setQuiet(bool q) { gQuiet = q; }
bool quiet() { return gQuiet; }

void warn(const std::string& text) {
    if (!gQuiet) std::fprintf(stderr, "%s: warning: %s\n", gProgramName, text.c_str());
}

std::string formatNumber(double value) {
    if (value == 0) value = 0; // -0 reads as a mistake
    char text[32];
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
