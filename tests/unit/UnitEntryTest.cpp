// The component as a host finds and opens it: registration, entry point,
// selectors, concurrent opens and running out of memory while opening.
#include "AllocationHooks.h"
#include "UnitHost.h"

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

using namespace unithost;

// Reaches the component along two roads, the platform's registry and the exported entry function,
// and checks how it opens and answers on both. Tarnby() supplies the registered component; Entry
// looks the function up by name, and CallEntry packs a selector into a parameter record for it.
// The instance storage of an open unit links the two roads, since the raw calls hand it over in
// place of an instance. The last test arms an allocation hook around an open and has to disarm it
// before checking.
AudioComponentEntryProc Entry()
{
    CFBundleRef bundle = AudioComponentGetBundle(Tarnby());
    EXPECT_NE(bundle, nullptr);
    return reinterpret_cast<AudioComponentEntryProc>(CFBundleGetFunctionPointerForName(bundle, CFSTR("TarnbyEntry")));
}

// A call with no arguments, sent straight to the entry point.
OSStatus CallEntry(SInt16 what, void* storage, long argument = 0, bool withArgument = false)
{
    // The record is cast to ComponentParameters, so its layout has to match: four bytes of header,
    // four of padding, and the long arguments from offset 8.
    struct {
        UInt8 flags;
        UInt8 paramSize;
        SInt16 what;
        UInt32 padding;
        long params[1];
    } record{0, UInt8(withArgument ? sizeof(long) : 0), what, 0, {argument}};
    return Entry()(reinterpret_cast<ComponentParameters*>(&record), storage);
}

TEST(UnitEntry, TheRegistryFindsTheComponentByItsCodes)
{
    ASSERT_NE(Tarnby(), nullptr);
    const AudioComponentDescription want = TarnbyDescription();
    // A null start searches from the front, so the first match has to be this component.
    EXPECT_EQ(AudioComponentFindNext(nullptr, &want), Tarnby());

    AudioComponentDescription got{};
    ASSERT_EQ(AudioComponentGetDescription(Tarnby(), &got), noErr);
    EXPECT_EQ(got.componentType, kAudioUnitType_Effect);
    EXPECT_EQ(got.componentSubType, want.componentSubType);
    EXPECT_EQ(got.componentManufacturer, want.componentManufacturer);

    CFStringRef name = nullptr;
    ASSERT_EQ(AudioComponentCopyName(Tarnby(), &name), noErr);
    char text[64] = {};
    ASSERT_TRUE(CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8));
    EXPECT_STREQ(text, TARNBY_COMPONENT_NAME);
    CFRelease(name);

    UInt32 version = 0;
    ASSERT_EQ(AudioComponentGetVersion(Tarnby(), &version), noErr);
    EXPECT_EQ(version, UInt32(TARNBY_VERSION));
    // The number is the text's three parts, 0xMMMMmmpp.
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(TARNBY_VERSION_STRING, "%u.%u.%u", &major, &minor, &patch), 3);
    // For 1.2.3 this gives 65536 + 512 + 3 = 66051, or 0x00010203. Minor and patch have to stay
    // below 256, or they would run into the part above them.
    EXPECT_EQ(version, (major << 16) | (minor << 8) | patch);

    CFBundleRef bundle = AudioComponentGetBundle(Tarnby());
    ASSERT_NE(bundle, nullptr);
    struct {
        const char* key;
        const char* value;
    } keys[] = {{"CFBundleIdentifier", TARNBY_BUNDLE_IDENTIFIER},
                {"CFBundleExecutable", "Tarnby"},
                {"CFBundleName", "Tarnby"},
                {"CFBundleVersion", TARNBY_VERSION_STRING},
                {"CFBundleShortVersionString", TARNBY_VERSION_STRING}};
    for (const auto& k : keys) {
        CFStringRef key = CFStringCreateWithCString(nullptr, k.key, kCFStringEncodingUTF8);
        // The value belongs to the bundle and is not released; the key was created here, so it is.
        CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, key);
        CFRelease(key);
        ASSERT_NE(value, nullptr) << k.key;
        // The type is checked first because the cast to CFStringRef below checks nothing.
        ASSERT_EQ(CFGetTypeID(value), CFStringGetTypeID()) << k.key;
        char v[128] = {};
        CFStringGetCString(static_cast<CFStringRef>(value), v, sizeof v, kCFStringEncodingUTF8);
        EXPECT_STREQ(v, k.value) << k.key;
    }
}

TEST(UnitEntry, CanDoVersionUnknownSelectorsAndNullInstance)
{
    Instance unit;
    ASSERT_NE(unit.get(), nullptr);
    for (SInt16 sel = -12; sel <= 30; ++sel) {
        const bool expected =
            (sel >= -4 && sel <= -1) || (sel >= 1 && sel <= 7) || sel == 9 || sel == 10 || (sel >= 14 && sel <= 18);
        EXPECT_EQ(AudioComponentInstanceCanDo(unit, sel) != 0, expected) << sel;
    }
    UInt32 version = 0;
    EXPECT_EQ(AudioComponentInstanceGetVersion(unit, &version), noErr);
    EXPECT_EQ(version, UInt32(TARNBY_VERSION));

    Handle storage = GetComponentInstanceStorage(unit);
    ASSERT_NE(storage, nullptr);
    // The gaps in the accepted ranges above, the nearest values outside them (-5 and 19) and two
    // far ones.
    for (SInt16 sel : {SInt16(-5), SInt16(-100), SInt16(0), SInt16(8), SInt16(11), SInt16(12), SInt16(13), SInt16(19),
                       SInt16(0x7FFF)})
        EXPECT_EQ(CallEntry(sel, storage), badComponentSelector) << sel;
    EXPECT_EQ(badComponentSelector, -2147450878);

    // These selectors are known ones, so it is the null storage that gets them refused.
    for (SInt16 sel : {SInt16(1), SInt16(2), SInt16(9), SInt16(-2)})
        EXPECT_EQ(CallEntry(sel, nullptr), paramErr) << sel;
    EXPECT_EQ(AudioUnitInitialize(nullptr), paramErr);
}

TEST(UnitEntry, OpenAndCloseFromEightThreadsAtOnce)
{
    ASSERT_NE(Tarnby(), nullptr);
    std::atomic<int> failures{0};
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                AudioComponentInstance unit = nullptr;
                if (AudioComponentInstanceNew(Tarnby(), &unit) != noErr || unit == nullptr) {
                    ++failures;
                    continue;
                }
                ++opened;
                // Thread 3 in round 7 writes 307. No two rounds share a mark, so a value leaking
                // between instances shows. Marks go up to 739, beyond the parameter's published
                // top of 127, and still have to come back unchanged.
                const float mark = float(t * 100 + i);
                AudioUnitParameterValue back = 0;
                if (AudioUnitSetParameter(unit, 4, kAudioUnitScope_Global, 0, mark, 0) != noErr ||
                    AudioUnitGetParameter(unit, 4, kAudioUnitScope_Global, 0, &back) != noErr || back != mark ||
                    AudioUnitInitialize(unit) != noErr)
                    ++failures;
                // Closed while still initialized, with no uninitialize call before it.
                if (AudioComponentInstanceDispose(unit) != noErr) ++failures;
            }
        });
    }
    // The threads use locals by reference, so they have to end before the counts are read.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(opened.load(), 8 * 40);
}

TEST(UnitEntry, OutOfMemoryWhileOpeningGivesMemFullAndNoInstance)
{
    ASSERT_NE(Tarnby(), nullptr);
    // Fail each allocation of the open path in turn, until an open needs no
    // more than were failed.
    long failedAt = 0;
    for (long n = 1; n < 10000; ++n) {
        // A non-null start value, so that the null expected after a failure must have been written
        // by the call.
        AudioComponentInstance unit = reinterpret_cast<AudioComponentInstance>(0x1);
        FailOperatorNewAt(n);
        const OSStatus err = AudioComponentInstanceNew(Tarnby(), &unit);
        // If an open needed three allocations, n = 1, 2 and 3 would be reached and fail; at n = 4
        // the count would stop at 3 and the open succeed.
        const bool reached = OperatorNewCallsSinceArmed() == n;
        // Disarmed before the checks, whose own messages may allocate.
        FailOperatorNewAt(0);
        if (!reached) {
            ASSERT_EQ(err, noErr);
            ASSERT_NE(unit, nullptr);
            EXPECT_EQ(AudioComponentInstanceDispose(unit), noErr);
            break;
        }
        failedAt = n;
        EXPECT_EQ(err, memFullErr) << "allocation " << n;
        EXPECT_EQ(unit, nullptr) << "allocation " << n;
    }
    // At least the unit object itself was failed; the leak checker of the
    // sanitizer build shows that nothing made on the way was kept.
    EXPECT_GE(failedAt, 2);
    Instance after;
    EXPECT_NE(after.get(), nullptr);
}

} // namespace
