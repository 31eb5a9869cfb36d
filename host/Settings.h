// Settings given on the command line: parameters by name, band values and a
// preset, applied to a unit in a fixed order.
#ifndef TARNBY_HOST_SETTINGS_H
#define TARNBY_HOST_SETTINGS_H

#include "Component.h"

#include <string>
#include <utility>
#include <vector>

namespace host {

// Settings applied before the unit runs, in this order: preset, bands, parameters.
struct Settings {
    std::string presetPath;
    std::vector<std::pair<int, float>> bands;
    // NAME, VALUE as given: both are checked against the unit's parameters,
    // so that a mistake can be answered with the valid names.
    std::vector<std::pair<std::string, std::string>> parameters;
    // --unclamped: values outside a parameter's published range, and
    // fractions of whole-step parameters, are given to the unit as they are
    // (it stores them as it allows) instead of being refused.
    bool unclamped = false;
};

// True for parameters that move in whole steps (Tarnby's Delay and taps).
bool isWholeStep(const Unit& unit, const ParameterInfo& p);

// "NAME=VALUE" split at the first '='; throws UsageError, naming the form.
std::pair<std::string, std::string> splitAssignment(const std::string& option, const std::string& text,
                                                    const char* form = "NAME=VALUE");
// "B=V", B a band index 0..4.
std::pair<int, float> parseBand(const std::string& text);
// A finite decimal float, all of text (no blanks, no hexadecimal); throws UsageError naming the
// option and whether text is no number, not finite or too large.
float parseFloat(const std::string& option, const std::string& text);

// NAME: host name (case-insensitive), ID name or numeric ID.
AudioUnitParameterID resolveParameter(Unit& unit, const std::string& name);
// The value of NAME=TEXT for parameter id, checked as applySettings checks
// each --set: decimal only, finite, inside the published range unless
// unclamped; throws UsageError whose message starts "COMMAND NAME=TEXT".
float parseSetting(Unit& unit, AudioUnitParameterID id, const std::string& name, const std::string& text,
                   bool unclamped, const std::string& command = "--set");
// Applies the settings; refuses (UsageError) a value that is not a number,
// out of range or not a whole step unless unclamped, and warns once when
// the bands push a filter tap outside its range.
void applySettings(Unit& unit, const Settings& settings);

} // namespace host

#endif
