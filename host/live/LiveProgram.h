// `tarnby live` from its command line to its exit status, apart from the
// waiting: tarnby waits for a signal, tarnby-edit runs the editor's window
// meanwhile. Both drive the session through this one piece.
#ifndef TARNBY_HOST_LIVE_LIVEPROGRAM_H
#define TARNBY_HOST_LIVE_LIVEPROGRAM_H

#include "Component.h"
#include "OutputFile.h"
#include "Settings.h"
#include "LiveSession.h"
#include "NsmClient.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host::live {

struct LiveOptions {
    std::string component, save;
    Settings settings;
    LiveConfig config;
    bool editor = true;
    bool force = false; // --save may replace a read-only file
};

// Throws UsageError.
LiveOptions parseLiveOptions(const std::vector<std::string>& args);

class LiveProgram {
public:
    explicit LiveProgram(const LiveOptions& options);
    ~LiveProgram();

    // Opens the component and the unit, applies the settings and starts the
    // JACK client; throws Error.
    void start();
    AudioUnit unit() const;
    // After start().
    Unit& unitRef() { return *mUnit; }
    const std::string& unitName() const;
    // Readable once the server has gone away.
    int endedFd() const;
    // Under a session manager (NSM_URL): what shows or hides the window,
    // set before start(); and the window's state, for the manager.
    bool underSessionManager() const { return mNsm != nullptr; }
    void setWindowControl(std::function<void(bool show)> control) { mWindowControl = std::move(control); }
    void windowShown(bool shown);
    // Stops the client, writes --save (unless told not to; when it fails, to
    // a fallback file it names), prints the last lines; the exit status.
    int finish(bool save = true);

private:
    OutputRules saveRules() const;
    std::string saveFallback();
    LiveOptions mOptions;
    std::unique_ptr<Unit> mUnit;
    std::unique_ptr<LiveSession> mSession;
    std::unique_ptr<NsmClient> mNsm;
    std::string mNsmState; // the state file in the manager's folder
    std::function<void(bool)> mWindowControl;
    void saveForSession();
};

// tarnby live: with the editor, runs tarnby-edit's live mode; without it,
// plays until SIGINT, SIGTERM, SIGHUP or the server's end.
int liveCommand(const std::vector<std::string>& args);

} // namespace host::live

#endif
