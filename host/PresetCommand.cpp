// tarnby preset save|show: saved states as .aupreset files, an XML property
// list of the unit's class-info dictionary.
#include "Host.h"
#include "Options.h"
#include "ShippedPresets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace host {

namespace {

// Indexed by the Audio Unit scope constants, global 0 to part 4, so the order must not change.
const char* const kScopeNames[] = {"global", "input", "output", "group", "part"};

// Scopes come straight from the file and may be any 32-bit number: 2 gives "output", 7 gives
// "scope 7".
std::string scopeName(UInt32 scope) {
    return scope < std::size(kScopeNames) ? kScopeNames[scope] : "scope " + std::to_string(scope);
}

// Takes the last path component without its last extension: "a/Warm.Pad.aupreset" gives
// "Warm.Pad". A dot in first place is kept, so ".pad" stays ".pad", and a path ending in a slash
// gives "Untitled".
std::string defaultPresetName(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    return base.empty() ? "Untitled" : base;
}

// CFStringCreateWithCString returns null for bytes that are not UTF-8; the throw keeps that null
// from reaching callers, which use the string unchecked.
CFRef makeString(const std::string& s) {
    CFRef str(CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8));
    if (!str) throw Error("the preset name is not valid UTF-8");
    return str;
}

// All arguments are parsed before anything is opened. --set and --band add up in the order given,
// whereas a repeated --preset, --name or --component replaces the earlier one.
int save(const std::vector<std::string>& args) {
    Settings settings;
    std::string file, name, bundle;
    bool nameGiven = false;
    OutputRules rules;
    OptionWalker walk(args, "preset-save");
    while (walk.next()) {
        if (walk.isPositional()) {
            if (!file.empty()) throw UsageError("preset save takes one file");
            file = walk.positional();
        } else if (walk.is("--set")) {
            settings.parameters.push_back(splitAssignment("--set", walk.value()));
        } else if (walk.flag("--unclamped")) {
            settings.unclamped = true;
        } else if (walk.is("--band")) {
            settings.bands.push_back(parseBand(walk.value()));
        } else if (walk.is("--preset")) {
            settings.presetPath = walk.value();
        } else if (walk.is("--name")) {
            name = walk.value();
            nameGiven = true;
        } else if (walk.is("--component")) {
            bundle = walk.value();
        } else if (walk.flag("--force")) {
            rules.force = true;
        } else {
            walk.unknown();
        }
    }
    if (file.empty()) throw UsageError("preset save wants a file");
    // The starting preset counts as an input, so saving over that same file is refused.
    if (!settings.presetPath.empty()) rules.inputs.push_back(settings.presetPath);
    // Fails on an unwritable target before a component is located or a unit made. The same rules
    // go to savePreset later, for the write itself.
    checkOutputTarget(file, rules);
    // Tests the flag and not the string, so an explicitly empty --name is kept instead of being
    // replaced by the file's name.
    if (!nameGiven) name = defaultPresetName(file);

    Component component = locateComponent(bundle);
    Unit unit(component);
    applySettings(unit, settings);

    // The name is part of the state that savePreset copies out, so it must be set before that
    // call.
    namePreset(unit, name);
    savePreset(unit, file, rules);
    return 0;
}

// Returns a pointer borrowed from dict, valid only while the property list lives; the temporary
// key is released on return.
const void* valueFor(CFDictionaryRef dict, const char* key) {
    CFRef k(makeString(key));
    const void* value = nullptr;
    return CFDictionaryGetValueIfPresent(dict, k.get(), &value) ? value : nullptr;
}

// Nine digits at most, so the largest value, 999999999, fits in 32 bits and stoul cannot throw. A
// sign, a space or an empty string gives false and leaves out untouched.
bool parseIndex(const std::string& s, UInt32& out) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    out = static_cast<UInt32>(std::stoul(s));
    return true;
}

// A CFDictionary has no defined order, so the entries are sorted to make the output repeatable.
// Keys sort as text, which puts "10" before "2". Keys that are not strings are dropped, and the
// values stay owned by dict.
std::vector<std::pair<std::string, CFTypeRef>> entries(CFDictionaryRef dict) {
    CFIndex n = CFDictionaryGetCount(dict);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    std::vector<std::pair<std::string, CFTypeRef>> out;
    for (CFIndex i = 0; i < n; ++i) {
        if (!keys[i] || CFGetTypeID(keys[i]) != CFStringGetTypeID()) continue;
        out.emplace_back(toStdString(static_cast<CFStringRef>(keys[i])), values[i]);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::string describeValue(CFTypeRef v) {
    if (!v) return "null";
    CFTypeID t = CFGetTypeID(v);
    if (t == CFStringGetTypeID()) return "\"" + toStdString(static_cast<CFStringRef>(v)) + "\"";
    if (t == CFNumberGetTypeID()) {
        double d = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberFloat64Type, &d);
        char text[32];
        // Six significant digits at most, so 1234567 shows as 1.23457e+06; that always fits the
        // buffer.
        std::snprintf(text, sizeof text, "%g", d);
        return text;
    }
    if (t == CFDataGetTypeID()) return std::to_string(CFDataGetLength(static_cast<CFDataRef>(v))) + " bytes of data";
    if (t == CFDictionaryGetTypeID()) return "a dictionary";
    return "a value";
}

// The stored values, under a line per scope and element, named as the unit
// names its parameters.
void showValues(const PresetFile& preset, const std::string& resolved,
                const std::map<AudioUnitParameterID, std::string>& names) {
    std::vector<PresetValue> values;
    std::printf("  parameters:\n");
    if (!presetValues(preset, resolved, values)) {
        std::printf("    none stored\n");
        return;
    }
    // Needed because global element 0 equals the starting values of scope and element; without it
    // the commonest first group would print no heading. Groups follow the blob's order, so one
    // that comes back later gets its heading again.
    bool first = true;
    UInt32 scope = 0, element = 0;
    for (const PresetValue& v : values) {
        if (first || v.scope != scope || v.element != element) {
            std::printf("    %s element %u:\n", scopeName(v.scope).c_str(), v.element);
            scope = v.scope;
            element = v.element;
            first = false;
        }
        // The names were collected by id alone, so they are used just for global values; the same
        // id in another scope may mean a different parameter and is shown by number.
        auto found = v.scope == kAudioUnitScope_Global ? names.find(v.id) : names.end();
        std::string label = found != names.end() ? found->second : "parameter " + std::to_string(v.id);
        std::printf("      %-14s %s\n", label.c_str(), formatNumber(v.value).c_str());
    }
}

// Walks two levels of dictionaries: scope number, then element, then the name. Entries of the
// wrong type are skipped, not reported, since readPreset does not check this part.
void showElementNames(CFDictionaryRef dict) {
    std::printf("  element names:");
    CFTypeRef elementNames = valueFor(dict, "element-name");
    bool any = false;
    // A hand-made preset may name millions of elements; a screenful says enough.
    constexpr size_t kMaxShown = 64;
    size_t shown = 0, more = 0;
    if (elementNames && CFGetTypeID(elementNames) == CFDictionaryGetTypeID()) {
        for (const auto& [scopeKey, scopeDict] : entries(static_cast<CFDictionaryRef>(elementNames))) {
            UInt32 scope;
            // parseIndex has to come first: scope is uninitialised until it succeeds.
            if (!parseIndex(scopeKey, scope) || !scopeDict || CFGetTypeID(scopeDict) != CFDictionaryGetTypeID())
                continue;
            for (const auto& [elementKey, value] : entries(static_cast<CFDictionaryRef>(scopeDict))) {
                if (!value || CFGetTypeID(value) != CFStringGetTypeID()) continue;
                // Past the limit the loop goes on counting without printing: 70 names give 64
                // lines and "... and 6 more".
                if (shown == kMaxShown) {
                    ++more;
                    continue;
                }
                ++shown;
                // Each line starts with its newline because the heading was left open; the final
                // printf either closes the last line or adds "none" to the heading.
                std::printf("\n    %s element %s: %s", scopeName(scope).c_str(), elementKey.c_str(),
                            toStdString(static_cast<CFStringRef>(value)).c_str());
                any = true;
            }
        }
    }
    if (more > 0) std::printf("\n    ... and %zu more", more);
    std::printf("%s\n", any ? "" : " none");
}

int show(const std::vector<std::string>& args) {
    std::string file, bundle;
    OptionWalker walk(args, "preset-show");
    while (walk.next()) {
        if (walk.isPositional()) {
            if (!file.empty()) throw UsageError("preset show takes one file");
            file = walk.positional();
        } else if (walk.is("--component")) {
            bundle = walk.value();
        } else {
            walk.unknown();
        }
    }
    if (file.empty()) throw UsageError("preset show wants a file");

    // What --preset takes, with the same checks: a name of a shipped preset
    // too, and a preset of another unit refused.
    Component component = locateComponent(bundle);
    const std::string resolved = resolvePresetArgument(file);
    PresetFile preset = readPreset(resolved);
    checkPresetIdentity(preset, resolved, component);
    checkPresetVersion(preset, resolved);
    CFDictionaryRef dict = preset.dict();
    std::map<AudioUnitParameterID, std::string> names;
    {
        // The unit is needed only for its parameter names, which are copied into the map, so it is
        // gone before printing starts. It never receives the preset's state.
        Unit unit(component);
        for (const ParameterInfo& p : unit.parameters()) names[p.id] = p.name;
    }

    std::printf("%s\n", resolved.c_str());
    CFTypeRef name = valueFor(dict, "name");
    if (name && CFGetTypeID(name) == CFStringGetTypeID())
        std::printf("  name: %s\n", toStdString(static_cast<CFStringRef>(name)).c_str());
    else
        std::printf("  name: (none)\n");
    // The strings from fourCC are temporaries that last until the end of this statement, long
    // enough for printf; their c_str() pointers must not be kept beyond it.
    std::printf("  type %s, subtype %s, manufacturer %s (%s)\n", preset.haveType ? fourCC(preset.type).c_str() : "?",
                fourCC(preset.subtype).c_str(), fourCC(preset.manufacturer).c_str(), component.name.c_str());
    std::printf("  version %d\n", preset.version);
    showValues(preset, resolved, names);
    showElementNames(dict);

    // Keys already covered by the lines above. A key that gets its own line there has to be added
    // here too, or it is printed twice.
    static const char* const known[] = {"version", "type", "subtype", "manufacturer", "data", "name", "element-name"};
    for (const auto& [key, value] : entries(dict)) {
        if (std::find(std::begin(known), std::end(known), key) != std::end(known)) continue;
        std::printf("  %s: %s\n", key.c_str(), describeValue(value).c_str());
    }
    return 0;
}

} // namespace

int presetCommand(const std::vector<std::string>& args) {
    // Must precede the copy below, since args.begin() + 1 is not valid for an empty vector.
    if (args.empty()) throw UsageError("preset wants save, show or list");
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "save") return save(rest);
    if (args[0] == "show") return show(rest);
    if (args[0] == "list") return presetListCommand(rest);
    throw UsageError("unknown preset command " + args[0]);
}

} // namespace host
