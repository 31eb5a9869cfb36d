/*
 * Turns CC=TARGET text into mappings and finds what a mapping's words name. parseMapping has no
 * unit to ask, so it checks only the form and the controller's number; findMidiTarget resolves the
 * words later, against the list midiTargets made. The origin carried in each mapping lets a
 * message still name the option or line.
 */
#include "LiveMidi.h"

#include "Component.h"
#include "Settings.h"
#include "Status.h"
#include "TarnbyIdentity.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace host::live {

namespace {

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// "band 2", "band2", "Band 2": the band's index, or -1 for other words.
int bandIndex(const std::string& text) {
    // Bare "band" is too short and gets -1, so it is looked up as a parameter. Text that goes on
    // after "band" but not with one digit in range, such as "band 12", gets -2, which
    // findMidiTarget reports as a bad band.
    if (text.size() < 5 || !equalsIgnoreCase(text.substr(0, 4), "band")) return -1;
    std::string rest = trimmed(text.substr(4));
    if (rest.size() != 1 || rest[0] < '0' || rest[0] >= '0' + kNumberOfBands) return -2;
    return rest[0] - '0';
}

} // namespace

MidiMapping parseMapping(const std::string& text, const std::string& origin) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError(origin + ": wants CC=PARAMETER (or CC=band B), not '" + text + "'");
    std::string cc = trimmed(text.substr(0, eq)), target = trimmed(text.substr(eq + 1));
    // At most three digits reach stoi, so it cannot overflow, and a sign is refused here. "200"
    // passes this test and fails the range check below.
    bool digits = !cc.empty() && cc.size() <= 3 && cc.find_first_not_of("0123456789") == std::string::npos;
    int number = digits ? std::stoi(cc) : -1;
    if (number < 0 || number > 127) throw UsageError(origin + ": the controller is a number 0..127, not '" + cc + "'");
    if (target.empty()) throw UsageError(origin + ": no parameter or band after '='");
    return MidiMapping{number, target, origin};
}

std::vector<MidiMapping> readMapFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw Error("cannot read the map file " + path + ": " + std::strerror(errno));
    std::vector<MidiMapping> mappings;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Measured before the '#' is looked for, so a long remark counts too.
        if (line.size() > 4096) throw UsageError(path + ":" + std::to_string(number) + ": the line is too long");
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        line = trimmed(line);
        if (line.empty()) continue;
        mappings.push_back(parseMapping(line, path + ":" + std::to_string(number)));
    }
    // A read error ends the loop just as the end of the file does; without this test a half-read
    // file would pass for a whole one.
    if (in.bad()) throw Error("cannot read the map file " + path + ": " + std::strerror(errno));
    return mappings;
}

std::vector<MidiTarget> midiTargets(Unit& unit) {
    std::vector<MidiTarget> targets;
    for (const ParameterInfo& p : unit.parameters())
        targets.push_back(MidiTarget{false, p.id, p.minValue, p.maxValue, isWholeStep(unit, p), p.name});
    if (isTarnby(unit.component().description))
        for (int b = 0; b < kNumberOfBands; ++b)
            targets.push_back(
                MidiTarget{true, static_cast<AudioUnitParameterID>(b), 0.0f, 2.0f, false, "band " + std::to_string(b)});
    return targets;
}

int findMidiTarget(Unit& unit, const std::vector<MidiTarget>& targets, const std::string& text) {
    int band = bandIndex(text);
    if (band == -2)
        throw UsageError("the band is 0.." + std::to_string(kNumberOfBands - 1) + ", not '" + text.substr(4) + "'");
    for (size_t i = 0; i < targets.size(); ++i) {
        const MidiTarget& t = targets[i];
        // A band's index may equal a parameter's ID, so both searches test the band flag as well
        // as the number.
        if (band >= 0 && t.band && static_cast<int>(t.id) == band) return static_cast<int>(i);
    }
    if (band >= 0) throw UsageError("the unit has no bands");
    AudioUnitParameterID id = resolveParameter(unit, text);
    for (size_t i = 0; i < targets.size(); ++i)
        if (!targets[i].band && targets[i].id == id) return static_cast<int>(i);
    throw UsageError("unknown parameter '" + text + "'");
}

} // namespace host::live
