/*
 * A picture of the echo's loop filter: the magnitude response of the eight
 * taps at the 32 kHz reference rate, 0 to 16 kHz, in dB. It only shows what
 * it is told; it talks to no unit.
 */
#import <Cocoa/Cocoa.h>

enum { kTarnbyFilterTapCount = 8 };

@interface Tarnby_FilterResponseView : NSView
{
    float mTaps[kTarnbyFilterTapCount];  // parameter values, -128..127 = -1..+0.99
}

// Stores tap `index` (0..7; others are ignored) and redraws.
- (void)setTap:(unsigned)index value:(float)value;
- (float)tapAtIndex:(unsigned)index;

// |H(f)| in dB of the filter the taps make, f in Hz at the reference rate;
// -infinity where the response is exactly zero.
- (double)magnitudeDBAtFrequency:(double)hertz;

@end
