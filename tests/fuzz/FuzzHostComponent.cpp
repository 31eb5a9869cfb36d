// The host core's component layer as the preset fuzzer needs it: one
// component with Tarnby's codes and fourteen named parameters, no registry
// and no unit. Everything of `tarnby preset show` above this layer is the
// real host code.
#include "Component.h"

#include "TarnbyIdentity.h"

#include <iterator>

namespace host {

namespace {
const char* const kNames[] = {"Dry(L)",    "Dry(R)",    "Wet(L)",    "Wet(R)",    "FeedBack",
                              "Delay",     "Filter a0", "Filter a1", "Filter a2", "Filter a3",
                              "Filter a4", "Filter a5", "Filter a6", "Filter a7"};
[[noreturn]] void notHere() { throw Error("not part of the fuzz target"); }
} // namespace

std::string executableDirectory() { return "."; }

namespace {
constexpr OSType kType = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_TYPE);
constexpr OSType kSubType = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_SUBTYPE);
constexpr OSType kManufacturer = TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_MANUFACTURER);
} // namespace

bool isTarnby(const AudioComponentDescription& d)
{
    return d.componentSubType == kSubType && d.componentManufacturer == kManufacturer;
}

Component locateComponent(const std::string&)
{
    Component c;
    c.description = AudioComponentDescription{kType, kSubType, kManufacturer, 0, 0};
    c.name = TARNBY_COMPONENT_NAME;
    c.version = TARNBY_VERSION;
    return c;
}

Unit::Unit(const Component& c) : mComponent(c) {}
Unit::~Unit() = default;

const std::vector<ParameterInfo>& Unit::parameters()
{
    if (!mHaveParameters) {
        for (AudioUnitParameterID id = 0; id < std::size(kNames); ++id) {
            ParameterInfo p;
            p.id = id;
            p.name = kNames[id];
            mParameters.push_back(p);
        }
        mHaveParameters = true;
    }
    return mParameters;
}

const ParameterInfo* Unit::findParameter(AudioUnitParameterID id)
{
    for (const ParameterInfo& p : parameters())
        if (p.id == id) return &p;
    return nullptr;
}

float Unit::parameterValue(AudioUnitParameterID) { notHere(); }
void Unit::setParameter(AudioUnitParameterID, float) { notHere(); }
void Unit::setBand(int, float) { notHere(); }
void Unit::restoreState(CFPropertyListRef) { notHere(); }
CFRef Unit::copyState() { notHere(); }
EditorLocation Unit::editorLocation() { notHere(); }
void Unit::close() {}

} // namespace host

// The one host call the preset code makes on its own (naming a preset before a
// save); there is no unit to take it.
extern "C" OSStatus AudioUnitSetProperty(AudioUnit, AudioUnitPropertyID, AudioUnitScope, AudioUnitElement, const void*,
                                         UInt32)
{
    return kAudioUnitErr_InvalidProperty;
}
