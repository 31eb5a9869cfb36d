/*
 * The editor panel of the Tarnby echo: sliders and fields for the fourteen
 * parameters and the five filter bands, kept in step with one unit instance
 * through the host's Audio Unit calls and an event listener.
 */
#import <Cocoa/Cocoa.h>
#include <AudioUnit/AudioUnit.h>
#include <AudioToolbox/AudioToolbox.h>

#include "TarnbyIdentity.h"

@class Tarnby_FilterResponseView;

@interface Tarnby_UIView : NSView
{
    // Connected by the layout file and held by the view hierarchy, not by us.
    IBOutlet NSSlider* uiParamSlider0;
    IBOutlet NSSlider* uiParamSlider1;
    IBOutlet NSSlider* uiParamSlider2;
    IBOutlet NSSlider* uiParamSlider3;
    IBOutlet NSSlider* uiParamSlider4;
    IBOutlet NSSlider* uiParamSlider5;
    IBOutlet NSTextField* uiParamTextField0;
    IBOutlet NSTextField* uiParamTextField1;
    IBOutlet NSTextField* uiParamTextField2;
    IBOutlet NSTextField* uiParamTextField3;
    IBOutlet NSTextField* uiParamTextField4;
    IBOutlet NSTextField* uiParamTextField5;
    IBOutlet NSTextField* uiParamFIRTapTextField0;
    IBOutlet NSTextField* uiParamFIRTapTextField1;
    IBOutlet NSTextField* uiParamFIRTapTextField2;
    IBOutlet NSTextField* uiParamFIRTapTextField3;
    IBOutlet NSTextField* uiParamFIRTapTextField4;
    IBOutlet NSTextField* uiParamFIRTapTextField5;
    IBOutlet NSTextField* uiParamFIRTapTextField6;
    IBOutlet NSTextField* uiParamFIRTapTextField7;
    IBOutlet NSSlider* uiBandSlider0;
    IBOutlet NSSlider* uiBandSlider1;
    IBOutlet NSSlider* uiBandSlider2;
    IBOutlet NSSlider* uiBandSlider3;
    IBOutlet NSSlider* uiBandSlider4;
    IBOutlet NSTextField* uiBandValue0;
    IBOutlet NSTextField* uiBandValue1;
    IBOutlet NSTextField* uiBandValue2;
    IBOutlet NSTextField* uiBandValue3;
    IBOutlet NSTextField* uiBandValue4;

    AudioUnit mAU;                        // the host's; never owned
    AUEventListenerRef mAUEventListener;  // ours, from _addListeners to _removeListeners
    AudioUnitParameter parameter[kNumberOfParameters];
    AudioUnitProperty property[kNumberOfBands];

    // The plot of the loop filter beside the band controls; optional, so a
    // layout without it still works.
    IBOutlet Tarnby_FilterResponseView* uiFilterResponseView;
}

- (void)setAU:(AudioUnit)inAU;

- (IBAction)iaSliderParamChanged:(id)sender;
- (IBAction)iaBandValueChanged:(id)sender;

@end
