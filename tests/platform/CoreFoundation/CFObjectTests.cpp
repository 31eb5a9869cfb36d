/*
 * Exercises the CoreFoundation value types through their C interface: reference counts, type IDs,
 * equality and hashing first, then strings, numbers, data, arrays, dictionaries and file URLs.
 * Small helpers build strings and numbers, and many tests run a table of cases whose label or
 * input is printed on failure. Ownership is part of what is tested: what a Create or Copy call
 * returns is released by the test, and retain counts are read to see which containers hold
 * references of their own.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns a new reference for the caller to release, or nullptr if the bytes are not valid UTF-8,
// which the UTF-8 test relies on.
CFStringRef str(const char* s) { return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8); }

// These three build a number from a 64-bit integer, a double and a float. Each returns a new
// reference that the caller releases.
CFNumberRef num(SInt64 v) { return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v); }
CFNumberRef numF64(Float64 v) { return CFNumberCreate(nullptr, kCFNumberFloat64Type, &v); }
CFNumberRef numF32(Float32 v) { return CFNumberCreate(nullptr, kCFNumberFloat32Type, &v); }

// Copies the characters, so the result outlives the CFString. The "<null>" stands in for a missing
// pointer, from which a std::string must not be built.
std::string text(CFStringRef s)
{
    const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    return p ? p : "<null>";
}

TEST(CFObject, ReferenceCountsAndImmortalObjects)
{
    CFStringRef s = str("counted");
    EXPECT_EQ(CFGetRetainCount(s), 1);
    // CFRetain returns its argument, so a retained object can be passed on in the same expression.
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(s);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s); // the last reference frees it: ASan reports a leak otherwise

    // Constant strings and booleans survive any number of releases.
    CFStringRef constant = CFSTR("immortal");
    // Three releases with no retain before them would destroy an ordinary object.
    for (int i = 0; i < 3; ++i) {
        CFRelease(constant);
        CFRelease(kCFBooleanTrue);
    }
    EXPECT_EQ(text(constant), "immortal");
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
}

TEST(CFObject, RetainAndReleaseAreAtomic)
{
    CFStringRef s = str("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([s] {
            // Four threads make 80000 balanced pairs in all. A single lost update would leave the
            // final count off 1, or free the string while others still use it. The test's own
            // reference keeps it alive meanwhile.
            for (int i = 0; i < 20000; ++i) {
                CFRetain(s);
                CFRelease(s);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(s);
}

TEST(CFObject, ConstantStringsAreInternedAcrossThreads)
{
    // Each thread writes only its own slot and the vector does not grow, so no lock is needed; the
    // slots are read after the joins.
    std::vector<CFStringRef> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < 1000; ++i) seen[t] = CFSTR("interned from many threads");
        });
    for (auto& t : threads) t.join();
    for (CFStringRef s : seen) EXPECT_EQ(s, seen[0]);
    // A second place in the source with the same text gives the same pointer, so the constant is
    // shared by content and not merely remembered per call site.
    EXPECT_EQ(CFSTR("interned from many threads"), seen[0]);
    EXPECT_NE(CFSTR("another text"), seen[0]);
}

TEST(CFObject, EveryTypeHasItsOwnTypeID)
{
    UInt8 byte = 1;
    CFStringRef s = str("x");
    CFNumberRef n = num(1);
    CFDataRef d = CFDataCreate(nullptr, &byte, 1);
    CFArrayRef a = CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks);
    CFDictionaryRef dict = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    CFURLRef u = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>("/tmp"), 4, true);
    // One object of each kind, paired with the ID its type function reports.
    struct Case {
        CFTypeRef object;
        CFTypeID expected;
    } cases[] = {
        {s, CFStringGetTypeID()},
        {n, CFNumberGetTypeID()},
        {kCFBooleanTrue, CFBooleanGetTypeID()},
        {d, CFDataGetTypeID()},
        {a, CFArrayGetTypeID()},
        {dict, CFDictionaryGetTypeID()},
        {u, CFURLGetTypeID()},
        {CFRunLoopGetCurrent(), CFRunLoopGetTypeID()},
    };
    // Starts with the two types for which this test builds no object.
    std::set<CFTypeID> ids = {CFBundleGetTypeID(), CFErrorGetTypeID()};
    for (const Case& c : cases) {
        EXPECT_EQ(CFGetTypeID(c.object), c.expected);
        ids.insert(c.expected);
    }
    // A set drops duplicates, so two types sharing an ID would make it smaller than the 8 cases
    // plus 2.
    EXPECT_EQ(ids.size(), std::size(cases) + 2);
    // The boolean is a constant and the run loop came from a Get call, so neither is the test's to
    // release.
    for (CFTypeRef o : {CFTypeRef(s), CFTypeRef(n), CFTypeRef(d), CFTypeRef(a), CFTypeRef(dict), CFTypeRef(u)})
        CFRelease(o);
}

TEST(CFObject, EqualityIsDeepAndHashFollowsIt)
{
    UInt8 bytes1[] = {1, 2, 3}, bytes2[] = {1, 2, 4};
    CFTypeRef five = num(5), fiveF = numF64(5.0), fiveHalf = numF64(5.5), halfF32 = numF32(0.5f), halfF64 = numF64(0.5);
    // INT64_MAX is 2^63 - 1, which rounds to 2^63 as a double. Comparing the two as doubles would
    // wrongly call them equal.
    CFTypeRef int64Max = num(INT64_MAX), two63 = numF64(9223372036854775808.0);
    CFTypeRef d1 = CFDataCreate(nullptr, bytes1, 3), d1b = CFDataCreate(nullptr, bytes1, 3),
              d2 = CFDataCreate(nullptr, bytes2, 3);
    CFTypeRef s1 = str("Tarnby"), s2 = str("tarnby");
    CFTypeRef one = num(1);

    // The first two differ only in holding 5 as an integer or as a float, so the arrays are equal
    // only if their elements are compared by value. The third swaps the order.
    const void* inner1[] = {five, CFSTR("x")};
    const void* inner2[] = {fiveF, CFSTR("x")};
    const void* inner3[] = {CFSTR("x"), five};
    CFTypeRef a1 = CFArrayCreate(nullptr, inner1, 2, &kCFTypeArrayCallBacks);
    CFTypeRef a2 = CFArrayCreate(nullptr, inner2, 2, &kCFTypeArrayCallBacks);
    CFTypeRef a3 = CFArrayCreate(nullptr, inner3, 2, &kCFTypeArrayCallBacks);

    // Same content, built in different orders and from different objects.
    const void* keys1[] = {CFSTR("a"), CFSTR("b")};
    const void* vals1[] = {a1, d1};
    // The extra key comes first, so that the same arrays serve twice: from index 1 they give the
    // two shared entries, from index 0 all three.
    const void* keys2[] = {s1, CFSTR("b"), CFSTR("a")};
    const void* vals2[] = {five, d1b, a2};
    CFMutableDictionaryRef m1 =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Inserted as a, then b, while dict2 below receives b, then a, with equal but distinct values.
    CFDictionarySetValue(m1, keys1[0], vals1[0]);
    CFDictionarySetValue(m1, keys1[1], vals1[1]);
    CFTypeRef dict2 = CFDictionaryCreate(nullptr, keys2 + 1, vals2 + 1, 2, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
    CFTypeRef dict3 =
        CFDictionaryCreate(nullptr, keys2, vals2, 3, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);

    // The label, the two objects to compare, and whether they must be equal.
    struct Case {
        const char* what;
        CFTypeRef a, b;
        bool equal;
    } cases[] = {
        {"strings by content", s1, CFSTR("Tarnby"), true},
        {"strings are case sensitive", s1, s2, false},
        {"integer and integral float", five, fiveF, true},
        {"integer and fractional float", five, fiveHalf, false},
        {"float32 and float64 of the same value", halfF32, halfF64, true},
        {"int64 max is not 2^63", int64Max, two63, false},
        {"data by bytes", d1, d1b, true},
        {"data differing in a byte", d1, d2, false},
        {"booleans", kCFBooleanTrue, kCFBooleanFalse, false},
        {"a number is not a boolean", one, kCFBooleanTrue, false},
        {"a string is not a number", CFSTR("5"), five, false},
        {"arrays element by element", a1, a2, true},
        {"arrays are ordered", a1, a3, false},
        {"dictionaries regardless of order", m1, dict2, true},
        {"dictionaries with an extra key", m1, dict3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bool(CFEqual(c.a, c.b)), c.equal) << c.what;
        // Equality must be symmetric; with mixed kinds, such as integer and float, the two
        // directions may take different paths.
        EXPECT_EQ(bool(CFEqual(c.b, c.a)), c.equal) << c.what << " (reversed)";
        // Only equal objects must share a hash. Unequal ones may collide, so nothing is asked of
        // them.
        if (c.equal) {
            EXPECT_EQ(CFHash(c.a), CFHash(c.b)) << c.what;
        }
    }
    // The containers hold references of their own, so the order of release does not matter. CFSTR
    // constants are left out.
    for (CFTypeRef o : {one, five, fiveF, fiveHalf, halfF32, halfF64, int64Max, two63, d1, d1b, d2, s1, s2, a1, a2, a3,
                        CFTypeRef(m1), dict2, dict3})
        CFRelease(o);
}

TEST(CFString, UTF8IsValidatedAndMeasuredInUTF16Units)
{
    // The literal in the third row is split before its last "e", because a hex escape takes in
    // every hex digit that follows and would otherwise read \x9Fe. The row holds 7 bytes but 5
    // UTF-16 units.
    struct Case {
        const char* bytes;
        CFIndex utf16Length; // -1: refused
    } cases[] = {
        {"", 0},
        {"plain", 5},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         5},                      // two-byte sequences
        {"\xE2\x82\xAC", 1},      // euro sign, three bytes
        {"\xF0\x9F\x8E\xB8", 2},  // outside the BMP: a surrogate pair
        {"\x80", -1},             // lone continuation byte
        {"\xC0\xAF", -1},         // overlong
        {"\xED\xA0\x80", -1},     // UTF-16 surrogate
        {"\xE2\x82", -1},         // truncated
        {"\xF4\x90\x80\x80", -1}, // past U+10FFFF
        {"ok\xFF", -1},
    };
    for (const Case& c : cases) {
        CFStringRef s = str(c.bytes);
        // A refused string is nullptr, so there is nothing to measure or release.
        if (c.utf16Length < 0) {
            EXPECT_EQ(s, nullptr) << "accepted invalid " << c.bytes;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.bytes;
        EXPECT_EQ(CFStringGetLength(s), c.utf16Length) << c.bytes;
        EXPECT_EQ(text(s), c.bytes);
        // The maximum leaves out the terminator, hence the + 1 on both sides. The euro sign shows
        // why length alone will not do: one UTF-16 unit needs three bytes.
        EXPECT_GE(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1,
                  CFIndex(std::strlen(c.bytes) + 1));
        CFRelease(s);
    }
    // ASCII ends at 0x7F, so the two bytes of the accented letter are refused and not replaced.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xC3\xA9", kCFStringEncodingASCII), nullptr);
    // EF BB BF is the UTF-8 byte order mark. It is dropped, so five bytes give a string of two
    // characters.
    const UInt8 withMark[] = {0xEF, 0xBB, 0xBF, 'h', 'i'};
    CFStringRef marked = CFStringCreateWithBytes(nullptr, withMark, 5, kCFStringEncodingUTF8, true);
    EXPECT_EQ(text(marked), "hi");
    CFRelease(marked);
}

TEST(CFString, GetCStringRefusesABufferThatIsTooSmall)
{
    CFStringRef s = CFSTR("T\xC3\xA4rnby"); // 7 bytes of UTF-8, 6 UTF-16 units
    char buf[16];
    // A known filler makes any byte written beyond the given size visible.
    std::memset(buf, '#', sizeof buf);
    // The text takes 7 bytes and its terminator one more, so 7 is refused and 8 below is just
    // enough.
    EXPECT_FALSE(CFStringGetCString(s, buf, 7, kCFStringEncodingUTF8)) << "no room for the terminator";
    // Even after a failure the buffer holds a valid, empty C string.
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[7], '#') << "wrote past the buffer it was given";
    EXPECT_TRUE(CFStringGetCString(s, buf, 8, kCFStringEncodingUTF8));
    EXPECT_STREQ(buf, "T\xC3\xA4rnby");
    // There is plenty of room here; the call fails because the second letter has no ASCII form.
    EXPECT_FALSE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingASCII));
    EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingASCII), nullptr);
    EXPECT_TRUE(CFStringGetCString(CFSTR("ascii"), buf, sizeof buf, kCFStringEncodingASCII));
}

TEST(CFString, Compare)
{
    EXPECT_EQ(CFStringCompare(CFSTR("abc"), CFSTR("abd"), 0), kCFCompareLessThan);
    // When one string is a prefix of the other, the longer one sorts after it.
    EXPECT_EQ(CFStringCompare(CFSTR("abc"), CFSTR("ab"), 0), kCFCompareGreaterThan);
    // Without the flag the character codes decide, and "F" (0x46) comes before "f" (0x66).
    EXPECT_EQ(CFStringCompare(CFSTR("FeedBack"), CFSTR("feedback"), 0), kCFCompareLessThan);
    EXPECT_EQ(CFStringCompare(CFSTR("FeedBack"), CFSTR("feedback"), kCFCompareCaseInsensitive), kCFCompareEqualTo);
}

TEST(CFNumber, KeepsItsKind)
{
    int i = 7;
    float f = 0.25f;
    double d = 0.25;
    SInt8 c = -3;
    CFNumberRef ni = CFNumberCreate(nullptr, kCFNumberIntType, &i);
    CFNumberRef nf = CFNumberCreate(nullptr, kCFNumberFloatType, &f);
    CFNumberRef nd = CFNumberCreate(nullptr, kCFNumberDoubleType, &d);
    CFNumberRef nc = CFNumberCreate(nullptr, kCFNumberSInt8Type, &c);
    EXPECT_FALSE(CFNumberIsFloatType(ni));
    EXPECT_TRUE(CFNumberIsFloatType(nf));
    EXPECT_TRUE(CFNumberIsFloatType(nd));
    // The C type names are turned into types of fixed size: int is reported as SInt32, float as
    // Float32 and double as Float64.
    EXPECT_EQ(CFNumberGetType(ni), kCFNumberSInt32Type);
    EXPECT_EQ(CFNumberGetType(nf), kCFNumberFloat32Type);
    EXPECT_EQ(CFNumberGetType(nd), kCFNumberFloat64Type);
    // A small integer is not widened when stored.
    EXPECT_EQ(CFNumberGetType(nc), kCFNumberSInt8Type);
    for (CFNumberRef n : {ni, nf, nd, nc}) CFRelease(n);
}

TEST(CFNumber, ConversionsTruncateSaturateAndReportLoss)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // fromFloat selects whether real or integer supplies the source; the other field is unused.
    // expected is the converted value as a double, and exact is what CFNumberGetValue must return:
    // true only when nothing was lost.
    struct Case {
        const char* what;
        bool fromFloat;
        double real;
        SInt64 integer;
        CFNumberType to;
        double expected;
        bool exact;
    } cases[] = {
        {"float to int truncates", true, 3.7, 0, kCFNumberSInt32Type, 3, false},
        {"toward zero", true, -3.7, 0, kCFNumberSInt32Type, -3, false},
        {"integral float to int", true, 4.0, 0, kCFNumberSInt32Type, 4, true},
        {"float too large for SInt32", true, 1e20, 0, kCFNumberSInt32Type, INT32_MAX, false},
        {"float too small for SInt64", true, -1e300, 0, kCFNumberSInt64Type, -9223372036854775808.0, false},
        {"2^63 does not fit SInt64", true, 9223372036854775808.0, 0, kCFNumberSInt64Type, 9223372036854775807.0, false},
        {"NaN to int", true, nan, 0, kCFNumberSInt16Type, 0, false},
        {"int too large for SInt8", false, 0, 300, kCFNumberSInt8Type, 127, false},
        {"int too small for SInt16", false, 0, -40000, kCFNumberSInt16Type, -32768, false},
        {"int fits", false, 0, -128, kCFNumberSInt8Type, -128, true},
        {"int to Float32 exactly", false, 0, 7, kCFNumberFloat32Type, 7, true},
        {"2^53 + 1 has no exact double", false, 0, (SInt64(1) << 53) + 1, kCFNumberFloat64Type, 9007199254740992.0,
         false},
        {"0.1 has no exact Float32", true, 0.1, 0, kCFNumberFloat32Type, double(0.1f), false},
        {"a Float32 value converts back exactly", true, double(0.1f), 0, kCFNumberFloat32Type, double(0.1f), true},
        {"double to double", true, 0.1, 0, kCFNumberFloat64Type, 0.1, true},
        {"huge double to Float32", true, 1e300, 0, kCFNumberFloat32Type, HUGE_VAL, false},
    };
    for (const Case& c : cases) {
        CFNumberRef n = c.fromFloat ? numF64(c.real) : num(c.integer);
        double got;
        bool exact;
        // CFNumberGetValue writes through an untyped pointer, so each branch needs a variable of
        // exactly the requested type. The lossy rows read it as well, so a value must be stored
        // even when the call returns false.
        switch (c.to) {
        case kCFNumberSInt8Type: {
            SInt8 v;
            exact = CFNumberGetValue(n, c.to, &v);
            got = v;
            break;
        }
        case kCFNumberSInt16Type: {
            SInt16 v;
            exact = CFNumberGetValue(n, c.to, &v);
            got = v;
            break;
        }
        case kCFNumberSInt32Type: {
            SInt32 v;
            exact = CFNumberGetValue(n, c.to, &v);
            got = v;
            break;
        }
        case kCFNumberSInt64Type: {
            SInt64 v;
            exact = CFNumberGetValue(n, c.to, &v);
            // INT64_MAX becomes 2^63 here, and so does the literal 9223372036854775807.0 in the
            // table, so the saturated row compares equal.
            got = double(v);
            break;
        }
        case kCFNumberFloat32Type: {
            // Unlike the integer types, which stop at their limits, Float32 turns 1e300 into
            // infinity, the table's HUGE_VAL.
            Float32 v;
            exact = CFNumberGetValue(n, c.to, &v);
            got = v;
            break;
        }
        default: {
            Float64 v;
            exact = CFNumberGetValue(n, c.to, &v);
            got = v;
            break;
        }
        }
        // Exact comparison is intended, since rounding is part of what is tested. NaN converts to
        // 0, so no row has to compare a NaN with itself.
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(exact, c.exact) << c.what;
        CFRelease(n);
    }
}

TEST(CFData, AppendsAndComparesBytes)
{
    CFMutableDataRef d = CFDataCreateMutable(nullptr, 0);
    EXPECT_EQ(CFDataGetLength(d), 0);
    // Empty data still gives a pointer that is not null.
    EXPECT_NE(CFDataGetBytePtr(d), nullptr);
    const UInt8 bytes[] = {0, 1, 2, 255};
    CFDataAppendBytes(d, bytes, 4);
    // Each round doubles the length, so six rounds turn 4 bytes into 4 * 64 = 256. The source lies
    // inside the buffer being enlarged, so the append must not read it through a pointer left
    // stale by a reallocation.
    for (int i = 0; i < 6; ++i) // appending its own bytes while it grows
        CFDataAppendBytes(d, CFDataGetBytePtr(d), CFDataGetLength(d));
    ASSERT_EQ(CFDataGetLength(d), 4 * 64);
    // Doubling repeats the original four bytes, so byte i must equal bytes[i % 4].
    for (CFIndex i = 0; i < CFDataGetLength(d); ++i) ASSERT_EQ(CFDataGetBytePtr(d)[i], bytes[i % 4]) << i;
    // A write through the mutable pointer must show in the object itself, and a mutable object
    // must compare equal to an immutable one with the same bytes.
    CFDataGetMutableBytePtr(d)[0] = 9;
    CFDataRef copy = CFDataCreate(nullptr, CFDataGetBytePtr(d), CFDataGetLength(d));
    EXPECT_TRUE(CFEqual(copy, d));
    CFRelease(copy);
    CFRelease(d);
}

TEST(CFArray, RetainsWithTypeCallBacksOnly)
{
    CFStringRef s = str("element");
    CFMutableArrayRef typed = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(typed, s);
    // One reference belongs to the test and one to the array.
    EXPECT_EQ(CFGetRetainCount(s), 2);
    // Null callbacks make the array store bare pointers, so the count stays at 2 and the test must
    // keep s alive while the array uses it.
    CFMutableArrayRef plain = CFArrayCreateMutable(nullptr, 0, nullptr);
    CFArrayAppendValue(plain, s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    EXPECT_EQ(CFArrayGetCount(typed), 1);
    EXPECT_EQ(CFArrayGetValueAtIndex(typed, 0), s);
    // An index equal to the count gives nullptr here, not a read past the end.
    EXPECT_EQ(CFArrayGetValueAtIndex(typed, 1), nullptr);
    CFRelease(typed);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    CFRelease(plain);
    CFRelease(s);
}

TEST(CFDictionary, TypeCallBacksCompareByValueAndOwnTheirEntries)
{
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = str("key");
    CFNumberRef one = num(1), two = num(2);
    CFDictionarySetValue(d, key, one);
    EXPECT_EQ(CFGetRetainCount(key), 2);
    EXPECT_EQ(CFGetRetainCount(one), 2);
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("key")), one) << "found by an equal, different key";

    // The key is already present, so this leaves both the entry and the count of two unchanged.
    CFDictionaryAddValue(d, CFSTR("key"), two);
    EXPECT_EQ(CFDictionaryGetValue(d, key), one) << "add does not replace";
    CFDictionarySetValue(d, CFSTR("key"), two);
    EXPECT_EQ(CFDictionaryGetValue(d, key), two);
    EXPECT_EQ(CFGetRetainCount(one), 1) << "the replaced value is released";
    CFDictionarySetValue(d, CFSTR("key"), two); // setting the same value again keeps it alive
    EXPECT_EQ(CFGetRetainCount(two), 2);

    for (int i = 0; i < 50; ++i) {
        CFNumberRef k = num(i);
        // Each number is both key and value, and the dictionary's references keep it alive after
        // the release below.
        CFDictionarySetValue(d, k, k);
        CFRelease(k);
    }
    // Fifty numbers and the string key. This must stop the test if it fails, because the arrays
    // below are sized for 51 and CFDictionaryGetKeysAndValues is not told their size.
    ASSERT_EQ(CFDictionaryGetCount(d), 51);
    std::vector<const void*> keys(51), values(51);
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(CFDictionaryGetValue(d, keys[i]), values[i]) << "keys and values in the same order";

    CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, d);
    EXPECT_TRUE(CFEqual(copy, d));
    // The copy has its own table, so removing an entry from it must not touch d.
    CFDictionaryRemoveValue(copy, CFSTR("key"));
    EXPECT_FALSE(CFDictionaryContainsKey(copy, key));
    EXPECT_TRUE(CFDictionaryContainsKey(d, key));
    // The test and d hold one reference each; the copy gave up its own when the entry was removed.
    EXPECT_EQ(CFGetRetainCount(two), 2);
    CFRelease(copy);

    // Emptying the dictionary gives back its references at once, without waiting for the
    // dictionary itself to be released.
    CFDictionaryRemoveAllValues(d);
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    EXPECT_EQ(CFGetRetainCount(two), 1);
    CFRelease(d);
    for (CFTypeRef o : {CFTypeRef(key), CFTypeRef(one), CFTypeRef(two)}) CFRelease(o);
}

TEST(CFDictionary, NullCallBacksUsePointerIdentityAndRetainNothing)
{
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
    CFStringRef a = str("same"), b = str("same");
    CFDictionarySetValue(d, a, a);
    CFDictionarySetValue(d, b, b);
    EXPECT_EQ(CFDictionaryGetCount(d), 2) << "equal strings are different keys";
    EXPECT_EQ(CFGetRetainCount(a), 1);
    // The constant has the same text but is a third pointer, so a lookup by identity misses it.
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("same")), nullptr);
    EXPECT_EQ(CFDictionaryGetValue(d, b), b);

    // Plain pointers that are not CF objects at all.
    static int x, y;
    // Retaining, hashing or comparing these as CF objects would read two ints as object headers,
    // so this works only if the dictionary treats them as bare addresses.
    CFDictionarySetValue(d, &x, &y);
    const void* found = nullptr;
    // The separate result tells a missing key from a stored null, which CFDictionaryGetValue
    // cannot do.
    EXPECT_TRUE(CFDictionaryGetValueIfPresent(d, &x, &found));
    EXPECT_EQ(found, &y);
    CFDictionaryRemoveValue(d, &x);
    EXPECT_FALSE(CFDictionaryContainsKey(d, &x));
    CFRelease(d);
    EXPECT_EQ(CFGetRetainCount(a), 1);
    CFRelease(a);
    CFRelease(b);
}

TEST(CFDictionary, CopyStringKeysStayUsable)
{
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFCopyStringDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = str("name");
    CFDictionarySetValue(d, key, kCFBooleanTrue);
    // The test gives up its only reference, so the dictionary must hold a key of its own for the
    // lookup below to work.
    CFRelease(key);
    EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("name")), kCFBooleanTrue);
    CFRelease(d);
}

TEST(CFURL, FilePathsAndTheirURLStrings)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string here = cwd;
    // Avoids a double slash: from the root directory, here + "/relative/x" must give
    // "/relative/x".
    if (here == "/") here.clear();
    // given is turned into a plain path, without trailing or doubled slashes, and into a URL
    // string, where a directory ends in a slash and spaces and non-ASCII bytes are
    // percent-encoded.
    struct Case {
        const char* given;
        bool directory;
        std::string path, url;
    } cases[] = {
        {"/usr/lib/file.so", false, "/usr/lib/file.so", "file:///usr/lib/file.so"},
        {"/tmp/some dir/", true, "/tmp/some dir", "file:///tmp/some%20dir/"},
        {"/a//b/./c", false, "/a/b/c", "file:///a/b/c"},
        {"/", true, "/", "file:///"},
        {"relative/x", false, here + "/relative/x", "file://" + here + "/relative/x"},
        {"/T\xC3\xA4rnby", false, "/T\xC3\xA4rnby", "file:///T%C3%A4rnby"},
    };
    for (const Case& c : cases) {
        CFStringRef given = str(c.given);
        CFURLRef u = CFURLCreateWithFileSystemPath(nullptr, given, kCFURLPOSIXPathStyle, c.directory);
        ASSERT_NE(u, nullptr) << c.given;
        CFStringRef path = CFURLCopyFileSystemPath(u, kCFURLPOSIXPathStyle);
        EXPECT_EQ(text(path), c.path) << c.given;
        // The expected URL of the relative row contains the working directory unencoded, so the
        // check is skipped when that has a space in it.
        if (here.find(' ') == std::string::npos) {
            EXPECT_EQ(text(CFURLGetString(u)), c.url) << c.given;
        }
        char buf[4096];
        EXPECT_TRUE(CFURLGetFileSystemRepresentation(u, true, reinterpret_cast<UInt8*>(buf), sizeof buf));
        EXPECT_EQ(std::string(buf), c.path);
        // The size given is the path's length without its terminator: "/a/b/c" has 6 characters
        // and needs 7 bytes.
        EXPECT_FALSE(CFURLGetFileSystemRepresentation(u, true, reinterpret_cast<UInt8*>(buf), CFIndex(c.path.size())))
            << "no room for the terminator";
        // Built from raw bytes instead of a CFString, the same path must give an equal URL.
        CFURLRef same = CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>(c.given),
                                                                CFIndex(std::strlen(c.given)), c.directory);
        EXPECT_TRUE(CFEqual(u, same));
        CFRelease(same);
        CFRelease(path);
        CFRelease(u);
        CFRelease(given);
    }
    // 0xFF does not occur in UTF-8, so the path cannot become a URL string and the call returns
    // nullptr.
    EXPECT_EQ(CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>("/bad\xFF"), 5, false),
              nullptr);
}

} // namespace
