// Where a format's module finds the Tarnby component it carries: linked into
// the module with a private copy of the framework libraries, registered in
// process (TarnbyLinkedComponent.cpp).
#ifndef TARNBY_FORMATS_TARNBY_COMPONENT_H
#define TARNBY_FORMATS_TARNBY_COMPONENT_H

#include <AudioUnit/AudioUnit.h>

#include <string>

// The registered component, or nullptr with why set to a sentence.
AudioComponent TarnbyFormatComponent(std::string& why);

#endif
