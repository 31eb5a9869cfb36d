#include "LiveProgram.h"

#include "../Options.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace host::live {

const char* const kLiveUsage =
    "usage: tarnby live [options]   play through the unit in real time as a JACK client\n"
    "  --component PATH   use this component bundle\n"
    "  --preset FILE      start from a saved preset (applied before --band, then --set)\n"
    "  --set NAME=VALUE   a parameter by host name, ID name or ID; repeatable\n"
    "  --band B=V         band value B (0..4); repeatable\n"
    "  --save FILE        write the state as an .aupreset when playing ends\n"
    "  --name CLIENT      the JACK client's name (default tarnby)\n"
    "  --connect          connect the first two capture and playback ports (the default when there are any)\n"
    "  --no-connect       make no connections\n"
    "  --no-editor        no window: play until Ctrl-C or SIGTERM\n"
    "  --verbose          once a second: rate, period, DSP load and xruns\n"
    "While playing, lines on standard input 'set NAME=VALUE' and 'band B=V' change the settings.\n";

LiveOptions parseLiveOptions(const std::vector<std::string>& args) {
    LiveOptions o;
    OptionWalker walk(args);
    bool connectGiven = false;
    while (walk.next()) {
        if (walk.isPositional()) {
            throw UsageError("live takes no file arguments: " + walk.positional());
        } else if (walk.is("--set")) {
            o.settings.parameters.push_back(splitAssignment("--set", walk.value()));
        } else if (walk.is("--band")) {
            o.settings.bands.push_back(parseBand(walk.value()));
        } else if (walk.is("--preset")) {
            o.settings.presetPath = walk.value();
        } else if (walk.is("--component")) {
            o.component = walk.value();
        } else if (walk.is("--save")) {
            o.save = walk.value();
            if (o.save.empty()) throw UsageError("--save needs a file name");
        } else if (walk.is("--name")) {
            o.config.clientName = walk.value();
            if (o.config.clientName.empty()) throw UsageError("--name needs a client name");
        } else if (walk.flag("--connect") || walk.flag("--no-connect")) {
            bool on = walk.flag("--connect");
            if (connectGiven && (o.config.connect == LiveConfig::Connect::Always) != on)
                throw UsageError("--connect and --no-connect together");
            connectGiven = true;
            o.config.connect = on ? LiveConfig::Connect::Always : LiveConfig::Connect::Never;
        } else if (walk.flag("--no-editor")) {
            o.editor = false;
        } else if (walk.flag("--verbose") || walk.flag("-v")) {
            o.config.verbose = true;
        } else {
            walk.unknown();
        }
    }
    return o;
}

namespace {

// The directory of path must take a new file, checked before playing starts
// so that the state is not lost at the end.
void checkSavable(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (access(dir.c_str(), W_OK) != 0)
        throw Error("cannot write --save " + path + ": " + std::strerror(errno));
}

void saveState(AudioUnit unit, const std::string& path) {
    CFPropertyListRef state = nullptr;
    UInt32 size = sizeof state;
    check(AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size),
          "reading the unit's state (class-info property)");
    if (!state) throw Error("the unit returned no state");
    CFRef owned(state);
    CFRef xml(CFPropertyListCreateData(kCFAllocatorDefault, state, kCFPropertyListXMLFormat_v1_0, 0, nullptr));
    if (!xml) throw Error("cannot write the unit's state as a property list");
    auto data = static_cast<CFDataRef>(xml.get());
    writeFileAtomically(path, CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)));
}

} // namespace

LiveProgram::LiveProgram(const LiveOptions& options) : mOptions(options) {}

LiveProgram::~LiveProgram() = default;

void LiveProgram::start() {
    if (!mOptions.save.empty()) checkSavable(mOptions.save);
    Component component = locateComponent(mOptions.component);
    mUnit = std::make_unique<Unit>(component);
    applySettings(*mUnit, mOptions.settings);
    // Resolved names are looked up on the control thread later; list them now.
    mUnit->parameters();
    mSession = std::make_unique<LiveSession>(*mUnit, mOptions.config);
    mSession->start();
}

AudioUnit LiveProgram::unit() const {
    return mUnit ? mUnit->get() : nullptr;
}

const std::string& LiveProgram::unitName() const {
    static const std::string none;
    return mUnit ? mUnit->component().name : none;
}

int LiveProgram::endedFd() const {
    return mSession ? mSession->endedFd() : -1;
}

int LiveProgram::finish() {
    bool gone = false;
    std::string reason;
    if (mSession) {
        gone = mSession->serverGone();
        reason = mSession->serverGoneReason();
        mSession->stop();
    }
    int status = 0;
    if (gone) {
        std::fprintf(stderr, "tarnby: the JACK server has shut down%s%s\n", reason.empty() ? "" : ": ",
                     reason.c_str());
        status = 1;
    }
    if (mUnit && !mOptions.save.empty()) {
        saveState(mUnit->get(), mOptions.save);
        std::fprintf(stderr, "tarnby: saved the state to %s\n", mOptions.save.c_str());
    }
    if (mSession) {
        unsigned long xruns = mSession->xruns();
        std::fprintf(stderr, "tarnby: played live for %.1f s; %lu xrun%s\n", mSession->playedSeconds(), xruns,
                     xruns == 1 ? "" : "s");
    }
    return status;
}

namespace {

// SIGINT, SIGTERM and SIGHUP are held back in every thread (libjack's
// threads start with this mask too, so no call of theirs is ever cut short by
// a handler) and read from a descriptor by the waiting loop instead.
int blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) throw Error("cannot hold back the stop signals");
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) throw Error(std::string("cannot watch the stop signals: ") + std::strerror(errno));
    return fd;
}

int runEditorProgram(const std::vector<std::string>& args) {
    std::string editor = executableDirectory() + "/tarnby-edit";
    if (access(editor.c_str(), X_OK) != 0)
        throw Error("the editor program is not installed: " + editor + ": " + std::strerror(errno) +
                    " (--no-editor plays without it)");
    std::vector<std::string> copies{"tarnby-edit", "--live"};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(editor.c_str(), argv.data());
    throw Error("cannot run " + editor + ": " + std::strerror(errno));
}

} // namespace

int liveCommand(const std::vector<std::string>& args) {
    LiveOptions options = parseLiveOptions(args);
    if (options.editor) return runEditorProgram(args);

    // From the start, so that a signal during set-up still ends things cleanly.
    int signals = blockStopSignals();
    options.config.commandFd = STDIN_FILENO;
    LiveProgram program(options);
    program.start();
    for (;;) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {program.endedFd(), POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents || fds[1].revents) break;
    }
    return program.finish();
}

} // namespace host::live
