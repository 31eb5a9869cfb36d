// Finding the component and opening instances of it, through the platform's
// C calls only: what a third-party host could do.
#ifndef TARNBY_HOST_COMPONENT_H
#define TARNBY_HOST_COMPONENT_H

#include "Status.h"
#include "StereoRender.h"

#include <string>
#include <vector>

namespace host {

// The component the commands work on.
struct Component {
    AudioComponent component = nullptr;
    AudioComponentDescription description{};
    std::string name;
    UInt32 version = 0;
    std::string bundlePath; // where it was registered from, when known
};

// explicitBundle empty: the Tarnby.component installed beside the program,
// then the registry's search path. Otherwise that bundle, registered by path.
Component locateComponent(const std::string& explicitBundle);

// True when the codes are those of the Tarnby unit (subtype and manufacturer
// decide, as they do for saved states).
bool isTarnby(const AudioComponentDescription& d);

// Native 32-bit float, non-interleaved, at rate: the stream format this host
// runs a unit at, on input and output alike.
AudioStreamBasicDescription floatFormat(double rate, UInt32 channels);

// After hostkit::StereoRender::configure(rate, frames) answered status:
// nothing when it succeeded, else host::Error naming the step that failed.
void checkStereoSetUp(const hostkit::StereoRender& stereo, OSStatus status, double rate, UInt32 frames);

struct ParameterInfo {
    AudioUnitParameterID id = 0;
    std::string name;   // as the unit publishes it
    std::string idName; // the code's name of the ID, known for Tarnby only
    AudioUnitParameterUnit unit = 0;
    float minValue = 0, maxValue = 0, defaultValue = 0;
    UInt32 flags = 0;
};

// Where the unit says its Cocoa editor is: bundle and factory class.
struct EditorLocation {
    std::string bundlePath;
    std::string factoryClass;
};

// One open instance; closed when it goes out of scope.
class Unit {
public:
    explicit Unit(const Component& c);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    AudioUnit get() const { return mUnit; }
    const Component& component() const { return mComponent; }

    // The global scope's parameters, in the order the unit lists them.
    const std::vector<ParameterInfo>& parameters();
    const ParameterInfo* findParameter(AudioUnitParameterID id);
    float parameterValue(AudioUnitParameterID id);

    void setParameter(AudioUnitParameterID id, float value);
    void setBand(int band, float value);
    // Gives the unit a saved state (class-info property).
    void restoreState(CFPropertyListRef state);
    // The unit's state as a class-info dictionary, owned by the caller.
    CFRef copyState();
    // The editor's location (property 31); throws Error when the unit names none.
    EditorLocation editorLocation();
    // Closes the instance now, reporting a failure; the destructor cannot.
    void close();

private:
    Component mComponent;
    AudioUnit mUnit = nullptr;
    bool mHaveParameters = false;
    std::vector<ParameterInfo> mParameters;
};

// The directory holding the running executable.
std::string executableDirectory();

} // namespace host

#endif
