/*
 * Writes property lists as XML and binary data, reads them back, and checks what the writer and
 * the reader must refuse. Small helpers build the inputs: one makes a nested dictionary of
 * supported values, others assemble raw XML or binary bytes, including shapes that no correct
 * writer would produce. The refusal tests run each case twice, with and without an error pointer,
 * because both ways of calling must return null. Core Foundation ownership matters throughout:
 * created and copied objects are released by the test, while values fetched from a container are
 * borrowed.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The length comes from the string and not from a terminator, so NUL bytes inside s reach the
// parser. The caller releases the result.
CFDataRef dataOf(const std::string& s)
{
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(s.data()), CFIndex(s.size()));
}

std::string textOf(CFDataRef d)
{
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(d)), size_t(CFDataGetLength(d)));
}

// A missing description becomes an empty string, which the tests that expect a non-empty
// description then report.
std::string describe(CFErrorRef e)
{
    CFStringRef d = CFErrorCopyDescription(e);
    std::string s = d ? CFStringGetCStringPtr(d, kCFStringEncodingUTF8) : "";
    if (d) CFRelease(d);
    return s;
}

// Takes over the caller's reference to value: the dictionary retains its own, and the one passed
// in is released here. That lets callers create a value inside the call, but a value they want to
// keep must be retained first.
void set(CFMutableDictionaryRef d, const char* key, CFTypeRef value)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFDictionarySetValue(d, k, value);
    CFRelease(k);
    CFRelease(value);
}

CFMutableDictionaryRef newDict()
{
    // Capacity 0 sets no limit. The CFType callbacks make the dictionary retain its contents and
    // compare them by value, which valueAt needs because it looks keys up with a freshly made
    // string.
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// Something shaped like a saved state: every kind of value, nested.
CFDictionaryRef sampleState()
{
    // The caller owns the returned dictionary and must release it.
    CFMutableDictionaryRef d = newDict();
    SInt32 version = 0;
    SInt64 big = -1234567890123LL;
    // 0.5 is exact in both Float32 and Float64, so widening it on the way back does not upset the
    // equality check. 0.1 has no exact binary form, which makes it the harder value to carry
    // through text.
    Float32 half = 0.5f;
    Float64 precise = 0.1;
    // Zero bytes at the start and in the middle show that data is carried by length, here 5 bytes.
    const UInt8 blob[] = {0x00, 0x01, 0xFF, 0x00, 0x42};
    set(d, "version", CFNumberCreate(nullptr, kCFNumberSInt32Type, &version));
    set(d, "big", CFNumberCreate(nullptr, kCFNumberSInt64Type, &big));
    set(d, "half", CFNumberCreate(nullptr, kCFNumberFloat32Type, &half));
    set(d, "precise", CFNumberCreate(nullptr, kCFNumberFloat64Type, &precise));
    set(d, "name", CFStringCreateWithCString(nullptr, "T\xC3\xA4rnby <&> \"echo\"", kCFStringEncodingUTF8));
    set(d, "data", CFDataCreate(nullptr, blob, sizeof blob));
    set(d, "on", CFRetain(kCFBooleanTrue));
    set(d, "off", CFRetain(kCFBooleanFalse));
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFMutableDictionaryRef inner = newDict();
    set(inner, "empty-array", CFArrayCreate(nullptr, nullptr, 0, &kCFTypeArrayCallBacks));
    set(inner, "empty-dict", newDict());
    // The array retains inner, so the local reference can go right after. The constant string
    // needs no release, and list itself is handed over to set.
    CFArrayAppendValue(list, inner);
    CFArrayAppendValue(list, CFSTR(""));
    CFRelease(inner);
    set(d, "list", list);
    return d;
}

// Returns a borrowed reference that lives only as long as plist, or null when the key is absent.
// Callers must not release it.
CFTypeRef valueAt(CFPropertyListRef plist, const char* key)
{
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist), k);
    CFRelease(k);
    return v;
}

TEST(CFPropertyList, NestedDictionaryRoundTripsInBothFormats)
{
    CFDictionaryRef original = sampleState();
    for (CFPropertyListFormat format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
        CFErrorRef error = nullptr;
        CFDataRef bytes = CFPropertyListCreateData(nullptr, original, format, 0, &error);
        // ASSERT rather than EXPECT, since everything after this uses the data.
        ASSERT_NE(bytes, nullptr) << describe(error);
        EXPECT_EQ(error, nullptr);
        CFPropertyListFormat seen = 0;
        CFPropertyListRef back = CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, &seen, &error);
        ASSERT_NE(back, nullptr) << describe(error);
        EXPECT_EQ(seen, format);
        // Numbers compare by value here, so the 32-bit version still equals the 64-bit one that is
        // read back. The type checks below cover what equality cannot see.
        EXPECT_TRUE(CFEqual(back, original)) << format;

        // Integers come back as integers, floats (a Float32 too) as Float64.
        auto version = static_cast<CFNumberRef>(valueAt(back, "version"));
        auto half = static_cast<CFNumberRef>(valueAt(back, "half"));
        auto precise = static_cast<CFNumberRef>(valueAt(back, "precise"));
        EXPECT_FALSE(CFNumberIsFloatType(version));
        EXPECT_EQ(CFNumberGetType(version), kCFNumberSInt64Type);
        EXPECT_EQ(CFNumberGetType(half), kCFNumberFloat64Type);
        Float64 p = 0;
        EXPECT_TRUE(CFNumberGetValue(precise, kCFNumberFloat64Type, &p));
        // An exact comparison on purpose: a writer that printed too few digits would give a
        // neighbouring double and fail here.
        EXPECT_EQ(p, 0.1) << "reals keep every bit";
        CFRelease(back);
        CFRelease(bytes);
    }
    CFRelease(original);
}

TEST(CFPropertyList, XMLIsTextAPersonCanRead)
{
    CFDictionaryRef original = sampleState();
    CFDataRef bytes = CFPropertyListCreateData(nullptr, original, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    ASSERT_NE(bytes, nullptr);
    std::string xml = textOf(bytes);
    for (const char* expected :
         {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<key>version</key>", "<integer>0</integer>",
          "<integer>-1234567890123</integer>", "<real>0.5</real>", "<true/>", "<false/>",
          "<string>T\xC3\xA4rnby &lt;&amp;&gt; \"echo\"</string>", "<data>", "<array>", "\n"})
        EXPECT_NE(xml.find(expected), std::string::npos) << expected << " missing from\n" << xml;
    // Keys in a stable, sorted order so that saved files compare cleanly.
    EXPECT_LT(xml.find("<key>big</key>"), xml.find("<key>data</key>"));
    // sampleState inserts "on" before "off", so this order cannot come from insertion; it needs
    // sorting, where f comes before n.
    EXPECT_LT(xml.find("<key>off</key>"), xml.find("<key>on</key>"));
    CFRelease(bytes);
    CFRelease(original);
}

TEST(CFPropertyList, MutableContainersCanBeChanged)
{
    CFDataRef bytes = dataOf("<plist><dict><key>a</key><array><integer>1</integer></array></dict></plist>");
    CFPropertyListRef plist =
        CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListMutableContainers, nullptr, nullptr);
    ASSERT_NE(plist, nullptr);
    // CFPropertyListRef is a pointer to const, so changing the containers takes a cast. That is
    // valid only because the list was read with mutable containers.
    auto d = static_cast<CFMutableDictionaryRef>(const_cast<void*>(plist));
    // The nested array must be mutable too, not just the outermost dictionary. It is borrowed from
    // d and goes away with plist.
    auto a = static_cast<CFMutableArrayRef>(const_cast<void*>(CFDictionaryGetValue(d, CFSTR("a"))));
    CFArrayAppendValue(a, CFSTR("more"));
    CFDictionarySetValue(d, CFSTR("b"), kCFBooleanTrue);
    EXPECT_EQ(CFArrayGetCount(a), 2);
    EXPECT_EQ(CFDictionaryGetCount(d), 2);
    CFRelease(plist);
    CFRelease(bytes);
}

TEST(CFPropertyList, WritingRefusesWhatIsNotAPropertyList)
{
    CFMutableDictionaryRef numberKey = newDict();
    SInt32 one = 1;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    // The dictionary itself accepts a number as a key, so the refusal has to come from the writer.
    CFDictionarySetValue(numberKey, n, n);
    CFMutableDictionaryRef urlValue = newDict();
    set(urlValue, "where",
        CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8*>("/x"), 2, false));
    // With retaining callbacks the array would hold a reference to itself, and the release at the
    // end could not free it.
    CFMutableArrayRef self = CFArrayCreateMutable(nullptr, 0, nullptr); // contains itself, unretained
    CFArrayAppendValue(self, self);

    struct Case {
        const char* what;
        CFPropertyListRef plist;
        CFPropertyListFormat format;
    } cases[] = {
        {"a number as a key", numberKey, kCFPropertyListXMLFormat_v1_0},
        {"a URL as a value", urlValue, kCFPropertyListBinaryFormat_v1_0},
        {"an array that contains itself", self, kCFPropertyListXMLFormat_v1_0},
        {"the OpenStep format", n, kCFPropertyListOpenStepFormat},
        {"nothing", nullptr, kCFPropertyListXMLFormat_v1_0},
    };
    for (const Case& c : cases) {
        CFErrorRef error = nullptr;
        EXPECT_EQ(CFPropertyListCreateData(nullptr, c.plist, c.format, 0, &error), nullptr) << c.what;
        // The following lines read and release the error, so a missing one has to end the test
        // here.
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_FALSE(describe(error).empty()) << c.what;
        CFRelease(error);
        EXPECT_EQ(CFPropertyListCreateData(nullptr, c.plist, c.format, 0, nullptr), nullptr) << c.what;
    }
    CFRelease(self);
    CFRelease(urlValue);
    CFRelease(numberKey);
    CFRelease(n);
}

// A binary property list from raw objects, with 4-byte offsets and references.
std::string binaryPlist(const std::vector<std::string>& objects, uint32_t top, uint64_t claimedObjects = 0)
{
    // Writes the low n bytes of v with the most significant first: be(22, 4) gives 00 00 00 16 in
    // hex.
    auto be = [](uint64_t v, int n) {
        std::string s;
        for (int i = n - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
        return s;
    };
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& o : objects) {
        // Offsets count from the start of the file, so the first object is at 8, just after the
        // header.
        offsets.push_back(out.size());
        out += o;
    }
    uint64_t table = out.size();
    for (uint64_t off : offsets) out += be(off, 4);
    // The two fours declare the width of offsets and of references. They must match be(off, 4)
    // above and the four bytes that ref produces.
    out += std::string(6, '\0') + char(4) + char(4);
    // A claimedObjects of 0 means the real count. Any other value goes in unchecked, and so does
    // top, which lets a test describe objects that are not there.
    out += be(claimedObjects ? claimedObjects : objects.size(), 8) + be(top, 8) + be(table, 8);
    return out;
}

// Encodes an object index as four big-endian bytes. The index is not checked against the object
// list, so tests can build dangling and circular references.
std::string ref(uint32_t index)
{
    std::string s;
    for (int i = 3; i >= 0; --i) s += char((index >> (8 * i)) & 0xFF);
    return s;
}

std::string nestedXML(int depth)
{
    std::string s = "<plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) s += "<array>";
    for (int i = 0; i < depth; ++i) s += "</array>";
    return s + "</plist>";
}

// Object i is an array whose one element is object i + 1, and the last is an empty array. Depth 3
// gives 0 -> 1 -> 2, with 2 empty.
std::vector<std::string> nestedBinaryObjects(int depth)
{
    std::vector<std::string> objects;
    for (int i = 0; i + 1 < depth; ++i) objects.push_back("\xA1" + ref(uint32_t(i + 1)));
    objects.push_back(std::string("\xA0"));
    return objects;
}

TEST(CFPropertyList, DeepButReasonableNestingIsRead)
{
    for (const std::string& input : {nestedXML(300), binaryPlist(nestedBinaryObjects(300), 0)}) {
        CFDataRef bytes = dataOf(input);
        CFErrorRef error = nullptr;
        CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, bytes, 0, nullptr, &error);
        ASSERT_NE(plist, nullptr) << describe(error);
        int depth = 0;
        // Steps inward while an array has exactly one element. The innermost of the 300 is empty,
        // so the walk takes 299 steps.
        for (CFTypeRef v = plist; CFArrayGetCount(static_cast<CFArrayRef>(v)) == 1;
             v = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(v), 0))
            ++depth;
        EXPECT_EQ(depth, 299);
        CFRelease(plist);
        CFRelease(bytes);
    }
}

TEST(CFPropertyList, MalformedInputIsRefusedWithAnError)
{
    std::vector<std::string> sharedTwice; // each array holds the next one twice: 2^60 nodes as a tree
    // No cycle and only 61 small objects, so neither a cycle check nor the input size reveals the
    // growth; the reader has to bound the total it expands.
    for (uint32_t i = 0; i < 60; ++i) sharedTwice.push_back("\xA2" + ref(i + 1) + ref(i + 1));
    sharedTwice.push_back(std::string("\x10\x01", 2));
    // A dictionary with the key "ok" and the value 7. Its objects start at 8, 17 and 20, the
    // offset table at 22 and the trailer at 34, for 66 bytes in all.
    std::string good = binaryPlist({"\xD1" + ref(1) + ref(2), "\x52ok", std::string("\x10\x07", 2)}, 0);
    std::string unclosed = "<plist version=\"1.0\">";
    for (int i = 0; i < 200000; ++i) unclosed += "<array><string>x</string>";

    struct Case {
        const char* what;
        // A std::string keeps embedded NULs, provided the literal is given an explicit length as
        // in the NUL cases below.
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"not a property list", "this is not a property list"},
        {"OpenStep text", "{ a = b; }"},
        {"truncated XML", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><integer>1"},
        {"mismatched tags", "<plist version=\"1.0\"><dict><key>a</key><string>x</array></dict></plist>"},
        {"value without a key", "<plist version=\"1.0\"><dict><string>x</string></dict></plist>"},
        {"a string that is not UTF-8", "<plist version=\"1.0\"><string>\xC0\xAF</string></plist>"},
        {"a date", "<plist version=\"1.0\"><date>2020-01-01T00:00:00Z</date></plist>"},
        {"XML nested far too deeply", nestedXML(100000)},
        {"XML opened far too deeply and never closed", unclosed},
        {"binary truncated", good.substr(0, good.size() - 5)},
        {"binary header only", "bplist00"},
        {"binary with a missing object", binaryPlist({"\xA1" + ref(7)}, 0)},
        {"binary with a cycle", binaryPlist({"\xA1" + ref(1), "\xA1" + ref(0)}, 0)},
        {"binary top object out of range", binaryPlist({std::string("\x10\x01", 2)}, 3)},
        {"binary claiming more objects than it has", binaryPlist({std::string("\x10\x01", 2)}, 0, 1u << 30)},
        {"binary nested far too deeply", binaryPlist(nestedBinaryObjects(100000), 0)},
        {"binary key with a NUL", binaryPlist({"\xD1" + ref(1) + ref(2),
                                               std::string("\x53"
                                                           "a\0b",
                                                           4),
                                               "\x51x"},
                                              0)},
        {"binary UTF-16 key with a NUL",
         binaryPlist({"\xD1" + ref(1) + ref(2), std::string("\x61\0\0", 3), "\x51x"}, 0)},
        {"binary key that is a number", binaryPlist({"\xD1" + ref(1) + ref(1), std::string("\x10\x01", 2)}, 0)},
        {"XML with a NUL byte", std::string("<plist><dict><key>a") + '\0' + "b</key><string>x</string></dict></plist>"},
        {"binary that expands without bound", binaryPlist(sharedTwice, 0)},
    };
    {
        // If binaryPlist produced a bad layout, the binary cases would be refused for that reason
        // and prove nothing about the flaw each one names.
        CFDataRef bytes = dataOf(good);
        CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, bytes, 0, nullptr, nullptr);
        ASSERT_NE(plist, nullptr) << "the well-formed binary list the broken ones derive from";
        CFRelease(plist);
        CFRelease(bytes);
    }
    for (const Case& c : cases) {
        CFDataRef bytes = dataOf(c.bytes);
        CFErrorRef error = nullptr;
        CFPropertyListFormat format = -1;
        CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, bytes, 0, &format, &error);
        EXPECT_EQ(plist, nullptr) << c.what;
        // EXPECT does not stop the test, so a list that was wrongly accepted still has to be
        // released.
        if (plist) CFRelease(plist);
        ASSERT_NE(error, nullptr) << c.what;
        EXPECT_EQ(CFGetTypeID(error), CFErrorGetTypeID());
        EXPECT_NE(CFErrorGetCode(error), 0) << c.what;
        EXPECT_FALSE(describe(error).empty()) << c.what;
        CFRelease(error);
        EXPECT_EQ(CFPropertyListCreateWithData(nullptr, bytes, 0, nullptr, nullptr), nullptr) << c.what;
        CFRelease(bytes);
    }
    // Null data is refused as well, even with no error pointer to report through.
    EXPECT_EQ(CFPropertyListCreateWithData(nullptr, nullptr, 0, nullptr, nullptr), nullptr);
}

} // namespace
