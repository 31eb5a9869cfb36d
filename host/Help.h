// What `tarnby --help`, `tarnby help COMMAND` and `tarnby COMMAND --help`
// print: an overview, and each command's own usage with its values' ranges
// and units and a few examples.
#ifndef TARNBY_HOST_HELP_H
#define TARNBY_HOST_HELP_H

#include <string>

namespace host {

// The overview: every command in a line or two.
const char* overviewUsage();
// The command's own usage, or nullptr for a command this table does not know.
const char* commandUsage(const std::string& command);

} // namespace host

#endif
