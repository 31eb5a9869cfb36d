// Where a format's module finds the Tarnby component it carries. Each module
// links exactly one definition: the bundle folders (LV2, VST3) carry a copy
// of Tarnby.component and the framework libraries; the single CLAP file has
// the component linked in and registers it in process.
#ifndef TARNBY_FORMATS_TARNBY_COMPONENT_H
#define TARNBY_FORMATS_TARNBY_COMPONENT_H

#include <AudioUnit/AudioUnit.h>

#include <string>

// The registered component, or nullptr with why set to a sentence.
AudioComponent TarnbyFormatComponent(std::string& why);

#endif
