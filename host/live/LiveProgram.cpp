#include "LiveProgram.h"

#include "Options.h"
#include "OutputFile.h"
#include "Preset.h"
#include "Settings.h"
#include "Signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host::live {

LiveOptions parseLiveOptions(const std::vector<std::string>& args) {
    LiveOptions o;
    OptionWalker walk(args, "live");
    bool connectGiven = false, nameGiven = false, allowRename = false;
    // Read once the command line is known good.
    std::vector<std::string> mapFiles;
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
            nameGiven = true;
        } else if (walk.flag("--allow-rename")) {
            allowRename = true;
        } else if (walk.flag("--midi")) {
            o.config.midi = true;
        } else if (walk.is("--map")) {
            std::string text = walk.value();
            o.config.mappings.push_back(host::live::parseMapping(text, "--map " + text));
            o.config.midi = true;
        } else if (walk.is("--map-file")) {
            mapFiles.push_back(walk.value());
            o.config.midi = true;
        } else if (walk.flag("--connect") || walk.flag("--no-connect")) {
            bool on = walk.flag("--connect");
            if (connectGiven && (o.config.connect == LiveConfig::Connect::Always) != on)
                throw UsageError("--connect and --no-connect together");
            connectGiven = true;
            o.config.connect = on ? LiveConfig::Connect::Always : LiveConfig::Connect::Never;
        } else if (walk.flag("--force")) {
            o.force = true;
        } else if (walk.flag("--unclamped")) {
            o.settings.unclamped = o.config.unclamped = true;
        } else if (walk.flag("--no-editor")) {
            o.editor = false;
        } else if (walk.flag("--verbose") || walk.flag("-v")) {
            o.config.verbose = true;
        } else {
            walk.unknown();
        }
    }
    if (allowRename && !nameGiven) throw UsageError("--allow-rename goes with --name");
    for (const std::string& file : mapFiles)
        for (MidiMapping& m : readMapFile(file)) o.config.mappings.push_back(m);
    o.config.exactName = nameGiven && !allowRename;
    return o;
}

namespace {

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string stemOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base.empty() ? "tarnby" : base;
}

bool isFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

LiveProgram::LiveProgram(const LiveOptions& options) : mOptions(options) {}

// As for tarnby edit: the preset played from is never written over by --save.
OutputRules LiveProgram::saveRules() const {
    OutputRules rules;
    rules.force = mOptions.force;
    if (!mOptions.settings.presetPath.empty()) rules.inputs.push_back(mOptions.settings.presetPath);
    return rules;
}

namespace {
// A client left open on a stalled server keeps JACK's threads, which may
// still call the session's callbacks (an xrun, a late cycle when the server
// wakes) and through them the unit: both stay allocated, and reachable from
// here, until the process ends, which follows at once.
LiveSession* gSessionLeftOpen = nullptr;
Unit* gUnitLeftOpen = nullptr;
} // namespace

LiveProgram::~LiveProgram() {
    if (mSession && mSession->clientLeftOpen()) {
        gSessionLeftOpen = mSession.release();
        gUnitLeftOpen = mUnit.release();
    }
}

void LiveProgram::start() {
    // Before playing starts, so that the state is not lost at the end: the
    // target's kind and folder, and a file actually made there and dropped
    // (a folder that refuses new files, as /sys does, passes a look).
    // A device can only show at the end that it takes nothing.
    if (!mOptions.save.empty()) {
        OutputTarget target = inspectOutput(mOptions.save, saveRules());
        if (!target.direct) TempFile trial(target);
    }
    // Under a session manager its folder holds the state and its client ID
    // is the JACK client's name; both come before JACK is touched.
    const char* nsmUrl = std::getenv("NSM_URL");
    if (nsmUrl && *nsmUrl) {
        mNsm = std::make_unique<NsmClient>(nsmUrl, mOptions.editor);
        NsmClient::Open open = mNsm->announceAndWaitForOpen(10);
        if (mkdir(open.path.c_str(), 0777) != 0 && errno != EEXIST) {
            std::string why = std::strerror(errno);
            mNsm->error("/nsm/client/open", NsmClient::kErrBadProject, "cannot make " + open.path + ": " + why);
            throw Error("cannot make the session folder " + open.path + ": " + why);
        }
        mNsmState = open.path + "/tarnby.aupreset";
        mOptions.config.clientName = open.clientId;
        mOptions.config.exactName = true;
    }
    Component component = locateComponent(mOptions.component);
    mUnit = std::make_unique<Unit>(component);
    applySettings(*mUnit, mOptions.settings);
    if (mNsm && access(mNsmState.c_str(), F_OK) == 0) {
        try {
            applyPreset(*mUnit, mNsmState);
        } catch (const std::exception& e) {
            mNsm->error("/nsm/client/open", NsmClient::kErrBadProject, e.what());
            throw;
        }
    }
    if (mNsm) {
        mOptions.config.extraFd = mNsm->fd();
        mOptions.config.onExtra = [this] {
            NsmClient::Handlers handlers;
            handlers.save = [this] { saveForSession(); };
            handlers.gui = mWindowControl;
            mNsm->receive(handlers);
        };
    }
    // Resolved names are looked up on the control thread later; list them now.
    mUnit->parameters();
    // The client's threads, libjack's and the control thread, are made with
    // the stop signals held, so that they all go to the waiting thread and no
    // call of theirs is ever cut short by the handler.
    SignalBlock hold;
    try {
        mSession = std::make_unique<LiveSession>(*mUnit, mOptions.config);
        mSession->start();
    } catch (const std::exception& e) {
        if (mNsm) mNsm->error("/nsm/client/open", NsmClient::kErrGeneral, e.what());
        throw;
    }
    if (mNsm) mNsm->reply("/nsm/client/open", "playing live as JACK client '" + mSession->clientName() + "'");
}

// Control thread, on the manager's save: nothing else touches the unit's
// state there.
void LiveProgram::saveForSession() {
    try {
        savePreset(*mUnit, mNsmState, OutputRules{});
        mNsm->reply("/nsm/client/save", "saved to " + mNsmState);
        if (mOptions.config.verbose) std::fprintf(stderr, "tarnby: saved the state to %s\n", mNsmState.c_str());
    } catch (const std::exception& e) {
        mNsm->error("/nsm/client/save", NsmClient::kErrGeneral, e.what());
        std::fprintf(stderr, "tarnby: %s\n", e.what());
    }
}

void LiveProgram::windowShown(bool shown) {
    if (mNsm) mNsm->guiShown(shown);
}

AudioUnit LiveProgram::unit() const { return mUnit ? mUnit->get() : nullptr; }

const std::string& LiveProgram::unitName() const {
    static const std::string none;
    return mUnit ? mUnit->component().name : none;
}

int LiveProgram::endedFd() const { return mSession ? mSession->endedFd() : -1; }

// Where the state goes when --save cannot take it at the end: beside it,
// else in the current folder, else the temporary folder; never over a file.
std::string LiveProgram::saveFallback() {
    std::string folders[3] = {folderOf(mOptions.save), ".", "/tmp"};
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) folders[2] = tmp;
    struct stat st;
    // Beside a device is among the system's devices: not there.
    bool device = stat(mOptions.save.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int f = device ? 1 : 0; f < 3; ++f) {
        if (!isFolder(folders[f])) continue;
        for (int n = 0; n < 100; ++n) {
            std::string path = folders[f] + "/" + stemOf(mOptions.save) + ".unsaved-" + stamp +
                               (n ? "-" + std::to_string(n) : "") + ".aupreset";
            if (access(path.c_str(), F_OK) == 0) continue;
            try {
                savePreset(*mUnit, path, OutputRules{});
                return path;
            } catch (const std::exception&) {
                break; // this folder takes nothing; the next one may
            }
        }
    }
    return std::string();
}

int LiveProgram::finish(bool save) {
    bool gone = false;
    std::string message;
    if (mSession) {
        gone = mSession->serverGone();
        message = mSession->serverGoneMessage();
        mSession->stop();
    }
    int status = 0;
    if (gone) {
        std::fprintf(stderr, "tarnby: %s\n", message.c_str());
        status = 1;
    }
    if (save && mUnit && !mOptions.save.empty()) {
        try {
            savePreset(*mUnit, mOptions.save, saveRules());
            std::fprintf(stderr, "tarnby: saved the state to %s\n", mOptions.save.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tarnby: %s\n", e.what());
            std::string fallback = saveFallback();
            if (fallback.empty())
                std::fprintf(stderr, "tarnby: the state could not be saved anywhere\n");
            else
                std::fprintf(stderr, "tarnby: saved the state to %s instead\n", fallback.c_str());
            status = 1;
        }
    }
    if (mSession) {
        unsigned long xruns = mSession->xruns();
        std::fprintf(stderr, "tarnby: played live for %.1f s; %lu xrun%s\n", mSession->playedSeconds(), xruns,
                     xruns == 1 ? "" : "s");
    }
    return status;
}

namespace {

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
    if (options.editor) {
        // Held across the exec (the mask is inherited) until the editor
        // program has its handler in place: a stop that comes while it
        // starts is acted on once its window is up, never lost and never
        // the default death.
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
        sigprocmask(SIG_BLOCK, &stops, nullptr);
        return runEditorProgram(args);
    }

    // From the start, so that a signal during set-up still ends things cleanly.
    int stops = catchStopRequests();
    options.config.commandFd = STDIN_FILENO;
    LiveProgram program(options);
    program.start();
    while (!stopRequested()) {
        pollfd fds[2] = {{stops, POLLIN, 0}, {program.endedFd(), POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents) break;
        drainStopRequests();
    }
    return program.finish();
}

} // namespace host::live
