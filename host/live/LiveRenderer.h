// The unit side of playing live: one period of audio through AudioUnitRender
// on the audio thread, and the unit's set-up and re-set-up on a control
// thread, never both at once.
#ifndef TARNBY_HOST_LIVE_LIVERENDERER_H
#define TARNBY_HOST_LIVE_LIVERENDERER_H

#include "StereoRender.h"

#include <AudioUnit/AudioUnit.h>

#include <atomic>
#include <cstddef>

namespace host::live {

class LiveRenderer {
public:
    // The unit stays the caller's; it must outlive the renderer.
    explicit LiveRenderer(AudioUnit unit);
    ~LiveRenderer();
    LiveRenderer(const LiveRenderer&) = delete;
    LiveRenderer& operator=(const LiveRenderer&) = delete;

    // The unit's maximum frames per slice, set once: as long as the longest
    // period a JACK server offers. A longer period still plays, in slices.
    static constexpr UInt32 kSliceFrames = 8192;

    // Control thread. Brings the unit to this rate: waits for a render in
    // progress, keeps later ones out (they play silence), uninitializes, sets
    // the formats and the maximum, initializes. Only the first set-up and a
    // new rate do that (and clear the echo); a new period never needs it.
    // Throws host::Error; the unit is then left uninitialized and renders
    // silence.
    void configure(double sampleRate);
    bool configured() const { return mState.load(std::memory_order_acquire) != Stopped; }
    // Control thread: the unit uninitialized, renders from now on silent.
    void stop();

    // Audio thread: one period of any length, in slices of at most the
    // unit's maximum. Allocates, locks and calls the system for nothing.
    // Writes silence and answers false when the unit is being set up or was
    // set up for another rate.
    // Parameter changes at frames of the period (ascending) take effect at
    // their frame, as a host's automation does.
    struct Change {
        UInt32 frame;
        AudioUnitParameterID id;
        AudioUnitParameterValue value;
    };
    static constexpr size_t kMaxChanges = 256;
    bool process(const float* inL, const float* inR, float* outL, float* outR, UInt32 frames, double sampleRate,
                 const Change* changes = nullptr, size_t changeCount = 0) noexcept;

    double sampleRate() const { return mRate.load(std::memory_order_relaxed); }
    UInt32 maximumFrames() const { return mMaxFrames.load(std::memory_order_relaxed); }
    // Renders the unit was set up for (its echo cleared): one per rate.
    unsigned long setUps() const { return mSetUps.load(std::memory_order_relaxed); }
    // Periods that played silence because the unit was not ready for them,
    // and renders the unit refused; both only ever grow.
    unsigned long silentPeriods() const { return mSilentPeriods.load(std::memory_order_relaxed); }
    unsigned long failedRenders() const { return mFailedRenders.load(std::memory_order_relaxed); }
    // Changes the unit refused to schedule.
    unsigned long failedChanges() const { return mFailedChanges.load(std::memory_order_relaxed); }
    OSStatus lastRenderError() const { return mLastError.load(std::memory_order_relaxed); }

private:
    enum State : int {
        Stopped,
        Ready,
        Rendering,
        Paused
    };
    void pause();

    AudioUnit mUnit;
    std::atomic<int> mState{Stopped};
    std::atomic<double> mRate{0};
    std::atomic<UInt32> mMaxFrames{0};
    std::atomic<unsigned long> mSilentPeriods{0}, mFailedRenders{0}, mSetUps{0}, mFailedChanges{0};
    std::atomic<OSStatus> mLastError{noErr};
    bool mInitialized = false;
    // Set up by the control thread, rendered through by the audio thread
    // only while it holds the Rendering state.
    hostkit::StereoRender mStereo;
    AudioUnitParameterEvent mEvents[kMaxChanges] = {};
};

} // namespace host::live

#endif
