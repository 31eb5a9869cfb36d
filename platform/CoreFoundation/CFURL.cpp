// File URLs only: an absolute POSIX path plus whether it names a directory.
#include "CFInternal.h"
#include "CFURLInternal.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace cf;

// Builds immutable file URLs and hands back their path or text. Both creation functions end in
// makeFileURL, which validates the path, normalises it, percent-encodes it and stores the plain
// and encoded forms side by side. Path getters use the plain form. Equality and hashing use the
// encoded text, whose trailing slash marks a directory, so "/tmp" as a file and "/tmp" as a
// directory are different URLs.
struct __CFURL final : Object {
    static constexpr CFTypeID kTypeID = kTypeURL;
    __CFURL(std::string p, bool dir, CFStringRef s)
        : Object(kTypeID, false), path(std::move(p)), isDirectory(dir), string(s)
    {
    }
    // Balances the reference from makeString, which the constructor takes over without retaining.
    ~__CFURL() override { CFRelease(string); }
    bool equals(const Object* other) const override
    {
        return CFEqual(string, static_cast<const __CFURL*>(other)->string);
    }
    CFHashCode hash() const override { return CFHash(string); }

    const std::string path; // absolute, no trailing slash except for "/"
    const bool isDirectory;
    const CFStringRef string;
};

namespace {

// Lexical clean-up only: repeated slashes and "." segments go, ".." stays,
// because resolving it without the file system would be wrong across symlinks.
std::string normalise(const std::string& input)
{
    std::string absolute = input;
    // Relative input is joined to the current directory. An empty result signals failure, since
    // success yields at least "/".
    if (absolute.empty() || absolute[0] != '/') {
        std::vector<char> buf(4096);
        while (getcwd(buf.data(), buf.size()) == nullptr) {
            // The buffer doubles from 4096 after each failure, whatever its cause, so this bound
            // is what ends the loop.
            if (buf.size() > (1u << 20))
                return std::string();
            buf.resize(buf.size() * 2);
        }
        absolute = std::string(buf.data()) + "/" + absolute;
    }
    std::string out;
    size_t i = 0;
    while (i < absolute.size()) {
        // Skipping runs of slashes drops empty segments: "/a//./b/" becomes "/a/b".
        while (i < absolute.size() && absolute[i] == '/')
            ++i;
        size_t j = absolute.find('/', i);
        if (j == std::string::npos)
            j = absolute.size();
        std::string segment = absolute.substr(i, j - i);
        if (!segment.empty() && segment != ".")
            out += "/" + segment;
        i = j;
    }
    // Input such as "/" or "/./" leaves no segments and means the root.
    return out.empty() ? "/" : out;
}

std::string percentEncodedPath(const std::string& path)
{
    static const char* kAllowed = "-._~!$&'()*+,;=:@/";
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        // Works byte by byte, so a multi-byte character becomes several escapes: C3 A9 gives
        // %C3%A9. "%" is not in the allowed set and becomes %25, keeping literal percent signs
        // distinct from escapes. The zero test is needed because strchr also matches the
        // terminator.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            (c != 0 && std::strchr(kAllowed, c) != nullptr)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

} // namespace

CFURLRef cf::makeFileURL(const std::string& rawPath, bool isDirectory)
{
    // An embedded NUL is refused because C path functions would stop there and see a different
    // path.
    if (rawPath.empty() || rawPath.find('\0') != std::string::npos ||
        utf16LengthOfUTF8(rawPath.data(), rawPath.size()) < 0)
        return nullptr;
    std::string path = normalise(rawPath);
    if (path.empty())
        return nullptr;
    std::string text = "file://" + percentEncodedPath(path);
    if (isDirectory && path != "/")
        text += "/";
    CFStringRef s = makeString(text);
    if (s == nullptr)
        return nullptr;
    return new __CFURL(path, isDirectory, s);
}

const std::string& cf::urlPath(CFURLRef url)
{
    static const std::string* empty = new std::string;
    auto u = as<__CFURL>(url);
    return u == nullptr ? *empty : u->path;
}

CFTypeID CFURLGetTypeID(void) { return kTypeURL; }

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory)
{
    if (pathStyle != kCFURLPOSIXPathStyle || CFGetTypeID(filePath) != kTypeString)
        return nullptr;
    return makeFileURL(stringUTF8(filePath), isDirectory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory)
{
    if (buffer == nullptr || bufLen <= 0)
        return nullptr;
    std::string path(reinterpret_cast<const char*>(buffer), static_cast<size_t>(bufLen));
    // Callers often pass strlen()+1; a trailing NUL is not part of the path.
    while (!path.empty() && path.back() == '\0')
        path.pop_back();
    // A buffer of nothing but NULs is empty by now and gives NULL; an interior NUL is refused by
    // makeFileURL.
    return makeFileURL(path, isDirectory);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle)
{
    auto u = as<__CFURL>(anURL);
    if (u == nullptr || pathStyle != kCFURLPOSIXPathStyle)
        return nullptr;
    // A new string the caller releases, without a trailing slash even for a directory.
    return makeString(u->path);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen)
{
    auto u = as<__CFURL>(url);
    if (u == nullptr || buffer == nullptr || maxBufLen <= 0 || static_cast<size_t>(maxBufLen) <= u->path.size())
        return false;
    // The size check left room for the terminator copied here. On failure the buffer is left
    // untouched, unlike in CFStringGetCString.
    std::memcpy(buffer, u->path.c_str(), u->path.size() + 1);
    return true;
}

CFStringRef CFURLGetString(CFURLRef anURL)
{
    auto u = as<__CFURL>(anURL);
    // Borrowed from the URL: the caller must retain it to keep it past the URL's lifetime.
    return u == nullptr ? nullptr : u->string;
}
