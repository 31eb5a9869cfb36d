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

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct {
    const char* component;
    const char* preset;
    const char* save;
    const char* screenshot;
} Options;

static const char* gProgram = "tarnby-edit";

static void PrintUsage(FILE* to)
{
    fprintf(to,
            "usage: %s [--component PATH] [--preset FILE] [--save FILE] [--screenshot PNG]\n"
            "  --component PATH  open this component bundle instead of the one installed beside the program\n"
            "  --preset FILE     apply a saved state (.aupreset) before the editor opens\n"
            "  --save FILE       write the state as an .aupreset when the window closes\n"
            "  --screenshot PNG  draw the editor into a PNG file and exit at once\n",
            gProgram);
}

static void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", gProgram);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

static void FailStatus(const char* what, OSStatus status)
{
    Fail("%s failed: %d (%s)", what, (int)status, AudioUnitStatusDescription(status));
}

/* 0 when parsed, 2 for a usage error; *wantsHelp for --help. */
static int ParseOptions(int argc, char** argv, Options* options, int* wantsHelp)
{
    memset(options, 0, sizeof(*options));
    *wantsHelp = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char** slot = NULL;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            *wantsHelp = 1;
            return 0;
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

static OSType FourCharCodeFromString(const char* text)
{
    return ((OSType)(unsigned char)text[0] << 24) | ((OSType)(unsigned char)text[1] << 16) |
           ((OSType)(unsigned char)text[2] << 8) | (OSType)(unsigned char)text[3];
}

static OSStatus RegisterBundleAtPath(const char* path, AudioComponent* outComponent)
{
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8*)path, (CFIndex)strlen(path), 1);
    if (url == NULL) {
        return fnfErr;
    }
    OSStatus status = AudioComponentRegisterBundle(url, outComponent);
    CFRelease(url);
    return status;
}

/* The component given, else the one installed beside this program (the build
 * and install trees both keep bin/ next to lib/Components/), else whatever
 * the search path holds under Tarnby's codes. */
static AudioComponent FindComponent(const Options* options)
{
    AudioComponent component = NULL;
    if (options->component != NULL) {
        OSStatus status = RegisterBundleAtPath(options->component, &component);
        if (status != noErr || component == NULL) {
            Fail("cannot load the component bundle '%s': %d (%s)", options->component, (int)status,
                 AudioUnitStatusDescription(status));
            return NULL;
        }
        return component;
    }

    char executable[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", executable, sizeof(executable) - 1);
    if (length > 0) {
        executable[length] = '\0';
        char* slash = strrchr(executable, '/');
        if (slash != NULL) {
            *slash = '\0';
            char beside[PATH_MAX + 64];
            int written = snprintf(beside, sizeof(beside), "%s/../lib/Components/Tarnby.component", executable);
            if (written > 0 && (size_t)written < sizeof(beside) && access(beside, F_OK) == 0 && RegisterBundleAtPath(beside, &component) == noErr &&
                component != NULL) {
                return component;
            }
        }
    }

    AudioComponentDescription description;
    memset(&description, 0, sizeof(description));
    description.componentType = FourCharCodeFromString(TARNBY_COMPONENT_TYPE);
    description.componentSubType = FourCharCodeFromString(TARNBY_COMPONENT_SUBTYPE);
    description.componentManufacturer = FourCharCodeFromString(TARNBY_COMPONENT_MANUFACTURER);
    component = AudioComponentFindNext(NULL, &description);
    if (component == NULL) {
        Fail("no Tarnby component found beside the program nor in the component search path; "
             "give one with --component PATH");
    }
    return component;
}

static int ApplyPreset(AudioUnit unit, const char* path)
{
    NSData* bytes = [NSData dataWithContentsOfFile:[NSString stringWithUTF8String:path]];
    if (bytes == nil) {
        Fail("cannot read the preset '%s': %s", path, strerror(errno));
        return 1;
    }
    CFDataRef data = CFDataCreate(NULL, (const UInt8*)[bytes bytes], (CFIndex)[bytes length]);
    CFErrorRef error = NULL;
    CFPropertyListRef state = CFPropertyListCreateWithData(NULL, data, kCFPropertyListImmutable, NULL, &error);
    CFRelease(data);
    if (state == NULL) {
        Fail("the preset '%s' is damaged: it is not a property list", path);
        if (error != NULL) {
            CFRelease(error);
        }
        return 1;
    }
    OSStatus status = AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state,
                                           sizeof(state));
    CFRelease(state);
    if (status != noErr) {
        Fail("the unit refused the preset '%s': %d (%s)", path, (int)status, AudioUnitStatusDescription(status));
        return 1;
    }
    return 0;
}

static int SaveState(AudioUnit unit, const char* path)
{
    CFPropertyListRef state = NULL;
    UInt32 size = sizeof(state);
    OSStatus status =
        AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &state, &size);
    if (status != noErr || state == NULL) {
        FailStatus("reading the unit's state", status);
        return 1;
    }
    CFDataRef xml = CFPropertyListCreateData(NULL, state, kCFPropertyListXMLFormat_v1_0, 0, NULL);
    CFRelease(state);
    if (xml == NULL) {
        Fail("the unit's state cannot be written as a property list");
        return 1;
    }
    NSData* bytes = [NSData dataWithBytes:CFDataGetBytePtr(xml) length:(NSUInteger)CFDataGetLength(xml)];
    CFRelease(xml);
    // Written beside the target and renamed over it: a failed save never
    // leaves a half-written preset behind.
    if (![bytes writeToFile:[NSString stringWithUTF8String:path] atomically:YES]) {
        Fail("cannot write the state to '%s'", path);
        return 1;
    }
    return 0;
}

/* The editor's location as the unit tells it: bundle path and factory class. */
static int CopyEditorLocation(AudioUnit unit, NSString** outBundlePath, NSString** outClassName)
{
    UInt32 size = 0;
    Boolean writable = 0;
    OSStatus status =
        AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, &size, &writable);
    if (status != noErr || size < sizeof(AudioUnitCocoaViewInfo)) {
        Fail("the unit names no Cocoa editor: %d (%s)", (int)status, AudioUnitStatusDescription(status));
        return 1;
    }
    // The size is the unit's word: bounded before anything is allocated on it.
    const UInt32 maxSize = sizeof(CFURLRef) + 64 * sizeof(CFStringRef);
    if (size > maxSize) {
        Fail("the unit claims %u bytes for its editor location (property 31); at most %u are read", (unsigned)size,
             (unsigned)maxSize);
        return 1;
    }
    AudioUnitCocoaViewInfo* info = (AudioUnitCocoaViewInfo*)calloc(1, size);
    const UInt32 room = size;
    status = AudioUnitGetProperty(unit, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, info, &size);
    if (status != noErr) {
        free(info);
        FailStatus("reading the editor's location", status);
        return 1;
    }
    if (size > room || size < sizeof(AudioUnitCocoaViewInfo)) {
        free(info);
        Fail("the unit answered %u bytes for its editor location into room for %u", (unsigned)size, (unsigned)room);
        return 1;
    }
    UInt32 classCount = (UInt32)((size - sizeof(CFURLRef)) / sizeof(CFStringRef));

    char path[PATH_MAX];
    char className[256];
    Boolean havePath = info->mCocoaAUViewBundleLocation != NULL &&
                       CFURLGetFileSystemRepresentation(info->mCocoaAUViewBundleLocation, 1, (UInt8*)path,
                                                        sizeof(path));
    Boolean haveClass = classCount > 0 && info->mCocoaAUViewClass[0] != NULL &&
                        CFStringGetCString(info->mCocoaAUViewClass[0], className, sizeof(className),
                                           kCFStringEncodingUTF8);
    // What a get-property call hands out belongs to the caller.
    if (info->mCocoaAUViewBundleLocation != NULL) {
        CFRelease(info->mCocoaAUViewBundleLocation);
    }
    for (UInt32 i = 0; i < classCount; ++i) {
        if (info->mCocoaAUViewClass[i] != NULL) {
            CFRelease(info->mCocoaAUViewClass[i]);
        }
    }
    free(info);
    if (!havePath || !haveClass) {
        Fail("the unit's editor location is incomplete");
        return 1;
    }
    *outBundlePath = [NSString stringWithUTF8String:path];
    *outClassName = [NSString stringWithUTF8String:className];
    return 0;
}

static NSView* MakeEditorView(AudioUnit unit)
{
    NSString* bundlePath = nil;
    NSString* className = nil;
    if (CopyEditorLocation(unit, &bundlePath, &className) != 0) {
        return nil;
    }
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
    NSView* view = [[factory uiViewForAudioUnit:unit withSize:NSZeroSize] retain];
    [(id)factory release];
    if (view == nil) {
        Fail("the editor could not make its view");
    }
    return view;
}

static int WriteScreenshot(NSView* view, const char* path)
{
    NSRect bounds = [view bounds];
    NSBitmapImageRep* rep = [view bitmapImageRepForCachingDisplayInRect:bounds];
    if (rep == nil) {
        Fail("cannot make an image of the editor");
        return 1;
    }
    [view cacheDisplayInRect:bounds toBitmapImageRep:rep];
    NSData* png = [rep representationUsingType:NSPNGFileType properties:[NSDictionary dictionary]];
    if (png == nil || ![png writeToFile:[NSString stringWithUTF8String:path] atomically:YES]) {
        Fail("cannot write the screenshot to '%s'", path);
        return 1;
    }
    return 0;
}

static void WatchTerminationSignals(id watcher);

/* Ends the event loop when the window closes, and turns Quit into the same,
 * so that the state is saved and the unit closed on the way out. */
@interface TarnbyEditController : NSObject
{
    id mSignalWatcher;
}
- (void)setSignalWatcher:(id)watcher;
@end

@implementation TarnbyEditController

- (void)dealloc
{
    [mSignalWatcher release];
    [super dealloc];
}

- (void)setSignalWatcher:(id)watcher
{
    [watcher retain];
    [mSignalWatcher release];
    mSignalWatcher = watcher;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification
{
    (void)notification;
    // Only now: a -stop: sent while the application is still launching is
    // forgotten when its event loop starts.
    if (mSignalWatcher != nil) {
        WatchTerminationSignals(mSignalWatcher);
    }
}

- (void)_stop
{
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

- (void)windowWillClose:(NSNotification*)notification
{
    (void)notification;
    [self _stop];
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender
{
    (void)sender;
    [self _stop];
    return NSTerminateCancel;
}

@end

/* A terminal's Ctrl-C or a SIGTERM closes the window the way the user
 * would, so that --save still happens. The handler only writes to a pipe;
 * the run loop does the closing. */
static int gSignalPipe[2] = {-1, -1};

static void OnTerminationSignal(int signal)
{
    (void)signal;
    char byte = 1;
    ssize_t written = write(gSignalPipe[1], &byte, 1);
    (void)written;
}

@interface TarnbyEditSignalWatcher : NSObject <RunLoopEvents>
{
    NSWindow* mWindow;
}
- (id)initWithWindow:(NSWindow*)window;
@end

@implementation TarnbyEditSignalWatcher

- (id)initWithWindow:(NSWindow*)window
{
    if ((self = [super init]) != nil) {
        mWindow = window;
    }
    return self;
}

- (void)receivedEvent:(void*)data type:(RunLoopEventType)type extra:(void*)extra forMode:(NSString*)mode
{
    (void)data;
    (void)type;
    (void)extra;
    (void)mode;
    char bytes[16];
    ssize_t drained = read(gSignalPipe[0], bytes, sizeof(bytes));
    (void)drained;
    [mWindow performClose:nil];
}

@end

static void CatchTerminationSignals(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGHUP, &action, NULL);
}

/* From the start, so that a signal that comes while the unit and the
 * editor are still being set up closes the window as soon as it shows. */
static int PrepareTerminationSignals(void)
{
    if (pipe(gSignalPipe) != 0) {
        return 0;
    }
    fcntl(gSignalPipe[0], F_SETFL, O_NONBLOCK);
    fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
    CatchTerminationSignals();
    return 1;
}

static void WatchTerminationSignals(id watcher)
{
    if (gSignalPipe[0] < 0) {
        return;
    }
    [[NSRunLoop currentRunLoop] addEvent:(void*)(intptr_t)gSignalPipe[0]
                                    type:ET_RDESC
                                 watcher:watcher
                                 forMode:NSDefaultRunLoopMode];
}

static void UnwatchTerminationSignals(void)
{
    if (gSignalPipe[0] >= 0) {
        [[NSRunLoop currentRunLoop] removeEvent:(void*)(intptr_t)gSignalPipe[0]
                                           type:ET_RDESC
                                        forMode:NSDefaultRunLoopMode
                                            all:YES];
    }
}

static NSMenu* MakeMainMenu(void)
{
    NSMenu* menu = [[[NSMenu alloc] initWithTitle:@"Tarnby"] autorelease];
    [menu addItemWithTitle:@"Close" action:@selector(performClose:) keyEquivalent:@"w"];
    [menu addItemWithTitle:@"Quit" action:@selector(terminate:) keyEquivalent:@"q"];
    return menu;
}

static int DirectoryIsWritable(const char* path)
{
    char directory[PATH_MAX];
    snprintf(directory, sizeof(directory), "%s", path);
    char* slash = strrchr(directory, '/');
    if (slash == NULL) {
        return access(".", W_OK) == 0;
    }
    if (slash == directory) {
        slash[1] = '\0';
    } else {
        *slash = '\0';
    }
    return access(directory, W_OK) == 0;
}

static int RunEditor(const Options* options)
{
    AudioComponent component = FindComponent(options);
    if (component == NULL) {
        return 1;
    }
    AudioUnit unit = NULL;
    OSStatus status = AudioComponentInstanceNew(component, &unit);
    if (status != noErr) {
        FailStatus("opening the unit", status);
        return 1;
    }

    int result = 0;
    if (options->preset != NULL) {
        result = ApplyPreset(unit, options->preset);
    }

    // Everything of the interface lives in this pool, so that the view and
    // its listeners are surely gone before the unit is closed.
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSView* view = nil;
    NSWindow* window = nil;
    TarnbyEditController* controller = nil;
    if (result == 0) {
        @try {
            [NSApplication sharedApplication];
        } @catch (id exception) {
            Fail("cannot open the display (is DISPLAY set?): %s", [[exception description] UTF8String]);
            result = 1;
        }
    }
    if (result == 0 && options->screenshot == NULL) {
        // AppKit puts a SIGTERM handler of its own in place that ends the
        // program through -terminate:; ours closes the window instead, and
        // the controller turns a -terminate: into the same.
        controller = [[TarnbyEditController alloc] init];
        [NSApp setDelegate:(id)controller];
        CatchTerminationSignals();
    }
    if (result == 0) {
        // Listener callbacks are bound to this thread's CF run loop; the
        // AppKit loop below has to drive it.
        CFRunLoopAttachToNSRunLoop();
        view = MakeEditorView(unit);
        if (view == nil) {
            result = 1;
        }
    }
    if (result == 0) {
        CFStringRef name = NULL;
        NSString* title = @"Tarnby";
        if (AudioComponentCopyName(component, &name) == noErr && name != NULL) {
            char text[256];
            if (CFStringGetCString(name, text, sizeof(text), kCFStringEncodingUTF8)) {
                title = [NSString stringWithUTF8String:text];
            }
            CFRelease(name);
        }
        NSRect frame = [view frame];
        window = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, NSWidth(frame), NSHeight(frame))
                                             styleMask:NSTitledWindowMask | NSClosableWindowMask |
                                                       NSMiniaturizableWindowMask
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
    if (result == 0 && options->save != NULL) {
        result = SaveState(unit, options->save);
    }

    [window setDelegate:nil];
    [NSApp setDelegate:nil];
    [window orderOut:nil];
    [window setContentView:nil];
    [window release];
    [view release];
    [controller release];
    [pool release];

    status = AudioComponentInstanceDispose(unit);
    if (status != noErr && result == 0) {
        FailStatus("closing the unit", status);
        result = 1;
    }
    return result;
}

int main(int argc, char** argv, char** envp)
{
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
    if (options.save != NULL && !DirectoryIsWritable(options.save)) {
        Fail("cannot write to '%s': %s", options.save, strerror(errno));
        return 1;
    }
    if (options.screenshot == NULL) {
        PrepareTerminationSignals();
    }

    // GNUstep would take plain paths among the arguments for documents to
    // open; it only ever sees the program's name.
    char* gnustepArgv[] = {argv[0], NULL};
    GSInitializeProcess(1, gnustepArgv, envp);

    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    int result = RunEditor(&options);
    [pool release];
    return result;
}
