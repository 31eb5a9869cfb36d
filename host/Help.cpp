#include "Help.h"

#ifdef TARNBY_HAVE_LIVE
#include "live/LiveProgram.h"
#endif

namespace host {

namespace {

// What every command that opens the unit shares.
#define TARNBY_SETTINGS_HELP                                                                                          \
    "  --set NAME=VALUE   a parameter by host name, ID name or ID; repeatable:\n"                                     \
    "                       Dry(L) Dry(R) (mainvol_L/R, 0 1)    dry level, -128..127, in 1/128 (127: full)\n"         \
    "                       Wet(L) Wet(R) (echovol_L/R, 2 3)    echo level, -128..127, in 1/128\n"                    \
    "                       FeedBack (echoFB, 4)                echo fed back per repeat, -128..127, in 1/128\n"      \
    "                       Delay (echodelay, 5)                loop length, 0..15 whole steps of 16 ms (0-240 ms)\n" \
    "                       Filter a0..a7 (firC0..7, 6..13)     loop filter taps at 32 kHz, -128..127 whole steps\n"  \
    "  --unclamped        let --set store values outside a parameter's range or between whole steps\n"                \
    "  --band B=V         reshape all eight taps through band B (any value, 1 is flat, 0..2 usual):\n"                \
    "                       0: 0 kHz   1: 2 kHz   2: 4 kHz   3: 6-8 kHz   4: 10-16 kHz\n"                             \
    "  --preset FILE      start from a saved .aupreset, or a shipped one by name (tarnby preset list;\n"              \
    "                     applied before --band, then --set)\n"                                                       \
    "  --component PATH   use this Tarnby.component bundle instead of the installed one\n"

const char* const kRender =
    "usage: tarnby render IN OUT [options]\n"
    "Plays the audio file IN through the unit into OUT, at IN's own sample rate, then a tail so that\n"
    "the echoes can die away. Mono input is played to both channels. IN or OUT '-': standard input\n"
    "or output (WAV, AU, RAW or FLAC as a stream).\n"
    "\n" TARNBY_SETTINGS_HELP
    "  --tail SECONDS     tail after the input, 0..3600 s (default: to the last sample above -90 dBFS,\n"
    "                     at most 30 s)\n"
    "  --block N          frames per render call, 1..1048576 (default 512)\n"
    "  --type NAME        OUT's container whatever its extension (wav, aiff, flac, ogg, au, raw, ...)\n"
    "  --float            write 32-bit float samples (default: IN's sample format)\n"
    "  --force            replace a read-only OUT\n"
    "  --bypass           pass the input through unprocessed\n"
    "  --quiet, -q        print errors only\n"
    "  --verbose, -v      print a summary and where the time went\n"
    "\n"
    "examples:\n"
    "  tarnby render in.wav out.wav --set FeedBack=-100 --set Delay=10\n"
    "  tarnby render in.wav dark.wav --band 3=0.5 --band 4=0 --tail 2\n"
    "  tarnby render in.flac - --type flac | other-program\n";

const char* const kInfo =
    "usage: tarnby info [BUNDLE] [options]\n"
    "Shows the component's identity, formats, parameters (ranges, defaults, values), custom\n"
    "properties and where its editor is, all read through the platform calls; for Tarnby also how\n"
    "long a repeat takes and how long the echo takes to fall by 90 dB at the settings given.\n"
    "\n" TARNBY_SETTINGS_HELP "  BUNDLE             the same as --component\n"
    "  --rate HZ          the sample rate to show the formats and the echo's timing at (default 44100)\n"
    "  --json             the same as one JSON object\n"
    "\n"
    "examples:\n"
    "  tarnby info\n"
    "  tarnby info --rate 192000 --set Delay=15\n"
    "  tarnby info --json\n";

const char* const kPreset =
    "usage: tarnby preset save FILE [options]\n"
    "       tarnby preset show FILE [--component PATH]\n"
    "       tarnby preset list\n"
    "save writes the unit's state, after the settings below, as an .aupreset file (an XML property\n"
    "list); show prints what a preset holds, with the parameters' names; list names the presets that\n"
    "come with Tarnby, which --preset takes by name.\n"
    "\n" TARNBY_SETTINGS_HELP "  --name NAME        the preset's name (default: FILE's name without its extension)\n"
    "  --force            replace a read-only FILE\n"
    "\n"
    "examples:\n"
    "  tarnby preset save slap.aupreset --set FeedBack=-40 --set Delay=3 --band 4=0.2 --name Slap\n"
    "  tarnby preset show slap.aupreset\n";

const char* const kEdit =
    "usage: tarnby edit [options] [--save FILE [--force]] [--screenshot PNG]\n"
    "Opens the unit's own editor in a window (needs an X display, DISPLAY), after the settings.\n"
    "\n" TARNBY_SETTINGS_HELP
    "  --save FILE        write the state as an .aupreset when the window closes (also on Ctrl-C)\n"
    "  --force            let --save replace a read-only FILE\n"
    "  --screenshot PNG   draw the editor into a PNG file and exit at once\n"
    "\n"
    "examples:\n"
    "  tarnby edit --preset slap.aupreset --save slap2.aupreset\n"
    "  tarnby edit --screenshot editor.png\n";

const char* const kValidate =
    "usage: tarnby validate [--component PATH] [--seconds N] [--json] [--skip CHECK,...] [--only CHECK,...] [--list]\n"
    "A conformance run of an effect component through the platform calls.\n"
    "\n"
    "examples:\n"
    "  tarnby validate\n"
    "  tarnby validate --list\n";

} // namespace

const char* overviewUsage() {
    return "usage: tarnby COMMAND [options]\n"
           "  tarnby render IN OUT [options]   process an audio file through the unit\n"
           "  tarnby info [--json]             the component's identity, formats and parameters\n"
           "  tarnby preset save FILE ...      save the unit's state as an .aupreset file\n"
           "  tarnby preset show FILE          what a preset holds\n"
           "  tarnby preset list               the presets that come with Tarnby\n"
           "  tarnby edit [options]            open the component's editor in a window\n"
           "  tarnby validate [options]        a conformance run of an effect component\n"
#ifdef TARNBY_HAVE_LIVE
           "  tarnby live [options]            play through the unit in real time as a JACK client\n"
#endif
           "  tarnby help COMMAND              that command's options, ranges and examples\n"
           "  tarnby --version                 the program's version\n";
}

const char* commandUsage(const std::string& command) {
    if (command == "render") return kRender;
    if (command == "info") return kInfo;
    if (command == "preset") return kPreset;
    if (command == "edit") return kEdit;
    if (command == "validate") return kValidate;
#ifdef TARNBY_HAVE_LIVE
    if (command == "live") return live::kLiveUsage;
#endif
    return nullptr;
}

} // namespace host
