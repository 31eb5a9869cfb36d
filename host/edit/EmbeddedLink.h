// tarnby-edit's end of the editor protocol (EditorProtocol.h): its own unit
// instance is the mirror of the plug-in's that the view drives. What comes in
// is applied to the mirror without being sent back; what the view changes is
// sent out. All of it runs on the interface thread, never blocking: the
// socket is non-blocking, and what the plug-in does not take at once waits
// here, as the latest value per parameter rather than as a growing queue.
#ifndef TARNBY_HOST_EDIT_EMBEDDED_LINK_H
#define TARNBY_HOST_EDIT_EMBEDDED_LINK_H

#include "EditorProtocol.h"

#include <AudioToolbox/AudioToolbox.h>
#include <AudioUnit/AudioUnit.h>

#include <string>

class EmbeddedLink {
public:
    // fd: the connected socket, made non-blocking here; closed by the object.
    EmbeddedLink(AudioUnit mirror, int fd);
    ~EmbeddedLink();
    EmbeddedLink(const EmbeddedLink&) = delete;
    EmbeddedLink& operator=(const EmbeddedLink&) = delete;

    int fd() const { return mFd; }
    // Starts listening to the mirror (on this thread's CF run loop) and
    // greets the plug-in. False with why when the listener cannot be made.
    bool start(std::string& why);

    // Reads and applies what the plug-in sent. False once the connection is
    // over: closed by the plug-in, broken, or another protocol version.
    bool receive();
    // Sends whatever of the mirror differs from what the plug-in last heard
    // or said, then writes what the socket takes. False once the connection
    // is broken.
    bool flush();
    void ready();
    // A slider of a parameter (band false) or a band (band true) grabbed or
    // let go.
    void gesture(bool begin, bool band, unsigned id);

    bool closed() const { return mClosed; }
    // Why the connection ended, when it did not simply close.
    const std::string& failure() const { return mFailure; }

private:
    static void listenerProc(void* refCon, void* object, const AudioUnitEvent* event, UInt64 hostTime,
                             AudioUnitParameterValue value);
    void apply(const editorlink::Message& message);
    void applyState(const std::string& xml);
    void refused(const std::string& line, const std::string& why);
    void queue(const std::string& line);
    bool write();
    float parameter(unsigned id) const;
    float band(unsigned b) const;

    AudioUnit mMirror;
    int mFd;
    AUEventListenerRef mListener = nullptr;
    editorlink::LineReader mReader;
    std::string mOut;
    bool mGreeted = false; // the plug-in's hello came
    bool mClosed = false;
    std::string mFailure;
    unsigned mRefusals = 0;
    // What the plug-in is known to hold: last heard from it or sent to it.
    float mKnown[editorlink::kParameters] = {};
    float mKnownBand[editorlink::kBands] = {};
};

#endif
