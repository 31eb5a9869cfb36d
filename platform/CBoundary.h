// The framework stand-ins' exported functions are called from C, which no
// exception may cross. A function whose work can allocate runs that work
// through AnswerOnNoMemory, so that running out of memory answers the
// function's own failure value (memFullErr, NULL, 0) instead of throwing
// std::bad_alloc into its caller. Private to the platform libraries.
#ifndef TARNBY_PLATFORM_CBOUNDARY_H
#define TARNBY_PLATFORM_CBOUNDARY_H

#include <new>

namespace tarnby_platform {

template <class Result, class Work>
Result AnswerOnNoMemory(Result noMemory, Work&& work) noexcept
{
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return noMemory;
    }
}

} // namespace tarnby_platform

#endif
