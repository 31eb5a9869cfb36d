// The checks of tarnby validate: finite output, and recovery from a NaN in the
// input. Each sees the component only through the platform's C calls and
// records every fault it meets with the reason.
#include "UnitProperty.h"
#include "ValidateChecks.h"
#include "ValidateSupport.h"

#include <AudioToolbox/AudioToolbox.h>

namespace host {
namespace validate {

// ---- finite output ----

void finiteOutput(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening")) return;
    UInt32 channels = channelsFor(probe.au);
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr || !r.ok(rig.initialize(), "initializing")) return;
    const int blocks = static_cast<int>(10 * kRate / kBlock);
    Block b;
    for (int i = 0; i < blocks; ++i) {
        if (!r.ok(rig.render(i * Float64(kBlock), kBlock, b, false, r), "rendering")) return;
        long bad = firstNonFinite(b);
        if (!r.expect(bad < 0, "at the default settings the output is not finite at " +
                                   num((i * kBlock + bad) / kRate) + " s of noise"))
            return;
    }
    r.note("10 s of noise at the default settings, every sample finite");
}

void nanRecovery(const Context& ctx, Report& r) {
    Instance probe(ctx.component.component);
    if (!r.ok(probe.status, "opening")) return;
    UInt32 channels = channelsFor(probe.au);
    Rig rig(ctx.component.component, kRate, channels, kBlock);
    if (rig.setup(r) != noErr || !r.ok(rig.initialize(), "initializing")) return;
    rig.source().nanAt = kRate; // one NaN at 1 s
    const int blocks = static_cast<int>(5 * kRate / kBlock);
    const Float64 recovered = 3 * kRate;
    Block b;
    for (int i = 0; i < blocks; ++i) {
        Float64 t = i * Float64(kBlock);
        if (!r.ok(rig.render(t, kBlock, b, false, r), "rendering")) return;
        long bad = firstNonFinite(b);
        if (t >= recovered && !r.expect(bad < 0, "one NaN in the input at 1 s still makes the output not finite at " +
                                                     num((t + bad) / kRate) + " s"))
            return;
    }
    r.note("one NaN in the input at 1 s: finite output again from 3 s to 5 s");
}

} // namespace validate
} // namespace host
