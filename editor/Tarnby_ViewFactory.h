/*
 * The class the host asks for Tarnby's editor: it builds a Tarnby_UIView
 * from the bundle's layout file and attaches it to one unit instance.
 */
#import <Cocoa/Cocoa.h>
#import <AudioUnit/AUCocoaUIView.h>

@class Tarnby_UIView;

@interface Tarnby_ViewFactory : NSObject <AUCocoaUIBase>
{
    // Set by the layout file while it loads; nil again once the view has
    // been handed to the host.
    IBOutlet Tarnby_UIView* uiFreshlyLoadedView;
}

- (unsigned)interfaceVersion;
- (NSString*)description;
- (NSView*)uiViewForAudioUnit:(AudioUnit)inAudioUnit withSize:(NSSize)inPreferredSize;

@end
