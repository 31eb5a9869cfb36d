// The editor view against a real Tarnby unit: what it shows, what it sends,
// how it follows the unit, and how it reports platform failures.
#import "EditorTestSupport.h"
#include "CatchException.h"
#include "PlatformCallLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

const AudioUnitParameterID kTapIDs[8] = {6, 7, 8, 9, 10, 11, 12, 13};

// Releases the view before the unit it was attached to goes away.
struct OwnedView {
    explicit OwnedView(NSView* v) : view(v) {}
    ~OwnedView() { [view release]; }
    NSView* view;
};

class EditorView : public PooledEditorTest {};

// Values that differ from every default and from each other.
const Float32 kParameterValues[14] = {-3, 17, -128, 99, -71, 9, 11, -22, 33, -44, 55, -66, 77, -88};
const Float32 kBandValues[5] = {0.5f, 1.25f, 0.0f, 2.0f, 0.75f};

void SetDistinctValues(TarnbyUnit& unit)
{
    // Bands first: a band write replaces all eight taps.
    for (unsigned b = 0; b < 5; ++b) {
        unit.setBand(b, kBandValues[b]);
    }
    for (AudioUnitParameterID id = 0; id < 14; ++id) {
        unit.setParameter(id, kParameterValues[id]);
    }
}

std::map<std::string, std::string> DistinctValuesShown()
{
    return {
        {"uiParamSlider0", "-3"},
        {"uiParamSlider1", "17"},
        {"uiParamSlider2", "-128"},
        {"uiParamSlider3", "99"},
        {"uiParamSlider4", "-71"},
        {"uiParamSlider5", "9"},
        {"uiParamTextField0", "-3"},
        {"uiParamTextField1", "17"},
        {"uiParamTextField2", "-128"},
        {"uiParamTextField3", "99"},
        {"uiParamTextField4", "-71"},
        {"uiParamTextField5", "144"},
        {"uiParamFIRTapTextField0", "11"},
        {"uiParamFIRTapTextField1", "-22"},
        {"uiParamFIRTapTextField2", "33"},
        {"uiParamFIRTapTextField3", "-44"},
        {"uiParamFIRTapTextField4", "55"},
        {"uiParamFIRTapTextField5", "-66"},
        {"uiParamFIRTapTextField6", "77"},
        {"uiParamFIRTapTextField7", "-88"},
        {"uiBandSlider0", "0.5"},
        {"uiBandSlider1", "1.25"},
        {"uiBandSlider2", "0"},
        {"uiBandSlider3", "2"},
        {"uiBandSlider4", "0.75"},
        {"uiBandValue0", "0.5"},
        {"uiBandValue1", "1.25"},
        {"uiBandValue2", "0"},
        {"uiBandValue3", "2"},
        {"uiBandValue4", "0.75"},
    };
}

AUEventListenerRef ListenerCreatedFor(NSView* view)
{
    AUEventListenerRef listener = nullptr;
    for (const PlatformCall& call : PlatformCallLog::callsNamed("AUEventListenerCreate")) {
        if (call.object == (void*)view) {
            listener = call.listener;
        }
    }
    return listener;
}

TEST_F(EditorView, AttachingWritesEveryControlOnceFromTheUnit)
{
    TarnbyUnit unit;
    SetDistinctValues(unit);
    OwnedView editor(MakeEditorView(unit.unit()));
    ASSERT_TRUE(editor.view != nil);
    EXPECT_EQ(DistinctValuesShown(), Snapshot(editor.view));

    // Scramble what the controls show, then attach again: each control is
    // written exactly once, and nothing else is.
    for (const char* outlet : kControlOutlets) {
        [Control(editor.view, outlet) setStringValue:@"1"];
    }
    ControlWriteCounter counter;
    [editor.view setAU:unit.unit()];
    for (const char* outlet : kControlOutlets) {
        EXPECT_EQ(1, counter.writes(Control(editor.view, outlet))) << outlet;
    }
    EXPECT_EQ(30, counter.totalWrites());
    EXPECT_EQ(DistinctValuesShown(), Snapshot(editor.view));
}

struct NotificationCase {
    const char* what;
    AudioUnitEventType type;
    UInt32 id;
    Float32 value;
    std::map<std::string, std::string> changed;  // outlet -> what it shows afterwards
};

void PrintTo(const NotificationCase& c, std::ostream* os) { *os << c.what; }

class EditorNotification : public EditorView, public testing::WithParamInterface<NotificationCase> {};

TEST_P(EditorNotification, RefreshesOnlyItsControls)
{
    const NotificationCase& c = GetParam();
    TarnbyUnit unit;
    unit.setBand(2, 0.25f);
    OwnedView editor(MakeEditorView(unit.unit()));
    ASSERT_TRUE(editor.view != nil);
    // Band 2's controls show something else than the unit, so that a read
    // of the band from the unit is visible.
    [Control(editor.view, "uiBandSlider2") setFloatValue:1.5f];
    [Control(editor.view, "uiBandValue2") setStringValue:@"1.5"];

    std::map<std::string, std::string> before = Snapshot(editor.view);
    AudioUnitEvent event;
    memset(&event, 0, sizeof(event));
    event.mEventType = c.type;
    if (c.type == kAudioUnitEvent_PropertyChange) {
        event.mArgument.mProperty = AudioUnitProperty{unit.unit(), c.id, kAudioUnitScope_Global, 0};
    } else {
        event.mArgument.mParameter = AudioUnitParameter{unit.unit(), c.id, kAudioUnitScope_Global, 0};
    }
    [editor.view _eventListener:nullptr event:&event value:c.value];

    std::map<std::string, std::string> expected = before;
    for (const auto& change : c.changed) {
        expected[change.first] = change.second;
    }
    EXPECT_EQ(expected, Snapshot(editor.view));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorNotification,
    testing::Values(
        NotificationCase{"DelaySixShowsNinetySixMilliseconds",
                         kAudioUnitEvent_ParameterValueChange,
                         5,
                         6.0f,
                         {{"uiParamSlider5", "6"}, {"uiParamTextField5", "96"}}},
        NotificationCase{"LevelMovesSliderAndField",
                         kAudioUnitEvent_ParameterValueChange,
                         2,
                         37.5f,
                         {{"uiParamSlider2", "37.5"}, {"uiParamTextField2", "37.5"}}},
        NotificationCase{"NegativeZeroTapShowsZero",
                         kAudioUnitEvent_ParameterValueChange,
                         7,
                         -0.0f,
                         {{"uiParamFIRTapTextField1", "0"}}},
        NotificationCase{"TapNineChangesOnlyItsField",
                         kAudioUnitEvent_ParameterValueChange,
                         9,
                         42.0f,
                         {{"uiParamFIRTapTextField3", "42"}}},
        NotificationCase{"ParameterFourteenChangesNothing", kAudioUnitEvent_ParameterValueChange, 14, 3.0f, {}},
        NotificationCase{"LargeParameterIDChangesNothing", kAudioUnitEvent_ParameterValueChange, 0xFFFFFFFFu, 3.0f, {}},
        NotificationCase{"BandReadFromTheUnitNotTheEvent",
                         kAudioUnitEvent_PropertyChange,
                         64002,
                         99.0f,
                         {{"uiBandSlider2", "0.25"}, {"uiBandValue2", "0.25"}}},
        NotificationCase{"OtherPropertyChangesNothing", kAudioUnitEvent_PropertyChange, 64005, 1.0f, {}},
        NotificationCase{"UnitPropertyChangesNothing", kAudioUnitEvent_PropertyChange, 21, 1.0f, {}},
        NotificationCase{"GestureChangesNothing", kAudioUnitEvent_BeginParameterChangeGesture, 0, 5.0f, {}}),
    [](const testing::TestParamInfo<NotificationCase>& info) { return std::string(info.param.what); });

struct EditCase {
    const char* what;
    const char* sender;
    bool senderIsSlider;  // else a field that gets `text`
    Float32 sliderValue;
    const char* text;
    AudioUnitParameterID id;
    Float32 parameterValue;
    const char* partner;  // the control the view writes, or null
    Float32 partnerValue;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.what; }

class EditorEdit : public EditorView, public testing::WithParamInterface<EditCase> {};

TEST_P(EditorEdit, SetsAWholeParameterAndThePartnerControl)
{
    const EditCase& c = GetParam();
    TarnbyUnit unit;
    OwnedView editor(MakeEditorView(unit.unit()));
    ASSERT_TRUE(editor.view != nil);
    AUEventListenerRef listener = ListenerCreatedFor(editor.view);
    ASSERT_TRUE(listener != nullptr);

    id sender = Control(editor.view, c.sender);
    if (c.senderIsSlider) {
        [sender setFloatValue:c.sliderValue];
    } else {
        [sender setStringValue:[NSString stringWithUTF8String:c.text]];
    }
    PlatformCallLog::reset();
    {
        ControlWriteCounter counter;
        [editor.view iaSliderParamChanged:sender];
        if (c.partner != nullptr) {
            id partner = Control(editor.view, c.partner);
            EXPECT_EQ(1, counter.writes(partner));
            EXPECT_EQ(c.partnerValue, [partner floatValue]);
        }
        EXPECT_EQ(c.partner != nullptr ? 1 : 0, counter.totalWrites()) << "the sender itself is never written";
    }
    EXPECT_EQ(c.parameterValue, unit.parameter(c.id));

    std::vector<PlatformCall> sets = PlatformCallLog::callsNamed("AUParameterSet");
    ASSERT_EQ(1u, sets.size());
    EXPECT_EQ(listener, sets[0].listener);
    EXPECT_EQ((void*)sender, sets[0].object);
    EXPECT_EQ(c.id, sets[0].event.mArgument.mParameter.mParameterID);
    EXPECT_EQ(unit.unit(), sets[0].event.mArgument.mParameter.mAudioUnit);
    EXPECT_EQ(c.parameterValue, sets[0].value);
}

INSTANTIATE_TEST_SUITE_P(Cases, EditorEdit,
                         testing::Values(EditCase{"SliderRoundsDown", "uiParamSlider2", true, 37.8f, nullptr, 2, 37.0f,
                                                  "uiParamTextField2", 37.0f},
                                         EditCase{"FieldRoundsTowardMinusInfinity", "uiParamTextField0", false, 0,
                                                  "-3.5", 0, -4.0f, "uiParamSlider0", -4.0f},
                                         EditCase{"FeedbackField", "uiParamTextField4", false, 0, "126.99", 4, 126.0f,
                                                  "uiParamSlider4", 126.0f},
                                         EditCase{"DelaySliderWritesOnlyTheMilliseconds", "uiParamSlider5", true, 3.9f,
                                                  nullptr, 5, 3.0f, "uiParamTextField5", 48.0f},
                                         EditCase{"TapFieldWritesNoControl", "uiParamFIRTapTextField2", false, 0,
                                                  "12.7", 8, 12.0f, nullptr, 0}),
                         [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.what); });

// What a user types beyond a parameter's range sets the nearest end of it,
// and the field then shows that end, as the slider beside it does; the
// command line refuses such values, and the editor must not store them.
TEST_F(EditorView, ATypedValueBeyondTheRangeSetsItsNearestEndAndTheFieldShowsIt)
{
    struct Typed {
        const char* field;
        const char* text;
        AudioUnitParameterID id;
        Float32 value;
        const char* shows;
        const char* slider;  // the partner, or null
    };
    const Typed cases[] = {
        {"uiParamTextField4", "-2040", 4, -128.0f, "-128", "uiParamSlider4"},
        {"uiParamTextField0", "300.5", 0, 127.0f, "127", "uiParamSlider0"},
        {"uiParamFIRTapTextField7", "1e9", 13, 127.0f, "127", nullptr},
        {"uiParamFIRTapTextField0", "-129", 6, -128.0f, "-128", nullptr},
        {"uiParamTextField2", "127", 2, 127.0f, "127", "uiParamSlider2"},  // the end itself stays as typed
    };
    for (const Typed& c : cases) {
        SCOPED_TRACE(c.text);
        TarnbyUnit unit;
        OwnedView editor(MakeEditorView(unit.unit()));
        ASSERT_TRUE(editor.view != nil);
        id field = Control(editor.view, c.field);
        [field setStringValue:[NSString stringWithUTF8String:c.text]];
        [editor.view iaSliderParamChanged:field];
        EXPECT_EQ(c.value, unit.parameter(c.id));
        EXPECT_STREQ(c.shows, [[field stringValue] UTF8String]);
        if (c.slider != nullptr) {
            EXPECT_EQ(c.value, [Control(editor.view, c.slider) floatValue]);
        }
    }
}

struct BandCase {
    const char* what;
    const char* sender;
    bool senderIsSlider;
    Float32 value;
    const char* text;
    unsigned band;
    const char* partner;
};

void PrintTo(const BandCase& c, std::ostream* os) { *os << c.what; }

class EditorBandEdit : public EditorView, public testing::WithParamInterface<BandCase> {};

TEST_P(EditorBandEdit, WritesTheBandUnroundedAndTheTapsFollowThroughTheRunLoop)
{
    const BandCase& c = GetParam();
    TarnbyUnit unit;
    OwnedView editor(MakeEditorView(unit.unit()));
    ASSERT_TRUE(editor.view != nil);
    std::map<std::string, std::string> before = Snapshot(editor.view);

    id sender = Control(editor.view, c.sender);
    if (c.senderIsSlider) {
        [sender setFloatValue:c.value];
    } else {
        [sender setStringValue:[NSString stringWithUTF8String:c.text]];
    }
    [editor.view iaBandValueChanged:sender];

    Float32 stored = unit.band(c.band);
    EXPECT_EQ(0, memcmp(&stored, &c.value, sizeof(Float32))) << stored;
    EXPECT_EQ(c.value, [Control(editor.view, c.partner) floatValue]);

    // The unit has recomputed its taps; the fields learn of it only from
    // the listener, on this thread's run loop.
    std::map<std::string, std::string> expectedTaps;
    bool anyTapChanged = false;
    for (unsigned i = 0; i < 8; ++i) {
        std::string outlet = "uiParamFIRTapTextField" + std::to_string(i);
        expectedTaps[outlet] = NumberText(unit.parameter(kTapIDs[i]));
        anyTapChanged = anyTapChanged || expectedTaps[outlet] != before[outlet];
        EXPECT_EQ(before[outlet], Snapshot(editor.view)[outlet]) << "refreshed outside the run loop";
    }
    ASSERT_TRUE(anyTapChanged) << "the case must move the taps";

    auto tapsShown = [&] {
        std::map<std::string, std::string> shown = Snapshot(editor.view);
        for (const auto& tap : expectedTaps) {
            if (shown[tap.first] != tap.second) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(RunLoopUntil(tapsShown));
    // The band's own announcement refreshes its controls from the unit.
    std::string bandText = NumberText(c.value);
    EXPECT_TRUE(
        RunLoopUntil([&] { return Snapshot(editor.view)["uiBandValue" + std::to_string(c.band)] == bandText; }));
    EXPECT_EQ(c.value, [Control(editor.view, "uiBandSlider" + std::to_string(c.band)) floatValue]);
}

INSTANTIATE_TEST_SUITE_P(Cases, EditorBandEdit,
                         testing::Values(BandCase{"Slider", "uiBandSlider1", true, 0.73f, nullptr, 1, "uiBandValue1"},
                                         BandCase{"Field", "uiBandValue3", false, 1.6f, "1.6", 3, "uiBandSlider3"}),
                         [](const testing::TestParamInfo<BandCase>& info) { return std::string(info.param.what); });

TEST_F(EditorView, AnotherUnitIsAttachedOnlyAfterTheFirstIsReleased)
{
    TarnbyUnit unitA;
    TarnbyUnit unitB;
    SetDistinctValues(unitB);
    OwnedView editor(MakeEditorView(unitA.unit()));
    ASSERT_TRUE(editor.view != nil);
    AUEventListenerRef listenerA = ListenerCreatedFor(editor.view);
    ASSERT_TRUE(listenerA != nullptr);

    PlatformCallLog::reset();
    [editor.view setAU:unitB.unit()];
    std::vector<PlatformCall> calls = PlatformCallLog::calls();

    // The whole conversation, in order: five property and fourteen
    // parameter removals and the disposal for A, then a new listener and
    // nineteen registrations for B.
    ASSERT_EQ(40u, calls.size());
    size_t at = 0;
    for (UInt32 b = 0; b < 5; ++b, ++at) {
        EXPECT_EQ("AUEventListenerRemoveEventType", calls[at].name);
        EXPECT_EQ(listenerA, calls[at].listener);
        EXPECT_EQ((void*)editor.view, calls[at].object);
        EXPECT_EQ((UInt32)kAudioUnitEvent_PropertyChange, calls[at].event.mEventType);
        EXPECT_EQ(kProperty_Band0 + b, calls[at].event.mArgument.mProperty.mPropertyID);
        EXPECT_EQ(unitA.unit(), calls[at].event.mArgument.mProperty.mAudioUnit);
    }
    for (UInt32 p = 0; p < 14; ++p, ++at) {
        EXPECT_EQ("AUListenerRemoveParameter", calls[at].name);
        EXPECT_EQ(listenerA, calls[at].listener);
        EXPECT_EQ((void*)editor.view, calls[at].object);
        EXPECT_EQ(p, calls[at].event.mArgument.mParameter.mParameterID);
        EXPECT_EQ(unitA.unit(), calls[at].event.mArgument.mParameter.mAudioUnit);
    }
    EXPECT_EQ("AUListenerDispose", calls[at].name);
    EXPECT_EQ(listenerA, calls[at].listener);
    ++at;
    EXPECT_EQ("AUEventListenerCreate", calls[at].name);
    EXPECT_FLOAT_EQ(0.05f, calls[at].value);
    AUEventListenerRef listenerB = calls[at].listener;
    ++at;
    for (UInt32 i = 0; i < 19; ++i, ++at) {
        EXPECT_EQ("AUEventListenerAddEventType", calls[at].name);
        EXPECT_EQ(listenerB, calls[at].listener);
        EXPECT_EQ((void*)editor.view, calls[at].object);
        if (i < kNumberOfParameters) {
            EXPECT_EQ((UInt32)kAudioUnitEvent_ParameterValueChange, calls[at].event.mEventType);
            EXPECT_EQ(i, calls[at].event.mArgument.mParameter.mParameterID);
            EXPECT_EQ(unitB.unit(), calls[at].event.mArgument.mParameter.mAudioUnit);
        } else {
            EXPECT_EQ((UInt32)kAudioUnitEvent_PropertyChange, calls[at].event.mEventType);
            EXPECT_EQ(kProperty_Band0 + (i - kNumberOfParameters), calls[at].event.mArgument.mProperty.mPropertyID);
            EXPECT_EQ(unitB.unit(), calls[at].event.mArgument.mProperty.mAudioUnit);
        }
    }
    EXPECT_EQ(DistinctValuesShown(), Snapshot(editor.view));

    // A's changes no longer reach the view; B's do.
    AudioUnitParameter levelA{unitA.unit(), 1, kAudioUnitScope_Global, 0};
    AudioUnitParameter levelB{unitB.unit(), 3, kAudioUnitScope_Global, 0};
    EXPECT_EQ(noErr, AUParameterSet(nullptr, nullptr, &levelA, 5.0f, 0));
    EXPECT_EQ(noErr, AUParameterSet(nullptr, nullptr, &levelB, 6.0f, 0));
    EXPECT_TRUE(RunLoopUntil([&] { return Snapshot(editor.view)["uiParamTextField3"] == "6"; }));
    EXPECT_EQ("17", Snapshot(editor.view)["uiParamTextField1"]);
}

enum class Operation { Attach, Reattach, EditLevel };

struct FailureCase {
    const char* what;
    const char* call;
    int nth;
    Operation operation;
    const char* method;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class EditorFailure : public EditorView, public testing::WithParamInterface<FailureCase> {};

TEST_P(EditorFailure, IsAssertedWithItsMessage)
{
    const FailureCase& c = GetParam();
    TarnbyUnit unit;
    RecordingAssertionHandler handler;
    OwnedView editor(c.operation == Operation::Attach ? nil : MakeEditorView(unit.unit()));
    if (c.operation == Operation::Attach) {
        // The factory attaches; build the failure into that first attach.
        PlatformCallLog::failCall(c.call, c.nth, -50);
        editor.view = MakeEditorView(unit.unit());
    } else {
        ASSERT_TRUE(editor.view != nil);
        ASSERT_TRUE(handler.failures().empty());
        PlatformCallLog::reset();
        PlatformCallLog::failCall(c.call, c.nth, -50);
        if (c.operation == Operation::Reattach) {
            [editor.view setAU:unit.unit()];
        } else {
            [editor.view iaSliderParamChanged:Control(editor.view, "uiParamSlider1")];
        }
    }
    ASSERT_TRUE(editor.view != nil);

    std::vector<AssertionFailure> failures = handler.failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(c.message, failures[0].description);
    EXPECT_EQ(c.method, failures[0].method);
    EXPECT_EQ((id)editor.view, failures[0].object);
    EXPECT_EQ("Tarnby_UIView.mm", failures[0].file);
    EXPECT_GT(failures[0].line, 0);

    // The handler returned, so the operation carried on to its end.
    if (c.operation != Operation::EditLevel) {
        EXPECT_EQ(19u, PlatformCallLog::callsNamed("AUEventListenerAddEventType").size());
        EXPECT_EQ("127", Snapshot(editor.view)["uiParamTextField1"]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditorFailure,
    testing::Values(FailureCase{"Create", "AUEventListenerCreate", 1, Operation::Attach, "_addListeners",
                                "[Tarnby_UIView _addListeners] AUEventListenerCreate()"},
                    FailureCase{"AddParameterEvent", "AUEventListenerAddEventType", 1, Operation::Attach,
                                "_addListeners", "[Tarnby_UIView _addListeners] AUEventListenerAddEventType()"},
                    FailureCase{"AddPropertyEvent", "AUEventListenerAddEventType", 15, Operation::Attach,
                                "_addListeners", "[Tarnby_UIView _addListeners] AUEventListenerAddEventType()"},
                    FailureCase{"GetParameter", "AudioUnitGetParameter", 1, Operation::Attach,
                                "_synchronizeUIWithParameterValues",
                                "[Tarnby_UIView synchronizeUIWithParameterValues] (x.1)"},
                    FailureCase{"RemovePropertyEvent", "AUEventListenerRemoveEventType", 1, Operation::Reattach,
                                "_removeListeners",
                                "[Tarnby_UIView _removeListeners] AUEventListenerRemoveEventType()"},
                    FailureCase{"RemoveParameter", "AUListenerRemoveParameter", 14, Operation::Reattach,
                                "_removeListeners", "[Tarnby_UIView _removeListeners] AUListenerRemoveParameter()"},
                    FailureCase{"Dispose", "AUListenerDispose", 1, Operation::Reattach, "_removeListeners",
                                "[Tarnby_UIView _removeListeners] AUListenerDispose()"},
                    FailureCase{"ParameterSet", "AUParameterSet", 1, Operation::EditLevel,
                                "iaSliderParamChanged:", "[Tarnby_UIView iaSliderParamChanged:] AUParameterSet()"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.what); });

struct ReattachContext {
    NSView* view;
    AudioUnit unit;
};

void ReattachWith(void* context)
{
    ReattachContext* c = (ReattachContext*)context;
    [c->view setAU:c->unit];
}

TEST_F(EditorView, DefaultAssertionHandlerRaisesAndTheRestDoesNotRun)
{
    TarnbyUnit unit;
    OwnedView editor(MakeEditorView(unit.unit()));
    ASSERT_TRUE(editor.view != nil);
    [Control(editor.view, "uiParamTextField1") setStringValue:@"untouched"];

    PlatformCallLog::failCall("AudioUnitGetParameter", 1, -10878);
    ReattachContext context{editor.view, unit.unit()};
    NSException* raised = TarnbyCatchException(ReattachWith, &context);
    ASSERT_TRUE(raised != nil);
    std::string reason = [[raised reason] UTF8String];
    EXPECT_NE(std::string::npos, reason.find("[Tarnby_UIView synchronizeUIWithParameterValues] (x.1)")) << reason;
    EXPECT_EQ("untouched", Snapshot(editor.view)["uiParamTextField1"]);
}

struct StrayTagCase {
    const char* what;
    bool band;
    NSInteger tag;
};

void PrintTo(const StrayTagCase& c, std::ostream* os) { *os << c.what; }

class EditorStrayTag : public EditorView, public testing::WithParamInterface<StrayTagCase> {};

TEST_P(EditorStrayTag, ControlOutsideTheRecordsChangesNothing)
{
    const StrayTagCase& c = GetParam();
    TarnbyUnit unit;
    OwnedView editor(MakeEditorView(unit.unit()));
    ASSERT_TRUE(editor.view != nil);
    NSSlider* stray = [[[NSSlider alloc] initWithFrame:NSMakeRect(0, 0, 100, 20)] autorelease];
    [stray setTag:c.tag];
    [stray setFloatValue:1.0f];
    std::map<std::string, std::string> before = Snapshot(editor.view);

    PlatformCallLog::reset();
    if (c.band) {
        [editor.view iaBandValueChanged:stray];
    } else {
        [editor.view iaSliderParamChanged:stray];
    }
    EXPECT_TRUE(PlatformCallLog::calls().empty());
    EXPECT_EQ(before, Snapshot(editor.view));
}

INSTANTIATE_TEST_SUITE_P(Cases, EditorStrayTag,
                         testing::Values(StrayTagCase{"ParameterFourteen", false, 14},
                                         StrayTagCase{"NegativeParameter", false, -1},
                                         StrayTagCase{"BandFive", true, 5}, StrayTagCase{"NegativeBand", true, -1}),
                         [](const testing::TestParamInfo<StrayTagCase>& info) { return std::string(info.param.what); });

}  // namespace
