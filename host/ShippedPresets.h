// The presets that come with Tarnby (presets/ in the source, share/tarnby/presets
// beside the program once built or installed): listed by `tarnby preset list`
// and usable by name wherever a preset file is asked for.
#ifndef TARNBY_HOST_SHIPPED_PRESETS_H
#define TARNBY_HOST_SHIPPED_PRESETS_H

#include <string>
#include <vector>

namespace host {

struct ShippedPreset {
    std::string stem; // file name without .aupreset: what --preset takes
    std::string name; // the name stored in the preset
    std::string path;
};

// $TARNBY_PRESET_PATH if set, else ../share/tarnby/presets from the program.
std::string shippedPresetsDirectory();
// In file name order. A preset that cannot be read, or is not Tarnby's, is
// left out, saying why in leftOut when given.
std::vector<ShippedPreset> shippedPresets(std::vector<std::string>* leftOut = nullptr);
// ARG as given when it names a file or holds a '/'; otherwise the shipped
// preset whose file stem or stored name is ARG (any case), if there is one.
std::string resolvePresetArgument(const std::string& arg);

int presetListCommand(const std::vector<std::string>& args);

} // namespace host

#endif
