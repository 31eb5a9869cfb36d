// Parameter list, info and value strings, and the band controls, through the
// host's property calls.
#include "UnitHost.h"

#include <AudioToolbox/AudioToolbox.h>

#include <cmath>
#include <limits>

namespace {

using namespace unithost;

// Reads the parameter descriptions and works the five band controls through property calls. A band
// write stores the float as given and recomputes the eight filter taps, parameters 6 to 13, from
// the five bands; the tests write bands and read the taps back as parameters. A direct tap write
// leaves the bands alone, so the latest write decides what a tap holds. The listener tests look at
// the order of the news: the taps are stored and announced before the band's own property change.
TEST(UnitParameterProperties, ListInfoAndValueStrings)
{
    Instance unit;
    UInt32 size = 0;
    Boolean writable = true;
    ASSERT_EQ(
        AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, &size, &writable),
        noErr);
    ASSERT_EQ(size, 14 * sizeof(AudioUnitParameterID));
    AudioUnitParameterID ids[14] = {};
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, ids, &size),
              noErr);
    for (UInt32 i = 0; i < 14; ++i) EXPECT_EQ(ids[i], i);

    const char* names[14] = {"Dry(L)",    "Dry(R)",    "Wet(L)",    "Wet(R)",    "FeedBack",  "Delay",     "Filter a0",
                             "Filter a1", "Filter a2", "Filter a3", "Filter a4", "Filter a5", "Filter a6", "Filter a7"};
    const float defaults[14] = {127, 127, 50, -50, -70, 6, 127, 0, 0, 0, 0, 0, 0, 0};
    for (UInt32 id = 0; id < 14; ++id) {
        SCOPED_TRACE(id);
        AudioUnitParameterInfo info{};
        // The size goes in and out of the call, so it is set again for each read.
        size = sizeof info;
        ASSERT_EQ(
            AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, id, &info, &size),
            noErr);
        EXPECT_STREQ(info.name, names[id]);
        char cf[64] = {};
        ASSERT_NE(info.cfNameString, nullptr);
        CFStringGetCString(info.cfNameString, cf, sizeof cf, kCFStringEncodingUTF8);
        EXPECT_STREQ(cf, names[id]);
        // Readable, writable and with a CFString name (bits 30, 31 and 27). The bit that would ask
        // the caller to release the name is not set, so the test does not release it.
        EXPECT_EQ(info.flags, 0xC8000000u);
        EXPECT_EQ(info.unit, kAudioUnitParameterUnit_Indexed);
        // Parameter 5 counts delay steps from 0 to 15; the others share one signed range.
        EXPECT_EQ(info.minValue, id == 5 ? 0.0f : -128.0f);
        EXPECT_EQ(info.maxValue, id == 5 ? 15.0f : 127.0f);
        EXPECT_EQ(info.defaultValue, defaults[id]);
    }

    // The first row is one past the last id and the second a valid id in the wrong scope. Value
    // strings are refused even for valid parameters.
    struct Failure {
        AudioUnitPropertyID id;
        AudioUnitScope scope;
        AudioUnitElement element;
        OSStatus result;
    } failures[] = {
        {kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 14, kAudioUnitErr_InvalidParameter},
        {kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Input, 0, kAudioUnitErr_InvalidParameter},
        {kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global, 5, kAudioUnitErr_InvalidProperty},
        {kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty},
    };
    for (const Failure& f : failures) {
        AudioUnitParameterInfo info{};
        size = sizeof info;
        EXPECT_EQ(AudioUnitGetProperty(unit, f.id, f.scope, f.element, &info, &size), f.result)
            << f.id << " " << f.scope << " " << f.element;
    }
    EXPECT_EQ(AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global, 5, &size,
                                       &writable),
              kAudioUnitErr_InvalidProperty);
}

// ---- band controls

constexpr float kAny = std::numeric_limits<float>::quiet_NaN(); // not checked

struct BandCase {
    const char* what;
    float bands[5];
    float taps[8]; // a zero's sign is checked too
};

// The bands are summed before a tap's fraction is dropped: the single rows for bands 0, 1, 3 and 4
// give tap 0 as 7, 15, 31 and 55, together 108, yet with those four on it is 111. Dropping goes
// towards zero and keeps the sign, hence entries of -0.0. Tap 5 has a small negative sum: still
// -0.0 at a hundred times the defaults, -1 at 720 times. With a huge top band the taps end at 127
// or -128, following the signs of the band 4 row.
const BandCase kBandCases[] = {
    {"defaults", {1, 1, 1, 1, 1}, {127, 0, 0, 0, 0, -0.0f, 0, 0}},
    {"band 0", {1, 0, 0, 0, 0}, {7, 7, 7, 7, 7, 7, 7, 7}},
    {"band 1", {0, 1, 0, 0, 0}, {15, 14, 11, 6, 0, -6, -11, -14}},
    {"band 3", {0, 0, 0, 1, 0}, {31, 6, -27, -14, 15, 14, -4, -6}},
    {"band 4", {0, 0, 0, 0, 1}, {55, -39, 7, 11, -7, -5, 7, 1}},
    // Taps beyond the published -128..127 are held at its ends.
    {"twice the defaults", {2, 2, 2, 2, 2}, {127, kAny, kAny, kAny, kAny, kAny, kAny, kAny}},
    {"top band at the slider's end", {1, 1, 1, 1, 2}, {127, -39, 7, 11, -7, -5, 7, 1}},
    {"mixed", {0.5f, 1.5f, 0.25f, 2, 0.75f}, {127, 10, -27, -10, 25, 17, -16, -26}},
    {"minus the defaults", {-1, -1, -1, -1, -1}, {-127, -0.0f, 0, -0.0f, 0, 0, 0, -0.0f}},
    {"band 2 off", {1, 1, 0, 1, 1}, {111, -11, 0, 11, 15, 11, 0, -11}},
    {"a hundred", {100, 100, 100, 100, 100}, {127, 0, 0, 0, 0, -0.0f, 0, 0}},
    {"seven hundred twenty", {720, 720, 720, 720, 720}, {127, kAny, kAny, kAny, kAny, -1, kAny, kAny}},
    {"huge top band", {1, 1, 1, 1, 1e30f}, {127, -128, 127, 127, -128, -128, 127, 127}},
    {"huge negative", {-1e30f, -1e30f, -1e30f, -1e30f, -1e30f}, {-128, kAny, kAny, kAny, kAny, kAny, kAny, kAny}},
    // An infinite band times the matrix's zero for tap 2 is not a number.
    {"infinite band 2", {1, 1, std::numeric_limits<float>::infinity(), 1, 1}, {127, 127, 0, -128, -128, -128, 0, 127}},
};

// The array is taken by reference to keep its length of 8 in the type.
void ExpectTaps(const Instance& unit, const float (&taps)[8])
{
    for (UInt32 i = 0; i < 8; ++i) {
        // NaN marks a tap the row leaves open. It has to be skipped, as it does not even equal
        // itself.
        if (std::isnan(taps[i])) continue;
        const float got = unit.Parameter(6 + i);
        EXPECT_EQ(got, taps[i]) << "tap " << i;
        // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(got), std::signbit(taps[i])) << "sign of tap " << i;
    }
}

TEST(UnitBands, EachWriteRecomputesAllEightTapsFromAllFiveBands)
{
    for (const BandCase& c : kBandCases) {
        SCOPED_TRACE(c.what);
        Instance unit;
        // The last write computes the taps from all five.
        for (UInt32 b = 0; b < 5; ++b) ASSERT_EQ(unit.SetBand(b, c.bands[b]), noErr);
        ExpectTaps(unit, c.taps);
        // The bands come back as written even where the taps were clamped, 1e30 and infinity
        // included.
        for (UInt32 b = 0; b < 5; ++b) EXPECT_EQ(unit.Band(b), c.bands[b]);
    }
}

TEST(UnitBands, InfoGetAndValuesReadBackExactly)
{
    Instance unit;
    for (UInt32 b = 0; b < 5; ++b) {
        UInt32 size = 0;
        Boolean writable = false;
        // Element 3 is accepted here just as element 0 is elsewhere.
        ASSERT_EQ(AudioUnitGetPropertyInfo(unit, kProperty_Band0 + b, kAudioUnitScope_Global, 3, &size, &writable),
                  noErr);
        EXPECT_EQ(size, 4u);
        EXPECT_TRUE(writable);
    }
    ASSERT_EQ(unit.SetBand(3, 0.73f), noErr);
    EXPECT_EQ(unit.Band(3), 0.73f);
    // Any float is kept as it is.
    const float odd[] = {-0.0f, 1e30f, std::numeric_limits<float>::infinity()};
    for (float v : odd) {
        ASSERT_EQ(unit.SetBand(1, v), noErr);
        const float back = unit.Band(1);
        // Bytes are compared because -0.0 == 0.0 would hide a lost sign.
        EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << v;
    }
}

TEST(UnitBands, DirectTapSetsLeaveTheBandsAlone)
{
    Instance unit;
    unit.SetParameter(8, 50);
    for (UInt32 b = 0; b < 5; ++b) EXPECT_EQ(unit.Band(b), 1.0f);
    EXPECT_EQ(unit.Parameter(8), 50.0f);
    // Writes the value the band already has. The taps are computed all the same, so tap 2 goes
    // from 50 back to its default 0.
    ASSERT_EQ(unit.SetBand(4, 1.0f), noErr);
    EXPECT_EQ(unit.Parameter(8), 0.0f);
}

TEST(UnitBands, ShortSetsAndOtherScopesChangeNothing)
{
    Instance unit;
    unit.SetParameter(7, 33);
    const Float32 value = 0.5f;
    // A Float32 takes 4 bytes, so each of these sizes is too short.
    for (UInt32 size : {0u, 1u, 2u, 3u}) {
        // 64001 is band 1, written as a plain number so that the test also holds the id itself in
        // place.
        const OSStatus err = AudioUnitSetProperty(unit, 64001, kAudioUnitScope_Global, 0, &value, size);
        // A size of 0 with data is refused by the base classes already.
        EXPECT_TRUE(err == kAudioUnitErr_InvalidPropertyValue || (size == 0 && err == paramErr)) << size << " " << err;
    }
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
        EXPECT_EQ(AudioUnitSetProperty(unit, 64001, scope, 0, &value, sizeof value), kAudioUnitErr_InvalidProperty);
        Float32 out = 0;
        UInt32 size = sizeof out;
        EXPECT_EQ(AudioUnitGetProperty(unit, 64001, scope, 0, &out, &size), kAudioUnitErr_InvalidProperty);
        Boolean writable;
        EXPECT_EQ(AudioUnitGetPropertyInfo(unit, 64001, scope, 0, &size, &writable), kAudioUnitErr_InvalidProperty);
    }
    EXPECT_EQ(unit.Band(1), 1.0f);
    // A recompute would have put tap 1 back to 0, so 33 shows that the refused sets did not get
    // that far.
    EXPECT_EQ(unit.Parameter(7), 33.0f);
}

// What a property listener sees when it is called for the band property.
struct PropertyCall {
    int calls = 0;
    AudioUnitPropertyID id = 0;
    // 99 is neither the scope nor the element expected, so a field left unset is noticed.
    AudioUnitScope scope = 99;
    AudioUnitElement element = 99;
    float taps[8] = {};
};

void OnProperty(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element)
{
    PropertyCall& c = *static_cast<PropertyCall*>(refCon);
    ++c.calls;
    c.id = id;
    c.scope = scope;
    c.element = element;
    // Read during the call itself: a look after the set could not tell whether the taps were
    // stored before the listener ran or after.
    for (UInt32 i = 0; i < 8; ++i) AudioUnitGetParameter(unit, 6 + i, kAudioUnitScope_Global, 0, &c.taps[i]);
}

TEST(UnitBands, ThePropertyListenerIsToldAfterAllTapsAreStored)
{
    Instance unit;
    PropertyCall call;
    ASSERT_EQ(AudioUnitAddPropertyListener(unit, 64002, &OnProperty, &call), noErr);
    const Float32 off = 0.0f;
    // Element 7 is accepted and has to reach the listener as it was given.
    ASSERT_EQ(AudioUnitSetProperty(unit, 64002, kAudioUnitScope_Global, 7, &off, sizeof off), noErr);
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.id, 64002u);
    EXPECT_EQ(call.scope, kAudioUnitScope_Global);
    EXPECT_EQ(call.element, 7u);
    // The same taps as in the row with band 2 off, since the other four bands are still at 1.
    const float expected[8] = {111, -11, 0, 11, 15, 11, 0, -11};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(call.taps[i], expected[i]) << i;
    // Removed while the record still exists. It is destroyed before the unit, which would
    // otherwise be left with a pointer to it.
    EXPECT_EQ(AudioUnitRemovePropertyListenerWithUserData(unit, 64002, &OnProperty, &call), noErr);
}

struct SeenEvent {
    AudioUnitEventType type;
    UInt32 id;
    // Set to 0 for a property change, where the value is not recorded.
    float value;
};

void OnEvent(void* refCon, void*, const AudioUnitEvent* e, UInt64, AudioUnitParameterValue value)
{
    auto& seen = *static_cast<std::vector<SeenEvent>*>(refCon);
    // The argument is a union, so the event type decides which member may be read.
    if (e->mEventType == kAudioUnitEvent_PropertyChange)
        seen.push_back({e->mEventType, e->mArgument.mProperty.mPropertyID, 0});
    else
        seen.push_back({e->mEventType, e->mArgument.mParameter.mParameterID, value});
}

TEST(UnitBands, AListenerSeesEightTapEventsThenTheBandEvent)
{
    Instance unit;
    std::vector<SeenEvent> seen;
    AUEventListenerRef listener = nullptr;
    // The listener is tied to this thread's run loop: its events arrive when the loop below runs
    // it, so the vector needs no lock.
    ASSERT_EQ(
        AUEventListenerCreate(&OnEvent, &seen, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0.01f, 0.01f, &listener),
        noErr);
    AudioUnitEvent e{};
    for (UInt32 id = 6; id < 14; ++id) {
        e.mEventType = kAudioUnitEvent_ParameterValueChange;
        e.mArgument.mParameter = {unit, id, kAudioUnitScope_Global, 0};
        ASSERT_EQ(AUEventListenerAddEventType(listener, nullptr, &e), noErr);
    }
    e.mEventType = kAudioUnitEvent_PropertyChange;
    // Element 0 is the one SetBand writes to.
    e.mArgument.mProperty = {unit, 64002, kAudioUnitScope_Global, 0};
    ASSERT_EQ(AUEventListenerAddEventType(listener, nullptr, &e), noErr);

    ASSERT_EQ(unit.SetBand(2, 0.0f), noErr);
    // Gives the events up to about 2 seconds, 200 turns of 0.01 s, and stops early once nine are
    // in.
    for (int spins = 0; spins < 200 && seen.size() < 9; ++spins) CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.01, false);

    const float expected[8] = {111, -11, 0, 11, 15, 11, 0, -11};
    // Fatal, because the checks below index up to seen[8].
    ASSERT_EQ(seen.size(), 9u);
    for (UInt32 i = 0; i < 8; ++i) {
        EXPECT_EQ(seen[i].type, kAudioUnitEvent_ParameterValueChange) << i;
        EXPECT_EQ(seen[i].id, 6 + i);
        EXPECT_EQ(seen[i].value, expected[i]) << i;
    }
    EXPECT_EQ(seen[8].type, kAudioUnitEvent_PropertyChange);
    EXPECT_EQ(seen[8].id, 64002u);
    EXPECT_EQ(AUListenerDispose(listener), noErr);
}

} // namespace
