// tarnby: renders audio files through the Tarnby component, shows what it
// publishes and keeps its presets. The editor lives in a separate program,
// tarnby-edit, so that the windowing toolkit is loaded only when it is wanted.
#include "Host.h"
#include "Validate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const char* const kUsage =
    "usage: tarnby render IN OUT [options]     process an audio file (options below)\n"
    "       tarnby info [BUNDLE] [--json]       the component's identity, formats and parameters\n"
    "       tarnby preset save FILE [--set NAME=VALUE]... [--band B=V]... [--preset FILE] [--name NAME]\n"
    "                                          save the unit's state as an .aupreset file\n"
    "       tarnby preset show FILE            what a preset holds\n"
    "       tarnby edit [ARGS]                 open the component's editor (tarnby-edit)\n"
    "       tarnby validate [--component PATH] [--seconds N] [--json] [--skip CHECK,...] [--only CHECK,...] [--list]\n"
    "                                          a conformance run of an effect component\n"
    "\n"
    "render options:\n"
    "  --set NAME=VALUE   a parameter by host name (FeedBack), ID name (echoFB) or ID (4); repeatable\n"
    "  --unclamped        let --set store values outside a parameter's range, or between whole steps\n"
    "  --band B=V         band value B (0..4); repeatable\n"
    "  --preset FILE      start from a saved preset (applied before --band, then --set)\n"
    "  --block N          frames per render call (default 512)\n"
    "  --tail SECONDS     length of the tail after the input (default: to the last sample above -90 dBFS, at most 30 s)\n"
    "  --type NAME        the output container (wav, flac, au, raw, ...) whatever OUT's extension\n"
    "  --force            replace a read-only OUT\n"
    "  --float            write 32-bit float samples\n"
    "  --bypass           pass the input through unprocessed\n"
    "  --component PATH   use this component bundle\n"
    "  --quiet            print errors only\n"
    "  --verbose          print a summary and where the time went\n"
    "info, preset: --component PATH as for render\n";

int edit(const std::vector<std::string>& args) {
    std::string editor = host::executableDirectory() + "/tarnby-edit";
    if (access(editor.c_str(), X_OK) != 0)
        throw host::Error("the editor program is not installed: " + editor + ": " + std::strerror(errno));
    std::vector<char*> argv;
    std::string name = "tarnby-edit";
    argv.push_back(name.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(editor.c_str(), argv.data());
    throw host::Error("cannot run " + editor + ": " + std::strerror(errno));
}

bool wantsHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--") return false;
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

// Output that never reached its reader is a failure like any other:
// `tarnby info > /dev/full` must not exit 0.
int finishStandardOutput(int status) {
    errno = 0;
    int flushed = std::fflush(stdout);
    if (flushed != 0 || std::ferror(stdout)) {
        const char* why = flushed != 0 && errno != 0 ? std::strerror(errno) : "write error";
        std::fprintf(stderr, "tarnby: cannot write to standard output: %s\n", why);
        return status == 0 ? 1 : status;
    }
    return status;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        if (command == "--help" || command == "-h" || command == "help" ||
            (command != "edit" && wantsHelp(rest))) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (command == "render") return host::renderCommand(rest);
        if (command == "info") return host::infoCommand(rest);
        if (command == "preset") return host::presetCommand(rest);
        if (command == "edit") return edit(rest);
        if (command == "validate") return host::validateCommand(rest);
        throw host::UsageError("unknown command " + command);
    } catch (const host::UsageError& e) {
        std::fprintf(stderr, "tarnby: %s (tarnby --help lists the options)\n", e.what());
        return 2;
    } catch (const host::Error& e) {
        std::fprintf(stderr, "tarnby: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "tarnby: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnby: %s\n", e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv) { return finishStandardOutput(run(argc, argv)); }
