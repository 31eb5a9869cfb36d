// What `tarnby --help`, `tarnby help COMMAND` and `tarnby COMMAND --help`
// print: an overview, and each command's own usage with its values' ranges
// and units and a few examples, all from the option table.
#ifndef TARNBY_HOST_HELP_H
#define TARNBY_HOST_HELP_H

#include <string>

namespace host {

// The overview: every command in a line.
std::string overviewUsage();
// The command's own usage, or empty for a command there is not.
std::string commandUsage(const std::string& command);

} // namespace host

#endif
