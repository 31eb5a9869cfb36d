// Controllers of a MIDI input moving the unit's parameters and bands: which
// controller moves what, read from --map and map files, and the value a
// controller's position stands for.
#ifndef TARNBY_HOST_LIVE_LIVEMIDI_H
#define TARNBY_HOST_LIVE_LIVEMIDI_H

#include <AudioUnit/AudioUnit.h>

#include <string>
#include <vector>

namespace host {
class Unit;
}

namespace host::live {

// "CC=TARGET" as given: the controller 0..127 and the words for what it moves.
struct MidiMapping {
    int controller = 0;
    std::string target;
    std::string origin; // "--map 7=Delay" or "FILE:LINE", for messages
};

// Throws UsageError naming the option.
MidiMapping parseMapping(const std::string& text, const std::string& origin);
// A map file: one CC=TARGET a line; blank lines and lines from '#' on are
// left out. Throws UsageError (or Error when it cannot be read) naming the
// file and line.
std::vector<MidiMapping> readMapFile(const std::string& path);

// What a controller can move: every parameter, then every band.
struct MidiTarget {
    bool band = false;
    AudioUnitParameterID id = 0; // the parameter, or the band's index
    float minValue = 0, maxValue = 0;
    bool wholeSteps = false;
    std::string name;
};

// All targets of the unit, in a fixed order: a target's index is its code.
std::vector<MidiTarget> midiTargets(Unit& unit);
// The index of the target TEXT names ("Delay", "echodelay", "5", "band 2",
// "band2"); throws UsageError listing what is valid.
int findMidiTarget(Unit& unit, const std::vector<MidiTarget>& targets, const std::string& text);

// Position 0..127 over the target's whole range: 0 is its bottom, 127 its
// top, in equal steps between; whole-step parameters to the nearest step.
// Real-time safe.
inline float controllerValue(const MidiTarget& t, int position) noexcept {
    float value = t.minValue + (t.maxValue - t.minValue) * (static_cast<float>(position) / 127.0f);
    if (t.wholeSteps) value = static_cast<float>(static_cast<long>(value + (value < 0 ? -0.5f : 0.5f)));
    return value;
}

} // namespace host::live

#endif
