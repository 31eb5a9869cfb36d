// tarnby-edit --embed WINDOW --ipc FD: the editor as a plug-in's GUI, inside
// the host's window, talking to the plug-in over the socket FD.
#ifndef TARNBY_HOST_EDIT_EMBEDDED_EDITOR_H
#define TARNBY_HOST_EDIT_EMBEDDED_EDITOR_H

#import <Cocoa/Cocoa.h>

#include "Component.h"

// Makes the unit's editor view (retained), or nil after saying why.
typedef NSView* (*TarnbyMakeEditorView)(host::Unit& unit);

// argv as main() got it, argv[1] being "--embed". Returns the exit status.
int TarnbyEditRunEmbedded(int argc, char** argv, char** envp, TarnbyMakeEditorView makeView);

#endif
