// Scoped flush-to-zero / denormals-are-zero for one render: subnormal
// operands read as 0 and subnormal results become 0 while it lives, and the
// caller's floating-point mode is restored when it goes. No system call.
#ifndef TARNBY_AUBASE_FLOATINGPOINTMODEGUARD_H
#define TARNBY_AUBASE_FLOATINGPOINTMODEGUARD_H

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

class FloatingPointModeGuard {
public:
    FloatingPointModeGuard()
    {
#if defined(__x86_64__) || defined(__i386__)
        mSaved = _mm_getcsr();
        // FTZ is bit 15, DAZ bit 6 of MXCSR.
        _mm_setcsr(mSaved | 0x8000u | 0x0040u);
#elif defined(__aarch64__)
        uint64_t fpcr;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
        mSaved = fpcr;
        // FZ is bit 24 of FPCR; AArch64 flushes inputs and outputs with it.
        fpcr |= (uint64_t(1) << 24);
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#elif defined(__arm__) && defined(__ARM_FP)
        uint32_t fpscr;
        __asm__ __volatile__("vmrs %0, fpscr" : "=r"(fpscr));
        mSaved = fpscr;
        fpscr |= (uint32_t(1) << 24);
        __asm__ __volatile__("vmsr fpscr, %0" : : "r"(fpscr));
#endif
    }
    ~FloatingPointModeGuard()
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_setcsr(static_cast<unsigned>(mSaved));
#elif defined(__aarch64__)
        uint64_t fpcr = mSaved;
        __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#elif defined(__arm__) && defined(__ARM_FP)
        uint32_t fpscr = static_cast<uint32_t>(mSaved);
        __asm__ __volatile__("vmsr fpscr, %0" : : "r"(fpscr));
#endif
    }
    FloatingPointModeGuard(const FloatingPointModeGuard&) = delete;
    FloatingPointModeGuard& operator=(const FloatingPointModeGuard&) = delete;

private:
    uint64_t mSaved = 0;
};

#endif
