// Every command and option of tarnby, once: names, arguments, ranges, units,
// which commands take each and a line of help. `tarnby COMMAND --help` is
// made from it at run time; the manual page's SYNOPSIS and OPTIONS and the
// bash completion at build time (host/tools/make-docs.cpp). The parsers walk
// the command line through OptionWalker, which refuses to look for an option
// the table does not give the command, so that none of them can drift.
#ifndef TARNBY_HOST_OPTIONTABLE_H
#define TARNBY_HOST_OPTIONTABLE_H

#include <string>
#include <vector>

namespace host {

// What the shell completes an option's argument with.
enum class Completion {
    None,
    File,       // any file
    AudioFile,  // any file (OUT, IN)
    Directory,  // a folder (a component bundle, --out-dir)
    Preset,     // a shipped preset's name or an .aupreset file
    PresetFile, // an .aupreset file to write
    Png,        // a .png file to write
    Parameter,  // NAME= of the unit's parameters
    Band,       // B= of the five bands
    Container,  // the containers OUT may be written in
    Checks,     // validate's check names, comma-separated
};

struct OptionEntry {
    const char* name;      // "--set"
    const char* shortName; // "-q", or nullptr
    const char* argument;  // "NAME=VALUE"; nullptr for a flag
    const char* commands;  // the command keys that take it, space-separated
    const char* help;      // one line: what it does, its range, unit and default
    const char* more;      // further sentences for the manual, or nullptr
    Completion completion;
    bool repeatable;
    bool emptyAllowed;   // an empty argument means something
    const char* example; // an argument the parser takes, for the tests
};

struct CommandSpec {
    const char* key;      // "render", "preset-save": what OptionEntry::commands names
    const char* words;    // "render", "preset save": as typed
    const char* operands; // "IN OUT", "[BUNDLE]", or ""
    const char* summary;  // for `tarnby --help`
    const char* description;
    bool settings; // takes --set: its help explains the parameters and bands
    Completion operands_completion;
    std::vector<const char*> examples;
    bool live = false;            // there only when the program is built with live
    const char* alsoAs = nullptr; // a second form of its operands ("--out-dir DIR IN...")
};

const std::vector<OptionEntry>& optionTable();
const std::vector<CommandSpec>& commandTable();

bool takesOption(const OptionEntry& option, const std::string& commandKey);
// The entry for name (or short name) that commandKey takes, or nullptr.
const OptionEntry* findOption(const std::string& commandKey, const std::string& name);
// The options of one command, in table order.
std::vector<const OptionEntry*> optionsOf(const std::string& commandKey);

// The names --set takes that the completion offers: the unit's host names.
const std::vector<const char*>& parameterNames();

// `--set NAME=VALUE` or `--quiet, -q`, as help and the manual show it.
std::string optionLabel(const OptionEntry& option);

// `tarnby --help`: every command in a line.
std::string overviewHelp(bool withLive);
// `tarnby help COMMAND`: the command's usage (for "preset", its three
// subcommands), options and examples; empty for a command there is not.
std::string commandHelp(const std::string& command, bool withLive);

} // namespace host

#endif
