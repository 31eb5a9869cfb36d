// What the CLAP and VST3 entries (TarnbyClapEntry.cpp, TarnbyVst3Entry.cpp) ask of the adapter, for what
// DPF's plug-in API does not carry: parameter events at their frame offsets,
// the taps a band move rewrote, and the tail.
#ifndef TARNBY_FORMATS_TARNBY_BRIDGE_H
#define TARNBY_FORMATS_TARNBY_BRIDGE_H

#include <cstdint>
#include <string>

class TarnbyBridge {
public:
    // Audio thread, inside the host's process call and before DPF runs the
    // block: a change of plug-in parameter index (a unit parameter or a band,
    // the host's value) at frame offset of the coming block. False when it
    // cannot be queued; the caller then lets DPF apply it at the block's
    // start. A value that is no number is taken and dropped.
    virtual bool scheduleParameter(uint32_t index, uint32_t offset, float value) = 0;
    // Main thread: whether the instance can run at this rate: its component
    // opened and takes the rate; why not, as a sentence, when not.
    virtual bool usable(double rate, std::string& why) const = 0;
    // Whether the component opened; when not, the reason went to stderr.
    virtual bool hasUnit() const = 0;
    // Whether the unit was set up for audio at the last activation.
    virtual bool running() const = 0;
    // True once after a band move rewrote the taps (any thread).
    virtual bool takeTapsMoved() = 0;
    // The host's value of a plug-in parameter (any thread).
    virtual float hostParameterValue(uint32_t index) const = 0;
    // The unit's tail time, in seconds.
    virtual double tailSeconds() const = 0;
    virtual double sampleRate() const = 0;
    // Main thread: whether the unit would take this class-info XML, tried on
    // a scratch instance so that nothing of this one changes.
    virtual bool acceptsState(const char* xml) const = 0;
    // Any thread: the host value a normalized 0..1 value of plug-in parameter
    // index stands for, converted exactly as DPF converts it.
    virtual float hostValueOfNormalized(uint32_t index, double normalized) const = 0;
    // Main thread, around DPF's loading of a whole state: the values the
    // state's class info gives the unit stand, and the band values the
    // state brings are taken as they are, without reshaping its taps.
    virtual void beginStateLoad() = 0;
    // Main thread: shipped preset index, as a host's preset choice; false
    // when there is no such preset or the unit refused it.
    virtual bool loadPreset(uint32_t index) = 0;
    virtual void endStateLoad() = 0;

protected:
    ~TarnbyBridge() = default;
};

// The shipped presets, as the plug-in's programs.
uint32_t TarnbyProgramCount();
const char* TarnbyProgramName(uint32_t index);

// The bridge of the instance whose construction ran last on this thread,
// and forgets it; nullptr if none. Read by the CLAP and VST3 entries right
// after they had DPF create an instance.
TarnbyBridge* TarnbyTakeLastCreatedBridge();

#endif
