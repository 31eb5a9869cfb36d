/*
 * A picture of the echo's loop filter in dB: the response the unit reports
 * for the weights it plays at its rate (0 to half that rate, the rate
 * labelled), or, until it is given one, the bare eight taps at the 32 kHz
 * reference rate. It only shows what it is told; it talks to no unit.
 */
#import <Cocoa/Cocoa.h>

#include "TarnbyEchoConstants.h"

enum { kTarnbyFilterResponsePoints = 129 };

@interface Tarnby_FilterResponseView : NSView
{
    float mTaps[kTarnbyTapCount];                  // parameter values, -128..127 = -1..+0.99
    float mResponse[kTarnbyFilterResponsePoints];  // |W|, evenly from 0 to mResponseRate / 2
    unsigned mResponseCount;                       // 0: the bare taps are drawn
    double mResponseRate;
}

// Stores tap `index` (0..7; others are ignored) and redraws.
- (void)setTap:(unsigned)index value:(float)value;
- (float)tapAtIndex:(unsigned)index;

// The response of the weights in use at sampleRate: count magnitudes (at
// most kTarnbyFilterResponsePoints, at least 2), evenly from 0 Hz to half the
// rate. From then on it is what is drawn and measured.
- (void)setResponse:(const float*)magnitudes count:(unsigned)count sampleRate:(double)rate;
// The rate of the response drawn; 0 while the bare taps are.
- (double)responseRate;

// |H(f)| in dB at f Hz: of the response given (between its points, linearly),
// else of the filter the taps make at the reference rate; -infinity where it
// is exactly zero.
- (double)magnitudeDBAtFrequency:(double)hertz;

@end
