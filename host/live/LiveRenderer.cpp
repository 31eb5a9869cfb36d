/*
 * Passes one audio unit between a control thread and the audio thread by a single atomic state,
 * without a lock. process() claims the unit by moving Ready to Rendering and plays silence when it
 * cannot; configure() and stop() go through pause() first, which waits out a render and bars the
 * next. When a set-up throws, the state never gets back to Ready, so periods stay silent until a
 * later configure() succeeds.
 */
#include "LiveRenderer.h"

#include "Component.h"
#include "Status.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace host::live {

namespace {

void silence(float* outL, float* outR, UInt32 frames) {
    std::memset(outL, 0, frames * sizeof(float));
    std::memset(outR, 0, frames * sizeof(float));
}

} // namespace

LiveRenderer::LiveRenderer(AudioUnit unit) : mUnit(unit), mStereo(unit) {}

LiveRenderer::~LiveRenderer() {
    try {
        stop();
    } catch (...) {
        // The unit is closed by its owner next, which uninitializes it anyway.
    }
}

void LiveRenderer::pause() {
    for (;;) {
        int expected = Ready;
        if (mState.compare_exchange_weak(expected, Paused, std::memory_order_acquire)) return;
        // The audio thread leaves neither of these states by itself, so a plain store cannot race
        // with a render.
        if (expected == Stopped || expected == Paused) {
            mState.store(Paused, std::memory_order_relaxed);
            return;
        }
        // A render is under way; it lasts less than one period.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void LiveRenderer::stop() {
    pause();
    if (mInitialized) {
        // Cleared before the call that may throw, so a later stop(), such as the destructor's,
        // does not uninitialize a second time.
        mInitialized = false;
        check(AudioUnitUninitialize(mUnit), "uninitializing the unit");
    }
    mState.store(Stopped, std::memory_order_release);
}

void LiveRenderer::configure(double sampleRate) {
    // After a failed set-up mInitialized is false, so the same rate is tried again rather than
    // skipped.
    if (mInitialized && sampleRate == mRate.load(std::memory_order_relaxed)) return;
    stop();

    const std::string described =
        " (" + std::to_string(static_cast<long>(sampleRate)) + " Hz, 2 channels, 32-bit float)";
    checkStereoSetUp(mStereo, mStereo.configure(sampleRate, kSliceFrames), sampleRate, kSliceFrames);
    const UInt32 maxFrames = mStereo.maximumFrames();
    check(AudioUnitInitialize(mUnit), "initializing the unit" + described);
    mInitialized = true;
    mSetUps.fetch_add(1, std::memory_order_relaxed);
    mRate.store(sampleRate, std::memory_order_relaxed);
    mMaxFrames.store(maxFrames, std::memory_order_relaxed);
    // Comes last: the release, paired with the acquire in process(), shows the audio thread the
    // finished set-up and the new rate.
    mState.store(Ready, std::memory_order_release);
}

bool LiveRenderer::process(const float* inL, const float* inR, float* outL, float* outR, UInt32 frames,
                           double sampleRate, const Change* changes, size_t changeCount) noexcept {
    int expected = Ready;
    // The strong form, since a spurious failure of the weak one would silence a whole period.
    if (!mState.compare_exchange_strong(expected, Rendering, std::memory_order_acquire)) {
        silence(outL, outR, frames);
        mSilentPeriods.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (sampleRate != mRate.load(std::memory_order_relaxed)) {
        mState.store(Ready, std::memory_order_release);
        silence(outL, outR, frames);
        mSilentPeriods.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    size_t next = 0;
    // mEvents holds kMaxChanges entries, so even if all changes fall in one slice the index stays
    // inside it; changes beyond that are left out.
    if (changeCount > kMaxChanges) changeCount = kMaxChanges;
    // The unit cuts its render at each scheduled change itself.
    const OSStatus status = mStereo.render(inL, inR, outL, outR, frames, [&](UInt32 done, UInt32 n) noexcept {
        UInt32 scheduled = 0;
        // next lives outside the callback, so each slice goes on where the last one stopped. With
        // slices of 8192 and 1808 frames, a change at frame 9000 waits through the first and gets
        // offset 9000 - 8192 = 808 in the second.
        for (; next < changeCount && changes[next].frame < done + n; ++next) {
            AudioUnitParameterEvent& e = mEvents[scheduled++];
            e.scope = kAudioUnitScope_Global;
            e.element = 0;
            e.parameter = changes[next].id;
            e.eventType = kParameterEvent_Immediate;
            // The frames are unsigned: for one before this slice the subtraction would wrap, so it
            // takes effect at the slice's start.
            e.eventValues.immediate.bufferOffset = changes[next].frame > done ? changes[next].frame - done : 0;
            e.eventValues.immediate.value = changes[next].value;
        }
        if (scheduled > 0 && AudioUnitScheduleParameters(mUnit, mEvents, scheduled) != noErr)
            mFailedChanges.fetch_add(scheduled, std::memory_order_relaxed);
    });
    mState.store(Ready, std::memory_order_release);
    if (status != noErr) {
        // Overwrites whatever earlier slices or the failed one left in the buffers.
        silence(outL, outR, frames);
        mFailedRenders.fetch_add(1, std::memory_order_relaxed);
        mLastError.store(status, std::memory_order_relaxed);
        return false;
    }
    return true;
}

} // namespace host::live
