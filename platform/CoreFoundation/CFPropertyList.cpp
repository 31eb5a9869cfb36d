// Property lists through libplist. Input is untrusted (presets and bundles
// come from anywhere), so before libplist sees it the nesting depth is
// bounded: libplist frees and converts trees recursively and would overflow
// the stack on a deep document, and its binary reader copies shared objects,
// so a small file of shared references could otherwise expand without limit.
#include "CFInternal.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace cf;

namespace {

// Containers within containers; far beyond any real document.
constexpr int kMaxDepth = 512;

constexpr CFIndex kReadCorruptError = 3840;
constexpr CFIndex kWriteInvalidError = 3851;

// The caller owns the error that is stored. With a null pointer no error object is made.
void setError(CFErrorRef* error, CFIndex code, const std::string& what)
{
    if (error != nullptr)
        *error = makeError(code, what);
}

struct PlistDeleter {
    void operator()(plist_t p) const
    {
        if (p)
            plist_free(p);
    }
};

// --- input limits -------------------------------------------------------

// An upper bound of the element nesting that libplist can build from XML
// text. Comments, CDATA, declarations and processing instructions are skipped
// the way an XML reader skips them; a start tag counts unless it is plainly
// self-closing, so the bound is never below the real nesting.
bool xmlDepthWithin(const char* p, size_t n, int limit)
{
    // Relies on i never exceeding n, otherwise the unsigned subtraction would wrap and the
    // comparison would read past the text.
    auto startsWith = [&](size_t i, const char* s) {
        size_t len = std::strlen(s);
        return n - i >= len && std::memcmp(p + i, s, len) == 0;
    };
    auto skipPast = [&](size_t i, const char* end) {
        size_t len = std::strlen(end);
        for (; i + len <= n; ++i)
            if (std::memcmp(p + i, end, len) == 0)
                return i + len;
        // A missing terminator gives the end of the text, which also ends the scan.
        return n;
    };
    long depth = 0;
    size_t i = 0;
    while (i < n) {
        if (p[i] != '<') {
            ++i;
            continue;
        }
        if (startsWith(i, "<!--")) {
            // Starting after the opening four characters keeps its own dashes from being taken for
            // the end of the comment.
            i = skipPast(i + 4, "-->");
        } else if (startsWith(i, "<![CDATA[")) {
            i = skipPast(i + 9, "]]>");
        } else if (startsWith(i, "<?")) {
            i = skipPast(i + 2, "?>");
        } else if (startsWith(i, "<!")) {
            i = skipPast(i + 2, ">");
        } else if (startsWith(i, "</")) {
            // Stray end tags must not push the depth below zero, or they would hide the same
            // number of later start tags from the limit.
            if (depth > 0)
                --depth;
            i = skipPast(i + 2, ">");
        } else {
            size_t end = i + 1;
            bool quoted = false;
            while (end < n && p[end] != '>') {
                if (p[end] == '"' || p[end] == '\'')
                    quoted = true;
                ++end;
            }
            // The scan stops at the first '>', which may lie inside a quoted attribute. In <a
            // b="/>"> the slash is data, so a tag with quotes counts as open. That can count too
            // many levels, but not too few.
            bool selfClosing = end < n && p[end - 1] == '/' && !quoted;
            // For <a><b/></a> the depth goes to 1, stays there for b, and returns to 0.
            if (!selfClosing && ++depth > limit)
                return false;
            i = end < n ? end + 1 : n;
        }
    }
    return true;
}

// Most significant byte first: 01 02 gives 258. Sizes above 8 would shift the leading bytes out,
// so callers keep to 8 or less.
uint64_t readBigEndian(const unsigned char* p, size_t size)
{
    uint64_t v = 0;
    for (size_t i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The object graph of a binary property list, checked before libplist reads
// it: walked without recursion, refusing cycles, nesting past the limit,
// references out of range, and graphs whose expansion into a tree would be far
// larger than the file.
class BinaryGraph {
public:
    // Borrows the bytes, which must stay in place while the object is in use.
    BinaryGraph(const unsigned char* bytes, size_t size) : p(bytes), n(size) {}

    // The trailer must be accepted first, because the walk sizes its tables and computes its
    // addresses from it.
    bool acceptable(std::string* why) { return readTrailer(why) && walk(why); }

private:
    bool readTrailer(std::string* why)
    {
        // The smallest possible file has an 8-byte header and a 32-byte trailer. This also keeps n
        // - 32 from wrapping.
        if (n < 8 + 32) {
            *why = "binary property list is truncated";
            return false;
        }
        const unsigned char* trailer = p + n - 32;
        // The trailer gives the width of an offset and of a reference in one byte each, then the
        // object count, the top object and the start of the offset table as 8-byte numbers.
        offsetSize = trailer[6];
        refSize = trailer[7];
        numObjects = readBigEndian(trailer + 8, 8);
        top = readBigEndian(trailer + 16, 8);
        tableOffset = readBigEndian(trailer + 24, 8);
        objectsEnd = n - 32;
        // The order matters: offsetSize is known to be nonzero before the division, and
        // tableOffset is known to be within bounds before the subtraction. Dividing avoids an
        // overflow that multiplying the count could cause. Ten objects with 2-byte offsets need 20
        // bytes between the table's start and the trailer.
        if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || numObjects == 0 || top >= numObjects ||
            tableOffset < 8 || tableOffset > objectsEnd || numObjects > (objectsEnd - tableOffset) / offsetSize) {
            *why = "binary property list has an invalid trailer";
            return false;
        }
        return true;
    }

    bool objectOffset(uint64_t index, uint64_t* out) const
    {
        // The index must be below numObjects, which the callers check. The trailer test then
        // guarantees that this table entry lies inside the file.
        uint64_t off = readBigEndian(p + tableOffset + index * offsetSize, offsetSize);
        // The marker byte must lie after the header and before the trailer, so the methods below
        // can read p[off] without another check.
        if (off < 8 || off >= objectsEnd)
            return false;
        *out = off;
        return true;
    }

    // The length in an object's marker, or in the integer after it; pos ends past both.
    bool objectLength(uint64_t off, uint64_t* length, uint64_t* pos) const
    {
        uint64_t c = p[off] & 0xF;
        uint64_t at = off + 1;
        // A low half of 0xF means the length follows as an integer object. Bytes AF 10 14 describe
        // an array: 10 announces a one-byte integer, 14 is length 20, and pos ends at off + 3.
        if (c == 0xF) {
            if (at >= objectsEnd || (p[at] >> 4) != 0x1 || (p[at] & 0xF) > 3)
                return false;
            size_t size = size_t(1) << (p[at] & 0xF);
            // at is below objectsEnd here, so the subtraction cannot wrap.
            if (objectsEnd - at - 1 < size)
                return false;
            c = readBigEndian(p + at + 1, size);
            at += 1 + size;
        }
        *length = c;
        *pos = at;
        return true;
    }

    // libplist aborts on a dictionary key with a NUL in it, so keys are
    // checked here: strings only, without NUL characters.
    bool keyAcceptable(uint64_t index) const
    {
        uint64_t off, length, pos;
        // objectOffset does not test the index itself, and key references reach this point
        // straight from the file, so the range test has to come first.
        if (index >= numObjects || !objectOffset(index, &off) || !objectLength(off, &length, &pos))
            return false;
        unsigned type = p[off] >> 4;
        // Type 5 strings use one byte per character and type 6 strings two. Any other type gives 0
        // and is refused as a key.
        uint64_t unit = type == 0x5 ? 1 : type == 0x6 ? 2 : 0;
        if (unit == 0 || length > (objectsEnd - pos) / unit)
            return false;
        for (uint64_t i = 0; i < length; ++i) {
            // In two-byte text a single zero byte is normal, as in 00 41 for "A"; both must be
            // zero to make a NUL.
            bool nul = unit == 1 ? p[pos + i] == 0 : (p[pos + 2 * i] == 0 && p[pos + 2 * i + 1] == 0);
            if (nul)
                return false;
        }
        return true;
    }

    // For a container: where its references start and how many there are.
    bool children(uint64_t index, bool* container, uint64_t* refsAt, uint64_t* count) const
    {
        uint64_t off;
        if (!objectOffset(index, &off))
            return false;
        unsigned type = p[off] >> 4;
        *container = type >= 0xA && type <= 0xD;
        // For a plain value refsAt and count are not written, so callers must give them starting
        // values.
        if (!*container)
            return true;
        uint64_t c, pos;
        if (!objectLength(off, &c, &pos))
            return false;
        uint64_t perEntry = type == 0xD ? 2 : 1;
        // Ensures that all references fit before the trailer, again by division. A dictionary of 3
        // entries with 2-byte references needs 3 * 2 * 2 = 12 bytes.
        if (c > (objectsEnd - pos) / refSize / perEntry)
            return false;
        // A dictionary stores all its key references first and then all its value references, so
        // the first c references are the keys.
        if (type == 0xD)
            for (uint64_t k = 0; k < c; ++k)
                if (!keyAcceptable(readBigEndian(p + pos + k * refSize, refSize)))
                    return false;
        *refsAt = pos;
        *count = c * perEntry;
        return true;
    }

    // An object goes from unseen to on the path to done. Meeting one on the path again means it
    // contains itself; meeting a done one is ordinary sharing.
    enum : unsigned char {
        kUnseen,
        kOnPath,
        kDone
    };
    // One level of the walk: next is the reference to follow next, depth the greatest depth among
    // the children finished so far, and nodes the size of the expanded subtree including the
    // object itself.
    struct Frame {
        uint64_t index, refsAt, count, next;
        bool container;
        int depth;
        uint64_t nodes;
    };

    // Puts the object on the path of the walk.
    bool enter(uint64_t index, std::string* why)
    {
        bool container;
        uint64_t refsAt = 0, count = 0;
        if (!children(index, &container, &refsAt, &count)) {
            *why = "binary property list has a malformed object";
            return false;
        }
        // Leaves room for kMaxDepth containers and one plain value inside the innermost. A
        // container in that last place is caught by leave() instead.
        if (path.size() >= static_cast<size_t>(kMaxDepth) + 1) {
            *why = "property list is nested too deeply";
            return false;
        }
        state[index] = kOnPath;
        path.push_back(Frame{index, refsAt, container ? count : 0, 0, container, 0, 1});
        return true;
    }

    // Depth first from the top object; an object already done adds its depth
    // and node count without being walked again.
    bool walk(std::string* why)
    {
        // Small files may expand to about a million nodes, larger ones to 16 per object: 100
        // objects allow 1048576 and 100000 allow 1600000. The object count is bounded by the file
        // size, so the product cannot overflow.
        maxNodes = std::max<uint64_t>(uint64_t(1) << 20, numObjects * 16);
        state.assign(numObjects, kUnseen);
        depthOf.assign(numObjects, 0);
        nodesOf.assign(numObjects, 0);

        if (!enter(top, why))
            return false;
        while (!path.empty()) {
            Frame& f = path.back();
            if (f.next < f.count) {
                uint64_t child = readBigEndian(p + f.refsAt + f.next * refSize, refSize);
                // Advanced before enter(), which may reallocate path and leave f dangling. For the
                // same reason f is not touched after that call.
                ++f.next;
                // Must precede the state lookups, which are indexed by the child's number.
                if (child >= numObjects) {
                    *why = "binary property list refers to a missing object";
                    return false;
                }
                if (state[child] == kOnPath) {
                    *why = "binary property list contains a cycle";
                    return false;
                }
                if (state[child] == kDone) {
                    f.depth = std::max<int>(f.depth, depthOf[child]);
                    // The sum is capped one above the limit, so it cannot overflow yet still shows
                    // as too large. If each array refers twice to the next, counts run 1, 3, 7 and
                    // so on, and the twentieth array reaches 2097151 and is refused.
                    f.nodes = std::min(maxNodes + 1, f.nodes + nodesOf[child]);
                    continue;
                }
                if (!enter(child, why))
                    return false;
                continue;
            }
            if (!leave(why))
                return false;
        }
        return true;
    }

    // Takes the finished object off the path and hands its depth and node
    // count to its parent.
    bool leave(std::string* why)
    {
        // Copied because pop_back destroys the frame.
        Frame done = path.back();
        path.pop_back();
        // A plain value has depth 0 and an empty container depth 1, so 512 nested containers give
        // 512 and pass, while 513 fail.
        int depth = done.container ? done.depth + 1 : 0;
        if (depth > kMaxDepth) {
            *why = "property list is nested too deeply";
            return false;
        }
        state[done.index] = kDone;
        // Fits in 16 bits because the depth was checked against kMaxDepth above.
        depthOf[done.index] = static_cast<uint16_t>(depth);
        nodesOf[done.index] = done.nodes;
        if (done.nodes > maxNodes) {
            *why = "binary property list expands beyond its size";
            return false;
        }
        if (!path.empty()) {
            Frame& parent = path.back();
            parent.depth = std::max(parent.depth, depth);
            parent.nodes = std::min(maxNodes + 1, parent.nodes + done.nodes);
        }
        return true;
    }

    const unsigned char* const p;
    const size_t n;
    size_t offsetSize = 0, refSize = 0;
    uint64_t numObjects = 0, top = 0, tableOffset = 0;
    size_t objectsEnd = 0;
    uint64_t maxNodes = 0;
    // These three tables are indexed by object number; depthOf and nodesOf mean something only
    // once the state is kDone.
    std::vector<unsigned char> state;
    std::vector<uint16_t> depthOf;
    std::vector<uint64_t> nodesOf;
    std::vector<Frame> path;
};

bool binaryGraphAcceptable(const unsigned char* p, size_t n, std::string* why)
{
    return BinaryGraph(p, n).acceptable(why);
}

// --- libplist -> CF -----------------------------------------------------

struct Reader {
    bool mutableContainers;
    bool mutableLeaves;
    std::string failure;

    CFTypeRef fail(const std::string& why)
    {
        // The first message is kept, so the original cause survives while the null result passes
        // up through the outer levels.
        if (failure.empty())
            failure = why;
        return nullptr;
    }

    // A non-null result carries a reference that the caller must release; null means failure.
    // depth is the number of containers around the node, 0 for the root.
    CFTypeRef convert(plist_t node, int depth)
    {
        switch (plist_get_node_type(node)) {
        case PLIST_DICT: return convertDict(node, depth);
        case PLIST_ARRAY: return convertArray(node, depth);
        case PLIST_STRING: {
            uint64_t len = 0;
            const char* s = plist_get_string_ptr(node, &len);
            CFStringRef str = s ? CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s),
                                                          static_cast<CFIndex>(len), kCFStringEncodingUTF8, false)
                                : nullptr;
            return str ? str : fail("property list contains a string that is not valid UTF-8");
        }
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            // The shared booleans ignore release, so they can be returned like newly created
            // values.
            return b ? kCFBooleanTrue : kCFBooleanFalse;
        }
        case PLIST_UINT: {
            // libplist keeps every integer in 64 bits; negative ones wrap.
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            int64_t v;
            // Copying the bits restores the sign: all 64 bits set become -1. Every integer is read
            // back as a 64-bit number, whatever width it had when written.
            std::memcpy(&v, &u, sizeof v);
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
        }
        case PLIST_DATA: {
            uint64_t len = 0;
            const char* bytes = plist_get_data_ptr(node, &len);
            auto b = reinterpret_cast<const UInt8*>(bytes);
            // Only data has a mutable form here; strings are built the same way under every
            // option.
            if (mutableLeaves) {
                CFMutableDataRef d = CFDataCreateMutable(nullptr, 0);
                CFDataAppendBytes(d, b, static_cast<CFIndex>(len));
                return d;
            }
            // CFDataCreate refuses a null pointer with a positive length, so a missing pointer is
            // passed as empty data.
            return CFDataCreate(nullptr, b, bytes ? static_cast<CFIndex>(len) : 0);
        }
        case PLIST_DATE: return fail("property list contains a date, which is not supported");
        case PLIST_UID: return fail("property list contains a keyed-archive UID, which is not supported");
        default: return fail("property list contains an unknown kind of value");
        }
    }

    CFTypeRef convertArray(plist_t node, int depth)
    {
        // The walk over XML text gives only a bound, so the exact limit is applied here: 512
        // nested containers pass and the next one fails.
        if (depth >= kMaxDepth)
            return fail("property list is nested too deeply");
        uint32_t n = plist_array_get_size(node);
        std::vector<CFTypeRef> items;
        items.reserve(n);
        bool ok = true;
        for (uint32_t i = 0; i < n && ok; ++i) {
            CFTypeRef v = convert(plist_array_get_item(node, i), depth + 1);
            if (v)
                items.push_back(v);
            else
                ok = false;
        }
        CFTypeRef result = nullptr;
        if (ok) {
            if (mutableContainers) {
                CFMutableArrayRef a = CFArrayCreateMutable(nullptr, n, &kCFTypeArrayCallBacks);
                for (CFTypeRef v : items)
                    CFArrayAppendValue(a, v);
                result = a;
            } else {
                result =
                    CFArrayCreate(nullptr, items.data(), static_cast<CFIndex>(items.size()), &kCFTypeArrayCallBacks);
            }
        }
        // The array holds its own references by now, so the ones from convert() are dropped. After
        // a failure the same loop frees the items converted so far.
        for (CFTypeRef v : items)
            CFRelease(v);
        return result;
    }

    CFTypeRef convertDict(plist_t node, int depth)
    {
        if (depth >= kMaxDepth)
            return fail("property list is nested too deeply");
        CFMutableDictionaryRef d =
            CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // A missing iterator is accepted only for an empty dictionary; otherwise entries would be
        // lost without notice.
        bool ok = it != nullptr || plist_dict_get_size(node) == 0;
        while (ok && it != nullptr) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            // A null value marks the end of the iteration.
            if (value == nullptr) {
                std::free(key);
                break;
            }
            CFStringRef k = key ? CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8) : nullptr;
            // The key is a heap copy that belongs to this loop, so it is freed before any of the
            // exits below.
            std::free(key);
            if (k == nullptr) {
                fail("property list contains a dictionary key that is not valid UTF-8");
                ok = false;
                break;
            }
            CFTypeRef v = convert(value, depth + 1);
            if (v != nullptr) {
                // The dictionary retains both key and value, so the local references are released
                // afterwards.
                CFDictionarySetValue(d, k, v);
                CFRelease(v);
            } else {
                // Ends the loop through its condition rather than a break, so that k is still
                // released below.
                ok = false;
            }
            CFRelease(k);
        }
        std::free(it);
        if (!ok) {
            CFRelease(d);
            return nullptr;
        }
        if (mutableContainers)
            return d;
        // Mutability is fixed at creation, so an immutable result has to be a second dictionary
        // built from the first one's entries.
        CFIndex count = CFDictionaryGetCount(d);
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        CFDictionaryRef frozen = CFDictionaryCreate(nullptr, keys.data(), values.data(), count,
                                                    &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        // Must come after the new dictionary has retained the entries, since keys and values only
        // borrow them from d.
        CFRelease(d);
        return frozen;
    }
};

// --- CF -> libplist -----------------------------------------------------

struct Writer {
    std::string failure;

    plist_t fail(const std::string& why)
    {
        if (failure.empty())
            failure = why;
        return nullptr;
    }

    // The caller owns the returned node until it is put into a parent, which then frees it with
    // the rest of the tree. Null means failure.
    plist_t convert(CFTypeRef cf, int depth)
    {
        CFTypeID type = CFGetTypeID(cf);
        if (type == CFStringGetTypeID()) {
            const std::string& s = stringUTF8(static_cast<CFStringRef>(cf));
            // c_str() is read up to the first NUL, so "a", NUL, "b" would otherwise be written as
            // just "a".
            if (s.find('\0') != std::string::npos)
                return fail("a string with a NUL character cannot be written to a property list");
            return plist_new_string(s.c_str());
        }
        if (type == CFNumberGetTypeID()) {
            auto n = static_cast<CFNumberRef>(cf);
            if (CFNumberIsFloatType(n)) {
                double d = 0;
                CFNumberGetValue(n, kCFNumberFloat64Type, &d);
                return plist_new_real(d);
            }
            int64_t v = 0;
            CFNumberGetValue(n, kCFNumberSInt64Type, &v);
            uint64_t u;
            // Passes the 64 bits on unchanged, the reverse of what Reader does: -1 travels as 2^64
            // - 1.
            std::memcpy(&u, &v, sizeof u);
            return plist_new_uint(u);
        }
        if (type == CFBooleanGetTypeID())
            return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(cf)) ? 1 : 0);
        if (type == CFDataGetTypeID()) {
            auto d = static_cast<CFDataRef>(cf);
            return plist_new_data(reinterpret_cast<const char*>(CFDataGetBytePtr(d)),
                                  static_cast<uint64_t>(CFDataGetLength(d)));
        }
        if (type == CFArrayGetTypeID()) {
            // Also stops the recursion for an array that holds itself, directly or through other
            // containers.
            if (depth >= kMaxDepth)
                return fail("property list is nested too deeply (or contains itself)");
            auto a = static_cast<CFArrayRef>(cf);
            // Owns the unfinished tree, so an early return frees the items already added;
            // release() hands it over on success.
            std::unique_ptr<void, PlistDeleter> out(plist_new_array());
            for (CFIndex i = 0, n = CFArrayGetCount(a); i < n; ++i) {
                plist_t item = convert(CFArrayGetValueAtIndex(a, i), depth + 1);
                if (item == nullptr)
                    return nullptr;
                plist_array_append_item(out.get(), item);
            }
            return out.release();
        }
        if (type == CFDictionaryGetTypeID()) {
            if (depth >= kMaxDepth)
                return fail("property list is nested too deeply (or contains itself)");
            auto d = static_cast<CFDictionaryRef>(cf);
            CFIndex n = CFDictionaryGetCount(d);
            std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
            CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
            std::vector<size_t> order(static_cast<size_t>(n));
            // All keys are checked before sorting, because the comparison reads them as strings
            // and stringUTF8 gives an empty text for anything else.
            for (size_t i = 0; i < order.size(); ++i) {
                if (CFGetTypeID(keys[i]) != CFStringGetTypeID())
                    return fail("property list dictionary keys must be strings");
                if (stringUTF8(static_cast<CFStringRef>(keys[i])).find('\0') != std::string::npos)
                    return fail("a string with a NUL character cannot be written to a property list");
                order[i] = i;
            }
            // Sorted keys make the output stable, so saved files diff cleanly.
            std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
                return stringUTF8(static_cast<CFStringRef>(keys[x])) < stringUTF8(static_cast<CFStringRef>(keys[y]));
            });
            std::unique_ptr<void, PlistDeleter> out(plist_new_dict());
            for (size_t i : order) {
                plist_t item = convert(values[i], depth + 1);
                if (item == nullptr)
                    return nullptr;
                plist_dict_set_item(out.get(), stringUTF8(static_cast<CFStringRef>(keys[i])).c_str(), item);
            }
            return out.release();
        }
        if (cf == nullptr)
            return fail("property list contains a NULL value");
        return fail("property lists hold only dictionaries, arrays, strings, numbers, booleans and data");
    }
};

} // namespace

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList, CFPropertyListFormat format,
                                   CFOptionFlags, CFErrorRef* error)
{
    // Cleared first, so the caller finds null there after a success.
    if (error)
        *error = nullptr;
    if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) {
        setError(error, kWriteInvalidError, "property lists are written only as XML or binary");
        return nullptr;
    }
    Writer writer;
    std::unique_ptr<void, PlistDeleter> root(writer.convert(propertyList, 0));
    if (!root) {
        setError(error, kWriteInvalidError, writer.failure);
        return nullptr;
    }
    char* bytes = nullptr;
    uint32_t length = 0;
    if (format == kCFPropertyListXMLFormat_v1_0)
        plist_to_xml(root.get(), &bytes, &length);
    else
        plist_to_bin(root.get(), &bytes, &length);
    // The pointer started as null, so it shows whether libplist produced any output.
    if (bytes == nullptr) {
        setError(error, kWriteInvalidError, "the property list could not be serialized");
        return nullptr;
    }
    // The bytes are copied, so libplist's buffer can be freed right after, with the function that
    // matches the format.
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes), static_cast<CFIndex>(length));
    if (format == kCFPropertyListXMLFormat_v1_0)
        plist_to_xml_free(bytes);
    else
        plist_to_bin_free(bytes);
    return data;
}

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data, CFOptionFlags options,
                                               CFPropertyListFormat* format, CFErrorRef* error)
{
    if (error)
        *error = nullptr;
    if (CFGetTypeID(data) != CFDataGetTypeID()) {
        setError(error, kReadCorruptError, "no data to read a property list from");
        return nullptr;
    }
    // Points into data, which must stay alive and unchanged until parsing is over.
    const char* bytes = reinterpret_cast<const char*>(CFDataGetBytePtr(data));
    size_t length = static_cast<size_t>(CFDataGetLength(data));
    if (length == 0) {
        setError(error, kReadCorruptError, "property list data is empty");
        return nullptr;
    }
    // libplist takes 32-bit lengths, so this keeps the casts below from cutting the size short.
    if (length > 0x7fffffffu) {
        setError(error, kReadCorruptError, "property list data is too large");
        return nullptr;
    }
    // The length is tested before the comparison reads six bytes. Anything without this prefix is
    // treated as XML.
    const bool binary = length >= 6 && std::memcmp(bytes, "bplist", 6) == 0;
    plist_t parsed = nullptr;
    if (binary) {
        std::string why;
        if (!binaryGraphAcceptable(reinterpret_cast<const unsigned char*>(bytes), length, &why)) {
            setError(error, kReadCorruptError, why);
            return nullptr;
        }
        plist_from_bin(bytes, static_cast<uint32_t>(length), &parsed);
    } else {
        // XML has no NUL character at all; libplist would cut keys short at one.
        if (std::memchr(bytes, '\0', length) != nullptr) {
            setError(error, kReadCorruptError, "XML property list contains a NUL byte");
            return nullptr;
        }
        // The two extra levels are the enclosing plist element and a plain value inside the
        // innermost container, making 514 open tags at most.
        if (!xmlDepthWithin(bytes, length, kMaxDepth + 2)) {
            setError(error, kReadCorruptError, "property list is nested too deeply");
            return nullptr;
        }
        plist_from_xml(bytes, static_cast<uint32_t>(length), &parsed);
    }
    std::unique_ptr<void, PlistDeleter> root(parsed);
    if (!root) {
        setError(error, kReadCorruptError,
                 binary ? "binary property list is malformed" : "XML property list is malformed");
        return nullptr;
    }
    // The option is compared as a whole value, not bit by bit, so any other number gives immutable
    // containers and leaves.
    Reader reader{options == kCFPropertyListMutableContainers || options == kCFPropertyListMutableContainersAndLeaves,
                  options == kCFPropertyListMutableContainersAndLeaves, std::string()};
    CFTypeRef result = reader.convert(root.get(), 0);
    if (result == nullptr) {
        setError(error, kReadCorruptError, reader.failure);
        return nullptr;
    }
    // Written only on success; after a failure the caller's variable keeps its old value.
    if (format)
        *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    return result;
}
