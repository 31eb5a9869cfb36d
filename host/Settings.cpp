#include "Settings.h"
#include "Preset.h"

#include "TarnbyIdentity.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace host {

float parseFloat(const std::string& option, const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    float value = std::strtof(begin, &end);
    if (text.empty() || end != begin + text.size() || errno == ERANGE || !std::isfinite(value))
        throw UsageError(option + ": '" + text + "' is not a finite number");
    return value;
}

std::pair<std::string, std::string> splitAssignment(const std::string& option, const std::string& text) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError(option + " wants NAME=VALUE, not '" + text + "'");
    return {text.substr(0, eq), text.substr(eq + 1)};
}

std::pair<int, float> parseBand(const std::string& text) {
    auto [index, value] = splitAssignment("--band", text);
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

void applySettings(Unit& unit, const Settings& settings) {
    if (!settings.presetPath.empty()) {
        CFRef preset = loadPreset(settings.presetPath, unit.component());
        unit.restoreState(preset.get());
    }
    for (const auto& [band, value] : settings.bands) unit.setBand(band, value);
    for (const auto& [name, text] : settings.parameters) {
        AudioUnitParameterID id = resolveParameter(unit, name);
        float value;
        try {
            value = parseFloat("--set " + name, text);
        } catch (const UsageError& e) {
            throw UsageError(std::string(e.what()) + "; valid names: " + validNames(unit));
        }
        unit.setParameter(id, value);
    }
}

} // namespace host
