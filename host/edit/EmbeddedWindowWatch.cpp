#include "EmbeddedWindowWatch.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace {

// X errors are reported through one handler for the whole process, and
// GNUstep has its own in place. Ours stands in only around our own requests
// and a sync, so GNUstep's connection is never read meanwhile; errors of any
// other connection still go to the handler that was there.
Display* gTrapped = nullptr;
int gTrappedError = 0;
int (*gPreviousHandler)(Display*, XErrorEvent*) = nullptr;

int TrapError(Display* display, XErrorEvent* error) {
    if (display == gTrapped) {
        gTrappedError = error->error_code;
        return 0;
    }
    return gPreviousHandler != nullptr ? gPreviousHandler(display, error) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : mDisplay(display) {
        XSync(display, False);
        gTrapped = display;
        gTrappedError = 0;
        gPreviousHandler = XSetErrorHandler(TrapError);
    }
    ~ErrorTrap() { release(); }
    // The error code of the requests since the trap was set, 0 if none.
    int release() {
        if (gTrapped == mDisplay) {
            XSync(mDisplay, False);
            XSetErrorHandler(gPreviousHandler);
            gTrapped = nullptr;
            mError = gTrappedError;
        }
        return mError;
    }

private:
    Display* mDisplay;
    int mError = 0;
};

} // namespace

EmbeddedWindowWatch::~EmbeddedWindowWatch() {
    if (mDisplay != nullptr) XCloseDisplay(mDisplay);
}

bool EmbeddedWindowWatch::open(unsigned long parent, std::string& why) {
    mDisplay = XOpenDisplay(nullptr);
    if (mDisplay == nullptr) {
        why = "cannot open the display";
        return false;
    }
    mParent = parent;
    XWindowAttributes attributes;
    ErrorTrap trap(mDisplay);
    Status got = XGetWindowAttributes(mDisplay, parent, &attributes);
    if (trap.release() != 0 || got == 0) {
        why = "the window " + std::to_string(parent) + " to embed into does not exist";
        return false;
    }
    return true;
}

bool EmbeddedWindowWatch::reparent(unsigned long window, std::string& why) {
    mWindow = window;
    ErrorTrap trap(mDisplay);
    XSelectInput(mDisplay, window, StructureNotifyMask);
    XReparentWindow(mDisplay, window, mParent, 0, 0);
    if (int error = trap.release()) {
        char text[128] = "";
        XGetErrorText(mDisplay, error, text, sizeof text);
        why = std::string("cannot put the editor into the host's window: ") + text;
        return false;
    }
    return true;
}

bool EmbeddedWindowWatch::check() {
    if (mGone || mDisplay == nullptr) return false;
    while (XPending(mDisplay) > 0) {
        XEvent event;
        XNextEvent(mDisplay, &event);
        if (event.type == DestroyNotify && event.xdestroywindow.window == mWindow) mGone = true;
    }
    if (mGone) return false;

    ErrorTrap trap(mDisplay);
    Window child = 0;
    int x = 0, y = 0;
    Bool same = XTranslateCoordinates(mDisplay, mWindow, DefaultRootWindow(mDisplay), 0, 0, &x, &y, &child);
    XWindowAttributes attributes;
    Status got = XGetWindowAttributes(mDisplay, mWindow, &attributes);
    if (trap.release() != 0 || !same || got == 0) {
        mGone = true;
        return false;
    }
    if (mTold && x == mLastX && y == mLastY) return true;

    // What a window manager sends after moving a window: root coordinates.
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.send_event = True;
    event.xconfigure.display = mDisplay;
    event.xconfigure.event = mWindow;
    event.xconfigure.window = mWindow;
    event.xconfigure.x = x;
    event.xconfigure.y = y;
    event.xconfigure.width = attributes.width;
    event.xconfigure.height = attributes.height;
    event.xconfigure.border_width = 0;
    event.xconfigure.above = None;
    event.xconfigure.override_redirect = False;
    XSendEvent(mDisplay, mWindow, False, StructureNotifyMask, &event);
    XFlush(mDisplay);
    mLastX = x;
    mLastY = y;
    mTold = true;
    return true;
}
