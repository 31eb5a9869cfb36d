// What every part of the host shares: errors as the user reads them, status
// codes in words, and small CoreFoundation helpers.
#ifndef TARNBY_HOST_STATUS_H
#define TARNBY_HOST_STATUS_H

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>

#include "CFHolder.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace host {

// A failure the user should see as one line; main prints it and exits non-zero.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A bad command line: same as Error, but main also points at --help.
struct UsageError : Error {
    using Error::Error;
};

// "-10878 (kAudioUnitErr_InvalidParameter: ...)"
std::string statusText(OSStatus status);
// Throws Error("<what> failed: <status text>") unless status is noErr.
void check(OSStatus status, const std::string& what);

std::string fourCC(OSType code);
std::string toStdString(CFStringRef s);
// Case-insensitive for any script, UTF-8 text.
bool equalsIgnoreCase(const std::string& a, const std::string& b);
// Characters (code points) of UTF-8 text, for lining up columns.
size_t characterCount(const std::string& text);

// Owns one CF reference.
using CFRef = CFHolder<CFTypeRef>;

// Warnings go to standard error as "PROGRAM: warning: TEXT", unless quiet.
void setProgramName(const char* name);
const char* programName();
void setQuiet(bool quiet);
bool quiet();
void warn(const std::string& text);

// "12.5", "-3", "nan": a value as a user reads it (never "-0").
std::string formatNumber(double value);

// The description of a CFError, released here; empty for none.
std::string takeErrorDescription(CFErrorRef error);

} // namespace host

#endif
