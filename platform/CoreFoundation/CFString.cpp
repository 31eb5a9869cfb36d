// Strings are kept as validated UTF-8; lengths are reported in UTF-16 units
// because that is what callers of this API size their buffers and ranges by.
#include "CFInternal.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

using namespace cf;

// Turns caller bytes into immutable string objects and answers queries on them. Counted creation
// goes through createFromBytes, which returns NULL for bad input before an object exists, so
// readers can rely on valid UTF-8 and a length computed once. Constant strings take another path:
// malformed text is repaired instead of refused, and the objects stay in a mutex-guarded table
// that is never emptied. Accessors pass their argument through as<__CFString> and turn a null
// result into an empty or failed answer.
struct __CFString final : Object {
    static constexpr CFTypeID kTypeID = kTypeString;
    __CFString(std::string text, CFIndex units, bool isImmortal)
        : Object(kTypeID, isImmortal), utf8(std::move(text)), utf16Length(units)
    {
    }
    // The cast is unchecked, so the caller must already know that other is a string. Bytes are
    // compared without Unicode normalisation: a precomposed accented letter differs from a base
    // letter plus combining mark.
    bool equals(const Object* other) const override { return utf8 == static_cast<const __CFString*>(other)->utf8; }
    CFHashCode hash() const override { return hashBytes(utf8.data(), utf8.size()); }

    const std::string utf8;
    // Must agree with utf8. Both are const, so the count made at creation stays right.
    const CFIndex utf16Length;
};

// Validates and counts in one pass, returning -1 at the first malformed sequence and 0 for empty
// input. For E2 82 AC the lead gives cp 2, then 0x82, then 0x20AC, which is one unit; F0 9F 98 80
// gives 0x1F600, which is two.
CFIndex cf::utf16LengthOfUTF8(const char* bytes, size_t length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    CFIndex units = 0;
    size_t i = 0;
    while (i < length) {
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            ++units;
            continue;
        }
        size_t extra;
        // min is the smallest code point that needs this many bytes. C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            // Stray continuation bytes (80 to BF) and F8 to FF end up here.
            return -1;
        }
        // i is below length, so the subtraction cannot wrap. A three-byte lead with two bytes left
        // gives 2 <= 2 and fails before reading past the end.
        if (length - i <= extra)
            return -1;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned cc = p[i + k];
            if ((cc & 0xC0) != 0x80)
                return -1;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not text.
        if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return -1;
        i += extra + 1;
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

namespace {

bool isASCII(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// Stands in for an invalid sequence in a constant string, which is a
// programming error but must still yield a usable object.
std::string repairUTF8(const char* s)
{
    std::string out;
    size_t n = std::strlen(s);
    size_t i = 0;
    while (i < n) {
        size_t len = 1;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        // The lead byte only suggests a length; the validator decides whether that slice is one
        // good sequence.
        if (i + len <= n && utf16LengthOfUTF8(s + i, len) >= 0) {
            out.append(s + i, len);
            i += len;
        } else {
            // Emits U+FFFD and skips a single byte, so good text after a broken lead survives: C3
            // 41 becomes U+FFFD followed by "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

struct ConstantTable {
    std::mutex mutex;
    // Keyed by the bytes as passed in, before any repair, so a malformed literal finds its entry
    // again on the next call.
    std::unordered_map<std::string, __CFString*> strings;
};

ConstantTable& constants()
{
    // Deliberately never destroyed: constant strings outlive every static destructor.
    static ConstantTable* table = new ConstantTable;
    return *table;
}

CFStringRef createFromBytes(const char* bytes, size_t length, CFStringEncoding encoding)
{
    if (bytes == nullptr && length != 0)
        return nullptr;
    if (encoding == kCFStringEncodingASCII) {
        for (size_t i = 0; i < length; ++i)
            if (static_cast<unsigned char>(bytes[i]) >= 0x80)
                return nullptr;
    } else if (encoding != kCFStringEncodingUTF8) {
        return nullptr;
    }
    // ASCII input passes through here too, giving one unit per byte. Embedded NUL bytes are
    // accepted and counted.
    CFIndex units = utf16LengthOfUTF8(bytes, length);
    if (units < 0)
        return nullptr;
    return new __CFString(std::string(bytes, length), units, false);
}

} // namespace

CFStringRef cf::makeString(const std::string& utf8)
{
    return createFromBytes(utf8.data(), utf8.size(), kCFStringEncodingUTF8);
}

// The reference points into the string object and is valid only while that object lives. The
// fallback is never freed, so it stays usable during shutdown.
const std::string& cf::stringUTF8(CFStringRef s)
{
    static const std::string* empty = new std::string;
    auto str = as<__CFString>(s);
    return str == nullptr ? *empty : str->utf8;
}

CFTypeID CFStringGetTypeID(void) { return kTypeString; }

CFStringRef __CFStringMakeConstantString(const char* cStr)
{
    if (cStr == nullptr)
        return nullptr;
    ConstantTable& table = constants();
    // Held across both lookup and insertion; otherwise two threads could each create an object for
    // the same text.
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.strings.find(cStr);
    if (found != table.strings.end())
        return found->second;
    std::string text = cStr;
    CFIndex units = utf16LengthOfUTF8(text.data(), text.size());
    if (units < 0) {
        text = repairUTF8(cStr);
        // Repair changes the text, so the failed count must be replaced. It cannot fail again,
        // since repairUTF8 appends only valid sequences.
        units = utf16LengthOfUTF8(text.data(), text.size());
    }
    auto s = new __CFString(text, units, true);
    table.strings.emplace(cStr, s);
    return s;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding)
{
    if (cStr == nullptr)
        return nullptr;
    // The text ends at the first NUL; content with embedded NULs needs CFStringCreateWithBytes.
    return createFromBytes(cStr, std::strlen(cStr), encoding);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean isExternalRepresentation)
{
    if (numBytes < 0)
        return nullptr;
    const char* p = reinterpret_cast<const char*>(bytes);
    size_t n = static_cast<size_t>(numBytes);
    // An external representation may carry a byte order mark; it is not part of the text.
    if (isExternalRepresentation && encoding == kCFStringEncodingUTF8 && n >= 3 &&
        std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
        // With the flag set, EF BB BF 41 becomes "A" with length 1. Without it the mark is kept as
        // U+FEFF and the length is 2.
        p += 3;
        n -= 3;
    }
    return createFromBytes(p, n, encoding);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString)
{
    // Strings never change after creation, so a copy can share the original.
    if (as<__CFString>(theString) == nullptr)
        return nullptr;
    // The added reference is the one the caller must release, as with any Copy function.
    return static_cast<CFStringRef>(CFRetain(theString));
}

CFIndex CFStringGetLength(CFStringRef theString)
{
    auto s = as<__CFString>(theString);
    return s == nullptr ? 0 : s->utf16Length;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    auto s = as<__CFString>(theString);
    if (buffer == nullptr || bufferSize <= 0)
        return false;
    // The strict comparison leaves room for the terminator: five bytes of text need a buffer of at
    // least six.
    bool ok = s != nullptr && static_cast<size_t>(bufferSize) > s->utf8.size() &&
              (encoding == kCFStringEncodingUTF8 || (encoding == kCFStringEncodingASCII && isASCII(s->utf8)));
    if (!ok) {
        // A caller that ignores the result still reads a terminated string.
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, s->utf8.c_str(), s->utf8.size() + 1);
    return true;
}

const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding)
{
    auto s = as<__CFString>(theString);
    if (s == nullptr)
        return nullptr;
    // ASCII text has the same bytes in UTF-8, so one buffer serves both encodings. The pointer is
    // borrowed and lasts only as long as the string.
    if (encoding == kCFStringEncodingUTF8 || (encoding == kCFStringEncodingASCII && isASCII(s->utf8)))
        return s->utf8.c_str();
    return nullptr;
}

// The result leaves out the terminator, so a buffer for CFStringGetCString needs one byte more: 10
// units give 30 for UTF-8, hence 31.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    if (length < 0)
        return 0;
    // One UTF-16 unit never needs more than three UTF-8 bytes (a surrogate pair, two units, needs four).
    if (encoding == kCFStringEncodingUTF8)
        return length * 3;
    if (encoding == kCFStringEncodingASCII)
        return length;
    return 0;
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2, CFStringCompareFlags compareOptions)
{
    // An argument that is not a string compares as empty text.
    const std::string& a = stringUTF8(theString1);
    const std::string& b = stringUTF8(theString2);
    // Byte order of UTF-8 is code point order. Case folding covers ASCII only.
    bool fold = (compareOptions & kCFCompareCaseInsensitive) != 0;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Unsigned values are needed for code point order; as signed chars, bytes from 0x80 up
        // would sort before ASCII.
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (fold) {
            // Folding to lower case can change the order: "B" sorts before "a" by byte, but after
            // it once folded to "b".
            if (ca >= 'A' && ca <= 'Z')
                ca = static_cast<unsigned char>(ca - 'A' + 'a');
            if (cb >= 'A' && cb <= 'Z')
                cb = static_cast<unsigned char>(cb - 'A' + 'a');
        }
        if (ca != cb)
            return ca < cb ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    // The common prefix matched, so the shorter string sorts first: "ab" is less than "abc".
    if (a.size() == b.size())
        return kCFCompareEqualTo;
    return a.size() < b.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}
