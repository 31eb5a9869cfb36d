/*
 * Finds the presets that ship with the program and turns a name typed by the user into a file
 * path. A directory scan reads the .aupreset files, keeps those that belong to this unit and pass
 * the version check, and returns them sorted by stem; the others can leave a reason. The name
 * lookup and the list command both build on that scan, and nothing is cached, so a call to either
 * reads the directory again.
 */
#include "ShippedPresets.h"

#include "Component.h"
#include "Options.h"
#include "Preset.h"
#include "Status.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

std::string shippedPresetsDirectory() {
    const char* env = std::getenv("TARNBY_PRESET_PATH");
    if (env && *env) return env;
    return executableDirectory() + "/../share/tarnby/presets";
}

namespace {

const std::string kExtension = ".aupreset";

// Gives an empty string when the key is missing or its value is not a string. The value is
// borrowed from the preset's dictionary and copied out.
std::string storedName(const PresetFile& preset) {
    CFRef key(CFStringCreateWithCString(kCFAllocatorDefault, "name", kCFStringEncodingUTF8));
    const void* value = nullptr;
    if (!CFDictionaryGetValueIfPresent(preset.dict(), key.get(), &value) || !value ||
        CFGetTypeID(value) != CFStringGetTypeID())
        return {};
    return toStdString(static_cast<CFStringRef>(value));
}

} // namespace

std::vector<ShippedPreset> shippedPresets(std::vector<std::string>* leftOut) {
    std::vector<ShippedPreset> found;
    const std::string dir = shippedPresetsDirectory();
    DIR* d = opendir(dir.c_str());
    // A directory that is missing or cannot be opened counts as holding no presets and adds
    // nothing to leftOut.
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string file = e->d_name;
        // The <= also drops a file called just ".aupreset", whose stem would be empty.
        if (file.size() <= kExtension.size() ||
            file.compare(file.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
            continue;
        ShippedPreset p;
        p.stem = file.substr(0, file.size() - kExtension.size());
        p.path = dir + "/" + file;
        // Only what --preset would take is offered: not a damaged file, nor
        // one of another unit.
        try {
            PresetFile preset = readPreset(p.path);
            AudioComponentDescription codes{preset.type, preset.subtype, preset.manufacturer, 0, 0};
            if (!isTarnby(codes))
                throw Error("preset " + p.path + " is for another unit (" + fourCC(preset.subtype) + "/" +
                            fourCC(preset.manufacturer) + ")");
            checkPresetVersion(preset, p.path);
            p.name = storedName(preset);
        } catch (const Error& e) {
            if (leftOut) leftOut->push_back(e.what());
            continue;
        }
        found.push_back(p);
    }
    closedir(d);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.stem < b.stem; });
    return found;
}

std::string resolvePresetArgument(const std::string& arg) {
    if (arg.find('/') != std::string::npos || access(arg.c_str(), F_OK) == 0) return arg;
    // The scan comes in stem order, so when two presets answer to the same name the first stem
    // wins.
    for (const ShippedPreset& p : shippedPresets())
        if (equalsIgnoreCase(p.stem, arg) || equalsIgnoreCase(p.stem + kExtension, arg) ||
            (!p.name.empty() && equalsIgnoreCase(p.name, arg)))
            return p.path;
    throw Error("no preset file " + arg + " and no preset of that name comes with Tarnby (tarnby preset list)");
}

int presetListCommand(const std::vector<std::string>& args) {
    bool namesOnly = false;
    OptionWalker walk(args, "preset-list");
    while (walk.next()) {
        if (walk.isPositional()) throw UsageError("preset list takes no file: " + walk.positional());
        if (walk.flag("--names"))
            namesOnly = true;
        else
            walk.unknown();
    }
    std::vector<std::string> leftOut;
    const std::vector<ShippedPreset> presets = shippedPresets(&leftOut);
    // With --names the output is the stems alone: this returns before the warnings about presets
    // left out.
    if (namesOnly) {
        for (const ShippedPreset& p : presets) std::printf("%s\n", p.stem.c_str());
        return 0;
    }
    for (const std::string& why : leftOut) warn(why + "; left out");
    if (presets.empty()) {
        std::printf("no presets in %s\n", shippedPresetsDirectory().c_str());
        return 0;
    }
    // Columns by characters, not bytes: names need not be ASCII.
    size_t width = 0;
    // The widest stem sets the column: with stems of 4 and 9 characters the shorter gets 5 spaces
    // of padding before the two that separate the columns.
    for (const ShippedPreset& p : presets) width = std::max(width, characterCount(p.stem));
    for (const ShippedPreset& p : presets)
        std::printf("%s%s  %s\n", p.stem.c_str(), std::string(width - characterCount(p.stem), ' ').c_str(),
                    p.name.c_str());
    return 0;
}

} // namespace host
