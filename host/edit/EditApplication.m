#import <Cocoa/Cocoa.h>
#include "EditApplication.h"

int TarnbyEditStartApplication(char* why, size_t size) {
    @try {
        [NSApplication sharedApplication];
    } @catch (id exception) {
        snprintf(why, size, "%s", [[exception description] UTF8String]);
        return 0;
    }
    return 1;
}
