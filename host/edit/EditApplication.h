// g++'s Objective-C++ cannot catch an Objective-C exception by type; this
// small Objective-C file can, for the one call that throws one in practice.
#ifndef TARNBY_HOST_EDIT_APPLICATION_H
#define TARNBY_HOST_EDIT_APPLICATION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// [NSApplication sharedApplication]: 1 when it is there, 0 with the
// exception's description in why (truncated to size) when it threw.
int TarnbyEditStartApplication(char* why, size_t size);

#ifdef __cplusplus
}
#endif

#endif
