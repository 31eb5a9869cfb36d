// Where the plug-in's GUI finds tarnby-edit (TarnbyUI.cpp): the LV2 and VST3
// bundles carry it, the one-file CLAP looks at $TARNBY_EDIT and then at
// PREFIX/bin/tarnby-edit for PREFIX/lib/clap/Tarnby.clap.
#ifndef TARNBY_FORMATS_TARNBY_EDITOR_LOCATION_H
#define TARNBY_FORMATS_TARNBY_EDITOR_LOCATION_H

#include <string>

// The program's path; empty with the places looked at in why.
std::string TarnbyFindEditor(std::string& why);

#endif
