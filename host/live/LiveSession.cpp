#include "LiveSession.h"

#include "Component.h"
#include "Settings.h"
#include "Status.h"

#include <AudioToolbox/AudioToolbox.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace host::live {

namespace {

const char* const kNoServer = "no JACK server is running; start one, for example `jackd -d alsa`, or use PipeWire";

bool gJackVerbose = false;

extern "C" void quietJackMessage(const char*) {}
extern "C" void verboseJackMessage(const char* message) {
    if (gJackVerbose) std::fprintf(stderr, "tarnby: JACK: %s\n", message);
}

void makePipe(int fds[2]) {
    if (pipe(fds) != 0) throw Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    for (int i = 0; i < 2; ++i) {
        fcntl(fds[i], F_SETFL, O_NONBLOCK);
        fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
}

void poke(int fd) {
    char byte = 1;
    ssize_t written = write(fd, &byte, 1);
    (void)written; // a full pipe already holds a wake-up
}

void drain(int fd) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

std::string statusWords(jack_status_t status) {
    std::string words;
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
    if (words.empty()) words = "status " + std::to_string(static_cast<int>(status));
    return words;
}

} // namespace

LiveSession::LiveSession(Unit& unit, const LiveConfig& config) : mUnit(unit), mConfig(config), mRenderer(unit.get()) {
    gJackVerbose = config.verbose;
    makePipe(mWakePipe);
    makePipe(mEndedPipe);

    // libjack's own words on a failed open are for developers; ours follow.
    jack_set_error_function(quietJackMessage);
    jack_set_info_function(quietJackMessage);
    jack_status_t status{};
    mClient = jack_client_open(config.clientName.c_str(), JackNoStartServer, &status);
    jack_set_error_function(verboseJackMessage);
    jack_set_info_function(verboseJackMessage);
    if (!mClient) {
        if (status & JackServerFailed) throw Error(kNoServer);
        throw Error("cannot open the JACK client '" + config.clientName + "': " + statusWords(status));
    }
    mClientName = jack_get_client_name(mClient);

    const char* names[2][2] = {{"in_L", "in_R"}, {"out_L", "out_R"}};
    for (int c = 0; c < 2; ++c) {
        mIn[c] = jack_port_register(mClient, names[0][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        mOut[c] = jack_port_register(mClient, names[1][c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!mIn[c] || !mOut[c]) {
            jack_client_close(mClient);
            mClient = nullptr;
            throw Error(std::string("cannot register the JACK ports ") + names[0][c] + " and " + names[1][c]);
        }
    }

    mServerRate.store(jack_get_sample_rate(mClient), std::memory_order_relaxed);
    mServerFrames.store(jack_get_buffer_size(mClient), std::memory_order_relaxed);
    try {
        mRenderer.configure(mServerRate.load(), mServerFrames.load());
    } catch (...) {
        jack_client_close(mClient);
        mClient = nullptr;
        throw;
    }

    jack_set_process_callback(mClient, onProcess, this);
    jack_set_buffer_size_callback(mClient, onBufferSize, this);
    jack_set_sample_rate_callback(mClient, onSampleRate, this);
    jack_set_xrun_callback(mClient, onXrun, this);
    jack_on_info_shutdown(mClient, onShutdown, this);
}

LiveSession::~LiveSession() {
    try {
        stop();
    } catch (...) {
    }
    for (int fd : {mWakePipe[0], mWakePipe[1], mEndedPipe[0], mEndedPipe[1]})
        if (fd >= 0) close(fd);
}

int LiveSession::onProcess(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<LiveSession*>(arg);
    const auto* inL = static_cast<const float*>(jack_port_get_buffer(self->mIn[0], frames));
    const auto* inR = static_cast<const float*>(jack_port_get_buffer(self->mIn[1], frames));
    auto* outL = static_cast<float*>(jack_port_get_buffer(self->mOut[0], frames));
    auto* outR = static_cast<float*>(jack_port_get_buffer(self->mOut[1], frames));
    self->mRenderer.process(inL, inR, outL, outR, frames,
                            static_cast<double>(self->mServerRate.load(std::memory_order_relaxed)));
    return 0;
}

// Both may come on the process thread (some servers call them there), so they
// only note the change; the control thread sets the unit up again, and until
// then the periods the unit is not ready for play silence.
int LiveSession::onBufferSize(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<LiveSession*>(arg);
    self->mServerFrames.store(frames, std::memory_order_relaxed);
    if (frames > self->mRenderer.maximumFrames()) self->wake();
    return 0;
}

int LiveSession::onSampleRate(jack_nframes_t rate, void* arg) {
    auto* self = static_cast<LiveSession*>(arg);
    self->mServerRate.store(rate, std::memory_order_relaxed);
    if (static_cast<double>(rate) != self->mRenderer.sampleRate()) self->wake();
    return 0;
}

int LiveSession::onXrun(void* arg) {
    static_cast<LiveSession*>(arg)->mXruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void LiveSession::onShutdown(jack_status_t, const char* reason, void* arg) {
    auto* self = static_cast<LiveSession*>(arg);
    if (!self->mServerGone.load(std::memory_order_relaxed)) {
        if (reason) std::snprintf(self->mGoneReason, sizeof self->mGoneReason, "%s", reason);
        self->mServerGone.store(true, std::memory_order_release);
    }
    poke(self->mEndedPipe[1]);
    self->wake();
}

void LiveSession::wake() { poke(mWakePipe[1]); }

std::string LiveSession::serverGoneReason() const { return serverGone() ? std::string(mGoneReason) : std::string(); }

void LiveSession::start() {
    if (jack_activate(mClient) != 0) throw Error("cannot activate the JACK client '" + mClientName + "'");
    mActive = true;
    mStarted = std::chrono::steady_clock::now();
    connectPorts();
    mControl = std::thread([this] { controlLoop(); });
    const double rate = mServerRate.load();
    const jack_nframes_t frames = mServerFrames.load();
    std::fprintf(stderr, "tarnby: playing live as JACK client '%s' at %.0f Hz, %u frames per period (%.1f ms)\n",
                 mClientName.c_str(), rate, frames, 1000.0 * frames / rate);
}

void LiveSession::connectPorts() {
    if (mConfig.connect == LiveConfig::Connect::Never) return;
    auto physical = [this](unsigned long direction) {
        std::vector<std::string> names;
        const char** ports = jack_get_ports(mClient, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | direction);
        for (const char** p = ports; p && *p; ++p) names.emplace_back(*p);
        if (ports) jack_free(ports);
        return names;
    };
    // Capture ports are outputs of the server, playback ports its inputs.
    std::vector<std::string> capture = physical(JackPortIsOutput), playback = physical(JackPortIsInput);
    if (mConfig.connect == LiveConfig::Connect::Always) {
        if (capture.empty()) throw Error("--connect: the JACK server has no physical capture ports");
        if (playback.empty()) throw Error("--connect: the JACK server has no physical playback ports");
    }
    auto connect = [this](const std::string& from, const std::string& to) {
        int result = jack_connect(mClient, from.c_str(), to.c_str());
        if (result != 0 && result != EEXIST) throw Error("cannot connect the JACK port " + from + " to " + to);
    };
    // One capture port (a single microphone) feeds both inputs.
    for (int c = 0; c < 2 && !capture.empty(); ++c)
        connect(capture[std::min<size_t>(static_cast<size_t>(c), capture.size() - 1)], jack_port_name(mIn[c]));
    for (int c = 0; c < 2 && static_cast<size_t>(c) < playback.size(); ++c)
        connect(jack_port_name(mOut[c]), playback[static_cast<size_t>(c)]);
}

void LiveSession::followServer() {
    if (mServerGone.load(std::memory_order_acquire)) return;
    const double rate = mServerRate.load(std::memory_order_relaxed);
    const jack_nframes_t frames = mServerFrames.load(std::memory_order_relaxed);
    if (rate == mRenderer.sampleRate() && frames <= mRenderer.maximumFrames()) return;
    try {
        mRenderer.configure(rate, frames);
        if (mConfig.verbose)
            std::fprintf(stderr, "tarnby: the unit now runs at %.0f Hz, up to %u frames per period\n", rate,
                         mRenderer.maximumFrames());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnby: cannot follow the JACK server to %.0f Hz, %u frames: %s; playing silence\n", rate,
                     frames, e.what());
    }
}

void LiveSession::report() {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStarted).count();
    unsigned long xruns = mXruns.load(std::memory_order_relaxed);
    std::fprintf(stderr, "tarnby: %.0f s: %u Hz, %u frames per period, DSP load %.1f%%, %lu xrun%s\n", seconds,
                 mServerRate.load(std::memory_order_relaxed), mServerFrames.load(std::memory_order_relaxed),
                 static_cast<double>(jack_cpu_load(mClient)), xruns, xruns == 1 ? "" : "s");
}

void LiveSession::runCommand(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return;
    line = line.substr(start);
    size_t space = line.find_first_of(" \t");
    std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", space));
    try {
        if (word == "set") {
            auto [name, text] = splitAssignment("set", rest);
            AudioUnitParameterID id = resolveParameter(mUnit, name);
            float value = parseSetting(mUnit, id, name, text, mConfig.unclamped);
            // Through the listener services, so that an open editor follows.
            AudioUnitParameter parameter{mUnit.get(), id, kAudioUnitScope_Global, 0};
            check(AUParameterSet(nullptr, nullptr, &parameter, value, 0), "setting " + name);
        } else if (word == "band") {
            auto [band, value] = parseBand(rest);
            mUnit.setBand(band, value);
        } else {
            throw Error("unknown command '" + word + "' (commands: set NAME=VALUE, band B=V)");
        }
        if (mConfig.verbose) std::fprintf(stderr, "tarnby: %s\n", line.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnby: %s\n", e.what());
    }
}

void LiveSession::controlLoop() {
    using Clock = std::chrono::steady_clock;
    auto nextReport = Clock::now() + std::chrono::seconds(1);
    int commandFd = mConfig.commandFd;
    while (!mStopping.load(std::memory_order_acquire)) {
        pollfd fds[2] = {{mWakePipe[0], POLLIN, 0}, {commandFd, POLLIN, 0}};
        int timeout = -1;
        if (mConfig.verbose) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextReport - Clock::now()).count();
            timeout = left < 0 ? 0 : static_cast<int>(left);
        }
        int ready = poll(fds, commandFd >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) drain(mWakePipe[0]);
        if (mStopping.load(std::memory_order_acquire)) break;
        followServer();
        if (commandFd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char bytes[4096];
            ssize_t n = read(commandFd, bytes, sizeof bytes);
            if (n > 0) {
                mCommandBuffer.append(bytes, static_cast<size_t>(n));
                size_t newline;
                while ((newline = mCommandBuffer.find('\n')) != std::string::npos) {
                    std::string line = mCommandBuffer.substr(0, newline);
                    mCommandBuffer.erase(0, newline + 1);
                    runCommand(line);
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (!mCommandBuffer.empty()) runCommand(mCommandBuffer);
                mCommandBuffer.clear();
                commandFd = -1; // the end of the input ends the commands, not the session
            }
        }
        if (mConfig.verbose && Clock::now() >= nextReport && !mServerGone.load(std::memory_order_acquire)) {
            report();
            nextReport += std::chrono::seconds(1);
            if (nextReport < Clock::now()) nextReport = Clock::now() + std::chrono::seconds(1);
        }
    }
}

void LiveSession::stop() {
    if (mStopped) return;
    mStopped = true;
    mStopping.store(true, std::memory_order_release);
    wake();
    if (mControl.joinable()) mControl.join();
    if (mClient) {
        // After a shutdown the server is gone and deactivating would only wait for it.
        if (mActive && !serverGone()) jack_deactivate(mClient);
        jack_client_close(mClient);
        mClient = nullptr;
    }
    mRenderer.stop();
    if (mActive) mPlayedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - mStarted).count();
}

} // namespace host::live
