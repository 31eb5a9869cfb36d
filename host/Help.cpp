/*
 * Builds both help texts from the option table, passing each call the switch set by
 * TARNBY_HAVE_LIVE.
 */
#include "Help.h"

#include "OptionTable.h"

namespace host {

namespace {

#ifdef TARNBY_HAVE_LIVE
constexpr bool kWithLive = true;
#else
constexpr bool kWithLive = false;
#endif

} // namespace

std::string overviewUsage() { return overviewHelp(kWithLive); }

std::string commandUsage(const std::string& command) { return commandHelp(command, kWithLive); }

} // namespace host
