#include "Settings.h"

#include "Preset.h"
#include "ShippedPresets.h"

#include "TarnbyIdentity.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace host {

namespace {

// All of text as a float; what is wrong with it otherwise, in words. A value
// too small to tell from 0 is that value (strtof's nearest), not a fault.
const char* readFloat(const std::string& text, float& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtof would skip leading blanks and not trailing ones: neither is taken.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return "is not a number";
    // Nor hexadecimal, which strtof reads too ("0x3" as 3): a setting is
    // written in decimal.
    if (text.find_first_of("xX") != std::string::npos) return "is not a number";
    errno = 0;
    value = std::strtof(begin, &end);
    if (end != begin + text.size()) return "is not a number";
    if (std::isnan(value) || (std::isinf(value) && errno != ERANGE)) return "is not a finite number";
    if (errno == ERANGE && std::isinf(value)) return "is too large for a 32-bit float";
    return nullptr;
}

} // namespace

float parseFloat(const std::string& option, const std::string& text) {
    float value = 0;
    if (const char* why = readFloat(text, value)) throw UsageError(option + ": '" + text + "' " + why);
    return value;
}

std::pair<std::string, std::string> splitAssignment(const std::string& option, const std::string& text,
                                                    const char* form) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError(option + " wants " + form + ", not '" + text + "'");
    return {text.substr(0, eq), text.substr(eq + 1)};
}

std::pair<int, float> parseBand(const std::string& text) {
    auto [index, value] = splitAssignment("--band", text, "B=V");
    if (index.size() != 1 || index[0] < '0' || index[0] >= '0' + kNumberOfBands)
        throw UsageError("--band: the band index is 0.." + std::to_string(kNumberOfBands - 1) + ", not '" + index +
                         "'");
    return {index[0] - '0', parseFloat("--band " + index, value)};
}

namespace {

std::string validNames(Unit& unit) {
    std::string list;
    for (const ParameterInfo& p : unit.parameters()) {
        if (!list.empty()) list += ", ";
        list += p.name + " (";
        if (!p.idName.empty()) list += p.idName + ", ";
        list += std::to_string(p.id) + ")";
    }
    return list.empty() ? "none: the unit has no parameters" : list;
}

bool allDigits(const std::string& s) {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

bool isWholeStep(const Unit& unit, const ParameterInfo& p) {
    // The echo line moves in whole 16 ms steps and the taps are whole
    // numbers of 1/128; the levels and the feedback take any value.
    return isTarnby(unit.component().description) && p.id >= 5 && p.id <= 13;
}

AudioUnitParameterID resolveParameter(Unit& unit, const std::string& name) {
    if (allDigits(name)) {
        AudioUnitParameterID id = static_cast<AudioUnitParameterID>(std::stoul(name));
        if (unit.findParameter(id)) return id;
    } else {
        for (const ParameterInfo& p : unit.parameters())
            if (equalsIgnoreCase(p.name, name) || (!p.idName.empty() && equalsIgnoreCase(p.idName, name))) return p.id;
    }
    throw UsageError("unknown parameter '" + name + "'; valid names: " + validNames(unit));
}

namespace {

// The bands reshape the taps as a whole; the unit keeps what they give, also
// past the taps' own range, which a user should hear about once.
void warnAboutTapsOutOfRange(Unit& unit) {
    if (!isTarnby(unit.component().description)) return;
    bool outside = false;
    std::string taps;
    for (AudioUnitParameterID id = 6; id <= 13; ++id) {
        const ParameterInfo* p = unit.findParameter(id);
        if (!p) return;
        float v = unit.parameterValue(id);
        if (v < p->minValue || v > p->maxValue || !std::isfinite(v)) outside = true;
        taps += (taps.empty() ? "" : ", ") + std::string("a") + std::to_string(id - 6) + " " + formatNumber(v);
    }
    if (outside)
        warn("the band settings push filter taps outside -128..127 (the unit stores them as they are): " + taps);
}

} // namespace

float parseSetting(Unit& unit, AudioUnitParameterID id, const std::string& name, const std::string& text,
                   bool unclamped, const std::string& command) {
    const std::string option = command + " " + name + "=" + text;
    float value = 0;
    if (const char* why = readFloat(text, value)) throw UsageError(option + ": '" + text + "' " + why);
    if (unclamped) return value;
    const ParameterInfo* p = unit.findParameter(id);
    if (!p) return value;
    const std::string range = formatNumber(p->minValue) + ".." + formatNumber(p->maxValue);
    if (value < p->minValue || value > p->maxValue)
        throw UsageError(option + ": outside " + p->name + "'s range " + range +
                         " (--unclamped gives it to the unit as it is)");
    if (isWholeStep(unit, *p) && value != std::floor(value))
        throw UsageError(option + ": " + p->name + " takes whole steps, " + range +
                         " (--unclamped gives it to the unit as it is)");
    return value;
}

void applySettings(Unit& unit, const Settings& settings) {
    if (!settings.presetPath.empty()) applyPreset(unit, resolvePresetArgument(settings.presetPath));
    for (const auto& [band, value] : settings.bands) unit.setBand(band, value);
    if (!settings.bands.empty()) warnAboutTapsOutOfRange(unit);
    for (const auto& [name, text] : settings.parameters) {
        AudioUnitParameterID id = resolveParameter(unit, name);
        unit.setParameter(id, parseSetting(unit, id, name, text, settings.unclamped));
    }
}

} // namespace host
