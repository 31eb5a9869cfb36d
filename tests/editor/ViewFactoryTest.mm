// The host's road to the editor: property 31, the bundle, the factory
// class, and the views it makes.
#import "EditorTestSupport.h"
#import <AudioUnit/AUCocoaUIView.h>
#include "PlatformCallLog.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

void PrintTo(const NSSize& size, std::ostream* os) { *os << size.width << "x" << size.height; }

namespace {

// The size the layout file gives the editor.
const NSSize kLayoutSize = {760, 440};

class ViewFactory : public PooledEditorTest {};

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

TEST_F(ViewFactory, UnitNamesTheBundleAndTheFactoryClass)
{
    TarnbyUnit unit;
    EditorLocation location = CopyEditorLocation(unit.unit());
    EXPECT_EQ(RealPath(ViewBundlePath()), RealPath(location.bundlePath));
    EXPECT_EQ("Tarnby_ViewFactory", location.className);

    Class factoryClass = LoadFactoryClass(location.bundlePath, location.className);
    ASSERT_TRUE(factoryClass != Nil);
    EXPECT_TRUE([factoryClass conformsToProtocol:@protocol(AUCocoaUIBase)]);
    EXPECT_EQ(factoryClass,
              [[NSBundle bundleWithPath:[NSString stringWithUTF8String:location.bundlePath.c_str()]] principalClass]);

    id factory = [[[factoryClass alloc] init] autorelease];
    EXPECT_EQ(0u, [factory interfaceVersion]);
    EXPECT_TRUE([[factory description] isEqualToString:@" Cocoa View"]) << [[factory description] UTF8String];
    EXPECT_EQ(11u, [[factory description] length]);
}

TEST_F(ViewFactory, EachCallMakesAnIndependentView)
{
    TarnbyUnit unit;
    Class factoryClass = EditorFactoryClass(unit.unit());
    ASSERT_TRUE(factoryClass != Nil);
    // The views' autoreleases are settled at once, so that each release
    // below is the last one.
    NSAutoreleasePool* inner = [[NSAutoreleasePool alloc] init];
    id factory = [[[factoryClass alloc] init] autorelease];
    NSView* first = [[factory uiViewForAudioUnit:unit.unit() withSize:kLayoutSize] retain];
    NSView* second = [[factory uiViewForAudioUnit:unit.unit() withSize:kLayoutSize] retain];
    [inner release];
    ASSERT_TRUE(first != nil && second != nil);
    EXPECT_NE(first, second);
    EXPECT_TRUE([first isKindOfClass:NSClassFromString(@"Tarnby_UIView")]);
    EXPECT_NE(Control(first, "uiParamSlider0"), Control(second, "uiParamSlider0"));

    // Each view has a listener of its own with its own nineteen registrations.
    std::vector<PlatformCall> creates = PlatformCallLog::callsNamed("AUEventListenerCreate");
    ASSERT_EQ(2u, creates.size());
    EXPECT_NE(creates[0].listener, creates[1].listener);
    std::map<void*, int> registrations;
    for (const PlatformCall& add : PlatformCallLog::callsNamed("AUEventListenerAddEventType")) {
        EXPECT_EQ(add.object == (void*)first ? creates[0].listener : creates[1].listener, add.listener);
        ++registrations[add.object];
    }
    EXPECT_EQ(19, registrations[(void*)first]);
    EXPECT_EQ(19, registrations[(void*)second]);

    // An edit in one view reaches the other through the unit's listeners.
    [Control(first, "uiParamSlider2") setFloatValue:20.0f];
    [first iaSliderParamChanged:Control(first, "uiParamSlider2")];
    EXPECT_TRUE(RunLoopUntil([&] { return Snapshot(second)["uiParamTextField2"] == "20"; }));

    // Letting one go removes only its own listener.
    PlatformCallLog::reset();
    [first release];
    std::vector<PlatformCall> disposed = PlatformCallLog::callsNamed("AUListenerDispose");
    ASSERT_EQ(1u, disposed.size());
    EXPECT_EQ(creates[0].listener, disposed[0].listener);
    AudioUnitParameter delay{unit.unit(), 5, kAudioUnitScope_Global, 0};
    EXPECT_EQ(noErr, AUParameterSet(nullptr, nullptr, &delay, 2.0f, 0));
    EXPECT_TRUE(RunLoopUntil([&] { return Snapshot(second)["uiParamTextField5"] == "32"; }));
    [second release];
}

class ViewFactorySize : public ViewFactory, public testing::WithParamInterface<NSSize> {};

TEST_P(ViewFactorySize, ViewKeepsTheLayoutsSizeAndTheOutletIsClearedAgain)
{
    TarnbyUnit unit;
    Class factoryClass = EditorFactoryClass(unit.unit());
    ASSERT_TRUE(factoryClass != Nil);
    // The view goes with this pool, before the unit does.
    NSAutoreleasePool* inner = [[NSAutoreleasePool alloc] init];
    id factory = [[[factoryClass alloc] init] autorelease];
    NSView* view = [factory uiViewForAudioUnit:unit.unit() withSize:GetParam()];
    EXPECT_TRUE(view != nil);
    EXPECT_EQ(kLayoutSize.width, [view frame].size.width);
    EXPECT_EQ(kLayoutSize.height, [view frame].size.height);
    EXPECT_TRUE([factory valueForKey:@"uiFreshlyLoadedView"] == nil);
    [inner release];
}

INSTANTIATE_TEST_SUITE_P(Sizes, ViewFactorySize,
                         testing::Values(NSMakeSize(0, 0), NSMakeSize(100, 50), NSMakeSize(2000, 1500)),
                         [](const testing::TestParamInfo<NSSize>& info) {
                             return std::to_string((int)info.param.width) + "x" +
                                    std::to_string((int)info.param.height);
                         });

TEST_F(ViewFactory, HostOwnsTheViewAndReleasingItRemovesTheListener)
{
    TarnbyUnit unit;
    NSView* view = nil;
    {
        NSAutoreleasePool* inner = [[NSAutoreleasePool alloc] init];
        Class factoryClass = EditorFactoryClass(unit.unit());
        ASSERT_TRUE(factoryClass != Nil);
        id factory = [[factoryClass alloc] init];
        view = [[factory uiViewForAudioUnit:unit.unit() withSize:kLayoutSize] retain];
        [factory release];
        [inner release];
    }
    ASSERT_TRUE(view != nil);
    // Once the autorelease pool is gone, the host's retain is the only one.
    EXPECT_EQ(1u, [view retainCount]);
    AUEventListenerRef listener = PlatformCallLog::callsNamed("AUEventListenerCreate").at(0).listener;

    PlatformCallLog::reset();
    [view release];
    std::vector<PlatformCall> calls = PlatformCallLog::calls();
    EXPECT_EQ(5u, PlatformCallLog::callsNamed("AUEventListenerRemoveEventType").size());
    EXPECT_EQ(14u, PlatformCallLog::callsNamed("AUListenerRemoveParameter").size());
    ASSERT_EQ(1u, PlatformCallLog::callsNamed("AUListenerDispose").size());
    EXPECT_EQ(listener, PlatformCallLog::callsNamed("AUListenerDispose")[0].listener);
    EXPECT_EQ("AUListenerDispose", calls.back().name);
}

}  // namespace
