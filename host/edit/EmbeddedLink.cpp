/*
 * Keeps a local audio unit, the mirror, in step with a plug-in at the other end of a stream
 * socket. start() has to come first: it takes the baseline values, registers the listener and
 * greets the plug-in. Incoming bytes go from receive() through the line reader and parse() to
 * apply(), which changes the mirror. Outgoing changes are found by flush(), which compares the
 * mirror with mKnown and mKnownBand, appends lines to mOut and lets write() send them. Once
 * mClosed is set, nothing more is read or sent.
 */
#include "EmbeddedLink.h"

#include "TarnbyIdentity.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the socket may hold back before the changes wait in the mirror
// instead: they are read again from there when it drains.
constexpr size_t kMaxPendingOutput = 64 * 1024;
// The first 20 refusals are printed, the 21st prints a closing notice, and later ones are only
// counted, so a misbehaving peer cannot flood stderr.
constexpr unsigned kReportedRefusals = 20;

// The taps are eight parameters with consecutive IDs from kParam_firC0 on.
bool isTap(unsigned id) { return id >= kParam_firC0 && id < kParam_firC0 + 8; }

AudioUnitParameter parameterOf(AudioUnit unit, unsigned id) {
    AudioUnitParameter p;
    p.mAudioUnit = unit;
    p.mParameterID = id;
    p.mScope = kAudioUnitScope_Global;
    p.mElement = 0;
    return p;
}

} // namespace

EmbeddedLink::EmbeddedLink(AudioUnit mirror, int fd) : mMirror(mirror), mFd(fd) {}

// The listener carries a pointer to this object, so it has to go before the object does, or a
// later event would call into freed memory.
EmbeddedLink::~EmbeddedLink() {
    if (mListener != nullptr) AUListenerDispose(mListener);
    if (mFd >= 0) close(mFd);
}

// When the unit cannot be read, the last known value stands in. flush() then sees no difference
// and sends nothing.
float EmbeddedLink::parameter(unsigned id) const {
    AudioUnitParameterValue v = 0;
    if (AudioUnitGetParameter(mMirror, id, kAudioUnitScope_Global, 0, &v) != noErr) return mKnown[id];
    return v;
}

float EmbeddedLink::band(unsigned b) const {
    Float32 v = 0;
    UInt32 size = sizeof v;
    if (AudioUnitGetProperty(mMirror, kProperty_Band0 + b, kAudioUnitScope_Global, 0, &v, &size) != noErr ||
        size != sizeof v)
        return mKnownBand[b];
    return v;
}

bool EmbeddedLink::start(std::string& why) {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(mFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        why = "--ipc " + std::to_string(mFd) + " is not a connected stream socket";
        return false;
    }
    int flags = fcntl(mFd, F_GETFL);
    // The flags are read first so that O_NONBLOCK is added to them rather than replacing them.
    // FD_CLOEXEC keeps a program started from here from inheriting the socket and holding the
    // connection open.
    if (flags < 0 || fcntl(mFd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(mFd, F_SETFD, FD_CLOEXEC) != 0) {
        why = std::string("cannot set up the connection: ") + strerror(errno);
        return false;
    }
    // The mirror's starting values count as known, so the first flush() does not send the plug-in
    // a full set of defaults.
    for (unsigned id = 0; id < editorlink::kParameters; ++id) mKnown[id] = parameter(id);
    for (unsigned b = 0; b < editorlink::kBands; ++b) mKnownBand[b] = band(b);

    // No coalescing interval: a band move and the taps it rewrote arrive
    // together, so that flush() can tell the one from the other.
    if (AUEventListenerCreate(listenerProc, this, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode, 0.0f, 0.0f,
                              &mListener) != noErr) {
        mListener = nullptr;
        why = "cannot listen to the editor's unit";
        return false;
    }
    // The listener and object pair registered here must be the same pair that apply() names in
    // AUParameterSet, otherwise its own changes would be notified back to it.
    for (unsigned id = 0; id < editorlink::kParameters; ++id) {
        AudioUnitEvent event;
        std::memset(&event, 0, sizeof event);
        event.mEventType = kAudioUnitEvent_ParameterValueChange;
        event.mArgument.mParameter = parameterOf(mMirror, id);
        AUEventListenerAddEventType(mListener, this, &event);
    }
    for (unsigned b = 0; b < editorlink::kBands; ++b) {
        AudioUnitEvent event;
        std::memset(&event, 0, sizeof event);
        event.mEventType = kAudioUnitEvent_PropertyChange;
        event.mArgument.mProperty.mAudioUnit = mMirror;
        event.mArgument.mProperty.mPropertyID = kProperty_Band0 + b;
        event.mArgument.mProperty.mScope = kAudioUnitScope_Global;
        AUEventListenerAddEventType(mListener, this, &event);
    }
    queue(editorlink::hello());
    return write();
}

// Which event came does not matter, since flush() compares every value. When several events arrive
// together, the first call sends the changes and the rest find nothing new.
void EmbeddedLink::listenerProc(void* refCon, void*, const AudioUnitEvent*, UInt64, AudioUnitParameterValue) {
    static_cast<EmbeddedLink*>(refCon)->flush();
}

// Reads until the socket has no more and handles the complete lines after each chunk; a partial
// line waits in mReader. A refused line is reported and skipped without ending the connection.
bool EmbeddedLink::receive() {
    if (mClosed) return false;
    char bytes[16384];
    for (;;) {
        ssize_t n = read(mFd, bytes, sizeof bytes);
        if (n > 0) {
            mReader.append(bytes, static_cast<size_t>(n));
            std::string line, why;
            for (;;) {
                editorlink::LineReader::Result r = mReader.next(line, why);
                if (r == editorlink::LineReader::Result::None) break;
                if (r == editorlink::LineReader::Result::Refused) {
                    refused("", why);
                    continue;
                }
                editorlink::Message message;
                if (!editorlink::parse(line, editorlink::Sender::Plugin, message, why)) {
                    refused(line, why);
                } else if (!mGreeted && message.kind != editorlink::Kind::Hello) {
                    refused(line, "the plug-in has not said hello yet");
                } else {
                    apply(message);
                }
                // apply() closes the link on a wrong protocol version, and lines already buffered
                // behind that hello must not be applied.
                if (mClosed) return false;
            }
            continue;
        }
        // Zero bytes means the plug-in closed its end. That is a normal finish, so mFailure stays
        // empty, as it does for a reset connection below.
        if (n == 0) {
            mClosed = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno != ECONNRESET) mFailure = std::string("the connection to the plug-in broke: ") + strerror(errno);
        mClosed = true;
        return false;
    }
}

void EmbeddedLink::apply(const editorlink::Message& m) {
    switch (m.kind) {
    case editorlink::Kind::Hello:
        if (m.version != editorlink::kVersion) {
            mFailure = "the plug-in speaks version " + std::to_string(m.version) +
                       " of the editor protocol, this tarnby-edit version " + std::to_string(editorlink::kVersion);
            mClosed = true;
            return;
        }
        mGreeted = true;
        return;
    case editorlink::Kind::State: applyState(m.state); return;
    case editorlink::Kind::Set: {
        AudioUnitParameter p = parameterOf(mMirror, m.id);
        // Naming our listener keeps the change from coming back out.
        if (AUParameterSet(mListener, this, &p, m.value, 0) != noErr) {
            refused(editorlink::set(m.id, m.value), "the editor's unit does not take the value");
            return;
        }
        // Reads the value back instead of storing m.value. If the unit holds something else than
        // it was given, storing the request would look like a change to flush() and be sent out.
        mKnown[m.id] = parameter(m.id);
        return;
    }
    case editorlink::Kind::Band: {
        // The unit rewrites the taps from the bands; the plug-in's taps are
        // what they are, and it sends them when they change.
        float taps[8];
        // The saved taps come from mKnown, what the plug-in last held, because the mirror's own
        // are overwritten by setting the band.
        for (unsigned t = 0; t < 8; ++t) taps[t] = mKnown[kParam_firC0 + t];
        Float32 value = m.value;
        OSStatus status =
            AudioUnitSetProperty(mMirror, kProperty_Band0 + m.id, kAudioUnitScope_Global, 0, &value, sizeof value);
        // Runs before the status is looked at, so the taps are put back even when the unit refuses
        // the band. mKnown keeps its tap values and flush() finds no difference in them.
        for (unsigned t = 0; t < 8; ++t) {
            AudioUnitParameter p = parameterOf(mMirror, kParam_firC0 + t);
            AUParameterSet(mListener, this, &p, taps[t], 0);
        }
        if (status != noErr) {
            refused(editorlink::band(m.id, m.value), "the editor's unit does not take the band value");
            return;
        }
        // Setting a property cannot name our listener as AUParameterSet does, so it is this
        // updated value that tells flush() the band is not news.
        mKnownBand[m.id] = band(m.id);
        return;
    }
    default: return; // parse() lets through only what the plug-in sends
    }
}

void EmbeddedLink::applyState(const std::string& xml) {
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(xml.data()), static_cast<CFIndex>(xml.size()));
    CFPropertyListRef plist =
        data ? CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr)
             : nullptr;
    if (data) CFRelease(data);
    // Starts as an error so that a failed parse, which leaves plist null, reaches the refusal
    // below without a call to the unit.
    OSStatus status = paramErr;
    if (plist) {
        status = AudioUnitSetProperty(mMirror, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &plist,
                                      sizeof plist);
        CFRelease(plist);
    }
    if (status != noErr) {
        // plist has been released by now; it is only compared with null to choose the message, not
        // used as an object.
        refused(editorlink::state(xml),
                plist ? "the state is not one the editor's unit takes" : "the state is not a property list");
        return;
    }
    // The view learns the new values from the listeners, all but ours.
    for (unsigned id = 0; id < editorlink::kParameters; ++id) {
        mKnown[id] = parameter(id);
        AudioUnitParameter p = parameterOf(mMirror, id);
        // Setting the class info changes the parameters without a notification for each, so they
        // are announced here one by one, with our own listener left out.
        AUParameterListenerNotify(mListener, this, &p);
    }
}

bool EmbeddedLink::flush() {
    if (mClosed) return false;
    if (mOut.size() < kMaxPendingOutput) {
        bool bandMoved = false;
        for (unsigned b = 0; b < editorlink::kBands; ++b) {
            float v = band(b);
            // A NaN is unequal even to itself, so without the isfinite() test it would be queued
            // on each flush, and parse() at the other end would refuse it.
            if (v == mKnownBand[b] || !std::isfinite(v)) continue;
            queue(editorlink::band(b, v));
            mKnownBand[b] = v;
            bandMoved = true;
        }
        for (unsigned id = 0; id < editorlink::kParameters; ++id) {
            float v = parameter(id);
            if (v == mKnown[id] || !std::isfinite(v)) continue;
            // Recorded before the tap test below, so a tap left out because of a band move does
            // not show up as a change in the next flush.
            mKnown[id] = v;
            // The plug-in's unit rewrites its own taps from the band.
            if (bandMoved && isTap(id)) continue;
            queue(editorlink::set(id, v));
        }
    }
    return write();
}

void EmbeddedLink::ready() {
    queue(editorlink::ready());
    write();
}

// Flushing first puts the last movement ahead of the release, for example "set 3 0.5" before "end
// 3".
void EmbeddedLink::gesture(bool begin, bool isBand, unsigned id) {
    // What changed before belongs before the gesture's edge.
    flush();
    if (isBand)
        queue(begin ? editorlink::bandBegin(id) : editorlink::bandEnd(id));
    else
        queue(begin ? editorlink::begin(id) : editorlink::end(id));
    write();
}

void EmbeddedLink::queue(const std::string& line) { mOut += line; }

bool EmbeddedLink::write() {
    while (!mClosed && !mOut.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; by default the signal would end
        // the process.
        ssize_t n = send(mFd, mOut.data(), mOut.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // The socket may take only part: if 40 of 100 bytes go out, the other 60 stay in mOut
            // and are tried next.
            mOut.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket is not a failure. The rest stays in mOut, so flush() has to be called
        // again once the socket can take more.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // A plug-in that closed its end is the usual way to end.
        if (n < 0 && errno != EPIPE && errno != ECONNRESET)
            mFailure = std::string("the connection to the plug-in broke: ") + strerror(errno);
        mClosed = true;
    }
    return !mClosed;
}

// The text may be a raw line, one rebuilt by the protocol builders with its newline, or empty when
// the line itself was dropped. The newline is removed so that quoted() does not show it as \x0a.
void EmbeddedLink::refused(const std::string& text, const std::string& why) {
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    ++mRefusals;
    if (mRefusals <= kReportedRefusals) {
        fprintf(stderr, "tarnby-edit: refused a line from the plug-in (%s)%s%s\n", why.c_str(),
                line.empty() ? "" : ": ", line.empty() ? "" : editorlink::quoted(line).c_str());
    } else if (mRefusals == kReportedRefusals + 1) {
        fprintf(stderr, "tarnby-edit: refusing more lines from the plug-in; no longer reporting them\n");
    }
}
