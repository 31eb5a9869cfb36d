/*
 * The embedded mode of tarnby-edit: a plug-in runs it as its GUI, in a
 * process of its own (GNUstep wants its own application object and main
 * thread, and Objective-C class names are one namespace for a whole process).
 * The window is borderless and goes into the host's window before it is ever
 * shown; the program ends when the plug-in closes the connection, when the
 * host destroys the window, or on SIGTERM. There is nothing to save: the
 * plug-in holds the state.
 */
#import "EmbeddedEditor.h"

#include <AppKitGlue.h>

#include "EditApplication.h"
#include "EmbeddedLink.h"
#include "EmbeddedWindowWatch.h"
#include "Signals.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace {

struct EmbedOptions {
    unsigned long parent = 0; // 0: a window of its own (a host's floating editor)
    int ipc = -1;
    const char* component = nullptr;
};

void EmbedFail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void EmbedFail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fputs("tarnby-edit: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

bool ParseEmbedOptions(int argc, char** argv, EmbedOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (i + 1 >= argc) {
            EmbedFail("%s needs a value", arg);
            return false;
        }
        const char* value = argv[++i];
        char* end = nullptr;
        errno = 0;
        if (strcmp(arg, "--embed") == 0) {
            unsigned long long window = strtoull(value, &end, 0);
            if (errno != 0 || end == value || *end != '\0' || value[0] == '-' || window > 0xffffffffull) {
                EmbedFail("--embed takes an X window id (0 for a window of its own), not '%s'", value);
                return false;
            }
            options.parent = (unsigned long)window;
        } else if (strcmp(arg, "--ipc") == 0) {
            long fd = strtol(value, &end, 10);
            if (errno != 0 || end == value || *end != '\0' || fd < 0 || fd > 1 << 20) {
                EmbedFail("--ipc takes a descriptor number, not '%s'", value);
                return false;
            }
            options.ipc = (int)fd;
        } else if (strcmp(arg, "--component") == 0) {
            options.component = value;
        } else {
            EmbedFail("unknown argument '%s' (embedded: --embed WINDOW --ipc FD [--component PATH])", arg);
            return false;
        }
    }
    if (options.ipc < 0) {
        EmbedFail("--embed needs --ipc FD");
        return false;
    }
    return true;
}

} // namespace

struct GestureOf {
    bool known = false;
    bool band = false;
    unsigned id = 0;
};

// The slider an event grabs, if it is a mouse-down on an enabled one.
static GestureOf GestureUnder(NSWindow* window, NSEvent* event) {
    GestureOf gesture;
    if (window == nil || [event type] != NSLeftMouseDown) {
        return gesture;
    }
    NSView* content = [window contentView];
    NSPoint where = [event locationInWindow];
    if ([content superview] != nil) {
        where = [[content superview] convertPoint:where fromView:nil];
    }
    NSSlider* slider = nil;
    for (NSView* v = [content hitTest:where]; v != nil && slider == nil; v = [v superview]) {
        if ([v isKindOfClass:[NSSlider class]]) {
            slider = (NSSlider*)v;
        }
    }
    if (slider == nil || ![slider isEnabled]) {
        return gesture;
    }
    gesture.band = sel_isEqual([slider action], @selector(iaBandValueChanged:));
    long tag = (long)[slider tag];
    gesture.known = tag >= 0 && (unsigned long)tag < (gesture.band ? editorlink::kBands : editorlink::kParameters);
    gesture.id = gesture.known ? (unsigned)tag : 0;
    return gesture;
}

/* Sliders say when they are grabbed and let go, so that a host can record
 * touch automation: a slider's mouse-down tracks the pointer until the
 * button comes up, inside -sendEvent:. */
@interface TarnbyEmbedWindow : NSWindow {
    EmbeddedLink* mLink;
}
- (void)setLink:(EmbeddedLink*)link;
@end

@implementation TarnbyEmbedWindow

- (void)setLink:(EmbeddedLink*)link {
    mLink = link;
}

// Borderless windows take no keys otherwise.
- (BOOL)canBecomeKeyWindow {
    return YES;
}

- (BOOL)canBecomeMainWindow {
    return YES;
}

- (void)_deliver:(NSEvent*)event {
    [super sendEvent:event];
}

- (void)sendEvent:(NSEvent*)event {
    GestureOf gesture = GestureUnder(mLink != NULL ? self : nil, event);
    if (gesture.known) {
        mLink->gesture(true, gesture.band, gesture.id);
    }
    [self _deliver:event];
    if (gesture.known) {
        mLink->gesture(false, gesture.band, gesture.id);
    }
}

@end

@interface TarnbyEmbedController : NSObject <RunLoopEvents> {
    NSWindow* mWindow;
    EmbeddedLink* mLink;
    EmbeddedWindowWatch* mWatch; // NULL for a window of its own
    int mStopFd;
    NSTimer* mFlushTimer;
    NSTimer* mWatchTimer;
    BOOL mFailed;
    BOOL mEnding;
}
- (id)initWithWindow:(NSWindow*)window link:(EmbeddedLink*)link watch:(EmbeddedWindowWatch*)watch stopFd:(int)fd;
- (BOOL)failed;
- (void)detach;
- (void)_stop;
@end

@implementation TarnbyEmbedController

- (id)initWithWindow:(NSWindow*)window link:(EmbeddedLink*)link watch:(EmbeddedWindowWatch*)watch stopFd:(int)fd {
    if ((self = [super init]) != nil) {
        mWindow = window;
        mLink = link;
        mWatch = watch;
        mStopFd = fd;
    }
    return self;
}

- (BOOL)failed {
    return mFailed;
}

- (void)_end {
    if (mEnding) {
        return;
    }
    mEnding = YES;
    [self _stop];
}

- (void)_stop {
    if (![NSApp isRunning]) {
        [self performSelector:@selector(_stop) withObject:nil afterDelay:0.0];
        return;
    }
    [NSApp stop:nil];
    // -stop: takes effect after the next event; make sure there is one.
    NSEvent* wake = [NSEvent otherEventWithType:NSApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:NO];
}

- (void)_watchDescriptor:(int)fd inModes:(NSArray*)modes {
    for (NSUInteger i = 0; i < [modes count]; ++i) {
        [[NSRunLoop currentRunLoop] addEvent:(void*)(intptr_t)fd
                                        type:ET_RDESC
                                     watcher:self
                                     forMode:[modes objectAtIndex:i]];
    }
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    (void)notification;
    if (mWatch != NULL) {
        // Before the window is first shown: a window that is already mapped
        // comes back unmapped from a reparent.
        std::string why;
        unsigned long xid = (unsigned long)(uintptr_t)[mWindow windowRef];
        if (!mWatch->reparent(xid, why)) {
            EmbedFail("%s", why.c_str());
            mFailed = YES;
            [self _end];
            return;
        }
    }
    [mWindow makeKeyAndOrderFront:nil];
    if (mWatch != NULL && !mWatch->check()) {
        [self _end];
        return;
    }
    mLink->ready();

    NSArray* both = [NSArray arrayWithObjects:NSDefaultRunLoopMode, NSEventTrackingRunLoopMode, nil];
    // What comes from the plug-in waits while a slider is held.
    [self _watchDescriptor:mLink->fd() inModes:[NSArray arrayWithObject:NSDefaultRunLoopMode]];
    if (mStopFd >= 0) {
        [self _watchDescriptor:mStopFd inModes:both];
    }
    // The listener runs in the default mode only; while a slider is held the
    // run loop is in the tracking mode, and the values go out from here.
    mFlushTimer = [[NSTimer timerWithTimeInterval:0.03 target:self selector:@selector(_flush:) userInfo:nil
                                          repeats:YES] retain];
    for (NSUInteger i = 0; i < [both count]; ++i) {
        [[NSRunLoop currentRunLoop] addTimer:mFlushTimer forMode:[both objectAtIndex:i]];
    }
    if (mWatch != NULL) {
        mWatchTimer = [[NSTimer timerWithTimeInterval:0.1
                                               target:self
                                             selector:@selector(_watch:)
                                             userInfo:nil
                                              repeats:YES] retain];
        for (NSUInteger i = 0; i < [both count]; ++i) {
            [[NSRunLoop currentRunLoop] addTimer:mWatchTimer forMode:[both objectAtIndex:i]];
        }
    }
}

- (void)_flush:(NSTimer*)timer {
    (void)timer;
    if (!mLink->flush()) {
        [self _end];
    }
}

- (void)_watch:(NSTimer*)timer {
    (void)timer;
    if (!mWatch->check()) {
        [self _end];
    }
}

- (void)receivedEvent:(void*)data type:(RunLoopEventType)type extra:(void*)extra forMode:(NSString*)mode {
    (void)type;
    (void)extra;
    (void)mode;
    int fd = (int)(intptr_t)data;
    if (fd == mStopFd) {
        host::drainStopRequests();
        [self _end];
    } else if (fd == mLink->fd() && !mLink->receive()) {
        [self _end];
    }
}

- (void)windowWillClose:(NSNotification*)notification {
    (void)notification;
    [self _end];
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    [self _end];
    return NSTerminateCancel;
}

- (void)detach {
    [mFlushTimer invalidate];
    [mFlushTimer release];
    mFlushTimer = nil;
    [mWatchTimer invalidate];
    [mWatchTimer release];
    mWatchTimer = nil;
    NSArray* modes = [NSArray arrayWithObjects:NSDefaultRunLoopMode, NSEventTrackingRunLoopMode, nil];
    for (NSUInteger i = 0; i < [modes count]; ++i) {
        for (int fd : {mLink->fd(), mStopFd}) {
            if (fd >= 0) {
                [[NSRunLoop currentRunLoop] removeEvent:(void*)(intptr_t)fd
                                                   type:ET_RDESC
                                                forMode:[modes objectAtIndex:i]
                                                    all:YES];
            }
        }
    }
}

@end

static int RunEmbeddedWindow(const EmbedOptions& options, host::Unit& unit, TarnbyMakeEditorView makeView) {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    int result = 0;
    char why[512] = "";
    EmbeddedWindowWatch watch;
    std::string failure;
    if (!TarnbyEditStartApplication(why, sizeof(why))) {
        EmbedFail("cannot open the display (is DISPLAY set?): %s", why);
        [pool release];
        return 1;
    }
    if (options.parent != 0 && !watch.open(options.parent, failure)) {
        EmbedFail("%s", failure.c_str());
        [pool release];
        return 1;
    }
    int stopFd = host::catchStopRequests();
    CFRunLoopAttachToNSRunLoop();

    EmbeddedLink link(unit.get(), options.ipc);
    NSView* view = nil;
    try {
        view = makeView(unit);
    } catch (const host::Error& e) {
        EmbedFail("%s", e.what());
    }
    if (view == nil) {
        [pool release];
        return 1;
    }
    if (!link.start(failure)) {
        EmbedFail("%s", failure.c_str());
        [view release];
        [pool release];
        return 1;
    }

    NSRect frame = [view frame];
    NSWindow* window = nil;
    if (options.parent != 0) {
        // At the top left of the screen as GNUstep counts: at (0, 0) of the
        // X window it creates, which the reparent then keeps.
        CGFloat screenHeight = NSHeight([[NSScreen mainScreen] frame]);
        NSRect rect = NSMakeRect(0, screenHeight - NSHeight(frame), NSWidth(frame), NSHeight(frame));
        TarnbyEmbedWindow* embedded = [[TarnbyEmbedWindow alloc] initWithContentRect:rect
                                                                           styleMask:NSBorderlessWindowMask
                                                                             backing:NSBackingStoreBuffered
                                                                               defer:NO];
        [embedded setLink:&link];
        window = embedded;
    } else {
        TarnbyEmbedWindow* own = [[TarnbyEmbedWindow alloc]
            initWithContentRect:NSMakeRect(0, 0, NSWidth(frame), NSHeight(frame))
                      styleMask:NSTitledWindowMask | NSClosableWindowMask | NSMiniaturizableWindowMask
                        backing:NSBackingStoreBuffered
                          defer:NO];
        [own setLink:&link];
        NSString* title = @"Tarnby";
        if (!unit.component().name.empty()) {
            title = [NSString stringWithUTF8String:unit.component().name.c_str()];
        }
        [own setTitle:title];
        [own center];
        window = own;
    }
    [window setReleasedWhenClosed:NO];
    [window setContentView:view];
    TarnbyEmbedController* controller =
        [[TarnbyEmbedController alloc] initWithWindow:window
                                                 link:&link
                                                watch:(options.parent != 0 ? &watch : NULL)
                                               stopFd:stopFd];
    [window setDelegate:(id)controller];
    [NSApp setDelegate:(id)controller];
    [NSApp run];
    if ([controller failed]) {
        result = 1;
    } else if (!link.failure().empty()) {
        EmbedFail("%s", link.failure().c_str());
    }

    [controller detach];
    [(TarnbyEmbedWindow*)window setLink:NULL];
    [window setDelegate:nil];
    [NSApp setDelegate:nil];
    [window setContentView:nil];
    [window release];
    [view release];
    [controller release];
    [pool release];
    return result;
}

int TarnbyEditRunEmbedded(int argc, char** argv, char** envp, TarnbyMakeEditorView makeView) {
    EmbedOptions options;
    if (!ParseEmbedOptions(argc, argv, options)) {
        return 2;
    }
    if (fcntl(options.ipc, F_GETFD) < 0) {
        EmbedFail("--ipc %d is not an open descriptor", options.ipc);
        return 2;
    }
    // Nothing of the host's: whatever a careless spawner let through above
    // the connection goes before anything else is opened.
    close_range((unsigned)options.ipc + 1, ~0u, 0);

    // Only the program's name reaches GNUstep, so the defaults that keep it
    // from showing windows of its own (an application icon) are set here.
    char* gnustepArgv[] = {argv[0], NULL};
    GSInitializeProcess(1, gnustepArgv, envp);
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    [[NSUserDefaults standardUserDefaults]
        registerDefaults:[NSDictionary dictionaryWithObjectsAndKeys:@"YES", @"GSSuppressAppIcon", nil]];

    int result = 1;
    try {
        host::Component component = host::locateComponent(options.component != nullptr ? options.component : "");
        host::Unit unit(component);
        result = RunEmbeddedWindow(options, unit, makeView);
        unit.close();
    } catch (const host::Error& e) {
        EmbedFail("%s", e.what());
        result = 1;
    } catch (const std::bad_alloc&) {
        EmbedFail("out of memory");
        result = 1;
    }
    [pool release];
    return result;
}
