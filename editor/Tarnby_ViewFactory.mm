#import "Tarnby_ViewFactory.h"
#import "Tarnby_UIView.h"

@implementation Tarnby_ViewFactory

- (unsigned)interfaceVersion
{
    return 0;
}

- (NSString*)description
{
    return @" Cocoa View";
}

- (NSView*)uiViewForAudioUnit:(AudioUnit)inAudioUnit withSize:(NSSize)inPreferredSize
{
    // The layout decides the size; the host's preference is not used.
    (void)inPreferredSize;

    if (![NSBundle loadNibNamed:@"Tarnby_UIView" owner:self]) {
        NSLog(@"Unable to load nib for view.");
        return nil;
    }

    [uiFreshlyLoadedView setAU:inAudioUnit];

    // Loading left the view with one ownership held for us as the file's
    // owner; it passes to the host.
    NSView* returnView = uiFreshlyLoadedView;
    uiFreshlyLoadedView = nil;
    return [returnView autorelease];
}

@end
