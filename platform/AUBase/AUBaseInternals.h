// The private state behind AUBase::mInternals, shared by the AUBase*.cpp files.
#ifndef TARNBY_AUBASE_AUBASEINTERNALS_H
#define TARNBY_AUBASE_AUBASEINTERNALS_H

#include "AUBase.h"
#include <atomic>
#include <mutex>
#include <vector>

struct AUBase::Internals {
    UInt32 numInputElements = 0;
    UInt32 numOutputElements = 0;
    UInt32 numGroupElements = 0;

    struct Listener {
        AudioUnitPropertyID id;
        AudioUnitPropertyListenerProc proc;
        void* refCon;
    };
    // Added, removed and walked from any control thread (never from the
    // render thread), so a plain lock is enough.
    std::mutex listenersLock;
    std::vector<Listener> listeners;

    // The saved state, the preset and the element names are read and
    // replaced as wholes: a save never sees half a restore, and two restores
    // never swap the preset name under each other. Recursive, because a
    // restore sets properties and may call a listener that reads the state.
    std::recursive_mutex stateLock;

    // Render notifications may be added or removed on any thread while the
    // render thread walks them: fixed slots of atomics, never reallocated.
    // A slot is used while its proc is not NULL; the refCon is written first.
    static constexpr UInt32 kMaxRenderNotifications = 32;
    struct RenderNotification {
        std::atomic<bool> claimed{false}; // taken by an add before it writes the slot
        std::atomic<AURenderCallback> proc{nullptr};
        std::atomic<void*> refCon{nullptr};
    };
    RenderNotification renderNotifications[kMaxRenderNotifications];
    // How many are registered, and the slots below which any ever was: the
    // render walks nothing when none is, and only that far when some are.
    std::atomic<UInt32> renderNotificationCount{0};
    std::atomic<UInt32> renderNotificationSlotsUsed{0};

    // Scheduled events: a fixed array, filled by ScheduleParameter and
    // emptied after the render that applies them.
    AudioUnitParameterEvent events[kMaxScheduledEvents];
    UInt32 numEvents = 0;
    // Every event gives at most two slice starts (offset, or ramp start and end), plus frame 0.
    UInt32 sliceStarts[2 * kMaxScheduledEvents + 1];

    // The render thread's own: a reset while initialized only asks for the
    // last time to be forgotten, and the next render does it.
    std::atomic<bool> timeResetPending{false};
    bool hasLastRenderTime = false;
    Float64 lastRenderSampleTime = 0.0;
};

#endif
