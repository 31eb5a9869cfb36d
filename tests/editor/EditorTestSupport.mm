#import "EditorTestSupport.h"
#import <AudioUnit/AUCocoaUIView.h>

#include "BundleRegistration.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <objc/runtime.h>

#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>

// ---- the unit ----

static AudioComponent RegisteredComponent()
{
    static AudioComponent component = nullptr;
    if (component == nullptr) {
        std::string path = ComponentBundlePath();
        OSStatus status = testsupport::RegisterBundle(path, &component);
        if (status != noErr || component == nullptr) {
            ADD_FAILURE() << "cannot register " << path << ": " << status;
        }
    }
    return component;
}

TarnbyUnit::TarnbyUnit()
{
    AudioComponent component = RegisteredComponent();
    if (component != nullptr) {
        OSStatus status = AudioComponentInstanceNew(component, &mUnit);
        EXPECT_EQ(noErr, status);
    }
}

TarnbyUnit::~TarnbyUnit()
{
    if (mUnit != nullptr) {
        AudioComponentInstanceDispose(mUnit);
    }
}

Float32 TarnbyUnit::parameter(AudioUnitParameterID id) const
{
    Float32 value = -12345.0f;
    EXPECT_EQ(noErr, AudioUnitGetParameter(mUnit, id, kAudioUnitScope_Global, 0, &value));
    return value;
}

void TarnbyUnit::setParameter(AudioUnitParameterID id, Float32 value)
{
    EXPECT_EQ(noErr, AudioUnitSetParameter(mUnit, id, kAudioUnitScope_Global, 0, value, 0));
}

Float32 TarnbyUnit::band(unsigned index) const
{
    Float32 value = -12345.0f;
    UInt32 size = sizeof(value);
    EXPECT_EQ(noErr, AudioUnitGetProperty(mUnit, kProperty_Band0 + index, kAudioUnitScope_Global, 0, &value, &size));
    return value;
}

void TarnbyUnit::setBand(unsigned index, Float32 value)
{
    EXPECT_EQ(noErr,
              AudioUnitSetProperty(mUnit, kProperty_Band0 + index, kAudioUnitScope_Global, 0, &value, sizeof(value)));
}

// ---- the editor bundle ----

EditorLocation CopyEditorLocation(AudioUnit unit)
{
    EditorLocation location;
    UInt32 size = 0;
    Boolean writable = false;
    OSStatus status =
        AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &size, &writable);
    EXPECT_EQ(noErr, status);
    EXPECT_EQ(sizeof(AudioUnitCocoaViewInfo), size);
    AudioUnitCocoaViewInfo info{};
    size = sizeof(info);
    status = AudioUnitGetProperty(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &info, &size);
    EXPECT_EQ(noErr, status);
    if (status != noErr) {
        return location;
    }
    char text[4096];
    if (info.mCocoaAUViewBundleLocation != nullptr &&
        CFURLGetFileSystemRepresentation(info.mCocoaAUViewBundleLocation, true, (UInt8*)text, sizeof(text))) {
        location.bundlePath = text;
    }
    if (info.mCocoaAUViewClass[0] != nullptr &&
        CFStringGetCString(info.mCocoaAUViewClass[0], text, sizeof(text), kCFStringEncodingUTF8)) {
        location.className = text;
    }
    if (info.mCocoaAUViewBundleLocation != nullptr) {
        CFRelease(info.mCocoaAUViewBundleLocation);
    }
    if (info.mCocoaAUViewClass[0] != nullptr) {
        CFRelease(info.mCocoaAUViewClass[0]);
    }
    return location;
}

Class LoadFactoryClass(const std::string& bundlePath, const std::string& className)
{
    NSBundle* bundle = [NSBundle bundleWithPath:[NSString stringWithUTF8String:bundlePath.c_str()]];
    EXPECT_TRUE(bundle != nil) << bundlePath;
    EXPECT_TRUE([bundle load]) << bundlePath;
    return [bundle classNamed:[NSString stringWithUTF8String:className.c_str()]];
}

Class EditorFactoryClass(AudioUnit unit)
{
    EditorLocation location = CopyEditorLocation(unit);
    return LoadFactoryClass(location.bundlePath, location.className);
}

NSView* MakeEditorView(AudioUnit unit)
{
    Class factoryClass = EditorFactoryClass(unit);
    if (factoryClass == Nil) {
        ADD_FAILURE() << "no factory class";
        return nil;
    }
    // The factory's autorelease is settled here, so that the caller's
    // release is the last one and the view goes (with its listener) then.
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    id<AUCocoaUIBase> factory = [[factoryClass alloc] init];
    NSView* view = [[factory uiViewForAudioUnit:unit withSize:NSMakeSize(400, 300)] retain];
    [(id)factory release];
    [pool release];
    EXPECT_TRUE(view != nil);
    return view;
}

// ---- controls ----

const char* const kControlOutlets[30] = {"uiParamSlider0",
                                         "uiParamSlider1",
                                         "uiParamSlider2",
                                         "uiParamSlider3",
                                         "uiParamSlider4",
                                         "uiParamSlider5",
                                         "uiParamTextField0",
                                         "uiParamTextField1",
                                         "uiParamTextField2",
                                         "uiParamTextField3",
                                         "uiParamTextField4",
                                         "uiParamTextField5",
                                         "uiParamFIRTapTextField0",
                                         "uiParamFIRTapTextField1",
                                         "uiParamFIRTapTextField2",
                                         "uiParamFIRTapTextField3",
                                         "uiParamFIRTapTextField4",
                                         "uiParamFIRTapTextField5",
                                         "uiParamFIRTapTextField6",
                                         "uiParamFIRTapTextField7",
                                         "uiBandSlider0",
                                         "uiBandSlider1",
                                         "uiBandSlider2",
                                         "uiBandSlider3",
                                         "uiBandSlider4",
                                         "uiBandValue0",
                                         "uiBandValue1",
                                         "uiBandValue2",
                                         "uiBandValue3",
                                         "uiBandValue4"};

id Control(NSView* view, const std::string& outlet)
{
    return [view valueForKey:[NSString stringWithUTF8String:outlet.c_str()]];
}

std::map<std::string, std::string> Snapshot(NSView* view)
{
    std::map<std::string, std::string> shown;
    for (const char* outlet : kControlOutlets) {
        id control = Control(view, outlet);
        if ([control isKindOfClass:[NSSlider class]]) {
            char text[64];
            snprintf(text, sizeof(text), "%.9g", [control floatValue]);
            shown[outlet] = text;
        } else {
            shown[outlet] = [[control stringValue] UTF8String];
        }
    }
    return shown;
}

std::string NumberText(Float32 value) { return [[[NSNumber numberWithFloat:value] stringValue] UTF8String]; }

bool RunLoopUntil(const std::function<bool()>& done, double seconds)
{
    NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:seconds];
    while (!done() && [deadline timeIntervalSinceNow] > 0) {
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.01]];
        [pool release];
    }
    return done();
}

// ---- control writes ----

namespace {
bool gCounting = false;
int gDepth = 0;
std::map<id, int> gWrites;

// Function pointers change type through the generic one, as the runtime's
// IMP requires.
template <typename To, typename From>
To FunctionCast(From from)
{
    return reinterpret_cast<To>(reinterpret_cast<void (*)(void)>(from));
}

// One replacement per wrapped definition, each calling its own original:
// a definition that calls its superclass's reaches the next wrapper.
IMP gOriginals[4];

void Count(id self)
{
    if (gCounting && gDepth == 0) {
        ++gWrites[self];
    }
}

template <int N>
void CountingSetFloat(id self, SEL cmd, float value)
{
    Count(self);
    ++gDepth;
    FunctionCast<void (*)(id, SEL, float)>(gOriginals[N])(self, cmd, value);
    --gDepth;
}

template <int N>
void CountingSetString(id self, SEL cmd, id value)
{
    Count(self);
    ++gDepth;
    FunctionCast<void (*)(id, SEL, id)>(gOriginals[N])(self, cmd, value);
    --gDepth;
}

// Adds the counting method to the control class itself, in front of the
// inherited one. (Replacing the implementation of the inherited method does
// not reach GNU libobjc's already built dispatch tables.)
void Wrap(Class cls, SEL selector, int index, IMP replacement)
{
    Method inherited = class_getInstanceMethod(cls, selector);
    gOriginals[index] = method_getImplementation(inherited);
    if (!class_addMethod(cls, selector, replacement, method_getTypeEncoding(inherited))) {
        fprintf(stderr, "%s defines %s itself; cannot count its writes\n", class_getName(cls), sel_getName(selector));
        abort();
    }
}

// Counts the two setters on sliders and text fields.
void InstallCounters()
{
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    SEL setFloat = @selector(setFloatValue:);
    SEL setString = @selector(setStringValue:);
    Wrap([NSSlider class], setFloat, 0, FunctionCast<IMP>(&CountingSetFloat<0>));
    Wrap([NSSlider class], setString, 1, FunctionCast<IMP>(&CountingSetString<1>));
    Wrap([NSTextField class], setFloat, 2, FunctionCast<IMP>(&CountingSetFloat<2>));
    Wrap([NSTextField class], setString, 3, FunctionCast<IMP>(&CountingSetString<3>));
}
}  // namespace

ControlWriteCounter::ControlWriteCounter()
{
    InstallCounters();
    gWrites.clear();
    gCounting = true;
}

ControlWriteCounter::~ControlWriteCounter()
{
    gCounting = false;
    gWrites.clear();
}

int ControlWriteCounter::writes(id control) const
{
    auto found = gWrites.find(control);
    return found == gWrites.end() ? 0 : found->second;
}

int ControlWriteCounter::totalWrites() const
{
    int total = 0;
    for (const auto& entry : gWrites) {
        total += entry.second;
    }
    return total;
}

// ---- assertions ----

static std::vector<AssertionFailure>* gFailures = nullptr;

@interface TarnbyRecordingAssertionHandler : NSAssertionHandler
@end

@implementation TarnbyRecordingAssertionHandler
- (void)handleFailureInMethod:(SEL)selector
                       object:(id)object
                         file:(NSString*)fileName
                   lineNumber:(NSInteger)line
                  description:(NSString*)format, ...
{
    va_list args;
    va_start(args, format);
    NSString* description = [[[NSString alloc] initWithFormat:format arguments:args] autorelease];
    va_end(args);
    if (gFailures != nullptr) {
        gFailures->push_back(AssertionFailure{sel_getName(selector), object, [fileName UTF8String], (long)line,
                                              [description UTF8String]});
    }
}
@end

RecordingAssertionHandler::RecordingAssertionHandler()
{
    gFailures = new std::vector<AssertionFailure>();
    TarnbyRecordingAssertionHandler* handler = [[TarnbyRecordingAssertionHandler alloc] init];
    [[[NSThread currentThread] threadDictionary] setObject:handler forKey:NSAssertionHandlerKey];
    [handler release];
}

RecordingAssertionHandler::~RecordingAssertionHandler()
{
    [[[NSThread currentThread] threadDictionary] removeObjectForKey:NSAssertionHandlerKey];
    delete gFailures;
    gFailures = nullptr;
}

std::vector<AssertionFailure> RecordingAssertionHandler::failures() const
{
    return gFailures != nullptr ? *gFailures : std::vector<AssertionFailure>();
}

// ---- paths ----

std::string ComponentBundlePath() { return TARNBY_TEST_COMPONENT_BUNDLE; }

std::string ViewBundlePath() { return TARNBY_TEST_VIEW_BUNDLE; }

std::string StageBinDirectory() { return TARNBY_TEST_STAGE_BIN; }
