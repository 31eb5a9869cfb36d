#import <Foundation/Foundation.h>
#include <CoreFoundation/CoreFoundation.h>
#include "AppKitGlue.h"

/* The CF run loop has one descriptor that turns readable whenever it has
 * work; NSRunLoop can watch descriptors. Servicing happens only in the
 * default modes of both loops, which is what CF listeners bound to
 * kCFRunLoopDefaultMode expect: nothing arrives while the toolkit runs a
 * modal or tracking mode. */
@interface TarnbyCFRunLoopWatcher : NSObject <RunLoopEvents> {
    CFRunLoopRef mRunLoop;
    int mDescriptor;
}
- (id)initWithRunLoop:(CFRunLoopRef)runLoop;
- (void)attach;
- (void)detach;
@end

@implementation TarnbyCFRunLoopWatcher

- (id)initWithRunLoop:(CFRunLoopRef)runLoop
{
    if ((self = [super init]) != nil) {
        mRunLoop = runLoop;
        mDescriptor = _CFRunLoopGetPollDescriptor(runLoop);
    }
    return self;
}

- (void)attach
{
    [[NSRunLoop currentRunLoop] addEvent:(void*)(intptr_t)mDescriptor
                                    type:ET_RDESC
                                 watcher:self
                                 forMode:NSDefaultRunLoopMode];
}

- (void)detach
{
    [[NSRunLoop currentRunLoop] removeEvent:(void*)(intptr_t)mDescriptor
                                       type:ET_RDESC
                                    forMode:NSDefaultRunLoopMode
                                        all:YES];
}

- (void)receivedEvent:(void*)data type:(RunLoopEventType)type extra:(void*)extra forMode:(NSString*)mode
{
    (void)data;
    (void)type;
    (void)extra;
    (void)mode;
    _CFRunLoopServiceForeign(mRunLoop, kCFRunLoopDefaultMode);
}

@end

static NSString* const kWatcherKey = @"TarnbyCFRunLoopWatcher";

void CFRunLoopAttachToNSRunLoop(void)
{
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSMutableDictionary* threadDictionary = [[NSThread currentThread] threadDictionary];
    if ([threadDictionary objectForKey:kWatcherKey] == nil) {
        TarnbyCFRunLoopWatcher* watcher = [[TarnbyCFRunLoopWatcher alloc] initWithRunLoop:CFRunLoopGetCurrent()];
        /* The thread dictionary keeps the watcher alive for as long as the
         * thread's run loop may call it. */
        [threadDictionary setObject:watcher forKey:kWatcherKey];
        [watcher attach];
        [watcher release];
    }
    [pool release];
}

void CFRunLoopDetachFromNSRunLoop(void)
{
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSMutableDictionary* threadDictionary = [[NSThread currentThread] threadDictionary];
    TarnbyCFRunLoopWatcher* watcher = [threadDictionary objectForKey:kWatcherKey];
    if (watcher != nil) {
        [watcher detach];
        [threadDictionary removeObjectForKey:kWatcherKey];
    }
    [pool release];
}
