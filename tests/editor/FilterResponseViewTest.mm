// The plot of the loop filter beside the band controls.
#import "EditorTestSupport.h"
#include "PlatformCallLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

@interface NSView (TarnbyFilterResponse)
- (void)setTap:(unsigned)index value:(float)value;
- (float)tapAtIndex:(unsigned)index;
- (double)magnitudeDBAtFrequency:(double)hertz;
- (double)responseRate;
@end

namespace {

struct ResponseCase {
    const char* what;
    float taps[8];
    double hertz;
    double dB;  // below -100 means "a zero of the response"
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.what; }

class FilterResponse : public testing::TestWithParam<ResponseCase> {};

TEST_P(FilterResponse, MagnitudeOfTheTapsAtTheReferenceRate)
{
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    TarnbyUnit unit;
    ASSERT_TRUE(EditorFactoryClass(unit.unit()) != Nil);  // loads the bundle
    Class plotClass = NSClassFromString(@"Tarnby_FilterResponseView");
    ASSERT_TRUE(plotClass != Nil);
    NSView* plot = [[[plotClass alloc] initWithFrame:NSMakeRect(0, 0, 300, 150)] autorelease];

    const ResponseCase& c = GetParam();
    for (unsigned i = 0; i < 8; ++i) {
        [plot setTap:i value:c.taps[i]];
    }
    double dB = [plot magnitudeDBAtFrequency:c.hertz];
    if (c.dB < -100.0) {
        EXPECT_LT(dB, -100.0);
    } else {
        EXPECT_NEAR(c.dB, dB, 1e-9);
    }
    [pool release];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterResponse,
    testing::Values(
        ResponseCase{"DefaultTapsAreFlatAtDC", {127, 0, 0, 0, 0, 0, 0, 0}, 0.0, 20.0 * std::log10(127.0 / 128.0)},
        ResponseCase{
            "DefaultTapsAreFlatAtNyquist", {127, 0, 0, 0, 0, 0, 0, 0}, 16000.0, 20.0 * std::log10(127.0 / 128.0)},
        ResponseCase{"EqualTapsPassDC", {16, 16, 16, 16, 16, 16, 16, 16}, 0.0, 0.0},
        ResponseCase{"EqualTapsNullEveryTwoKilohertzMultiple", {16, 16, 16, 16, 16, 16, 16, 16}, 4000.0, -200.0},
        ResponseCase{"TwoTapAverageIsThreeDecibelsDownAtEightKilohertz",
                     {64, 64, 0, 0, 0, 0, 0, 0},
                     8000.0,
                     20.0 * std::log10(std::sqrt(0.5))},
        ResponseCase{"TwoTapAverageNullsAtNyquist", {64, 64, 0, 0, 0, 0, 0, 0}, 16000.0, -200.0},
        ResponseCase{"TwoTapDifferenceNullsAtDC", {64, -64, 0, 0, 0, 0, 0, 0}, 0.0, -200.0},
        ResponseCase{"TwoTapDifferencePassesNyquist", {64, -64, 0, 0, 0, 0, 0, 0}, 16000.0, 0.0},
        ResponseCase{"SilentFilter", {0, 0, 0, 0, 0, 0, 0, 0}, 1000.0, -200.0}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.what); });

TEST(FilterResponsePlot, FollowsTheTapFields)
{
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    TarnbyUnit unit;
    for (AudioUnitParameterID id = 6; id < 14; ++id) {
        unit.setParameter(id, (Float32)(id * 3) - 30.0f);
    }
    NSView* view = MakeEditorView(unit.unit());
    ASSERT_TRUE(view != nil);
    NSView* plot = [view valueForKey:@"uiFilterResponseView"];
    ASSERT_TRUE(plot != nil);
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ((float)((6 + i) * 3) - 30.0f, [plot tapAtIndex:i]) << i;
    }

    AudioUnitEvent event;
    memset(&event, 0, sizeof(event));
    event.mEventType = kAudioUnitEvent_ParameterValueChange;
    event.mArgument.mParameter = AudioUnitParameter{unit.unit(), 9, kAudioUnitScope_Global, 0};
    [view _eventListener:nullptr event:&event value:42.0f];
    EXPECT_EQ(42.0f, [plot tapAtIndex:3]);
    EXPECT_EQ(-6.0f, [plot tapAtIndex:2]);
    [view release];
    [pool release];
}

// Attached to a unit, the plot draws what the unit plays at its rate, not
// the bare taps: tap 7 alone is weighed about 30 dB down by the window,
// where the taps alone would read 0 dB.
TEST(FilterResponsePlot, ShowsTheResponseTheUnitPlaysAtItsRate)
{
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    TarnbyUnit unit;
    AudioStreamBasicDescription format{};
    UInt32 size = sizeof(format);
    ASSERT_EQ(noErr, AudioUnitGetProperty(unit.unit(), kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0,
                                          &format, &size));
    for (AudioUnitParameterID id = 6; id < 14; ++id) {
        unit.setParameter(id, id == 13 ? 127.0f : 0.0f);
    }
    NSView* view = MakeEditorView(unit.unit());
    ASSERT_TRUE(view != nil);
    NSView* plot = [view valueForKey:@"uiFilterResponseView"];
    ASSERT_TRUE(plot != nil);
    EXPECT_EQ(format.mSampleRate, [plot responseRate]);
    EXPECT_NEAR(-29.0, [plot magnitudeDBAtFrequency:300.0], 2.5);  // -28.1 dB at 44100 Hz

    // A tap change redraws from the unit again: the default taps are flat.
    AudioUnitEvent event;
    memset(&event, 0, sizeof(event));
    event.mEventType = kAudioUnitEvent_ParameterValueChange;
    for (AudioUnitParameterID id = 6; id < 14; ++id) {
        unit.setParameter(id, id == 6 ? 127.0f : 0.0f);
        event.mArgument.mParameter = AudioUnitParameter{unit.unit(), id, kAudioUnitScope_Global, 0};
        [view _eventListener:nullptr event:&event value:unit.parameter(id)];
    }
    EXPECT_NEAR(0.0, [plot magnitudeDBAtFrequency:300.0], 1e-6);
    [view release];
    [pool release];
}

}  // namespace
