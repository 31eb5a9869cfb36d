// The parameter table and the parameter-info answers, read in process.
#include "Tarnby.h"
#include "TarnbyParameters.h"

#include <gtest/gtest.h>

#include <cstring>

// Checks the parameter table and the answers of TarnbyGetParameterInfo against a second table
// written by hand, in which a row's position is its parameter id. Answers are read into a struct
// filled with known junk beforehand, so the tests can tell the fields a call wrote from those it
// left alone. Further tests construct a Tarnby directly and read its stored values, channel
// layouts and refusals, and the last compares constants compiled as C with the same ones compiled
// here.
extern "C" unsigned TarnbyParameterCountFromC(void);
// Declared by hand to match the definition in TarnbyIdentityC.c. C linkage matches by name alone,
// so a return type changed there must be changed here too.
extern "C" unsigned long TarnbySubtypeFromC(void);

namespace {

struct ExpectedRow {
    const char* idName;
    const char* hostName;
    float min, max, def;
};

// The published table, written out independently of the unit's own.
const ExpectedRow kExpected[kNumberOfParameters] = {
    {"mainvol_L", "Dry(L)", -128, 127, 127}, {"mainvol_R", "Dry(R)", -128, 127, 127},
    {"echovol_L", "Wet(L)", -128, 127, 50},  {"echovol_R", "Wet(R)", -128, 127, -50},
    {"echoFB", "FeedBack", -128, 127, -70},  {"echodelay", "Delay", 0, 15, 6},
    {"firC0", "Filter a0", -128, 127, 127},  {"firC1", "Filter a1", -128, 127, 0},
    {"firC2", "Filter a2", -128, 127, 0},    {"firC3", "Filter a3", -128, 127, 0},
    {"firC4", "Filter a4", -128, 127, 0},    {"firC5", "Filter a5", -128, 127, 0},
    {"firC6", "Filter a6", -128, 127, 0},    {"firC7", "Filter a7", -128, 127, 0},
};

// In id order, like kExpected. It holds the addresses of the name constants, so a table row must
// point at the very same variable, not just at equal text. A missing entry would be null and crash
// the test where it is dereferenced.
const CFStringRef* const kNameConstants[kNumberOfParameters] = {
    &kParameter_mainvol_L_Name, &kParameter_mainvol_R_Name, &kParameter_echovol_L_Name, &kParameter_echovol_R_Name,
    &kParameter_echoFB_Name,    &kParameter_echodelay_Name, &kParameter_firC0_Name,     &kParameter_firC1_Name,
    &kParameter_firC2_Name,     &kParameter_firC3_Name,     &kParameter_firC4_Name,     &kParameter_firC5_Name,
    &kParameter_firC6_Name,     &kParameter_firC7_Name,
};

AudioUnitParameterInfo Scribbled()
{
    AudioUnitParameterInfo info;
    // Pointer members become junk as well: cfNameString must not be used as a string until a
    // successful call has set it.
    std::memset(&info, 0x5A, sizeof info);
    std::strcpy(info.name, "caller's");
    info.unitName = CFSTR("caller's unit");
    info.clumpID = 77;
    return info;
}

TEST(TarnbyParameters, EveryRowAnswersWithItsNameRangeAndDefault)
{
    for (UInt32 id = 0; id < kNumberOfParameters; ++id) {
        SCOPED_TRACE(kExpected[id].idName);
        const TarnbyParameterRow& row = kTarnbyParameters[id];
        EXPECT_EQ(row.id, id);
        EXPECT_STREQ(row.idName, kExpected[id].idName);
        EXPECT_EQ(row.name, kNameConstants[id]);

        AudioUnitParameterInfo info = Scribbled();
        ASSERT_EQ(TarnbyGetParameterInfo(kAudioUnitScope_Global, id, info), noErr);
        EXPECT_STREQ(info.name, kExpected[id].hostName);
        EXPECT_EQ(info.cfNameString, *kNameConstants[id]);
        // The pointer check above would pass even if the constant held the wrong words, so the
        // text is compared too. This string is created here and must be released; info's name is
        // not.
        CFStringRef text = CFStringCreateWithCString(nullptr, kExpected[id].hostName, kCFStringEncodingUTF8);
        EXPECT_EQ(CFStringCompare(info.cfNameString, text, 0), kCFCompareEqualTo);
        CFRelease(text);
        // The refusal flags 0xC0000000 plus 0x08000000, the bit that marks cfNameString as filled
        // in.
        EXPECT_EQ(info.flags, 0xC8000000u);
        EXPECT_EQ(info.unit, kAudioUnitParameterUnit_Indexed);
        EXPECT_EQ(info.minValue, kExpected[id].min);
        EXPECT_EQ(info.maxValue, kExpected[id].max);
        EXPECT_EQ(info.defaultValue, kExpected[id].def);
        // Left as the caller passed them.
        EXPECT_EQ(info.unitName, CFSTR("caller's unit"));
        EXPECT_EQ(info.clumpID, 77u);
    }
}

TEST(TarnbyParameters, RefusalsStillWriteTheFlagsAndNothingElse)
{
    // The first three rows pair a valid id with a wrong scope. The last two use the right scope
    // with 14, one past the last id, and with the largest id, which would pass an upper bound
    // check done in signed arithmetic as -1.
    struct Row {
        AudioUnitScope scope;
        AudioUnitParameterID id;
    } rows[] = {{kAudioUnitScope_Input, 0},
                {kAudioUnitScope_Output, 5},
                {kAudioUnitScope_Group, 3},
                {kAudioUnitScope_Global, 14},
                {kAudioUnitScope_Global, 0xFFFFFFFFu}};
    for (const Row& row : rows) {
        AudioUnitParameterInfo info = Scribbled();
        const AudioUnitParameterInfo before = info;
        EXPECT_EQ(TarnbyGetParameterInfo(row.scope, row.id, info), kAudioUnitErr_InvalidParameter);
        EXPECT_EQ(info.flags, 0xC0000000u);
        // Puts the old flags back so that the byte comparison covers every other field.
        info.flags = before.flags;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << row.scope << " " << row.id;
    }
}

TEST(TarnbyParameters, ValueStringsAreNeverOffered)
{
    Tarnby unit(nullptr);
    for (AudioUnitScope scope : {kAudioUnitScope_Global, kAudioUnitScope_Input}) {
        for (AudioUnitParameterID id : {0u, 5u, 13u, 14u}) {
            // A marker address, only ever compared and never dereferenced.
            CFArrayRef strings = reinterpret_cast<CFArrayRef>(0x1234);
            EXPECT_EQ(unit.GetParameterValueStrings(scope, id, &strings), kAudioUnitErr_InvalidProperty);
            EXPECT_EQ(strings, reinterpret_cast<CFArrayRef>(0x1234));
        }
    }
}

TEST(TarnbyParameters, AFreshUnitHoldsTheDefaultsAndStoresValuesUnclamped)
{
    Tarnby unit(nullptr);
    for (UInt32 id = 0; id < kNumberOfParameters; ++id) EXPECT_EQ(unit.GetParameter(id), kExpected[id].def) << id;
    // Above the published maximum of 127; the delay below lies between two whole steps. Both must
    // read back exactly, neither clamped nor rounded.
    unit.SetParameter(kParam_firC3, 200.0f);
    unit.SetParameter(kParam_echodelay, 6.7f);
    EXPECT_EQ(unit.GetParameter(kParam_firC3), 200.0f);
    EXPECT_EQ(unit.GetParameter(kParam_echodelay), 6.7f);
    EXPECT_EQ(unit.Version(), TARNBY_VERSION);
    EXPECT_TRUE(unit.SupportsTail());
    const AUChannelInfo* info = nullptr;
    EXPECT_EQ(unit.SupportedNumChannels(&info), 1u);
    // An assertion that stops the test, since the next lines read through the pointer.
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info[0].inChannels, 2);
    EXPECT_EQ(info[0].outChannels, 2);
    // A null pointer asks for the count alone.
    EXPECT_EQ(unit.SupportedNumChannels(nullptr), 1u);
}

TEST(TarnbyIdentity, CAndCppReadTheSameHeaderAlike)
{
    EXPECT_EQ(TarnbyParameterCountFromC(), unsigned(kNumberOfParameters));
    // Ids start at 0, so the count is one more than the last id: 13 + 1 = 14.
    EXPECT_EQ(kNumberOfParameters, kParam_firC7 + 1);
    EXPECT_EQ(TarnbySubtypeFromC(), TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_SUBTYPE));
    // The first character is the most significant byte, as the registry reads codes.
    EXPECT_EQ(TARNBY_FOUR_CHAR_CODE("aufx"), 0x61756678ul);
}

} // namespace
