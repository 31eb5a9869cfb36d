// The checks of tarnby validate, one file per group; CheckList.cpp names
// them and sets their order.
#ifndef TARNBY_VALIDATE_VALIDATECHECKS_H
#define TARNBY_VALIDATE_VALIDATECHECKS_H

#include "Validate.h"

namespace host {
namespace validate {

// OpeningChecks.cpp
void openClose(const Context& ctx, Report& r);
void closedHandles(const Context& ctx, Report& r);
void selectors(const Context& ctx, Report& r);
void version(const Context& ctx, Report& r);
// PropertyChecks.cpp
void properties(const Context& ctx, Report& r);
void formats(const Context& ctx, Report& r);
void maxFrames(const Context& ctx, Report& r);
// RenderChecks.cpp
void render(const Context& ctx, Report& r);
void bypass(const Context& ctx, Report& r);
void sameTimeStamp(const Context& ctx, Report& r);
void scheduledEvents(const Context& ctx, Report& r);
// ParameterChecks.cpp
void parameters(const Context& ctx, Report& r);
// StateChecks.cpp
void state(const Context& ctx, Report& r);
void damagedState(const Context& ctx, Report& r);
// ListenerChecks.cpp
void listeners(const Context& ctx, Report& r);
void renderNotify(const Context& ctx, Report& r);
void reset(const Context& ctx, Report& r);
// StressCheck.cpp
void stress(const Context& ctx, Report& r);
// FiniteChecks.cpp
void finiteOutput(const Context& ctx, Report& r);
void nanRecovery(const Context& ctx, Report& r);
// SoundChecks.cpp: the checks that listen to the output.
void blockSizes(const Context& ctx, Report& r);
void stateSound(const Context& ctx, Report& r);
void silenceAfterTail(const Context& ctx, Report& r);
void parameterEffect(const Context& ctx, Report& r);
void eventSplit(const Context& ctx, Report& r);
void extremes(const Context& ctx, Report& r);
void uninitializedRender(const Context& ctx, Report& r);
void shortBuffers(const Context& ctx, Report& r);

} // namespace validate
} // namespace host

#endif
