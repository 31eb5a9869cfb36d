#import "Tarnby_UIView.h"
#import "Tarnby_FilterResponseView.h"

#include "TarnbyIdentity.h"

#include <math.h>
#include <string.h>

enum {
    kNumberOfSliderParameters = kParam_echodelay + 1,  // the taps have only fields
    kDelayParameter = kParam_echodelay,
    kFirstTapParameter = kParam_firC0
};

// The plot holds every point the unit reports.
static_assert(int(kTarnbyResponsePoints) <= int(kTarnbyFilterResponsePoints), "the plot must hold the unit's response");

// One delay step is 512 samples at 32000 Hz: 16 ms.
static const Float32 kMillisecondsPerDelayStep = Float32(1000.0 * kTarnbySamplesPerStep / kTarnbyReferenceRate);

// Every listener call and parameter read is checked; a failure goes to the
// current assertion handler, which by default logs and raises.
#define TARNBY_VERIFY_NOERR(status, message)                                                                           \
    do {                                                                                                               \
        if ((status) != noErr) {                                                                                       \
            [[NSAssertionHandler currentHandler]                                                                       \
                handleFailureInMethod:_cmd                                                                             \
                               object:self                                                                             \
                                 file:[[NSString stringWithUTF8String:__FILE__] lastPathComponent]                     \
                           lineNumber:__LINE__                                                                         \
                          description:@"%@", (message)];                                                               \
        }                                                                                                              \
    } while (0)

@interface Tarnby_UIView (Private)
- (void)_addListeners;
- (void)_removeListeners;
- (void)_synchronizeUIWithParameterValues;
- (void)_refreshResponse;
- (void)_eventListener:(void*)inObject event:(const AudioUnitEvent*)inEvent value:(Float32)inValue;
@end

static void EventListenerDispatcher(void* inRefCon, void* inObject, const AudioUnitEvent* inEvent,
                                    UInt64 inEventHostTime, Float32 inParameterValue)
{
    (void)inEventHostTime;
    Tarnby_UIView* view = (Tarnby_UIView*)inRefCon;
    [view _eventListener:inObject event:inEvent value:inParameterValue];
}

static AudioUnitEvent ParameterEvent(const AudioUnitParameter& inParameter)
{
    AudioUnitEvent event;
    memset(&event, 0, sizeof(event));
    event.mEventType = kAudioUnitEvent_ParameterValueChange;
    event.mArgument.mParameter = inParameter;
    return event;
}

static AudioUnitEvent PropertyEvent(const AudioUnitProperty& inProperty)
{
    AudioUnitEvent event;
    memset(&event, 0, sizeof(event));
    event.mEventType = kAudioUnitEvent_PropertyChange;
    event.mArgument.mProperty = inProperty;
    return event;
}

@implementation Tarnby_UIView

- (void)setAU:(AudioUnit)inAU
{
    if (mAU != NULL) {
        [self _removeListeners];
    }
    mAU = inAU;
    [self _addListeners];
    [self _synchronizeUIWithParameterValues];
}

- (void)dealloc
{
    // A view that was never attached, or whose listener could not be made,
    // has nothing to remove; removing anyway would only raise assertions
    // from inside dealloc.
    if (mAUEventListener != NULL) {
        [self _removeListeners];
    }
    [super dealloc];
}

- (IBAction)iaSliderParamChanged:(id)sender
{
    NSSlider* sliders[kNumberOfSliderParameters] = {uiParamSlider0, uiParamSlider1, uiParamSlider2,
                                                    uiParamSlider3, uiParamSlider4, uiParamSlider5};
    NSTextField* fields[kNumberOfSliderParameters] = {uiParamTextField0, uiParamTextField1, uiParamTextField2,
                                                      uiParamTextField3, uiParamTextField4, uiParamTextField5};

    SInt32 tag = (SInt32)[sender tag];
    Float32 value = floorf([sender floatValue]);

    // The tag indexes the parameter records; a control with a tag outside
    // them is a layout mistake and must not reach past the array.
    if (tag < 0 || tag >= kNumberOfParameters) {
        return;
    }

    // A typed value beyond the range the unit publishes sets the nearest end
    // of it, and the control that sent it then shows that end; one that is
    // not a number changes nothing.
    Float32 wanted = value;
    AudioUnitParameterInfo info;
    memset(&info, 0, sizeof(info));
    UInt32 infoSize = sizeof(info);
    if (AudioUnitGetProperty(mAU, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, (AudioUnitElement)tag,
                             &info, &infoSize) == noErr) {
        if ((info.flags & kAudioUnitParameterFlag_HasCFNameString) &&
            (info.flags & kAudioUnitParameterFlag_CFNameRelease) && info.cfNameString != NULL) {
            CFRelease(info.cfNameString);
        }
        if (isnan(value)) {
            Float32 current = 0.0f;
            if (AudioUnitGetParameter(mAU, (AudioUnitParameterID)tag, kAudioUnitScope_Global, 0, &current) != noErr) {
                return;
            }
            value = current;
        }
        if (value < info.minValue) {
            value = info.minValue;
        }
        if (value > info.maxValue) {
            value = info.maxValue;
        }
    }
    if (!(value == wanted)) {
        if ([sender isKindOfClass:[NSSlider class]]) {
            [sender setFloatValue:value];
        } else {
            [sender setStringValue:[[NSNumber numberWithFloat:value + 0.0f] stringValue]];
        }
    }

    if (tag < kDelayParameter) {
        if (sender == sliders[tag]) {
            [fields[tag] setFloatValue:value];
        } else {
            [sliders[tag] setFloatValue:value];
        }
    } else if (tag == kDelayParameter) {
        [uiParamTextField5 setFloatValue:value * kMillisecondsPerDelayStep];
    }

    OSStatus status = AUParameterSet(mAUEventListener, sender, &parameter[tag], value, 0);
    TARNBY_VERIFY_NOERR(status, @"[Tarnby_UIView iaSliderParamChanged:] AUParameterSet()");
}

- (IBAction)iaBandValueChanged:(id)sender
{
    NSSlider* bandSliders[kNumberOfBands] = {uiBandSlider0, uiBandSlider1, uiBandSlider2, uiBandSlider3, uiBandSlider4};
    NSTextField* bandFields[kNumberOfBands] = {uiBandValue0, uiBandValue1, uiBandValue2, uiBandValue3, uiBandValue4};

    NSInteger band = [sender tag];
    Float32 value = [sender floatValue];

    if (band < 0 || band >= kNumberOfBands) {
        return;
    }

    if (sender == bandSliders[band]) {
        [bandFields[band] setFloatValue:value];
    } else {
        [bandSliders[band] setFloatValue:value];
    }

    // A value the unit refuses simply stays on the controls.
    AudioUnitSetProperty(mAU, (AudioUnitPropertyID)(kProperty_Band0 + band), kAudioUnitScope_Global, 0, &value,
                         sizeof(value));
}

@end

@implementation Tarnby_UIView (Private)

- (void)_addListeners
{
    OSStatus status = AUEventListenerCreate(EventListenerDispatcher, self, CFRunLoopGetCurrent(), kCFRunLoopDefaultMode,
                                            0.05f, 0.05f, &mAUEventListener);
    TARNBY_VERIFY_NOERR(status, @"[Tarnby_UIView _addListeners] AUEventListenerCreate()");

    for (UInt32 i = 0; i < kNumberOfParameters; ++i) {
        parameter[i].mAudioUnit = mAU;
        parameter[i].mParameterID = i;
        parameter[i].mScope = kAudioUnitScope_Global;
        parameter[i].mElement = 0;

        AudioUnitEvent event = ParameterEvent(parameter[i]);
        status = AUEventListenerAddEventType(mAUEventListener, self, &event);
        TARNBY_VERIFY_NOERR(status, @"[Tarnby_UIView _addListeners] AUEventListenerAddEventType()");
    }

    for (UInt32 i = 0; i < kNumberOfBands; ++i) {
        property[i].mAudioUnit = mAU;
        property[i].mPropertyID = kProperty_Band0 + i;
        property[i].mScope = kAudioUnitScope_Global;
        property[i].mElement = 0;

        AudioUnitEvent event = PropertyEvent(property[i]);
        status = AUEventListenerAddEventType(mAUEventListener, self, &event);
        TARNBY_VERIFY_NOERR(status, @"[Tarnby_UIView _addListeners] AUEventListenerAddEventType()");
    }
}

- (void)_removeListeners
{
    OSStatus status;

    for (UInt32 i = 0; i < kNumberOfBands; ++i) {
        AudioUnitEvent event = PropertyEvent(property[i]);
        status = AUEventListenerRemoveEventType(mAUEventListener, self, &event);
        TARNBY_VERIFY_NOERR(status, @"[Tarnby_UIView _removeListeners] AUEventListenerRemoveEventType()");
    }

    for (UInt32 i = 0; i < kNumberOfParameters; ++i) {
        status = AUListenerRemoveParameter(mAUEventListener, self, &parameter[i]);
        TARNBY_VERIFY_NOERR(status, @"[Tarnby_UIView _removeListeners] AUListenerRemoveParameter()");
    }

    status = AUListenerDispose(mAUEventListener);
    TARNBY_VERIFY_NOERR(status, @"[Tarnby_UIView _removeListeners] AUListenerDispose()");

    mAUEventListener = NULL;
    mAU = NULL;
}

- (void)_synchronizeUIWithParameterValues
{
    for (UInt32 i = 0; i < kNumberOfParameters; ++i) {
        Float32 value = 0.0f;
        OSStatus status = AudioUnitGetParameter(mAU, parameter[i].mParameterID, kAudioUnitScope_Global, 0, &value);
        TARNBY_VERIFY_NOERR(status, @"[Tarnby_UIView synchronizeUIWithParameterValues] (x.1)");

        AudioUnitEvent event = ParameterEvent(parameter[i]);
        [self _eventListener:self event:&event value:value];
    }

    // Band values are read by the handler itself.
    for (UInt32 i = 0; i < kNumberOfBands; ++i) {
        AudioUnitEvent event = PropertyEvent(property[i]);
        [self _eventListener:self event:&event value:0.0f];
    }
}

// The plot shows the response of the weights the unit plays at its rate;
// a unit that cannot say leaves it drawing the bare taps.
- (void)_refreshResponse
{
    if (uiFilterResponseView == nil || mAU == NULL) {
        return;
    }
    TarnbyEchoResponse response;
    UInt32 size = sizeof(response);
    if (AudioUnitGetProperty(mAU, kProperty_EchoResponse, kAudioUnitScope_Global, 0, &response, &size) == noErr &&
        size == sizeof(response)) {
        [uiFilterResponseView setResponse:response.magnitude
                                    count:kTarnbyResponsePoints
                               sampleRate:response.sampleRate];
    }
}

- (void)_eventListener:(void*)inObject event:(const AudioUnitEvent*)inEvent value:(Float32)inValue
{
    (void)inObject;

    switch (inEvent->mEventType) {
    case kAudioUnitEvent_ParameterValueChange: {
        NSSlider* sliders[kNumberOfSliderParameters] = {uiParamSlider0, uiParamSlider1, uiParamSlider2,
                                                        uiParamSlider3, uiParamSlider4, uiParamSlider5};
        NSTextField* fields[kNumberOfParameters] = {
            uiParamTextField0,       uiParamTextField1,       uiParamTextField2,       uiParamTextField3,
            uiParamTextField4,       uiParamTextField5,       uiParamFIRTapTextField0, uiParamFIRTapTextField1,
            uiParamFIRTapTextField2, uiParamFIRTapTextField3, uiParamFIRTapTextField4, uiParamFIRTapTextField5,
            uiParamFIRTapTextField6, uiParamFIRTapTextField7};

        AudioUnitParameterID paramID = inEvent->mArgument.mParameter.mParameterID;
        if (paramID < kNumberOfSliderParameters) {
            [sliders[paramID] setFloatValue:inValue];
        }
        if (paramID < kNumberOfParameters) {
            // + 0 turns -0 into 0: a tap of "-0" reads as a mistake.
            Float32 shown = ((paramID == kDelayParameter) ? inValue * kMillisecondsPerDelayStep : inValue) + 0.0f;
            [fields[paramID] setStringValue:[[NSNumber numberWithFloat:shown] stringValue]];
            if (paramID >= kFirstTapParameter) {
                [uiFilterResponseView setTap:paramID - kFirstTapParameter value:shown];
                [self _refreshResponse];
            }
        }
        break;
    }
    case kAudioUnitEvent_PropertyChange: {
        NSSlider* bandSliders[kNumberOfBands] = {uiBandSlider0, uiBandSlider1, uiBandSlider2, uiBandSlider3,
                                                 uiBandSlider4};
        NSTextField* bandFields[kNumberOfBands] = {uiBandValue0, uiBandValue1, uiBandValue2, uiBandValue3,
                                                   uiBandValue4};

        AudioUnitPropertyID propertyID = inEvent->mArgument.mProperty.mPropertyID;
        Float32 bandValue = 0.0f;
        UInt32 size = sizeof(bandValue);
        OSStatus status = AudioUnitGetProperty(mAU, propertyID, kAudioUnitScope_Global, 0, &bandValue, &size);

        UInt32 band = propertyID - kProperty_Band0;
        // When the unit cannot tell us the band value the controls keep
        // what they show rather than display a value nobody set.
        if (band < kNumberOfBands && status == noErr && size == sizeof(bandValue)) {
            [bandSliders[band] setFloatValue:bandValue];
            [bandFields[band] setStringValue:[[NSNumber numberWithFloat:bandValue + 0.0f] stringValue]];
        }
        break;
    }
    default: break;
    }
}

@end
