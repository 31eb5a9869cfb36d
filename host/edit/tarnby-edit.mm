/*
 * tarnby-edit: opens the Tarnby component's editor in a window, finding it
 * the way any host does: the unit's Cocoa editor property names a bundle and
 * a factory class, the factory makes the view. `tarnby edit` runs this
 * program, so that only editing ever loads the GUI libraries.
 */
#import <Cocoa/Cocoa.h>
#import <AudioUnit/AUCocoaUIView.h>
#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <AppKitGlue.h>

#include "Component.h"
#ifdef TARNBY_HAVE_LIVE
#include "LiveProgram.h"
#endif
#include "OutputFile.h"
#include "Preset.h"
#include "Settings.h"
#include "Signals.h"
#include "EditApplication.h"
#include "EmbeddedEditor.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

struct Options {
    const char* component = nullptr;
    const char* preset = nullptr;
    const char* save = nullptr;
    const char* screenshot = nullptr;
    int force = 0;
    host::Settings settings; // --set, --band, --unclamped; the preset goes first
};

static const char* gProgram = "tarnby-edit";

static void PrintUsage(FILE* to) {
    fprintf(to,
            "usage: %s [--component PATH] [--preset FILE] [--set NAME=VALUE]... [--band B=V]... [--unclamped]\n"
            "       [--save FILE [--force]] [--screenshot PNG]\n"
            "  --component PATH  open this component bundle instead of the one installed beside the program\n"
            "  --preset FILE     apply a saved state (.aupreset) before the editor opens\n"
            "  --set NAME=VALUE  set a parameter first (as tarnby render does); repeatable\n"
            "  --band B=V        set band B (0..4) first; repeatable\n"
            "  --unclamped       let --set store values outside a parameter's range\n"
            "  --save FILE       write the state as an .aupreset when the window closes\n"
            "  --force           let --save replace a read-only file\n"
            "  --screenshot PNG  draw the editor into a PNG file and exit at once\n"
            "       %s --embed WINDOW --ipc FD [--component PATH]\n"
            "  a plug-in's GUI: the editor inside X window WINDOW (0: a window of its own), the plug-in on socket FD\n",
            gProgram, gProgram);
}

static void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", gProgram);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

/* GNUstep's drawing backend logs "Failed to determine offsets for style N"
 * for every font style at start-up; that is its own business, not the
 * user's. Everything else it logs still goes to standard error. */
static void FilterLog(NSString* message) {
    if ([message rangeOfString:@"Failed to determine offsets for style"].location != NSNotFound) {
        return;
    }
    fputs([message UTF8String], stderr);
}

/* A screenshot needs a display but no one to look at it: without DISPLAY,
 * a private Xvfb of our own, ended when the program ends (also when it
 * dies, through the parent-death signal). */
static pid_t gPrivateDisplay = -1;

static void EndPrivateDisplay(void) {
    if (gPrivateDisplay > 0) {
        kill(gPrivateDisplay, SIGTERM);
        int status = 0;
        waitpid(gPrivateDisplay, &status, 0);
        gPrivateDisplay = -1;
    }
}

static int StartPrivateDisplay(void) {
    const char* candidates[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};
    const char* xvfb = NULL;
    for (size_t i = 0; i < sizeof(candidates) / sizeof(candidates[0]); ++i) {
        if (access(candidates[i], X_OK) == 0) {
            xvfb = candidates[i];
            break;
        }
    }
    if (xvfb == NULL) {
        Fail("no display (DISPLAY is not set) and no Xvfb to draw the screenshot on; install xvfb or set DISPLAY");
        return 0;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Fail("cannot start Xvfb: %s", strerror(errno));
        return 0;
    }
    pid_t child = fork();
    if (child < 0) {
        Fail("cannot start Xvfb: %s", strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        // The server writes the display number it chose to this descriptor.
        int fd = fcntl(fds[1], F_DUPFD, 3);
        char fdText[16];
        snprintf(fdText, sizeof(fdText), "%d", fd);
        execl(xvfb, "Xvfb", "-displayfd", fdText, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", (char*)NULL);
        _exit(127);
    }
    close(fds[1]);
    gPrivateDisplay = child;
    char number[32] = "";
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fds[0], number + have, sizeof(number) - 1 - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        have += (size_t)n;
        if (memchr(number, '\n', have) != NULL || have == sizeof(number) - 1) {
            break;
        }
    }
    close(fds[0]);
    number[have] = '\0';
    char* end = NULL;
    long display = strtol(number, &end, 10);
    if (have == 0 || end == number || display < 0) {
        Fail("Xvfb did not start");
        EndPrivateDisplay();
        return 0;
    }
    char value[32];
    snprintf(value, sizeof(value), ":%ld", display);
    setenv("DISPLAY", value, 1);
    atexit(EndPrivateDisplay);
    return 1;
}

static int EndsWithPng(const char* path) {
    size_t length = strlen(path);
    return length > 4 && strcasecmp(path + length - 4, ".png") == 0;
}

/* 0 when parsed, 2 for a usage error; *wantsHelp for --help. */
static int ParseOptions(int argc, char** argv, Options* options, int* wantsHelp) {
    *options = Options();
    *wantsHelp = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char** slot = NULL;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            *wantsHelp = 1;
            return 0;
        } else if (strcmp(arg, "--force") == 0) {
            options->force = 1;
            continue;
        } else if (strcmp(arg, "--unclamped") == 0) {
            options->settings.unclamped = true;
            continue;
        } else if (strcmp(arg, "--set") == 0 || strcmp(arg, "--band") == 0) {
            if (i + 1 >= argc) {
                Fail("%s needs a value", arg);
                return 2;
            }
            try {
                if (arg[2] == 's') {
                    options->settings.parameters.push_back(host::splitAssignment("--set", argv[++i]));
                } else {
                    options->settings.bands.push_back(host::parseBand(argv[++i]));
                }
            } catch (const host::UsageError& e) {
                Fail("%s", e.what());
                return 2;
            }
            continue;
        } else if (strcmp(arg, "--component") == 0) {
            slot = &options->component;
        } else if (strcmp(arg, "--preset") == 0) {
            slot = &options->preset;
        } else if (strcmp(arg, "--save") == 0) {
            slot = &options->save;
        } else if (strcmp(arg, "--screenshot") == 0) {
            slot = &options->screenshot;
        } else {
            Fail("unknown argument '%s'", arg);
            return 2;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            Fail("%s needs a value", arg);
            return 2;
        }
        *slot = argv[++i];
    }
    return 0;
}

/* Throws host::Error when the unit names no editor. */
static NSView* MakeEditorView(host::Unit& unit) {
    host::EditorLocation where = unit.editorLocation();
    NSString* bundlePath = [NSString stringWithUTF8String:where.bundlePath.c_str()];
    NSString* className = [NSString stringWithUTF8String:where.factoryClass.c_str()];
    NSBundle* bundle = [NSBundle bundleWithPath:bundlePath];
    if (bundle == nil || ![bundle load]) {
        Fail("cannot load the editor bundle '%s'", [bundlePath UTF8String]);
        return nil;
    }
    Class factoryClass = [bundle classNamed:className];
    if (factoryClass == Nil) {
        factoryClass = NSClassFromString(className);
    }
    if (factoryClass == Nil || ![factoryClass conformsToProtocol:@protocol(AUCocoaUIBase)]) {
        Fail("the editor bundle has no view factory '%s'", [className UTF8String]);
        return nil;
    }
    id<AUCocoaUIBase> factory = [[factoryClass alloc] init];
    NSView* view = [[factory uiViewForAudioUnit:unit.get() withSize:NSZeroSize] retain];
    [(id)factory release];
    if (view == nil) {
        Fail("the editor could not make its view");
    }
    return view;
}

static int WriteScreenshot(NSView* view, const char* path) {
    NSRect bounds = [view bounds];
    NSBitmapImageRep* rep = [view bitmapImageRepForCachingDisplayInRect:bounds];
    if (rep == nil) {
        Fail("cannot make an image of the editor");
        return 1;
    }
    [view cacheDisplayInRect:bounds toBitmapImageRep:rep];
    NSData* png = [rep representationUsingType:NSPNGFileType properties:[NSDictionary dictionary]];
    if (png == nil) {
        Fail("cannot encode the screenshot as PNG");
        return 1;
    }
    try {
        host::writeFileAtomically(path, [png bytes], (size_t)[png length]);
    } catch (const host::Error& e) {
        Fail("%s", e.what());
        return 1;
    }
    return 0;
}

static void WatchTerminationSignals(id watcher);

/* tarnby live under a session manager: the window hides and shows on the
 * manager's word (bytes 'S' and 'H' on gWindowFd), closing it only hides
 * it, and the manager hears of each change. */
static int gWindowFd = -1;
static bool gHideOnClose = false;
static bool gClosing = false; // a stop is closing it for good
static void (*gWindowShown)(bool shown) = NULL;

/* Ends the event loop when the window closes, and turns Quit into the same,
 * so that the state is saved and the unit closed on the way out. */
@interface TarnbyEditController : NSObject {
    id mSignalWatcher;
}
- (void)setSignalWatcher:(id)watcher;
@end

@implementation TarnbyEditController

- (void)dealloc {
    [mSignalWatcher release];
    [super dealloc];
}

- (void)setSignalWatcher:(id)watcher {
    [watcher retain];
    [mSignalWatcher release];
    mSignalWatcher = watcher;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    (void)notification;
    // Only now: a -stop: sent while the application is still launching is
    // forgotten when its event loop starts.
    if (mSignalWatcher != nil) {
        WatchTerminationSignals(mSignalWatcher);
    }
    if (gWindowShown != NULL) {
        gWindowShown(true);
    }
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

- (BOOL)windowShouldClose:(id)sender {
    // Under a session manager the window only hides: the manager ends the
    // program, and may show the window again.
    if (gHideOnClose && !gClosing) {
        [sender orderOut:nil];
        if (gWindowShown != NULL) {
            gWindowShown(false);
        }
        return NO;
    }
    return YES;
}

- (void)windowWillClose:(NSNotification*)notification {
    (void)notification;
    [self _stop];
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    [self _stop];
    return NSTerminateCancel;
}

@end

/* A terminal's Ctrl-C or a SIGTERM closes the window the way the user
 * would, so that --save still happens. The host core's handler only writes
 * to a pipe; the run loop does the closing. In live mode the end of the JACK
 * server closes it the same way, through a pipe of the session's. */
static int gStopFd = -1;
static int gEndedFd = -1;

@interface TarnbyEditSignalWatcher : NSObject <RunLoopEvents> {
    NSWindow* mWindow;
}
- (id)initWithWindow:(NSWindow*)window;
@end

@implementation TarnbyEditSignalWatcher

- (id)initWithWindow:(NSWindow*)window {
    if ((self = [super init]) != nil) {
        mWindow = window;
    }
    return self;
}

- (void)receivedEvent:(void*)data type:(RunLoopEventType)type extra:(void*)extra forMode:(NSString*)mode {
    (void)data;
    (void)type;
    (void)extra;
    (void)mode;
    const int fd = (int)(intptr_t)data;
    if (fd == gWindowFd) {
        char bytes[64];
        ssize_t n = read(fd, bytes, sizeof(bytes));
        if (n > 0 && !gClosing) {
            if (bytes[n - 1] == 'S') {
                [mWindow makeKeyAndOrderFront:nil];
            } else {
                [mWindow orderOut:nil];
            }
            if (gWindowShown != NULL) {
                gWindowShown(bytes[n - 1] == 'S');
            }
        }
        return;
    }
    if (fd == gStopFd) {
        host::drainStopRequests();
    }
    gClosing = true;
    [mWindow performClose:nil];
}

@end

static void WatchTerminationSignals(id watcher) {
    for (int fd : {gStopFd, gEndedFd, gWindowFd}) {
        if (fd >= 0) {
            [[NSRunLoop currentRunLoop] addEvent:(void*)(intptr_t)fd
                                            type:ET_RDESC
                                         watcher:watcher
                                         forMode:NSDefaultRunLoopMode];
        }
    }
}

static void UnwatchTerminationSignals(void) {
    for (int fd : {gStopFd, gEndedFd, gWindowFd}) {
        if (fd >= 0) {
            [[NSRunLoop currentRunLoop] removeEvent:(void*)(intptr_t)fd
                                               type:ET_RDESC
                                            forMode:NSDefaultRunLoopMode
                                                all:YES];
        }
    }
}

static NSMenu* MakeMainMenu(void) {
    NSMenu* menu = [[[NSMenu alloc] initWithTitle:@"Tarnby"] autorelease];
    [menu addItemWithTitle:@"Close" action:@selector(performClose:) keyEquivalent:@"w"];
    [menu addItemWithTitle:@"Quit" action:@selector(terminate:) keyEquivalent:@"q"];
    return menu;
}

/* The window and its run; 0 when all went well. Throws host::Error for
 * what the core reports, after everything of the interface is gone. */
static int RunWindow(const Options* options, host::Unit& unit) {
    // Everything of the interface lives in this pool, so that the view and
    // its listeners are surely gone before the unit is closed.
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSView* view = nil;
    NSWindow* window = nil;
    TarnbyEditController* controller = nil;
    int result = 0;
    std::string failure;
    char why[512] = "";
    if (!TarnbyEditStartApplication(why, sizeof(why))) {
        Fail("cannot open the display (is DISPLAY set?): %s", why);
        result = 1;
    }
    if (result == 0 && options->screenshot == NULL) {
        // AppKit puts a SIGTERM handler of its own in place that ends the
        // program through -terminate:; ours closes the window instead, and
        // the controller turns a -terminate: into the same.
        controller = [[TarnbyEditController alloc] init];
        [NSApp setDelegate:(id)controller];
        gStopFd = host::catchStopRequests();
    }
    if (result == 0) {
        // Listener callbacks are bound to this thread's CF run loop; the
        // AppKit loop below has to drive it.
        CFRunLoopAttachToNSRunLoop();
        try {
            view = MakeEditorView(unit);
        } catch (const host::Error& e) {
            failure = e.what();
        }
        if (view == nil) {
            result = 1;
        }
    }
    if (result == 0) {
        NSString* title = @"Tarnby";
        if (!unit.component().name.empty()) {
            title = [NSString stringWithUTF8String:unit.component().name.c_str()];
        }
        NSRect frame = [view frame];
        window =
            [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, NSWidth(frame), NSHeight(frame))
                                        styleMask:NSTitledWindowMask | NSClosableWindowMask | NSMiniaturizableWindowMask
                                          backing:NSBackingStoreBuffered
                                            defer:NO];
        [window setReleasedWhenClosed:NO];
        [window setTitle:title];
        [window setContentView:view];
        [window center];

        if (options->screenshot != NULL) {
            // GNUstep draws a view only into a window that is on screen, and
            // reports X errors for windows shown before the application has
            // finished launching.
            [NSApp finishLaunching];
            [window orderFront:nil];
            [window display];
            result = WriteScreenshot(view, options->screenshot);
        } else {
            [window setDelegate:(id)controller];
            [NSApp setMainMenu:MakeMainMenu()];
            TarnbyEditSignalWatcher* signalWatcher = [[TarnbyEditSignalWatcher alloc] initWithWindow:window];
            [controller setSignalWatcher:signalWatcher];
            [signalWatcher release];
            [window makeKeyAndOrderFront:nil];
            [NSApp run];
            UnwatchTerminationSignals();
        }
    }

    [window setDelegate:nil];
    [NSApp setDelegate:nil];
    [window orderOut:nil];
    [window setContentView:nil];
    [window release];
    [view release];
    [controller release];
    [pool release];
    if (!failure.empty()) {
        throw host::Error(failure);
    }
    return result;
}

static host::OutputRules SaveRules(const Options* options) {
    host::OutputRules rules;
    rules.force = options->force != 0;
    if (options->preset != NULL) {
        rules.inputs.push_back(options->preset);
    }
    return rules;
}

static int RunEditor(const Options* options) {
    host::Component component = host::locateComponent(options->component != NULL ? options->component : "");
    host::Unit unit(component);
    host::Settings settings = options->settings;
    if (options->preset != NULL) {
        settings.presetPath = options->preset;
    }
    host::applySettings(unit, settings);
    int result = RunWindow(options, unit);
    if (result == 0 && options->save != NULL) {
        host::savePreset(unit, options->save, SaveRules(options));
    }
    unit.close();
    return result;
}

#ifdef TARNBY_HAVE_LIVE
static host::live::LiveProgram* gLiveProgram = NULL;

static void TellSessionManager(bool shown) {
    if (gLiveProgram != NULL) {
        gLiveProgram->windowShown(shown);
    }
}

/* The session, the window and the end: the exit status. */
static int PlayLive(const host::live::LiveOptions& live) {
    int result = 1;
    int windowPipe[2] = {-1, -1};
    try {
        host::live::LiveProgram program(live);
        // The session manager's show and hide come on the control thread;
        // the window is the main thread's, which a byte on a pipe wakes.
        if (getenv("NSM_URL") != NULL && pipe2(windowPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            const int writeEnd = windowPipe[1];
            program.setWindowControl([writeEnd](bool show) {
                char byte = show ? 'S' : 'H';
                ssize_t n = write(writeEnd, &byte, 1);
                (void)n;
            });
        }
        program.start();
        if (program.underSessionManager() && windowPipe[0] >= 0) {
            gWindowFd = windowPipe[0];
            gHideOnClose = true;
            gLiveProgram = &program;
            gWindowShown = TellSessionManager;
        }
        gEndedFd = program.endedFd();
        Options options;
        result = RunWindow(&options, program.unitRef());
        gEndedFd = -1;
        gWindowFd = -1;
        gWindowShown = NULL;
        gLiveProgram = NULL;
        // The window is gone; without one there is nothing to save.
        int finished = program.finish(result == 0);
        if (result == 0) {
            result = finished;
        }
    } catch (const host::UsageError& e) {
        Fail("%s (tarnby live --help lists the options)", e.what());
        result = 2;
    } catch (const host::Error& e) {
        Fail("%s", e.what());
        result = 1;
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
        result = 1;
    }
    for (int fd : windowPipe) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return result;
}

/* `tarnby live` with the editor: the JACK client of the live library plays
 * through the unit while the editor's window is up; closing the window, a
 * stop signal or the server's end stops it. */
static int RunLive(int argc, char** argv, char** envp) {
    gProgram = "tarnby";
    // The stop signals stay held (tarnby live holds them across the exec)
    // until our handler is in place after the toolkit's: one that comes
    // meanwhile waits, and closes the window as soon as it is up.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, sig);
    }
    sigprocmask(SIG_BLOCK, &stops, NULL);
    host::live::LiveOptions live;
    try {
        live = host::live::parseLiveOptions(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const host::Error& e) {
        Fail("%s (tarnby live --help lists the options)", e.what());
        return 2;
    }
    live.config.commandFd = STDIN_FILENO;
    _NSLog_printf_handler = FilterLog;

    char* gnustepArgv[] = {argv[0], NULL};
    GSInitializeProcess(1, gnustepArgv, envp);
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    // The display first: without one, nothing of JACK is touched.
    char why[512] = "";
    if (!TarnbyEditStartApplication(why, sizeof(why))) {
        Fail("cannot open the display (is DISPLAY set?): %s", why);
        Fail("without a display, tarnby live --no-editor plays with no window");
        [pool release];
        return 1;
    }
    gStopFd = host::catchStopRequests();
    sigprocmask(SIG_UNBLOCK, &stops, NULL);
    int result = PlayLive(live);
    [pool release];
    return result;
}
#endif

int main(int argc, char** argv, char** envp) {
    if (argc > 1 && strcmp(argv[1], "--embed") == 0) {
        _NSLog_printf_handler = FilterLog;
        return TarnbyEditRunEmbedded(argc, argv, envp, MakeEditorView);
    }
#ifdef TARNBY_HAVE_LIVE
    if (argc > 1 && strcmp(argv[1], "--live") == 0) {
        return RunLive(argc, argv, envp);
    }
#endif
    Options options;
    int wantsHelp = 0;
    int parsed = ParseOptions(argc, argv, &options, &wantsHelp);
    if (parsed != 0) {
        PrintUsage(stderr);
        return parsed;
    }
    if (wantsHelp) {
        PrintUsage(stdout);
        return 0;
    }
    try {
        // Before the window opens, not after the user has done the editing.
        if (options.save != NULL) {
            host::checkOutputTarget(options.save, SaveRules(&options));
        }
        if (options.screenshot != NULL) {
            if (!EndsWithPng(options.screenshot)) {
                Fail("--screenshot writes PNG only: the file name must end in .png, not '%s'", options.screenshot);
                return 2;
            }
            host::checkOutputTarget(options.screenshot);
        } else {
            // From the start, so that a signal that comes while the unit and
            // the editor are still being set up closes the window as soon as
            // it shows.
            gStopFd = host::catchStopRequests();
        }
    } catch (const host::Error& e) {
        Fail("%s", e.what());
        return 1;
    }

    const char* display = getenv("DISPLAY");
    if (options.screenshot != NULL && (display == NULL || *display == '\0') && !StartPrivateDisplay()) {
        return 1;
    }
    _NSLog_printf_handler = FilterLog;

    // GNUstep would take plain paths among the arguments for documents to
    // open; it only ever sees the program's name.
    char* gnustepArgv[] = {argv[0], NULL};
    GSInitializeProcess(1, gnustepArgv, envp);

    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    int result = 1;
    try {
        result = RunEditor(&options);
    } catch (const host::UsageError& e) {
        Fail("%s", e.what());
        result = 2;
    } catch (const host::Error& e) {
        Fail("%s", e.what());
        result = 1;
    } catch (const std::bad_alloc&) {
        Fail("out of memory");
        result = 1;
    }
    [pool release];
    EndPrivateDisplay();
    return result;
}
