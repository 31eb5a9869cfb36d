/*
 * Plays a stereo signal and optional MIDI control changes into another JACK client and records
 * what that client sends back. open() comes first, then addMidi() if wanted, then activate(), and
 * only then the connections, since JACK connects ports of active clients. From activation on,
 * onProcess runs on JACK's own thread, idles until mPlaying is set, and reports its progress
 * through atomic counters that the wait functions poll.
 */
#include "JackTestClient.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

// JACK's thread holds a bare pointer to this object, so the client must be closed before the
// members go.
JackTestClient::~JackTestClient() { close(); }

// Fills all the buffers before the callback is registered, so the process thread never has to
// allocate. If a port can't be registered the client stays open until close() or the destructor.
bool JackTestClient::open(const std::vector<float>& left, const std::vector<float>& right, size_t recordFrames,
                          std::string& error, const std::string& name) {
    mSignal[0] = left;
    mSignal[1] = right;
    mRecordFrames = recordFrames;
    // Room for one more period than asked: the last one may run over.
    for (auto& r : mRecording) r.assign(recordFrames + 8192, 0.0f);
    jack_status_t status{};
    // JackNoStartServer makes this fail when no server is running, rather than launch one.
    mClient = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!mClient) {
        error = "cannot open the test client, status " + std::to_string(static_cast<int>(status));
        return false;
    }
    const char* names[2][2] = {{"play_L", "play_R"}, {"rec_L", "rec_R"}};
    for (int c = 0; c < 2; ++c) {
        mPlay[c] = jack_port_register(mClient, names[0][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        mRec[c] = jack_port_register(mClient, names[1][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (!mPlay[c] || !mRec[c]) {
            error = "cannot register the test client's ports";
            return false;
        }
    }
    // Must be set before activation. JACK keeps the pointer, so the object must stay at its
    // address while the client is open.
    jack_set_process_callback(mClient, onProcess, this);
    return true;
}

bool JackTestClient::activate() { return jack_activate(mClient) == 0; }

// Call between open() and activate(), as the process thread reads these members without a lock.
// Changes must be in ascending frame order, because onProcess walks the list once with an index
// that only moves forward.
bool JackTestClient::addMidi(const std::vector<ControlChange>& changes, std::string& error) {
    mMidi = changes;
    mMidiOut = jack_port_register(mClient, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!mMidiOut) error = "cannot register the test client's MIDI port";
    return mMidiOut != nullptr;
}

bool JackTestClient::connectMidi(const std::string& client, std::string& error) {
    std::string in = client + ":midi_in";
    // Asks JACK for the port's full name, since the server may have altered the client name if it
    // was taken. EEXIST means that the connection is already there, which is as good as making it.
    int made = jack_connect(mClient, jack_port_name(mMidiOut), in.c_str());
    if (made != 0 && made != EEXIST) {
        error = std::string("cannot connect ") + jack_port_name(mMidiOut) + " to " + in;
        return false;
    }
    return true;
}

bool JackTestClient::connectPlaying(const std::string& client, std::string& error) {
    const char* sides[2] = {"L", "R"};
    for (int c = 0; c < 2; ++c) {
        std::string in = client + ":in_" + sides[c];
        int made = jack_connect(mClient, jack_port_name(mPlay[c]), in.c_str());
        if (made != 0 && made != EEXIST) {
            error = std::string("cannot connect ") + jack_port_name(mPlay[c]) + " to " + in;
            return false;
        }
    }
    return true;
}

bool JackTestClient::connectRecording(const std::string& client, std::string& error) {
    const char* sides[2] = {"L", "R"};
    for (int c = 0; c < 2; ++c) {
        std::string out = client + ":out_" + sides[c];
        // The source comes first in jack_connect, so here the other client's output leads and our
        // input follows.
        int made = jack_connect(mClient, out.c_str(), jack_port_name(mRec[c]));
        if (made != 0 && made != EEXIST) {
            error = "cannot connect " + out + " to " + jack_port_name(mRec[c]);
            return false;
        }
    }
    return true;
}

// Runs on JACK's real-time thread, so it only copies between buffers allocated earlier and takes
// no locks.
int JackTestClient::onProcess(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackTestClient*>(arg);
    float* play[2];
    const float* rec[2];
    for (int c = 0; c < 2; ++c) {
        play[c] = static_cast<float*>(jack_port_get_buffer(self->mPlay[c], frames));
        rec[c] = static_cast<const float*>(jack_port_get_buffer(self->mRec[c], frames));
        // JACK doesn't clear output buffers, so without this old samples would sound before
        // playback and after the signal ends.
        std::memset(play[c], 0, frames * sizeof(float));
    }
    // Counted before the mPlaying test, so waitForCycles() works while nothing is playing yet.
    self->mCycles.fetch_add(1, std::memory_order_release);
    void* midi = self->mMidiOut ? jack_port_get_buffer(self->mMidiOut, frames) : nullptr;
    // Needed in every cycle, even a silent one, before events may be written.
    if (midi) jack_midi_clear_buffer(midi);
    if (!self->mPlaying.load(std::memory_order_acquire)) return 0;

    const size_t played = self->mPlayed.load(std::memory_order_relaxed);
    // Sends the changes due in this period. With periods of 1024, one at frame 1300 waits for the
    // second cycle, where 1300 < 2048, and goes out at offset 276.
    for (; midi && self->mNextMidi < self->mMidi.size() && self->mMidi[self->mNextMidi].frame < played + frames;
         ++self->mNextMidi) {
        const ControlChange& c = self->mMidi[self->mNextMidi];
        // 0xB0 is a control change on the first MIDI channel.
        jack_midi_data_t bytes[3] = {0xB0, static_cast<jack_midi_data_t>(c.controller),
                                     static_cast<jack_midi_data_t>(c.value)};
        // A change whose frame has already gone by is sent at the start of the period; subtracting
        // would go below zero.
        size_t at = c.frame > played ? c.frame - played : 0;
        jack_midi_event_write(midi, static_cast<jack_nframes_t>(at), bytes, 3);
    }
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& s = self->mSignal[c];
        if (played < s.size()) {
            // A signal of 1500 frames gives 476 in the second period of 1024, and the rest stays
            // zero.
            size_t n = std::min<size_t>(frames, s.size() - played);
            std::memcpy(play[c], s.data() + played, n * sizeof(float));
        }
    }
    self->mPlayed.store(played + frames, std::memory_order_release);

    const size_t recorded = self->mRecorded.load(std::memory_order_relaxed);
    // Recording starts in the same cycle as playing, so frame 0 of both line up. Asked for 1000
    // frames with periods of 1024, it stores 1024 and then stops.
    if (recorded < self->mRecordFrames) {
        size_t room = self->mRecording[0].size() - recorded;
        size_t n = std::min<size_t>(frames, room);
        for (int c = 0; c < 2; ++c) std::memcpy(self->mRecording[c].data() + recorded, rec[c], n * sizeof(float));
        // Stored after the copy with release order, so a thread that loads the count with acquire
        // also sees those samples.
        self->mRecorded.store(recorded + n, std::memory_order_release);
    }
    return 0;
}

namespace {
// Tests the condition before the clock, so something already true succeeds even with a time of
// zero.
bool waitFor(double seconds, const std::function<bool()>& ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
} // namespace

bool JackTestClient::waitUntilDone(double seconds) const {
    return waitFor(seconds, [this] { return done(); });
}

bool JackTestClient::waitForCycles(unsigned long count, double seconds) const {
    // Counts from now, not from activation, so the wait covers cycles that finish after the call.
    const unsigned long until = cycles() + count;
    return waitFor(seconds, [this, until] { return cycles() >= until; });
}

bool JackTestClient::waitUntilPlayed(size_t frames, double seconds) const {
    return waitFor(seconds, [this, frames] { return playedFrames() >= frames; });
}

// Deactivating first stops the callback before the client is torn down. The null pointer makes a
// second call, such as the destructor's, do nothing.
void JackTestClient::close() {
    if (mClient) {
        jack_deactivate(mClient);
        jack_client_close(mClient);
        mClient = nullptr;
    }
}

bool waitForPort(jack_client_t* client, const std::string& name, double seconds) {
    return waitFor(seconds, [&] { return jack_port_by_name(client, name.c_str()) != nullptr; });
}
