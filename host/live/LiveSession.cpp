/*
 * Registers a stereo JACK client around one audio unit and keeps it playing while the server
 * changes rate, stalls or shuts down. The constructor opens the client, registers the ports,
 * configures the renderer and sets the callbacks; start() then activates the client and launches
 * the control thread, and stop() undoes both. The callbacks render and otherwise leave notes in
 * atomics, a ring of controller moves and two pipes. The control loop sleeps in poll, picks those
 * notes up and does the slower work: reconfiguring, printing, moving bands, running typed commands
 * and watching for a silent server. The server's end is published once, as a message and a
 * readable descriptor.
 */
#include "LiveSession.h"

#include "Component.h"
#include "Settings.h"
#include "Status.h"
#include "TarnbyIdentity.h"

#include <AudioToolbox/AudioToolbox.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace host::live {

namespace {

const char* const kNoServer = "no JACK server is running; start one, for example `jackd -d alsa`, or use PipeWire";

// One flag for the whole process, because libjack's message functions carry no user argument; the
// session constructed last decides.
bool gJackVerbose = false;

extern "C" void quietJackMessage(const char*) {}
extern "C" void verboseJackMessage(const char* message) {
    if (gJackVerbose) std::fprintf(stderr, "tarnby: JACK: %s\n", message);
}

void makePipe(int fds[2]) {
    if (pipe(fds) != 0) throw Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    for (int i = 0; i < 2; ++i) {
        // Non-blocking on both ends: poke() is called from JACK's callbacks and must not wait on a
        // full pipe, and drain() relies on the read failing once the pipe is empty. Close-on-exec
        // keeps the ends out of any program started from this process.
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
        fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
}

void poke(int fd) {
    char byte = 1;
    ssize_t written = write(fd, &byte, 1);
    (void)written; // a full pipe already holds a wake-up
}

// Takes every pending byte, so that many pokes cost one pass of the control loop.
void drain(int fd) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

std::string statusWords(jack_status_t status) {
    std::string words;
    // Each set bit adds its words with a comma before all but the first, so several causes come
    // out as one phrase.
    auto add = [&](jack_status_t bit, const char* text) {
        if (status & bit) words += (words.empty() ? "" : ", ") + std::string(text);
    };
    add(JackInvalidOption, "an invalid option");
    add(JackNameNotUnique, "the client name is taken");
    add(JackServerError, "a server error");
    add(JackNoSuchClient, "no such client");
    add(JackLoadFailure, "a client load failure");
    add(JackInitFailure, "a client initialization failure");
    add(JackShmFailure, "no access to the server's shared memory");
    add(JackVersionError, "a protocol version mismatch");
    add(JackBackendError, "a back-end error");
    add(JackClientZombie, "the client was made a zombie");
    // A status with none of these bits still gives the user something to quote: JackFailure alone,
    // which is 1, becomes "status 1".
    if (words.empty()) words = "status " + std::to_string(static_cast<int>(status));
    return words;
}

// jackd answers a taken exact name with no more than "a server error"; a
// look from a client of another name tells the two apart.
bool clientNameTaken(const std::string& name) {
    jack_status_t status{};
    jack_client_t* look = jack_client_open("tarnby-name-check", JackNoStartServer, &status);
    // When even this second client cannot be opened nothing is known about the name, so the answer
    // is no and the caller falls back to its general message.
    if (!look) return false;
    // A uuid comes back only if a client of that name exists. The string belongs to JACK's
    // allocator and so goes back through jack_free.
    char* uuid = jack_get_uuid_for_client_name(look, name.c_str());
    bool taken = uuid != nullptr;
    if (uuid) jack_free(uuid);
    jack_client_close(look);
    return taken;
}

} // namespace

// The line handler captures this and runs from feed() and finish(), which the control thread
// calls, so commands are carried out there and not on the audio thread.
LiveSession::LiveSession(Unit& unit, const LiveConfig& config)
    : mUnit(unit), mConfig(config), mRenderer(unit.get()), mCommands([this](const std::string& line, bool tooLong) {
          if (tooLong)
              std::fprintf(stderr, "tarnby: a line on standard input longer than %zu bytes was ignored\n",
                           CommandLines::kMaxLine);
          else
              runCommand(line);
      }) {
    gJackVerbose = config.verbose;
    // Every controller starts unmapped; -1 is what onProcess and takeControllers test for before
    // they index mTargets.
    for (auto& m : mMap) m.store(-1, std::memory_order_relaxed);
    if (config.midi) {
        mTargets = midiTargets(unit);
        for (const MidiMapping& m : config.mappings) {
            try {
                // The controller number indexes the 128 entries directly and must be 0..127. If
                // two mappings name the same controller, the later one replaces the earlier.
                mMap[m.controller].store(findMidiTarget(unit, mTargets, m.target), std::memory_order_relaxed);
            } catch (const UsageError& e) {
                // The origin goes in front so that the user can tell which of several mappings was
                // refused.
                throw UsageError(m.origin + ": " + e.what());
            }
        }
    }
    makePipe(mWakePipe);
    makePipe(mEndedPipe);

    // libjack's own words on a failed open are for developers; ours follow.
    jack_set_error_function(quietJackMessage);
    jack_set_info_function(quietJackMessage);
    jack_status_t status{};
    // JackNoStartServer makes a missing server an error at once instead of having libjack launch
    // one. Without JackUseExactName the server may change the name to make it unique.
    int options = JackNoStartServer | (config.exactName ? JackUseExactName : 0);
    mClient = jack_client_open(config.clientName.c_str(), static_cast<jack_options_t>(options), &status);
    jack_set_error_function(verboseJackMessage);
    jack_set_info_function(verboseJackMessage);
    if (!mClient) {
        // A missing server is told apart first, since it has its own advice; statusWords()
        // therefore has no words for this bit.
        if (status & JackServerFailed) throw Error(kNoServer);
        if (config.exactName && ((status & JackNameNotUnique) || clientNameTaken(config.clientName)))
            throw Error("the JACK client name '" + config.clientName + "' is taken (another tarnby live --name " +
                        config.clientName +
                        "?); choose another --name, or add --allow-rename to take a free one such as '" +
                        config.clientName + "-01'");
        throw Error("cannot open the JACK client '" + config.clientName + "': " + statusWords(status));
    }
    // Read back from JACK, as the name in use may differ from the one asked for; later messages
    // and clientName() show this one.
    mClientName = jack_get_client_name(mClient);

    const char* names[2][2] = {{"in_L", "in_R"}, {"out_L", "out_R"}};
    for (int c = 0; c < 2; ++c) {
        mIn[c] = jack_port_register(mClient, names[0][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        mOut[c] = jack_port_register(mClient, names[1][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        // The destructor does not run for an object whose constructor throws, so from here on each
        // failure has to close the client itself before throwing.
        if (!mIn[c] || !mOut[c]) {
            jack_client_close(mClient);
            mClient = nullptr;
            throw Error(std::string("cannot register the JACK ports ") + names[0][c] + " and " + names[1][c]);
        }
    }

    if (config.midi) {
        mMidiIn = jack_port_register(mClient, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (!mMidiIn) {
            jack_client_close(mClient);
            mClient = nullptr;
            throw Error("cannot register the JACK MIDI port midi_in");
        }
    }

    // Rate and period are taken before the callbacks are installed, so the renderer is configured
    // and the watchdog has a period length before the first cycle can arrive.
    mServerRate.store(jack_get_sample_rate(mClient), std::memory_order_relaxed);
    mServerFrames.store(jack_get_buffer_size(mClient), std::memory_order_relaxed);
    mReportedFrames = mServerFrames.load();
    try {
        mRenderer.configure(mServerRate.load());
    } catch (...) {
        jack_client_close(mClient);
        mClient = nullptr;
        throw;
    }

    // JACK wants its callbacks set while the client is inactive, hence here and not after
    // jack_activate in start(). They keep this as their argument, so the session must stay at its
    // address.
    jack_set_process_callback(mClient, onProcess, this);
    jack_set_buffer_size_callback(mClient, onBufferSize, this);
    jack_set_sample_rate_callback(mClient, onSampleRate, this);
    jack_set_xrun_callback(mClient, onXrun, this);
    jack_on_info_shutdown(mClient, onShutdown, this);
}

LiveSession::~LiveSession() {
    // An exception leaving a destructor would end the program, so whatever stop() throws is
    // dropped here. After an explicit stop() this call returns at once.
    try {
        stop();
    } catch (...) {
    }
    // Closed only after stop(), which has joined the control thread that polls and drains the wake
    // pipe.
    for (int fd : {mWakePipe[0], mWakePipe[1], mEndedPipe[0], mEndedPipe[1]})
        if (fd >= 0) close(fd);
}

int LiveSession::onProcess(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<LiveSession*>(arg);
    const auto* inL = static_cast<const float*>(jack_port_get_buffer(self->mIn[0], frames));
    const auto* inR = static_cast<const float*>(jack_port_get_buffer(self->mIn[1], frames));
    auto* outL = static_cast<float*>(jack_port_get_buffer(self->mOut[0], frames));
    auto* outR = static_cast<float*>(jack_port_get_buffer(self->mOut[1], frames));
    // Any change of this counter tells the watchdog the server is alive; mCycled arms the
    // watchdog, and the buffer size and rate callbacks leave it alone.
    self->mActivity.fetch_add(1, std::memory_order_relaxed);
    self->mCycled.store(true, std::memory_order_relaxed);
    const double rate = static_cast<double>(self->mServerRate.load(std::memory_order_relaxed));
    if (!self->mMidiIn) {
        self->mRenderer.process(inL, inR, outL, outR, frames, rate);
        return 0;
    }

    // Control changes: parameters at their frame in this period's render,
    // every move passed on to the control thread after it.
    void* midi = jack_port_get_buffer(self->mMidiIn, frames);
    const uint32_t events = jack_midi_get_event_count(midi);
    size_t changes = 0;
    for (uint32_t i = 0; i < events; ++i) {
        jack_midi_event_t event;
        // Only three-byte control changes pass. Masking off the low four bits ignores the channel,
        // so B0 and B5 are treated alike; the bytes B0 07 40 are controller 7 at position 64.
        if (jack_midi_event_get(&event, midi, i) != 0 || event.size != 3 || (event.buffer[0] & 0xF0) != 0xB0) continue;
        const int controller = event.buffer[1] & 0x7F, position = event.buffer[2] & 0x7F;
        const int code = self->mMap[controller].load(std::memory_order_relaxed);
        // Bands are left out here, as setBand() is called from the control thread; a band's move
        // reaches it through the ring below.
        if (code >= 0 && !self->mTargets[static_cast<size_t>(code)].band && changes < LiveRenderer::kMaxChanges) {
            const MidiTarget& t = self->mTargets[static_cast<size_t>(code)];
            // The time is held inside the period: with 256 frames, an event stamped 300 is applied
            // at frame 255.
            self->mChanges[changes++] =
                LiveRenderer::Change{event.time < frames ? event.time : frames - 1, t.id, controllerValue(t, position)};
        }
        const size_t written = self->mMovesWritten.load(std::memory_order_relaxed);
        // The counters only grow and the slot is the remainder, so their difference is the number
        // of moves waiting. With 1030 written and 10 read, 1020 wait and the next goes into slot
        // 6. A full ring drops the new move rather than overwrite one being read or make the audio
        // thread wait.
        if (written - self->mMovesRead.load(std::memory_order_acquire) < kMoves) {
            self->mMoves[written % kMoves] =
                Move{static_cast<unsigned char>(controller), static_cast<unsigned char>(position)};
            // Release order publishes the slot before the new count, so a reader that acquires the
            // count finds the move complete.
            self->mMovesWritten.store(written + 1, std::memory_order_release);
        } else {
            self->mMovesLost.fetch_add(1, std::memory_order_relaxed);
        }
    }
    self->mRenderer.process(inL, inR, outL, outR, frames, rate, self->mChanges, changes);
    return 0;
}

// Control thread: what the audio thread cannot do for a move.
void LiveSession::takeControllers() {
    // Only the control thread advances this counter, so a relaxed load is enough; the acquire on
    // the written count is what makes the slots readable.
    size_t read = mMovesRead.load(std::memory_order_relaxed);
    const size_t written = mMovesWritten.load(std::memory_order_acquire);
    for (; read != written; ++read) {
        const Move move = mMoves[read % kMoves];
        if (mLearning >= 0) {
            // Learning overwrites whatever this controller moved before; other controllers already
            // mapped to the same target keep it.
            mMap[move.controller].store(mLearning, std::memory_order_relaxed);
            const MidiTarget& t = mTargets[static_cast<size_t>(mLearning)];
            std::fprintf(stderr, "tarnby: controller %d now moves %s (%s..%s)\n", move.controller, t.name.c_str(),
                         formatNumber(t.minValue).c_str(), formatNumber(t.maxValue).c_str());
            mLearning = -1;
            continue; // the next move on it moves the target
        }
        const int code = mMap[move.controller].load(std::memory_order_relaxed);
        if (code < 0) continue;
        const MidiTarget& t = mTargets[static_cast<size_t>(code)];
        // A refused band value is reported and skipped, so the moves after it are still handled
        // and the read counter below still advances.
        try {
            if (t.band) {
                mUnit.setBand(static_cast<int>(t.id), controllerValue(t, move.position));
            } else {
                // Set at its frame already; the editor hears of it here.
                AudioUnitParameter parameter{mUnit.get(), t.id, kAudioUnitScope_Global, 0};
                AUParameterListenerNotify(nullptr, nullptr, &parameter);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tarnby: controller %d: %s\n", move.controller, e.what());
        }
    }
    // Stored once after the loop, with release order, so the audio thread sees the slots as free
    // only when their moves have been copied out.
    mMovesRead.store(read, std::memory_order_release);
}

// Only arms the learning; the mapping itself is made in takeControllers() when the next move
// arrives. A second learn before that replaces the first.
void LiveSession::learn(const std::string& rest) {
    if (!mMidiIn) throw UsageError("learn: there is no MIDI input (--midi adds one)");
    if (rest.empty()) throw UsageError("learn wants a parameter or band: learn NAME, learn band B");
    int code;
    try {
        code = findMidiTarget(mUnit, mTargets, rest);
    } catch (const UsageError& e) {
        throw UsageError("learn " + rest + ": " + e.what());
    }
    // Moves that came before the line are not the one meant.
    takeControllers();
    // Set after the old moves are cleared out and only for a name that was found, so a mistyped
    // name leaves an earlier learn waiting.
    mLearning = code;
    std::fprintf(stderr, "tarnby: learning: the next controller moved will move %s\n",
                 mTargets[static_cast<size_t>(code)].name.c_str());
}

// Both may come on the process thread (some servers call them there), so they
// only note the change. A new period needs nothing of the unit, which renders
// any length; a new rate is set up by the control thread, and until then the
// periods play silence.
int LiveSession::onBufferSize(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<LiveSession*>(arg);
    self->mActivity.fetch_add(1, std::memory_order_relaxed);
    self->mServerFrames.store(frames, std::memory_order_relaxed);
    // The new period matters at once only to the verbose message, so a quiet session is not woken
    // for it; the watchdog reads the stored value on its next pass.
    if (self->mConfig.verbose) self->wake();
    return 0;
}

int LiveSession::onSampleRate(jack_nframes_t rate, void* arg) {
    auto* self = static_cast<LiveSession*>(arg);
    self->mActivity.fetch_add(1, std::memory_order_relaxed);
    self->mServerRate.store(rate, std::memory_order_relaxed);
    // A callback that repeats the rate already configured needs no work and does not wake the
    // control thread.
    if (static_cast<double>(rate) != self->mRenderer.sampleRate()) self->wake();
    return 0;
}

int LiveSession::onXrun(void* arg) {
    static_cast<LiveSession*>(arg)->mXruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void LiveSession::onShutdown(jack_status_t, const char* reason, void* arg) {
    auto* self = static_cast<LiveSession*>(arg);
    // The server's text is passed as an argument and not as the format, so a percent sign in it is
    // printed as it stands.
    if (reason && *reason)
        self->markGone("the JACK server has shut down: %s", reason);
    else
        self->markGone("the JACK server has shut down");
}

void LiveSession::markGone(const char* format, ...) {
    // The shutdown callback and the watchdog can get here on different threads. The exchange lets
    // one of them write the buffer; the other leaves the message alone and still pokes the pipes.
    if (!mGoneClaimed.exchange(true, std::memory_order_acq_rel)) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(mGoneMessage, sizeof mGoneMessage, format, args);
        va_end(args);
        // Release order after the text is written: whoever sees serverGone() as true also sees the
        // finished message, cut to 319 characters if it was longer.
        mServerGone.store(true, std::memory_order_release);
    }
    poke(mEndedPipe[1]);
    wake();
}

void LiveSession::wake() { poke(mWakePipe[1]); }

// Empty until the end has been published, so the buffer is never read while it is being filled.
std::string LiveSession::serverGoneMessage() const { return serverGone() ? std::string(mGoneMessage) : std::string(); }

void LiveSession::start() {
    if (jack_activate(mClient) != 0) throw Error("cannot activate the JACK client '" + mClientName + "'");
    // Set before the connections are tried: if connectPorts() throws, stop() still knows it has to
    // deactivate the client.
    mActive = true;
    mStarted = std::chrono::steady_clock::now();
    // JACK connects only the ports of an active client, so this follows the activation. It comes
    // before the control thread starts, so a refused connection leaves no thread running.
    connectPorts();
    mControl = std::thread([this] { controlLoop(); });
    const double rate = mServerRate.load();
    const jack_nframes_t frames = mServerFrames.load();
    // The milliseconds are one period's length: 256 frames at 48000 Hz give 5.3 ms.
    std::fprintf(stderr, "tarnby: playing live as JACK client '%s' at %.0f Hz, %u frames per period (%.1f ms)\n",
                 mClientName.c_str(), rate, frames, 1000.0 * frames / rate);
}

void LiveSession::connectPorts() {
    if (mConfig.connect == LiveConfig::Connect::Never) return;
    auto physical = [this](unsigned long direction) {
        std::vector<std::string> names;
        const char** ports = jack_get_ports(mClient, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | direction);
        // JACK ends the list with a null entry and returns null when nothing matches; both give an
        // empty vector.
        for (const char** p = ports; p && *p; ++p) names.emplace_back(*p);
        if (ports) jack_free(ports);
        return names;
    };
    // Capture ports are outputs of the server, playback ports its inputs.
    std::vector<std::string> capture = physical(JackPortIsOutput), playback = physical(JackPortIsInput);
    // Auto accepts a server without physical ports and plays unconnected; only Always makes their
    // absence an error. A connection that is tried and fails throws in both modes.
    if (mConfig.connect == LiveConfig::Connect::Always) {
        if (capture.empty()) throw Error("--connect: the JACK server has no physical capture ports");
        if (playback.empty()) throw Error("--connect: the JACK server has no physical playback ports");
    }
    auto connect = [this](const std::string& from, const std::string& to) {
        int result = jack_connect(mClient, from.c_str(), to.c_str());
        // EEXIST means the ports are already joined, which is the state wanted.
        if (result != 0 && result != EEXIST) throw Error("cannot connect the JACK port " + from + " to " + to);
    };
    // One capture port (a single microphone) feeds both inputs.
    for (int c = 0; c < 2 && !capture.empty(); ++c)
        connect(capture[std::min<size_t>(static_cast<size_t>(c), capture.size() - 1)], jack_port_name(mIn[c]));
    // Playback has no doubling: with a single playback port only out_L is connected, and out_R
    // stays free.
    for (int c = 0; c < 2 && static_cast<size_t>(c) < playback.size(); ++c)
        connect(jack_port_name(mOut[c]), playback[static_cast<size_t>(c)]);
    if (mMidiIn) {
        const char** ports =
            jack_get_ports(mClient, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsPhysical | JackPortIsOutput);
        // Only the first physical MIDI source is connected, and having none is no error, even with
        // Always.
        if (ports && ports[0]) connect(ports[0], jack_port_name(mMidiIn));
        if (ports) jack_free(ports);
    }
}

void LiveSession::followServer() {
    // Once the session is over, the last rate and period are no longer worth following, and the
    // unit is not built again for a server that has left.
    if (mServerGone.load(std::memory_order_acquire)) return;
    const double rate = mServerRate.load(std::memory_order_relaxed);
    const jack_nframes_t frames = mServerFrames.load(std::memory_order_relaxed);
    if (frames != mReportedFrames) {
        if (mConfig.verbose)
            std::fprintf(stderr, "tarnby: the JACK server now runs %u frames per period (%.1f ms)\n", frames,
                         1000.0 * frames / rate);
        mReportedFrames = frames;
    }
    // Both tests are needed: the rate may be the same while the renderer is not configured, and
    // then it is set up again.
    if (rate == mRenderer.sampleRate() && mRenderer.configured()) return;
    // Kept for the message, since configure() replaces the renderer's rate.
    const double was = mRenderer.sampleRate();
    try {
        mRenderer.configure(rate);
        // Unlike a new period, a new rate needs the unit built again.
        std::fprintf(stderr,
                     "tarnby: the JACK server's sample rate changed from %.0f to %.0f Hz: the unit starts again at the "
                     "new rate (the echoes sounding were cleared)\n",
                     was, rate);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnby: cannot follow the JACK server to %.0f Hz: %s; playing silence\n", rate, e.what());
    }
}

// Runs on the control thread, which stop() joins before it closes the client, so mClient is still
// open for jack_cpu_load.
void LiveSession::report() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStarted).count();
    unsigned long xruns = mXruns.load(std::memory_order_relaxed);
    std::fprintf(stderr, "tarnby: %.0f s: %u Hz, %u frames per period, DSP load %.1f%%, %lu xrun%s\n", seconds,
                 mServerRate.load(std::memory_order_relaxed), mServerFrames.load(std::memory_order_relaxed),
                 static_cast<double>(jack_cpu_load(mClient)), xruns, xruns == 1 ? "" : "s");
}

namespace {

// "band B=V" as the line gives it: B 0..4, V a finite decimal number.
std::pair<int, float> parseBandLine(const std::string& rest) {
    size_t eq = rest.find('=');
    if (eq == std::string::npos || eq == 0)
        throw UsageError("band wants B=V, B 0.." + std::to_string(kNumberOfBands - 1) + ", not '" + rest + "'");
    std::string index = rest.substr(0, eq), text = rest.substr(eq + 1);
    // One character is compared as a digit, so "12=1" and "=1" are both refused while "2=-3.5"
    // gives band 2 and the text -3.5 for parseFloat.
    if (index.size() != 1 || index[0] < '0' || index[0] >= '0' + kNumberOfBands)
        throw UsageError("band " + rest + ": the band is 0.." + std::to_string(kNumberOfBands - 1) + ", not '" + index +
                         "'");
    return {index[0] - '0', parseFloat("band " + rest, text)};
}

} // namespace

void LiveSession::runCommand(const std::string& raw) {
    // Shown as it stands in every message, a NUL or an escape as \xNN.
    std::string line = printableLine(raw);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    // A line that ended in CR LF still carries its carriage return, which printableLine has turned
    // into the four characters \x0D; they are cut off before the command is read.
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "\\x0D") == 0) line.resize(line.size() - 4);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return;
    line = line.substr(start);
    size_t space = line.find_first_of(" \t");
    std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", space));
    // Whatever a command throws ends here as one line on standard error, so a typing mistake does
    // not stop the control loop.
    try {
        if (word == "set") {
            size_t eq = rest.find('=');
            if (eq == std::string::npos || eq == 0) throw UsageError("set wants NAME=VALUE, not '" + rest + "'");
            std::string name = rest.substr(0, eq), text = rest.substr(eq + 1);
            AudioUnitParameterID id;
            try {
                id = resolveParameter(mUnit, name);
            } catch (const UsageError& e) {
                throw UsageError("set " + rest + ": " + e.what());
            }
            // The unclamped setting is handed on so that it alone decides whether a value outside
            // the parameter's range is accepted.
            float value = parseSetting(mUnit, id, name, text, mConfig.unclamped, "set");
            // Through the listener services, so that an open editor follows.
            AudioUnitParameter parameter{mUnit.get(), id, kAudioUnitScope_Global, 0};
            check(AUParameterSet(nullptr, nullptr, &parameter, value, 0), "set " + rest);
        } else if (word == "band") {
            auto [band, value] = parseBandLine(rest);
            mUnit.setBand(band, value);
        } else if (word == "learn") {
            learn(rest);
        } else {
            throw UsageError("unknown command '" + word + "' (commands: set NAME=VALUE, band B=V" +
                             (mMidiIn ? ", learn NAME" : "") + ")");
        }
        if (mConfig.verbose) std::fprintf(stderr, "tarnby: %s\n", line.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnby: %s\n", e.what());
    }
}

void LiveSession::readCommands(int& fd) {
    char bytes[4096];
    // One read per pass, as a second could block on a descriptor left in blocking mode. Input
    // beyond 4096 bytes makes the next poll return at once.
    ssize_t n = read(fd, bytes, sizeof bytes);
    if (n > 0) {
        mCommands.feed(bytes, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        mCommands.finish();
        fd = -1; // the end of the input ends the commands, not the session
    }
}

void LiveSession::controlLoop() {
    using Clock = std::chrono::steady_clock;
    auto nextReport = Clock::now() + std::chrono::seconds(1);
    int commandFd = mConfig.commandFd;
    unsigned long seen = mActivity.load(std::memory_order_relaxed);
    auto lastSign = Clock::now(), lastLoop = lastSign;
    while (!mStopping.load(std::memory_order_acquire)) {
        // Built again on every pass, because readCommands() may have set commandFd to -1.
        pollfd fds[3] = {{mWakePipe[0], POLLIN, 0}, {commandFd, POLLIN, 0}, {mConfig.extraFd, POLLIN, 0}};
        // Often enough for the watchdog to speak within a tenth of a second
        // of its limit, and for a band on a controller to follow it closely.
        int timeout = mMidiIn ? 20 : 100;
        if (mConfig.verbose) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextReport - Clock::now()).count();
            // In a verbose session the wait is cut short to meet the next report: with 40 ms left,
            // a timeout of 100 becomes 40, and a report already due gives 0.
            timeout = left < 0 ? 0 : std::min(timeout, static_cast<int>(left));
        }
        // A descriptor of -1 is left out by poll.
        int ready = poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) break;
        // Drained before the notes are looked at: a poke that comes later leaves its byte in the
        // pipe and wakes the next poll, where draining afterwards could swallow it.
        if (fds[0].revents & POLLIN) drain(mWakePipe[0]);
        // Looked at again because the wake-up may have come from stop(), and then nothing more
        // should be set up or printed.
        if (mStopping.load(std::memory_order_acquire)) break;
        followServer();
        if (mMidiIn) takeControllers();
        // A pipe whose writer has closed may report POLLHUP without POLLIN; the read is still
        // needed to see the end and drop the descriptor.
        if (commandFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) readCommands(commandFd);
        if (mConfig.extraFd >= 0 && (fds[2].revents & (POLLIN | POLLERR)) && mConfig.onExtra) mConfig.onExtra();

        // The watchdog: a server that stops calling (stopped, killed under a
        // library that never says so) ends the session as a shutdown does.
        // Armed by the first cycle: a server may take a moment to start
        // calling a new client.
        // A loop that itself came late (the whole machine starved, this
        // process stopped and continued) cannot tell a silent server from
        // its own absence, and starts counting again.
        const auto woke = Clock::now();
        // The poll waits at most 100 ms, so a gap above 500 ms means this thread was held up.
        // After a three-second suspension the count starts from now instead of blaming the server
        // for those seconds.
        const bool late = woke - lastLoop > std::chrono::milliseconds(500);
        lastLoop = woke;
        unsigned long now = mActivity.load(std::memory_order_relaxed);
        if (now != seen || !mCycled.load(std::memory_order_relaxed) || late) {
            seen = now;
            lastSign = woke;
        } else if (!mServerGone.load(std::memory_order_acquire)) {
            const double rate = std::max<double>(1, mServerRate.load(std::memory_order_relaxed));
            // The limit grows with the period: 1024 frames at 48000 Hz give 0.21 s for ten
            // periods, so 1.21 s in all. The rate is held to at least 1 to keep the division
            // defined.
            const double limit = 10.0 * mServerFrames.load(std::memory_order_relaxed) / rate + 1.0;
            const double silent = std::chrono::duration<double>(Clock::now() - lastSign).count();
            if (silent > limit) {
                // Noted apart from mServerGone, as stop() treats the two ends differently: it
                // closes the client after a shutdown but not after a stall.
                mServerStalled.store(true, std::memory_order_release);
                markGone("the JACK server has stopped running: no process cycle for %.1f s (the limit is %.1f s, "
                         "ten periods and a second)",
                         silent, limit);
            }
        }

        if (mConfig.verbose && Clock::now() >= nextReport && !mServerGone.load(std::memory_order_acquire)) {
            report();
            // Adding to the due time keeps the reports from drifting. If the loop fell behind,
            // with a report due at 5.0 s printed at 9.2 s, the next moves to 10.2 s instead of
            // several following in a burst.
            nextReport += std::chrono::seconds(1);
            if (nextReport < Clock::now()) nextReport = Clock::now() + std::chrono::seconds(1);
        }
    }
}

void LiveSession::stop() {
    if (mStopped) return;
    mStopped = true;
    // The flag is set before the wake-up, so the loop finds it when poll returns.
    mStopping.store(true, std::memory_order_release);
    wake();
    // Joined before the client is touched, because the control loop uses both mClient and the
    // renderer. A session that was never started has no thread to join.
    if (mControl.joinable()) mControl.join();
    if (mClient) {
        // After a shutdown the server is gone and deactivating would only
        // wait for it; a stalled server would not answer a close either, and
        // the client is left to the end of the program.
        if (!mServerStalled.load(std::memory_order_acquire)) {
            if (mActive && !serverGone()) jack_deactivate(mClient);
            jack_client_close(mClient);
        } else {
            // Tells the owner that JACK's threads may still call into this session, so it and the
            // unit must outlive the client.
            mClientLeftOpen = true;
        }
        mClient = nullptr;
    }
    // Comes after the close, which ends the process callbacks that render through it; a client
    // left open is the exception that clientLeftOpen() reports.
    mRenderer.stop();
    // A session that never became active keeps 0, as mStarted was not set.
    if (mActive) mPlayedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStarted).count();
}

} // namespace host::live
