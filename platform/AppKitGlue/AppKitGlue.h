/*
 * Lets a thread's Foundation run loop (GNUstep's NSRunLoop) drive the same
 * thread's CoreFoundation run loop, so that whatever is scheduled on the CF
 * loop in its default mode (listener deliveries, timers) runs while the
 * toolkit's loop runs in NSDefaultRunLoopMode, e.g. inside -[NSApplication run].
 */
#ifndef TARNBY_PLATFORM_APPKITGLUE_H
#define TARNBY_PLATFORM_APPKITGLUE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Attaches CFRunLoopGetCurrent() to [NSRunLoop currentRunLoop] in the default
 * mode. Call it on the thread that runs the interface; a second call on the
 * same thread changes nothing. */
void CFRunLoopAttachToNSRunLoop(void);

/* Undoes the attachment on the calling thread; nothing happens when there is
 * none. */
void CFRunLoopDetachFromNSRunLoop(void);

#ifdef __cplusplus
}
#endif

#endif
