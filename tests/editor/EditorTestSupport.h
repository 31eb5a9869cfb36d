// What the editor tests share: a real Tarnby unit opened through the host
// calls, the editor bundle found the way a host finds it, the view's
// controls by outlet name, and a few instruments (control write counts,
// an assertion handler that records instead of raising).
#pragma once

#import <Cocoa/Cocoa.h>
#import <AudioUnit/AUCocoaUIView.h>
#include <AudioToolbox/AudioToolbox.h>

#include "PlatformCallLog.h"
#include "TarnbyIdentity.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// The view's private operations, reached the way the platform reaches them.
@interface NSView (TarnbyEditorPrivate)
- (void)setAU:(AudioUnit)inAU;
- (void)_eventListener:(void*)inObject event:(const AudioUnitEvent*)inEvent value:(Float32)inValue;
- (void)iaSliderParamChanged:(id)sender;
- (void)iaBandValueChanged:(id)sender;
@end

// A test with an autorelease pool of its own and the platform-call log
// cleared before and after it.
class PooledEditorTest : public testing::Test {
protected:
    void SetUp() override
    {
        mPool = [[NSAutoreleasePool alloc] init];
        PlatformCallLog::reset();
    }
    void TearDown() override
    {
        [mPool release];
        PlatformCallLog::reset();
    }

private:
    NSAutoreleasePool* mPool = nil;
};

// One instance of the real component, closed when the object goes.
class TarnbyUnit {
public:
    TarnbyUnit();
    ~TarnbyUnit();
    TarnbyUnit(const TarnbyUnit&) = delete;
    TarnbyUnit& operator=(const TarnbyUnit&) = delete;

    AudioUnit unit() const { return mUnit; }
    Float32 parameter(AudioUnitParameterID id) const;
    void setParameter(AudioUnitParameterID id, Float32 value);
    Float32 band(unsigned index) const;
    void setBand(unsigned index, Float32 value);

private:
    AudioUnit mUnit = nullptr;
};

// The editor's location as the unit tells it (property 31).
struct EditorLocation {
    std::string bundlePath;
    std::string className;
};
EditorLocation CopyEditorLocation(AudioUnit unit);

// Loads the bundle at `path` with NSBundle and returns its factory class.
Class LoadFactoryClass(const std::string& bundlePath, const std::string& className);

// The factory class of the real editor bundle, through property 31.
Class EditorFactoryClass(AudioUnit unit);

// A view made by the real factory for `unit`, owned by the caller (retained).
NSView* MakeEditorView(AudioUnit unit);

// The thirty controls by outlet name, in the view's declaration order.
extern const char* const kControlOutlets[30];
id Control(NSView* view, const std::string& outlet);

// What every control shows: a slider's float, a field's text.
std::map<std::string, std::string> Snapshot(NSView* view);

// [[NSNumber numberWithFloat:x] stringValue], the text a refreshed field shows.
std::string NumberText(Float32 value);

// Runs this thread's NSRunLoop in the default mode until done() or the
// deadline; returns done().
bool RunLoopUntil(const std::function<bool()>& done, double seconds = 10.0);

// Counts setFloatValue: and setStringValue: sent to any slider or text field
// while alive.
class ControlWriteCounter {
public:
    ControlWriteCounter();
    ~ControlWriteCounter();
    int writes(id control) const;
    int totalWrites() const;
};

// Installs itself as this thread's assertion handler; records each failure
// and returns, so the operation goes on, as the platform allows.
struct AssertionFailure {
    std::string method;
    id object;
    std::string file;
    long line;
    std::string description;
};
class RecordingAssertionHandler {
public:
    RecordingAssertionHandler();
    ~RecordingAssertionHandler();
    std::vector<AssertionFailure> failures() const;
};

// The unit codes and paths the build gives the tests.
std::string ComponentBundlePath();
std::string ViewBundlePath();
std::string StageBinDirectory();
