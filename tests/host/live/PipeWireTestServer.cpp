/*
 * Brings up a private session bus, PipeWire and WirePlumber under a given folder, and takes them
 * down again in the destructor. start() points this process's environment at that folder, then
 * launches the three in order of dependence, waiting for each to be usable. On failure it returns
 * false with the reason and the collected logs in mError, and whatever already runs is left for
 * the destructor.
 */
#include "PipeWireTestServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Polls every 20 ms until the path exists. Giving up as soon as the owner has ended spares a
// caller the full timeout when a daemon dies at startup.
bool waitForFile(const std::string& path, LiveProcess& owner, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (!owner.running() || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Looks in three fixed folders, not in PATH, and the first executable match wins. An empty result
// means not found, which missingPrograms() relies on.
std::string which(const char* program) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string path = std::string(dir) + program;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

} // namespace

std::string PipeWireTestServer::missingPrograms() {
    std::string missing;
    for (const char* p : {"dbus-daemon", "pipewire", "wireplumber", "pw-jack", "pw-metadata"})
        if (which(p).empty()) missing += (missing.empty() ? "" : ", ") + std::string(p);
    return missing;
}

bool PipeWireTestServer::start(const std::string& folder) {
    std::string run = folder + "/run";
    mkdir(run.c_str(), 0700);
    // Must come before the launches and the pw-metadata call below: the runtime folder is where
    // PipeWire puts its socket and where its clients look for it. The change outlasts this object.
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    std::string bus = "unix:path=" + run + "/bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    // PipeWire's JACK library would take a jackd server name for its own.
    unsetenv("JACK_DEFAULT_SERVER");
    // A remote named here would lead clients to a different daemon from the one started below.
    unsetenv("PIPEWIRE_REMOTE");

    mBus = std::make_unique<LiveProcess>();
    mDaemon = std::make_unique<LiveProcess>();
    mSession = std::make_unique<LiveProcess>();
    // With --nofork the bus stays in the process that was launched, so running() and the later
    // SIGTERM apply to the bus itself.
    if (!mBus->start(which("dbus-daemon"), {"--session", "--nofork", "--nopidfile", "--address=" + bus},
                     folder + "/dbus.log") ||
        !waitForFile(run + "/bus", *mBus, 20)) {
        mError = "the session bus did not start: " + logs();
        return false;
    }
    if (!mDaemon->start(which("pipewire"), {}, folder + "/pipewire.log") ||
        !waitForFile(run + "/pipewire-0", *mDaemon, 20)) {
        mError = "pipewire did not start: " + logs();
        return false;
    }
    if (!mSession->start(which("wireplumber"), {}, folder + "/wireplumber.log")) {
        mError = "wireplumber did not start: " + logs();
        return false;
    }
    // The session manager is up once it has made the default metadata.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both conditions count: metadata that answers while wireplumber has already exited is a
    // failure, caught by the first test inside the loop.
    while (std::system("pw-metadata -n default > /dev/null 2>&1") != 0 || !mSession->running()) {
        if (!mSession->running() || !mDaemon->running() || std::chrono::steady_clock::now() > deadline) {
            mError = "pipewire and wireplumber did not come up: " + logs();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Signals only the pipewire daemon, leaving the bus and wireplumber alone; before start() it does
// nothing.
void PipeWireTestServer::kill(int sig) {
    if (mDaemon) mDaemon->signal(sig);
}

std::string PipeWireTestServer::logs() const {
    std::string text;
    if (mBus) text += "\n--- dbus-daemon:\n" + mBus->err();
    if (mDaemon) text += "\n--- pipewire:\n" + mDaemon->err();
    if (mSession) text += "\n--- wireplumber:\n" + mSession->err();
    return text;
}

PipeWireTestServer::~PipeWireTestServer() {
    // The session manager and the daemon first, the bus they talk on last.
    for (auto* p : {&mSession, &mDaemon, &mBus}) {
        // Skips processes never created or already ended. Waiting after each signal keeps the
        // order, as the next one is signalled only once the wait returns.
        if (*p && (*p)->running()) {
            (*p)->signal(SIGTERM);
            (*p)->wait(10);
        }
    }
}
