#import <Foundation/Foundation.h>
#include "CatchException.h"

NSException* TarnbyCatchException(void (*body)(void* context), void* context)
{
    @try {
        body(context);
    } @catch (NSException* exception) {
        return [[exception retain] autorelease];
    }
    return nil;
}
