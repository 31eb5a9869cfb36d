// The echo kernel's float-to-integer conversion, with a defined result for
// every input, NaN and infinities included.
#ifndef TARNBY_ENGINE_TARNBYKERNELMATH_H
#define TARNBY_ENGINE_TARNBYKERNELMATH_H

#include <CoreFoundation/CoreFoundation.h>

// The echo line's loop limit from delay x step length: truncated toward zero,
// 0 for negative values and NaN, and never more than the line's length, so
// that no delay value addresses the line at or past its end.
inline SInt32 TarnbyLoopLimit(float product, SInt32 echoLength)
{
    if (!(product > 0.0f)) return 0;
    if (product >= static_cast<float>(echoLength)) return echoLength;
    const SInt32 limit = static_cast<SInt32>(product);
    return limit < echoLength ? limit : echoLength;
}

#endif
