// g++'s Objective-C++ cannot catch an Objective-C exception by type; this
// small Objective-C file can.
#pragma once

#ifdef __OBJC__
@class NSException;
#else
typedef struct NSException NSException;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Runs body(context); returns the exception it raised, retained and
// autoreleased, or nil.
NSException* TarnbyCatchException(void (*body)(void* context), void* context);

#ifdef __cplusplus
}
#endif
