// The echo kernel's float-to-integer conversion, with a defined result for
// every input, NaN and infinities included.
#ifndef TARNBY_ENGINE_TARNBYKERNELMATH_H
#define TARNBY_ENGINE_TARNBYKERNELMATH_H

#include <cstdint>

// The echo line's loop limit from delay x step length: truncated toward zero,
// 0 for negative values and NaN, and never more than the line's length, so
// that no delay value addresses the line at or past its end.
inline std::int32_t TarnbyLoopLimit(float product, std::int32_t echoLength)
{
    if (!(product > 0.0f)) return 0;
    if (product >= static_cast<float>(echoLength)) return echoLength;
    const std::int32_t limit = static_cast<std::int32_t>(product);
    return limit < echoLength ? limit : echoLength;
}

#endif
