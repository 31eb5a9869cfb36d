#ifndef TARNBY_PLATFORM_CFURLINTERNAL_H
#define TARNBY_PLATFORM_CFURLINTERNAL_H

#include <CoreFoundation/CoreFoundation.h>

#include <string>

namespace cf {

// NULL for an empty path or one that is not UTF-8; relative paths are taken
// against the current directory.
CFURLRef makeFileURL(const std::string& path, bool isDirectory);
const std::string& urlPath(CFURLRef url); // empty for NULL / non-URLs

} // namespace cf

#endif
