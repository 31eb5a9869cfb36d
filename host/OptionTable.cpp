/*
 * Holds the command line of tarnby as two constant tables, one of options and one of commands, and
 * derives the lookups and help texts from them. An option row lists the keys of the commands that
 * take it, and a lookup scans the rows for a command's key, so the key is what links the two
 * tables. The help functions walk the commands, fetch each one's options by key and measure every
 * label before printing, to line up the columns. Results are pointers or references into the
 * tables, or fresh strings.
 */
#include "OptionTable.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

// The commands that set the unit up before it runs.
#define TARNBY_SETTING_COMMANDS "render info preset-save edit live"

// Rows are filled by position, in the order of OptionEntry's fields. A name may have several rows,
// as --force, --name, --save, --json and --verbose do, each with its own commands and help; their
// command lists must not overlap, because findOption() returns the first row that fits and a later
// one would never be reached. Row order is also the order of the options in the help. Where the
// setting commands are extended by a literal, as for --component, that literal has to begin with a
// space, or two keys would run together into one word.
const std::vector<OptionEntry> kOptions = {
    // What every command that opens the unit shares.
    {"--set", nullptr, "NAME=VALUE", TARNBY_SETTING_COMMANDS,
     "a parameter by host name (any case), ID name or ID, as listed below; repeatable",
     "A value that is not a number, lies outside the parameter's range or falls between the whole steps of Delay "
     "and the taps is refused.",
     Completion::Parameter, true, false, "FeedBack=-40"},
    {"--unclamped", nullptr, nullptr, TARNBY_SETTING_COMMANDS,
     "let --set store values outside a parameter's range or between whole steps", "The unit stores them as it allows.",
     Completion::None, false, false, nullptr},
    {"--band", nullptr, "B=V", TARNBY_SETTING_COMMANDS,
     "reshape all eight taps through band B, 0..4 (any value V; 1 is flat, 0..2 usual); repeatable",
     "Bands that push a tap outside -128..127 are warned about once.", Completion::Band, true, false, "4=0.2"},
    {"--preset", nullptr, "FILE", TARNBY_SETTING_COMMANDS,
     "start from a saved .aupreset, or a shipped one by name (tarnby preset list); before --band, then --set",
     "A preset of another unit, a damaged one or one of another version is refused saying which; values in it "
     "outside their ranges are loaded as the unit allows, with a warning naming them.",
     Completion::Preset, false, false, "slap-back"},
    {"--component", nullptr, "PATH", TARNBY_SETTING_COMMANDS " preset-show validate",
     "use this component bundle instead of the Tarnby.component installed beside the program", nullptr,
     Completion::Directory, false, false, "Tarnby.component"},

    // render
    {"--tail", nullptr, "SECONDS", "render",
     "tail after the input, 0..3600 s (default: to the last sample above -90 dBFS, at most 30 s)",
     "A default tail cut by the 30 s cap while it still sounds is reported with its level.", Completion::None, false,
     false, "2"},
    {"--block", nullptr, "N", "render", "frames per render call, 1..1048576 (default 512); the output is the same",
     nullptr, Completion::None, false, false, "64"},
    {"--type", nullptr, "NAME", "render",
     "OUT's container whatever its extension: wav, aiff, flac, ogg, opus, au, raw, ... (the list: an unknown NAME)",
     "Standard output, a pipe, a device or a FIFO has no extension: the input's container unless NAME says "
     "otherwise; a pipe, a device or a FIFO takes only WAV, AU, RAW or FLAC.",
     Completion::Container, false, false, "flac"},
    {"--float", nullptr, nullptr, "render", "write 32-bit float samples (default: IN's sample format)", nullptr,
     Completion::None, false, false, nullptr},
    {"--force", nullptr, nullptr, "render", "replace a read-only OUT", nullptr, Completion::None, false, false,
     nullptr},
    {"--bypass", nullptr, nullptr, "render", "pass the input through unprocessed", nullptr, Completion::None, false,
     false, nullptr},
    {"--ignore-length", nullptr, nullptr, "render",
     "read a WAV file's audio to the end of the file, whatever size its header gives",
     "Render warns of a file whose header gives less than follows it (0, say, from a recorder that stopped "
     "short); a WAV stream is always read to its end.",
     Completion::None, false, false, nullptr},
    {"--out-dir", nullptr, "DIR", "render",
     "render each of several IN... into DIR under its own name, in parallel (then no OUT)",
     "Each file is rendered as a single render would, bit for bit, by a process of its own; one that fails does "
     "not stop the others, a summary names the failures and the exit status is 1 if any failed. On a terminal one "
     "line shows the files done and the time left.",
     Completion::Directory, false, false, "outdir"},
    {"--suffix", nullptr, "TEXT", "render", "with --out-dir: added to each file's name before its extension", nullptr,
     Completion::None, false, true, "_echo"},
    {"--jobs", nullptr, "N", "render", "with --out-dir: files rendered at once, 1..256 (default: the processor count)",
     "Memory grows with it: one render's (about 13 MB) per job.", Completion::None, false, false, "2"},
    {"--quiet", "-q", nullptr, "render",
     "print errors only (no warnings, and no progress line, which a terminal gets for a render past 2 s)", nullptr,
     Completion::None, false, false, nullptr},
    {"--verbose", "-v", nullptr, "render", "print a summary and where the time went", nullptr, Completion::None, false,
     false, nullptr},

    // info
    {"--rate", nullptr, "HZ", "info",
     "the sample rate in Hz to show the formats and the echo's timing at (default 44100)", nullptr, Completion::None,
     false, false, "48000"},
    {"--json", nullptr, nullptr, "info", "the same as one JSON object", nullptr, Completion::None, false, false,
     nullptr},

    // preset save, list
    {"--name", nullptr, "NAME", "preset-save", "the preset's name (default: FILE's name without its extension)",
     nullptr, Completion::None, false, false, "Slap"},
    {"--force", nullptr, nullptr, "preset-save", "replace a read-only FILE", nullptr, Completion::None, false, false,
     nullptr},
    {"--names", nullptr, nullptr, "preset-list", "the names --preset takes alone, one a line (for scripts)", nullptr,
     Completion::None, false, false, nullptr},

    // edit and live
    {"--save", nullptr, "FILE", "edit",
     "write the state as an .aupreset when the window closes (also on Ctrl-C or SIGTERM)", nullptr,
     Completion::PresetFile, false, false, "out.aupreset"},
    {"--save", nullptr, "FILE", "live",
     "write the state as an .aupreset when playing ends (also when the JACK server goes away)", nullptr,
     Completion::PresetFile, false, false, "out.aupreset"},
    {"--force", nullptr, nullptr, "edit live", "let --save replace a read-only FILE", nullptr, Completion::None, false,
     false, nullptr},
    {"--screenshot", nullptr, "PNG", "edit", "draw the editor into a PNG file and exit at once",
     "Without a display (no DISPLAY) a private Xvfb is started for it when xvfb is installed.", Completion::Png, false,
     false, "shot.png"},
    {"--name", nullptr, "CLIENT", "live", "the JACK client's name (default tarnby); refused when taken",
     "Taken exactly: when another client has it, tarnby refuses to start.", Completion::None, false, false, "echo"},
    {"--allow-rename", nullptr, nullptr, "live", "with --name: take a free name like CLIENT-01 when CLIENT is taken",
     nullptr, Completion::None, false, false, nullptr},
    {"--connect", nullptr, nullptr, "live",
     "connect the first two capture ports to the inputs and the outputs to the first two playback ports (the "
     "default when the server has physical ports)",
     nullptr, Completion::None, false, false, nullptr},
    {"--no-connect", nullptr, nullptr, "live", "make no connections", nullptr, Completion::None, false, false, nullptr},
    {"--no-editor", nullptr, nullptr, "live", "no window: play until Ctrl-C or SIGTERM", nullptr, Completion::None,
     false, false, nullptr},
    {"--verbose", "-v", nullptr, "live", "once a second: the server's rate and period, its DSP load and the xruns",
     nullptr, Completion::None, false, false, nullptr},
    {"--midi", nullptr, nullptr, "live", "add a JACK MIDI input, midi_in, whose controllers move what --map names",
     "A 'learn NAME' line on standard input maps the next controller moved to NAME.", Completion::None, false, false,
     nullptr},
    {"--map", nullptr, "CC=PARAMETER", "live",
     "controller CC (0..127) moves PARAMETER, or 'band B', over its whole range; implies --midi; repeatable",
     "Position 0 is the bottom of the range and 127 its top; Delay and the taps move in whole steps. A parameter "
     "moves at the controller's frame inside the period; a band between periods.",
     Completion::None, true, false, "7=FeedBack"},
    {"--map-file", nullptr, "FILE", "live", "read --map lines CC=PARAMETER from FILE, one a line ('#' comments)",
     nullptr, Completion::File, true, false, "controls.map"},

    // validate
    {"--seconds", nullptr, "N", "validate",
     "how long the concurrency stress runs, above 0 and at most 3600 s "
     "(default 10)",
     nullptr, Completion::None, false, false, "2"},
    {"--only", nullptr, "CHECK,...", "validate", "run only these checks (tarnby validate --list names them)", nullptr,
     Completion::Checks, false, false, "formats"},
    {"--skip", nullptr, "CHECK,...", "validate", "run every check but these", nullptr, Completion::Checks, false, false,
     "formats"},
    {"--list", nullptr, nullptr, "validate", "name the checks, one a line with what each tests, and run none", nullptr,
     Completion::None, false, false, nullptr},
    {"--json", nullptr, nullptr, "validate", "the results as one JSON object", nullptr, Completion::None, false, false,
     nullptr},

    {"--help", "-h", nullptr, "render info preset-save preset-show preset-list edit validate live",
     "this help, and nothing else", nullptr, Completion::None, false, false, nullptr},
};

// The first string of a row is the key that the option rows name, the second the words as typed:
// preset-save against preset save. A key has no space, since the option rows separate their keys
// by spaces. The bool after the description must be kept in step by hand with
// TARNBY_SETTING_COMMANDS: it decides whether the help explains the parameters, while the macro
// decides whether --set is accepted. Rows that stop after the examples get the defaults, not live
// and no second form; render spells out the false to reach its second form. Row order is the order
// in the help.
const std::vector<CommandSpec> kCommands = {
    {"render",
     "render",
     "IN OUT",
     "process an audio file through the unit",
     "Plays the audio file IN through the unit into OUT, at IN's own sample rate, then a tail so that the\n"
     "echoes can die away. Mono input is played to both channels. IN or OUT '-': standard input or output\n"
     "(through a pipe WAV and AU are read; WAV, AU, RAW or FLAC are written). OUT keeps IN's container and\n"
     "sample format unless its extension, --type or --float say otherwise. A failed render leaves no OUT.\n"
     "With --out-dir, each IN is rendered into DIR under its own name, several at once.",
     true,
     Completion::AudioFile,
     {"tarnby render in.wav out.wav --set FeedBack=-100 --set Delay=10",
      "tarnby render in.wav dark.wav --band 3=0.5 --band 4=0 --tail 2",
      "tarnby render in.flac - --type flac | other-program",
      "tarnby render --out-dir echoed --suffix -echo --preset dub-loop *.wav"},
     false,
     "--out-dir DIR IN..."},
    {"info",
     "info",
     "[BUNDLE]",
     "the component's identity, formats and parameters",
     "Shows the component's identity, formats, parameters (ranges, defaults, values), custom properties and\n"
     "where its editor is, all read through the platform calls; for Tarnby also how long a repeat takes and\n"
     "how long the echo takes to fall by 90 dB at the settings given. BUNDLE is the same as --component.",
     true,
     Completion::Directory,
     {"tarnby info", "tarnby info --rate 192000 --set Delay=15", "tarnby info --json"}},
    {"preset-save",
     "preset save",
     "FILE",
     "save the unit's state as an .aupreset file",
     "Writes the unit's state, after the settings, as an .aupreset file (an XML property list of the\n"
     "unit's class-info dictionary).",
     true,
     Completion::PresetFile,
     {"tarnby preset save slap.aupreset --set FeedBack=-40 --set Delay=3 --band 4=0.2 --name Slap"}},
    {"preset-show",
     "preset show",
     "FILE",
     "what a preset holds",
     "Prints what a preset (a file, or a shipped one by name) holds, with the parameters' names; a preset\n"
     "--preset would refuse is refused, saying why.",
     false,
     Completion::Preset,
     {"tarnby preset show slap.aupreset", "tarnby preset show dub-loop"}},
    {"preset-list",
     "preset list",
     "",
     "the presets that come with Tarnby",
     "Names the presets that come with Tarnby, which --preset takes by name (file name or stored name, any\n"
     "case); one that is damaged or of another unit is left out with a warning.",
     false,
     Completion::None,
     {"tarnby preset list"}},
    {"edit",
     "edit",
     "",
     "open the component's editor in a window",
     "Opens the unit's own editor in a window (needs an X display, DISPLAY), after the settings.",
     true,
     Completion::None,
     {"tarnby edit --preset slap.aupreset --save slap2.aupreset", "tarnby edit --screenshot editor.png"}},
    {"validate",
     "validate",
     "[BUNDLE]",
     "a conformance run of an effect component",
     "A conformance run of an effect component (Tarnby unless BUNDLE or --component names another) through\n"
     "the platform calls, each check in a process of its own; prints PASS or FAIL with the reasons and a\n"
     "last line that sums up, and exits 1 when any check failed.",
     false,
     Completion::Directory,
     {"tarnby validate", "tarnby validate --list", "tarnby validate --only formats,state --json"}},
    {"live",
     "live",
     "",
     "play through the unit in real time as a JACK client",
     "Plays through the unit in real time as a JACK client (ports in_L, in_R, out_L, out_R), with the editor\n"
     "in a window. While it plays, lines on standard input 'set NAME=VALUE' and 'band B=V' change the\n"
     "settings. Closing the window, Ctrl-C or SIGTERM stops it; the server's end or stall stops it too, with\n"
     "status 1. If --save cannot be written at the end, the state goes to a file beside it (or here), and\n"
     "the status is 1. With --midi, 'learn NAME' on standard input maps the next controller moved. Under a\n"
     "session manager (NSM_URL set) the state lives in the manager's folder and is saved on its word.",
     true,
     Completion::None,
     {"tarnby live", "tarnby live --no-editor --verbose --set FeedBack=-60 --set Delay=4",
      "pw-jack tarnby live --preset slap.aupreset --save slap2.aupreset",
      "tarnby live --map 20=FeedBack --map \"21=band 4\""},
     true},
};

// The parameters and bands, for the commands that take --set.
const char* const kSettingsHelp =
    "parameters (--set NAME=VALUE):\n"
    "  Dry(L) Dry(R) (mainvol_L/R, 0 1)    dry level, -128..127, in 1/128 (127: full)\n"
    "  Wet(L) Wet(R) (echovol_L/R, 2 3)    echo level, -128..127, in 1/128\n"
    "  FeedBack (echoFB, 4)                echo fed back per repeat, -128..127, in 1/128\n"
    "  Delay (echodelay, 5)                loop length, 0..15 whole steps of 16 ms (0-240 ms)\n"
    "  Filter a0..a7 (firC0..7, 6..13)     loop filter taps at 32 kHz, -128..127 whole steps\n"
    "bands (--band B=V):\n"
    "  0: 0 kHz   1: 2 kHz   2: 4 kHz   3: 6-8 kHz   4: 10-16 kHz\n";

// In the order of the parameter IDs that kSettingsHelp gives, 0 to 13, so Delay at index 5 has ID
// 5 and Filter a0 at index 6 has ID 6.
const std::vector<const char*> kParameterNames = {"Dry(L)",    "Dry(R)",    "Wet(L)",    "Wet(R)",    "FeedBack",
                                                  "Delay",     "Filter a0", "Filter a1", "Filter a2", "Filter a3",
                                                  "Filter a4", "Filter a5", "Filter a6", "Filter a7"};

// Tells whether word is one of the space-separated words of list, comparing whole words: "preset"
// is not found in "preset-save preset-list". With list "edit live" and word "live", the first pass
// compares "edit" and moves on past the space, the second takes the rest of the string and
// matches. An empty list gives false.
bool inList(const char* list, const std::string& word) {
    const size_t n = word.size();
    for (const char* p = list; *p;) {
        const char* end = std::strchr(p, ' ');
        // The last word has no space after it and runs to the terminator.
        size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // Lengths are compared first, so a word that is just the beginning of a longer one does
        // not match.
        if (length == n && word.compare(0, n, p, length) == 0) return true;
        // Without a further space this was the last word; going on would compute the next start
        // from a null pointer.
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// Builds the usage from the typed words but looks the options up by key; the two differ for the
// preset commands. render gives "tarnby render IN OUT [options]". A command without operands must
// hold an empty string, not nullptr, because the first character is read to test for it.
std::string usageLine(const CommandSpec& c) {
    std::string line = std::string("tarnby ") + c.words;
    if (*c.operands) line += std::string(" ") + c.operands;
    if (!optionsOf(c.key).empty()) line += " [options]";
    return line;
}

// Appends one line per option, in table order, with the help texts starting in the same column.
// That takes two passes, the first to find the longest label. The longer text in an entry's more
// field is not printed here.
void appendOptions(std::string& out, const std::string& key) {
    const std::vector<const OptionEntry*> options = optionsOf(key);
    size_t width = 0;
    for (const OptionEntry* o : options) width = std::max(width, optionLabel(*o).size());
    for (const OptionEntry* o : options) {
        std::string label = optionLabel(*o);
        // width is the maximum over these same labels, so the unsigned subtraction cannot wrap and
        // at least two spaces remain. For info the longest labels, such as "--set NAME=VALUE",
        // have 16 characters, so "--json" with 6 is followed by 12 spaces.
        out += "  " + label + std::string(width + 2 - label.size(), ' ') + o->help + "\n";
    }
}

} // namespace

// The vectors are built during static initialization, so no other source file may call these
// functions from its own static initializers, where the tables might not exist yet. From then on
// they do not change, and pointers into them hold until the program ends.
const std::vector<OptionEntry>& optionTable() { return kOptions; }
const std::vector<CommandSpec>& commandTable() { return kCommands; }
const std::vector<const char*>& parameterNames() { return kParameterNames; }

// Expects the key, such as "preset-save". The typed form "preset save" never matches, as the list
// is split at spaces.
bool takesOption(const OptionEntry& option, const std::string& commandKey) {
    return inList(option.commands, commandKey);
}

// The command is part of the match, since a name alone can be ambiguous: "--force" gives one row
// for render, another for preset-save and a third for edit or live. nullptr means either that the
// name is unknown or that this command does not take it; the caller cannot tell which. The name
// must be bare, without an "=VALUE" behind it. The shortName test comes before its comparison
// because comparing a std::string with a null pointer is undefined.
const OptionEntry* findOption(const std::string& commandKey, const std::string& name) {
    for (const OptionEntry& o : kOptions)
        if ((name == o.name || (o.shortName && name == o.shortName)) && takesOption(o, commandKey)) return &o;
    return nullptr;
}

// Gives pointers into the table rather than copies. A key that no row names yields an empty
// vector, which usageLine() and commandHelp() read as a command without options.
std::vector<const OptionEntry*> optionsOf(const std::string& commandKey) {
    std::vector<const OptionEntry*> out;
    for (const OptionEntry& o : kOptions)
        if (takesOption(o, commandKey)) out.push_back(&o);
    return out;
}

// The argument comes before the short name, so an entry with both would read "--name ARG, -n"; no
// row has both at present.
std::string optionLabel(const OptionEntry& option) {
    std::string label = option.name;
    if (option.argument) label += std::string(" ") + option.argument;
    if (option.shortName) label += std::string(", ") + option.shortName;
    return label;
}

// Collects all lines before printing any, because the column width depends on the longest usage. A
// command marked live is left out unless withLive is set, so it does not widen the column either.
// A second form of operands, as render has, is not shown here but in commandHelp().
std::string overviewHelp(bool withLive) {
    std::string out = "usage: tarnby COMMAND [options]\n";
    std::vector<std::pair<std::string, std::string>> lines;
    for (const CommandSpec& c : kCommands)
        if (!c.live || withLive) lines.emplace_back(usageLine(c), c.summary);
    // These two have no row in kCommands, so they are added by hand, before the measuring, to
    // share the column.
    lines.emplace_back("tarnby help COMMAND", "that command's options, ranges and examples (or COMMAND --help)");
    lines.emplace_back("tarnby --version", "the program's version");
    // The longest is "tarnby validate [BUNDLE] [options]" with 34 characters, so "tarnby
    // --version" with 16 is padded by 20 spaces.
    size_t width = 0;
    for (const auto& [usage, summary] : lines) width = std::max(width, usage.size());
    for (const auto& [usage, summary] : lines)
        out += "  " + usage + std::string(width + 2 - usage.size(), ' ') + summary + "\n";
    out += "Exit status: 0 done, 1 failed, 2 bad command line, 128+N stopped by signal N (130 Ctrl-C, 143 SIGTERM).\n";
    return out;
}

// Takes the command as typed, not its key, and gathers every row that it names in full or as
// leading words, so that "preset" covers three commands and "preset save" one. The text then runs
// in a fixed order: all usages, each command's description and options, the parameters once, and
// all examples.
std::string commandHelp(const std::string& command, bool withLive) {
    std::vector<const CommandSpec*> parts;
    for (const CommandSpec& c : kCommands) {
        // Skipped before matching, so that without withLive, help for live comes back empty, just
        // as for a word that is no command.
        if (c.live && !withLive) continue;
        std::string words = c.words;
        // rfind() from position 0 can match only at the start, which makes it a prefix test. The
        // added space keeps the match to whole words: "preset" finds "preset save", "pre" finds
        // nothing, and neither does an empty command.
        if (words == command || words.rfind(command + " ", 0) == 0) parts.push_back(&c);
    }
    // The empty string is the caller's sign that there is no such command; a real one gives at
    // least a usage line.
    if (parts.empty()) return {};
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Seven spaces, the length of "usage: ", put the further usages under the first.
        out += (i == 0 ? "usage: " : "       ") + usageLine(*parts[i]) + "\n";
        // The second form always ends in [options], without the lookup usageLine() makes, so a
        // command given one should have options.
        if (parts[i]->alsoAs)
            out += std::string("       tarnby ") + parts[i]->words + " " + parts[i]->alsoAs + " [options]\n";
    }
    // Gathered over all parts, so that the parameter list appears once after them even if several
    // take settings. For "preset" it is preset save alone that sets it.
    bool settings = false;
    for (const CommandSpec* c : parts) {
        out += "\n";
        // With a single part the usage line already names the command; with several, each
        // description and option list needs its own name.
        if (parts.size() > 1) out += std::string(c->words) + ": ";
        // The description goes out as it stands: its line breaks are those in the table, and
        // nothing wraps it here.
        out += std::string(c->description) + "\n";
        if (!optionsOf(c->key).empty()) {
            out += parts.size() > 1 ? std::string("options of ") + c->words + ":\n" : "options:\n";
            // By key again, since the typed words would find no options for the preset commands.
            appendOptions(out, c->key);
        }
        settings = settings || c->settings;
    }
    if (settings) out += std::string("\n") + kSettingsHelp;
    // Printed without a check, so every command row needs at least one example, or the heading
    // would stand over nothing.
    out += "\nexamples:\n";
    for (const CommandSpec* c : parts)
        for (const char* e : c->examples) out += std::string("  ") + e + "\n";
    return out;
}

} // namespace host
