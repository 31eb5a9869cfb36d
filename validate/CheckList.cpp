// The checks of tarnby validate, in the order they run. Each sees the
// component only through the platform's C calls; the contract they hold a
// unit to is that of an effect as hosts rely on it. The checks themselves
// are in one file per group (ValidateChecks.h).
#include "ValidateChecks.h"

namespace host {
namespace validate {

// Gives the table that says which checks exist and in what order they run. An entry ties a short
// name and a sentence on what is held to the function that does the work. Functions such as
// openClose, listeners and finiteOutput share one shape: they take a Context, which names the
// component under test, and a Report, which gathers what they find, and they return nothing. They
// also open their own instances, so none of them needs another to have gone before it. A new check
// takes such a function, declared in ValidateChecks.h, and a line here.
const std::vector<Check>& checks() {
    // Built on the first call, not at program start, and the language guarantees that this happens
    // once even if several threads arrive together. The sentences repeat figures that live in the
    // checks, so a change there, say to the thread or block counts, may need a change here.
    static const std::vector<Check> all = {
        {"open-close", "open and close many times, in turn and from several threads", openClose},
        {"closed-handles", "every call on a null, closed or never-opened handle answers an error", closedHandles},
        {"selectors", "can-do answers for the required and the unassigned selectors", selectors},
        {"version", "type, version and name agree between the unit, its registration and its Info.plist", version},
        {"properties", "standard properties answer in size and within the room given; wrong asks refused", properties},
        {"formats", "valid stream formats accepted at many rates, invalid ones refused without change", formats},
        {"max-frames", "maximum frames per slice at its bounds, and renders there", maxFrames},
        {"render", "renders of many sizes and rates, the unit's buffers and the host's, in place or not, alike",
         render},
        {"bypass", "bypassed output is the input, bit for bit", bypass},
        {"same-timestamp", "a render repeated at the same time stamp changes nothing after it", sameTimeStamp},
        {"scheduled-events", "immediate events and ramps inside a render", scheduledEvents},
        {"parameters", "every parameter's info, range, value strings, and set and get at its bounds", parameters},
        {"state", "save, restore into a fresh instance and save again give equal states", state},
        {"damaged-state", "damaged states are refused and change nothing", damagedState},
        {"listeners", "property and event listeners added, called, removed", listeners},
        {"render-notify", "render notifications before and after each render, added and removed", renderNotify},
        {"reset", "after a reset the unit sounds as a fresh instance", reset},
        {"stress",
         "render while other threads set, save, restore, listen, swap callbacks, reset, switch bypass and in-place, open and close",
         stress},
        {"finite-output", "no NaN or infinity out of the default settings", finiteOutput},
        {"nan-recovery", "one NaN in the input does not latch", nanRecovery},
        {"block-sizes", "the same input in blocks of 1, 7, 64, 512 and 4096 frames gives the same bits", blockSizes},
        {"restore-sound", "a saved state restored into a fresh instance renders the same bits", stateSound},
        {"silence-tail", "silence in gives silence out once the reported tail time has passed", silenceAfterTail},
        {"parameter-effect", "every writable parameter moved from its default changes the output", parameterEffect},
        {"event-split", "a change scheduled at a frame sounds as the render split there with the change between",
         eventSplit},
        {"extremes", "finite output within +40 dBFS at the parameters' extremes, 8000 to 192000 Hz", extremes},
        {"uninitialized", "a render before initializing answers kAudioUnitErr_Uninitialized", uninitializedRender},
        {"short-buffers", "a buffer list that cannot hold the frames is refused and not written past", shortBuffers},
    };
    // The reference stays good until the program exits, and as the vector is const, pointers to
    // its entries do too.
    return all;
}

} // namespace validate
} // namespace host
