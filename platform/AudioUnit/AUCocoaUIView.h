/*
 * The protocol a Cocoa editor bundle's factory class adopts: the host finds
 * the class through kAudioUnitProperty_CocoaUI and asks it for a view of one
 * unit instance.
 */
#ifndef TARNBY_PLATFORM_AUCOCOAUIVIEW_H
#define TARNBY_PLATFORM_AUCOCOAUIVIEW_H

#import <AppKit/AppKit.h>
#import <AudioUnit/AudioUnit.h>

@protocol AUCocoaUIBase
/* The version of this protocol the factory implements. */
- (unsigned)interfaceVersion;
/* A new, autoreleased view bound to inAudioUnit; the host owns it. */
- (NSView*)uiViewForAudioUnit:(AudioUnit)inAudioUnit withSize:(NSSize)inPreferredSize;
@end

#endif
