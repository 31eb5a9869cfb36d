// tarnby, the host program: the commands, and the host core they share with
// tarnby-edit (one header per topic). Everything reaches the component only
// through the platform's C calls.
#ifndef TARNBY_HOST_HOST_H
#define TARNBY_HOST_HOST_H

#include "Component.h"
#include "OutputFile.h"
#include "Preset.h"
#include "Settings.h"
#include "Signals.h"
#include "Status.h"

#include <string>
#include <vector>

namespace host {

int renderCommand(const std::vector<std::string>& args);
int infoCommand(const std::vector<std::string>& args);
int presetCommand(const std::vector<std::string>& args);

} // namespace host

#endif
