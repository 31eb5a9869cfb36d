#import "Tarnby_FilterResponseView.h"

#include <math.h>
#include <string.h>

static const double kTapScale = kTarnbyParameterScale;
static const double kTopDB = 18.0;  // eight taps at full scale sum to about +18 dB
static const double kBottomDB = -36.0;
static const double kDBStep = 6.0;
static const double kKHzStep = 2.0;

@implementation Tarnby_FilterResponseView

- (void)setTap:(unsigned)index value:(float)value
{
    if (index >= kTarnbyTapCount) {
        return;
    }
    mTaps[index] = value;
    [self setNeedsDisplay:YES];
}

- (float)tapAtIndex:(unsigned)index
{
    return index < kTarnbyTapCount ? mTaps[index] : 0.0f;
}

- (void)setResponse:(const float*)magnitudes count:(unsigned)count sampleRate:(double)rate
{
    if (magnitudes == NULL || count < 2 || count > kTarnbyFilterResponsePoints || !(rate > 0.0)) {
        return;
    }
    memcpy(mResponse, magnitudes, count * sizeof(float));
    mResponseCount = count;
    mResponseRate = rate;
    [self setNeedsDisplay:YES];
}

- (double)responseRate
{
    return mResponseCount > 0 ? mResponseRate : 0.0;
}

- (double)magnitudeDBAtFrequency:(double)hertz
{
    if (mResponseCount > 0) {
        double position = hertz / (mResponseRate / 2.0) * (mResponseCount - 1);
        if (!(position > 0.0)) {
            position = 0.0;
        }
        if (position > mResponseCount - 1) {
            position = mResponseCount - 1;
        }
        unsigned below = (unsigned)position;
        if (below >= mResponseCount - 1) {
            below = mResponseCount - 2;
        }
        double fraction = position - below;
        double magnitude = mResponse[below] * (1.0 - fraction) + mResponse[below + 1] * fraction;
        return magnitude > 0.0 ? 20.0 * log10(magnitude) : -INFINITY;
    }
    double omega = 2.0 * M_PI * hertz / kTarnbyReferenceRate;
    double re = 0.0;
    double im = 0.0;
    for (unsigned n = 0; n < kTarnbyTapCount; ++n) {
        double a = mTaps[n] * kTapScale;
        re += a * cos(omega * n);
        im -= a * sin(omega * n);
    }
    double magnitude = sqrt(re * re + im * im);
    return magnitude > 0.0 ? 20.0 * log10(magnitude) : -INFINITY;
}

- (BOOL)isOpaque
{
    return YES;
}

- (NSRect)_plotRect
{
    NSRect bounds = [self bounds];
    // Room on the left for the dB labels and below for the kHz labels.
    return NSMakeRect(NSMinX(bounds) + 34.0, NSMinY(bounds) + 20.0, NSWidth(bounds) - 44.0, NSHeight(bounds) - 28.0);
}

- (CGFloat)_yForDB:(double)dB inRect:(NSRect)plot
{
    if (!(dB > kBottomDB)) {
        dB = kBottomDB;  // also catches -infinity
    }
    if (dB > kTopDB) {
        dB = kTopDB;
    }
    return NSMinY(plot) + (CGFloat)((dB - kBottomDB) / (kTopDB - kBottomDB)) * NSHeight(plot);
}

// Every 6 dB, the 0 dB line stronger, a label every 12 dB.
- (void)_drawLevelGridInRect:(NSRect)plot attributes:(NSDictionary*)labelAttributes
{
    for (double dB = kBottomDB; dB <= kTopDB + 1e-9; dB += kDBStep) {
        CGFloat y = [self _yForDB:dB inRect:plot];
        [[NSColor colorWithCalibratedWhite:(dB == 0.0 ? 0.55 : 0.85) alpha:1.0] set];
        NSRectFill(NSMakeRect(NSMinX(plot), y, NSWidth(plot), 1.0));
        if (fmod(dB, 12.0) == 0.0) {
            NSString* label = [NSString stringWithFormat:@"%+.0f", dB];
            if (dB == 0.0) {
                label = @"0 dB";
            }
            NSSize size = [label sizeWithAttributes:labelAttributes];
            [label drawAtPoint:NSMakePoint(NSMinX(plot) - size.width - 3.0, y - size.height / 2.0)
                withAttributes:labelAttributes];
        }
    }
}

// A line every 2 kHz up to 16 kHz, wider steps for higher rates; a label on
// every other one, kept inside the bounds.
- (void)_drawFrequencyGridInRect:(NSRect)plot rate:(double)rate attributes:(NSDictionary*)labelAttributes
{
    NSRect bounds = [self bounds];
    double nyquistKHz = rate / 2000.0;
    double step = kKHzStep;
    while (nyquistKHz / step > 10.0) {
        step *= 2.0;
    }
    for (double kHz = 0.0; kHz <= nyquistKHz + 1e-9; kHz += step) {
        CGFloat x = NSMinX(plot) + (CGFloat)(kHz / nyquistKHz) * (NSWidth(plot) - 1.0);
        [[NSColor colorWithCalibratedWhite:0.85 alpha:1.0] set];
        NSRectFill(NSMakeRect(x, NSMinY(plot), 1.0, NSHeight(plot)));
        if (fmod(kHz, 2.0 * step) == 0.0) {
            NSString* label = kHz == nyquistKHz ? [NSString stringWithFormat:@"%.0f kHz", kHz]
                                                : [NSString stringWithFormat:@"%.0f", kHz];
            NSSize size = [label sizeWithAttributes:labelAttributes];
            CGFloat left = x - size.width / 2.0;
            if (left + size.width > NSMaxX(bounds)) {
                left = NSMaxX(bounds) - size.width - 1.0;
            }
            [label drawAtPoint:NSMakePoint(left, NSMinY(plot) - size.height - 3.0) withAttributes:labelAttributes];
        }
    }
}

// The response, one point per horizontal pixel.
- (void)_drawResponseInRect:(NSRect)plot rate:(double)rate
{
    NSBezierPath* curve = [NSBezierPath bezierPath];
    int columns = (int)NSWidth(plot);
    for (int column = 0; column <= columns; ++column) {
        double hertz = (rate / 2.0) * column / (columns > 0 ? columns : 1);
        NSPoint point = NSMakePoint(NSMinX(plot) + column, [self _yForDB:[self magnitudeDBAtFrequency:hertz]
                                                                  inRect:plot]);
        if (column == 0) {
            [curve moveToPoint:point];
        } else {
            [curve lineToPoint:point];
        }
    }
    [curve setLineWidth:2.0];
    [[NSColor colorWithCalibratedRed:0.10 green:0.35 blue:0.75 alpha:1.0] set];
    [curve stroke];
}

- (void)drawRect:(NSRect)dirtyRect
{
    (void)dirtyRect;
    NSRect plot = [self _plotRect];
    [[NSColor colorWithCalibratedWhite:0.97 alpha:1.0] set];
    NSRectFill([self bounds]);
    [[NSColor whiteColor] set];
    NSRectFill(plot);

    NSDictionary* labelAttributes =
        [NSDictionary dictionaryWithObjectsAndKeys:[NSFont systemFontOfSize:9.0], NSFontAttributeName,
                                                   [NSColor darkGrayColor], NSForegroundColorAttributeName, nil];
    double rate = mResponseCount > 0 ? mResponseRate : kTarnbyReferenceRate;
    [self _drawLevelGridInRect:plot attributes:labelAttributes];
    [self _drawFrequencyGridInRect:plot rate:rate attributes:labelAttributes];

    // Which filter this is: the one played at the unit's rate, or the taps.
    NSString* title = mResponseCount > 0 ? [NSString stringWithFormat:@"as played at %.0f Hz", rate]
                                         : [NSString stringWithFormat:@"taps at %.0f Hz", kTarnbyReferenceRate];
    NSSize titleSize = [title sizeWithAttributes:labelAttributes];
    [title drawAtPoint:NSMakePoint(NSMaxX(plot) - titleSize.width - 3.0, NSMaxY(plot) - titleSize.height - 2.0)
        withAttributes:labelAttributes];

    [self _drawResponseInRect:plot rate:rate];
    [[NSColor grayColor] set];
    NSFrameRect(plot);
}

@end
