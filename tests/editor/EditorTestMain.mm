// Every editor test process brings its own X server and a shared
// application object, and lets NSRunLoop drive the CF run loop as the
// editor's host does.
#import <Cocoa/Cocoa.h>
#include <AppKitGlue.h>
#include <gtest/gtest.h>

#include "XvfbServer.h"

#include <cstdlib>

extern char** environ;

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);

    // Listing the tests needs no display.
    bool listing = testing::GTEST_FLAG(list_tests);

    // GNUstep reads "-Key value" arguments as defaults and plain ones as
    // files to open; it gets only the program's name.
    char* gnustepArgv[] = {argv[0], nullptr};
    GSInitializeProcess(1, gnustepArgv, environ);

    XvfbServer xvfb;
    if (!listing) {
        if (!xvfb.start()) {
            fprintf(stderr, "%s\n", xvfb.error().c_str());
            return 1;
        }
        setenv("DISPLAY", xvfb.display().c_str(), 1);
    }

    int result;
    {
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        if (!listing) {
            [NSApplication sharedApplication];
            CFRunLoopAttachToNSRunLoop();
        }
        result = RUN_ALL_TESTS();
        if (!listing) {
            CFRunLoopDetachFromNSRunLoop();
        }
        [pool release];
    }
    xvfb.stop();
    return result;
}
