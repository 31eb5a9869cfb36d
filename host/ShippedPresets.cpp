#include "ShippedPresets.h"

#include "Component.h"
#include "Preset.h"
#include "Status.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

namespace host {

std::string shippedPresetsDirectory() {
    const char* env = std::getenv("TARNBY_PRESET_PATH");
    if (env && *env) return env;
    return executableDirectory() + "/../share/tarnby/presets";
}

namespace {

const std::string kExtension = ".aupreset";

std::string storedName(const std::string& path) {
    PresetFile preset = readPreset(path);
    CFRef key(CFStringCreateWithCString(kCFAllocatorDefault, "name", kCFStringEncodingUTF8));
    const void* value = nullptr;
    if (!CFDictionaryGetValueIfPresent(preset.dict(), key.get(), &value) || !value ||
        CFGetTypeID(value) != CFStringGetTypeID())
        return {};
    return toStdString(static_cast<CFStringRef>(value));
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::vector<ShippedPreset> shippedPresets() {
    std::vector<ShippedPreset> found;
    const std::string dir = shippedPresetsDirectory();
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        std::string file = e->d_name;
        if (file.size() <= kExtension.size() ||
            file.compare(file.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
            continue;
        ShippedPreset p;
        p.stem = file.substr(0, file.size() - kExtension.size());
        p.path = dir + "/" + file;
        try {
            p.name = storedName(p.path);
        } catch (const Error&) {
            continue;
        }
        found.push_back(p);
    }
    closedir(d);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.stem < b.stem; });
    return found;
}

std::string resolvePresetArgument(const std::string& arg) {
    if (arg.find('/') != std::string::npos || isFile(arg)) return arg;
    for (const ShippedPreset& p : shippedPresets())
        if (equalsIgnoreCase(p.stem, arg) || equalsIgnoreCase(p.stem + kExtension, arg) ||
            (!p.name.empty() && equalsIgnoreCase(p.name, arg)))
            return p.path;
    return arg;
}

int presetListCommand(const std::vector<std::string>& args) {
    if (!args.empty()) throw UsageError("preset list takes no arguments");
    const std::vector<ShippedPreset> presets = shippedPresets();
    if (presets.empty()) {
        std::printf("no presets in %s\n", shippedPresetsDirectory().c_str());
        return 0;
    }
    size_t width = 0;
    for (const ShippedPreset& p : presets) width = std::max(width, p.stem.size());
    for (const ShippedPreset& p : presets)
        std::printf("%-*s  %s\n", static_cast<int>(width), p.stem.c_str(), p.name.c_str());
    return 0;
}

} // namespace host
