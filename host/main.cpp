// tarnby: renders audio files through the Tarnby component, shows what it
// publishes and keeps its presets. The editor lives in a separate program,
// tarnby-edit, so that the windowing toolkit is loaded only when it is wanted.
#include "Help.h"
#include "Host.h"
#include "Options.h"
#include "ShippedPresets.h"
#include "Validate.h"
#ifdef TARNBY_HAVE_LIVE
#include "live/LiveProgram.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The editor's options are checked here, in tarnby's words and against the
// same table as every other command's, before tarnby-edit is started with
// them (a preset name already resolved to its file).
std::vector<std::string> checkedEditArguments(const std::vector<std::string>& args) {
    // Rebuilds the command line in the order given, with each option and its value as separate
    // words.
    std::vector<std::string> out;
    host::OptionWalker walk(args, "edit");
    while (walk.next()) {
        if (walk.isPositional()) throw host::UsageError("edit takes no file: " + walk.positional());
        if (walk.is("--set")) {
            std::string v = walk.value();
            // Called for its check alone: the result is dropped and the text goes on as it was
            // given. parseBand() below is used the same way.
            host::splitAssignment("--set", v);
            out.insert(out.end(), {"--set", v});
        } else if (walk.is("--band")) {
            std::string v = walk.value();
            host::parseBand(v);
            out.insert(out.end(), {"--band", v});
        } else if (walk.is("--preset")) {
            out.insert(out.end(), {"--preset", host::resolvePresetArgument(walk.value())});
        } else if (walk.is("--component")) {
            out.insert(out.end(), {"--component", walk.value()});
        } else if (walk.is("--save")) {
            out.insert(out.end(), {"--save", walk.value()});
        } else if (walk.is("--screenshot")) {
            out.insert(out.end(), {"--screenshot", walk.value()});
        } else if (walk.flag("--unclamped")) {
            out.push_back("--unclamped");
        } else if (walk.flag("--force")) {
            out.push_back("--force");
        } else {
            walk.unknown();
        }
    }
    return out;
}

// Does not return on success: execv replaces this process, so neither the rest of run() nor
// finishStandardOutput() is reached. The int is there for run()'s dispatch.
int edit(const std::vector<std::string>& args) {
    std::vector<std::string> copies = checkedEditArguments(args);
    // Looked for beside the running program, not along PATH.
    std::string editor = host::executableDirectory() + "/tarnby-edit";
    if (access(editor.c_str(), X_OK) != 0)
        throw host::Error("the editor program is not installed: " + editor + ": " + std::strerror(errno));
    // These pointers lead into name and copies, so both must stay alive and unchanged until execv.
    std::vector<char*> argv;
    std::string name = "tarnby-edit";
    argv.push_back(name.data());
    for (std::string& a : copies) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execv(editor.c_str(), argv.data());
    // Reached only when execv failed.
    throw host::Error("cannot run " + editor + ": " + std::strerror(errno));
}

// Words after "--" are operands, so in "render -- --help" the last word is no request for help.
// Before it any match counts, even one standing where an option's value would.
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
    // Cleared so that the reason printed below can only come from this flush. A write that failed
    // earlier shows in ferror alone, its errno long overwritten, and is reported as "write error".
    errno = 0;
    int flushed = std::fflush(stdout);
    if (flushed != 0 || std::ferror(stdout)) {
        const char* why = flushed != 0 && errno != 0 ? std::strerror(errno) : "write error";
        std::fprintf(stderr, "tarnby: cannot write to standard output: %s\n", why);
        // A command that already failed keeps its status: 2 stays 2, and only 0 becomes 1.
        return status == 0 ? 1 : status;
    }
    return status;
}

// Picks the command and turns exceptions into a message on standard error and an exit status: 2
// for a usage error, 1 for other failures.
int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(host::overviewUsage().c_str(), stderr);
        return 2;
    }
    std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    std::string helpFor = "the commands"; // named in a usage error's pointer to help
    try {
        if (command == "--version" || command == "-V") {
            std::printf("tarnby %s\n", TARNBY_HOST_VERSION);
            return 0;
        }
        if (command == "--help" || command == "-h" || (command == "help" && rest.empty())) {
            std::fputs(host::overviewUsage().c_str(), stdout);
            return 0;
        }
        if (command == "help") {
            const std::string usage = host::commandUsage(rest[0]);
            // An empty usage text is how commandUsage() reports a name it does not know.
            if (usage.empty()) throw host::UsageError("no command " + rest[0]);
            std::fputs(usage.c_str(), stdout);
            return 0;
        }
        // Help is answered before the command sees its arguments, so it works even when the others
        // are wrong or incomplete. A command without usage text falls through to the comparisons,
        // with helpFor still pointing at the general help.
        if (const std::string usage = host::commandUsage(command); !usage.empty()) {
            helpFor = "tarnby help " + command;
            if (wantsHelp(rest)) {
                std::fputs(usage.c_str(), stdout);
                return 0;
            }
        }
        if (command == "render") return host::renderCommand(rest);
        if (command == "info") return host::infoCommand(rest);
        if (command == "preset") return host::presetCommand(rest);
        if (command == "edit") return edit(rest);
        if (command == "validate") return host::validateCommand(rest);
#ifdef TARNBY_HAVE_LIVE
        if (command == "live") return host::live::liveCommand(rest);
#endif
        // In a build without TARNBY_HAVE_LIVE, "live" ends here too.
        throw host::UsageError("unknown command " + command);
    } catch (const host::UsageError& e) {
        // helpFor is still at its first value when no command was recognised. After "render" it
        // reads "tarnby help render", and the message points to that command's options instead.
        if (helpFor == "the commands")
            std::fprintf(stderr, "tarnby: %s (tarnby --help lists the commands)\n", e.what());
        else
            std::fprintf(stderr, "tarnby: %s (%s lists the options)\n", e.what(), helpFor.c_str());
        return 2;
    } catch (const host::Error& e) {
        std::fprintf(stderr, "tarnby: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so this handler has to stand before the general
        // one.
        std::fprintf(stderr, "tarnby: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnby: %s\n", e.what());
        return 1;
    }
}

} // namespace

// The flush is checked after run() has returned, so it covers what any command printed.
int main(int argc, char** argv) { return finishStandardOutput(run(argc, argv)); }
