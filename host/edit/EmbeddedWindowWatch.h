// The X side of tarnby-edit's embedded mode, on an X connection of its own
// (selecting events on GNUstep's connection would replace GNUstep's own
// selection): puts the editor's window into the host's, notices when that
// window is gone, and keeps GNUstep's idea of where the window lies on the
// screen true. GNUstep learns nothing of a move of the host's window, nor of
// the reparenting itself, and would map the pointer by the old position.
#ifndef TARNBY_HOST_EDIT_EMBEDDED_WINDOW_WATCH_H
#define TARNBY_HOST_EDIT_EMBEDDED_WINDOW_WATCH_H

#include <string>

struct _XDisplay;

class EmbeddedWindowWatch {
public:
    EmbeddedWindowWatch() = default;
    ~EmbeddedWindowWatch();
    EmbeddedWindowWatch(const EmbeddedWindowWatch&) = delete;
    EmbeddedWindowWatch& operator=(const EmbeddedWindowWatch&) = delete;

    // Opens the connection (DISPLAY) and checks that parent is a window.
    bool open(unsigned long parent, std::string& why);
    // Puts window (not yet mapped) at (0, 0) inside the parent; the server
    // has done it when this returns.
    bool reparent(unsigned long window, std::string& why);
    // Handles what the server reported and compares the window's position on
    // the root window with the last one told; when it moved, tells GNUstep
    // by a synthetic ConfigureNotify, as a window manager would. False once
    // the window is gone (the host destroyed it or its parent).
    bool check();

private:
    _XDisplay* mDisplay = nullptr;
    unsigned long mParent = 0;
    unsigned long mWindow = 0;
    int mLastX = 0, mLastY = 0;
    bool mTold = false;
    bool mGone = false;
};

#endif
