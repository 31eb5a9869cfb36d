// A small JACK client for the tests: plays a stereo signal once into the
// ports it is connected to and records what comes back, from the period in
// which it starts playing. Everything it touches in its process callback is
// allocated beforehand.
#ifndef TARNBY_TESTS_HOST_LIVE_JACKTESTCLIENT_H
#define TARNBY_TESTS_HOST_LIVE_JACKTESTCLIENT_H

#include <jack/jack.h>

#include <atomic>
#include <string>
#include <vector>

class JackTestClient {
public:
    // A control change sent at a frame of the played signal.
    struct ControlChange {
        size_t frame;
        int controller, value;
    };
    JackTestClient() = default;
    ~JackTestClient();
    JackTestClient(const JackTestClient&) = delete;
    JackTestClient& operator=(const JackTestClient&) = delete;

    // Opens the client (by default "tarnby-test") with ports play_L, play_R,
    // rec_L, rec_R; the signal is played once, then silence, and
    // recordFrames are recorded.
    bool open(const std::vector<float>& left, const std::vector<float>& right, size_t recordFrames, std::string& error,
              const std::string& name = "tarnby-test");
    bool activate();
    // Before activate(): a MIDI output midi_out that sends these (in order of
    // frame) at their frames while the signal plays.
    bool addMidi(const std::vector<ControlChange>& changes, std::string& error);
    bool connectMidi(const std::string& client, std::string& error);
    // Both directions: play_X -> <client>:in_X, <client>:out_X -> rec_X.
    // That makes a cycle in the graph, which JACK breaks by a period's delay.
    bool connectTo(const std::string& client, std::string& error) {
        return connectPlaying(client, error) && connectRecording(client, error);
    }
    // One direction each, for a player and a recorder that are two clients
    // (no cycle: what tarnby plays in a period is recorded in that period).
    bool connectPlaying(const std::string& client, std::string& error);
    bool connectRecording(const std::string& client, std::string& error);
    // From the next period on.
    void startPlaying() { mPlaying.store(true, std::memory_order_release); }
    size_t playedFrames() const { return mPlayed.load(std::memory_order_acquire); }
    // Process calls so far, playing or not.
    unsigned long cycles() const { return mCycles.load(std::memory_order_acquire); }
    // The server takes a new connection into its graph at a cycle's start:
    // after two whole cycles of ours it carries everything.
    bool waitForCycles(unsigned long count, double seconds) const;
    size_t recordedFrames() const { return mRecorded.load(std::memory_order_acquire); }
    bool done() const { return recordedFrames() >= mRecordFrames; }
    // Waits until done() or the time is up.
    bool waitUntilDone(double seconds) const;
    bool waitUntilPlayed(size_t frames, double seconds) const;
    const std::vector<float>& recorded(int channel) const { return mRecording[channel]; }
    jack_client_t* get() const { return mClient; }
    void close();

private:
    static int onProcess(jack_nframes_t frames, void* self);

    jack_client_t* mClient = nullptr;
    jack_port_t* mPlay[2] = {nullptr, nullptr};
    jack_port_t* mRec[2] = {nullptr, nullptr};
    jack_port_t* mMidiOut = nullptr;
    std::vector<ControlChange> mMidi;
    size_t mNextMidi = 0; // the process thread's
    std::vector<float> mSignal[2], mRecording[2];
    size_t mRecordFrames = 0;
    std::atomic<bool> mPlaying{false};
    std::atomic<size_t> mPlayed{0}, mRecorded{0};
    std::atomic<unsigned long> mCycles{0};
};

// Whether a port of this full name exists on the server, waiting up to
// the given time for it to appear.
bool waitForPort(jack_client_t* client, const std::string& name, double seconds);

#endif
