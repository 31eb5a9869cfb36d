// A JACK client that plays through the unit: two inputs, two outputs, one
// period per process callback through the LiveRenderer, and a control thread
// that follows the server's buffer size and sample rate, reports once a
// second when asked and takes parameter commands on standard input.
#ifndef TARNBY_HOST_LIVE_LIVESESSION_H
#define TARNBY_HOST_LIVE_LIVESESSION_H

#include "LiveCommands.h"
#include "LiveMidi.h"
#include "LiveRenderer.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace host {
class Unit;
}

namespace host::live {

struct LiveConfig {
    std::string clientName = "tarnby";
    // The name as given or refused (--name); otherwise JACK may make it
    // unique ("tarnby-01").
    bool exactName = false;
    enum class Connect {
        Auto,
        Always,
        Never
    } connect = Connect::Auto;
    bool verbose = false;
    // Lines on this descriptor set parameters and bands; -1 for none.
    int commandFd = -1;
    // Commands may set values outside a parameter's range (--unclamped).
    bool unclamped = false;
    // Another descriptor the control thread watches, and what it does when
    // it is readable (the session manager's socket); -1 for none.
    int extraFd = -1;
    std::function<void()> onExtra;
    // A MIDI input whose controllers move what the mappings name.
    bool midi = false;
    std::vector<MidiMapping> mappings;
};

class LiveSession {
public:
    // Opens the client and its ports and sets the unit up at the server's
    // rate and period; throws host::Error saying what failed.
    LiveSession(Unit& unit, const LiveConfig& config);
    ~LiveSession();
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    // Activates the client, makes the connections, starts the control thread.
    void start();
    // Readable once the session has ended by itself: the server shut down,
    // or its process cycles stopped coming (a stopped or killed server whose
    // library says nothing, as PipeWire's does).
    int endedFd() const { return mEndedPipe[0]; }
    bool serverGone() const { return mServerGone.load(std::memory_order_acquire); }
    // What ended it, for the user: "the JACK server has shut down: why".
    std::string serverGoneMessage() const;
    // Deactivates and closes the client and stops the unit. Safe to call
    // more than once.
    void stop();
    // From start() to stop().
    double playedSeconds() const { return mPlayedSeconds; }
    // After stop(): the client of a stalled server could not be closed, so
    // JACK's threads may still call this session and the unit it renders.
    bool clientLeftOpen() const { return mClientLeftOpen; }

    const std::string& clientName() const { return mClientName; }
    unsigned long xruns() const { return mXruns.load(std::memory_order_relaxed); }

private:
    static int onProcess(jack_nframes_t frames, void* self);
    static int onBufferSize(jack_nframes_t frames, void* self);
    static int onSampleRate(jack_nframes_t rate, void* self);
    static int onXrun(void* self);
    static void onShutdown(jack_status_t code, const char* reason, void* self);

    void connectPorts();
    void controlLoop();
    void followServer();
    void report();
    void runCommand(const std::string& line);
    void takeControllers();
    void learn(const std::string& rest);
    void readCommands(int& fd);
    void watch();
    // The first of the shutdown callback and the watchdog to call it gives
    // the message; allocates nothing.
    void markGone(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void wake();

    Unit& mUnit;
    LiveConfig mConfig;
    LiveRenderer mRenderer;
    jack_client_t* mClient = nullptr;
    jack_port_t* mIn[2] = {nullptr, nullptr};
    jack_port_t* mOut[2] = {nullptr, nullptr};
    jack_port_t* mMidiIn = nullptr;

    // Controller -> index into mTargets, -1 for none. mTargets is made once,
    // before the audio runs, and never changes; the map entries change
    // (learn) on the control thread, one word at a time.
    std::vector<MidiTarget> mTargets;
    std::atomic<int> mMap[128];
    int mLearning = -1; // control thread: the target the next controller moved gets
    // Controller moves from the audio thread to the control thread, which
    // moves bands, tells the editor and learns: one producer, one consumer,
    // fixed room.
    struct Move {
        unsigned char controller, position;
    };
    static constexpr size_t kMoves = 1024;
    Move mMoves[kMoves];
    std::atomic<size_t> mMovesWritten{0}, mMovesRead{0};
    std::atomic<unsigned long> mMovesLost{0};
    LiveRenderer::Change mChanges[LiveRenderer::kMaxChanges];
    std::string mClientName;

    std::atomic<jack_nframes_t> mServerFrames{0}, mServerRate{0};
    std::atomic<unsigned long> mXruns{0};
    // Counts process cycles (and the server's other calls): the watchdog's
    // sign of life.
    std::atomic<unsigned long> mActivity{0};
    std::atomic<bool> mCycled{false};
    std::atomic<bool> mServerGone{false}, mGoneClaimed{false}, mStopping{false};
    // Only a shutdown leaves the server able to take the client's goodbye.
    std::atomic<bool> mServerStalled{false};
    bool mClientLeftOpen = false;
    // Written once, by whoever claimed it first.
    char mGoneMessage[320] = {};
    int mWakePipe[2] = {-1, -1};
    int mEndedPipe[2] = {-1, -1};
    std::thread mControl;
    bool mActive = false, mStopped = false;
    double mPlayedSeconds = 0;
    std::chrono::steady_clock::time_point mStarted;
    CommandLines mCommands;
    jack_nframes_t mReportedFrames = 0;
};

} // namespace host::live

#endif
