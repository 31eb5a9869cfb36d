#include "SampleConversion.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

// The loops are written with the compiler's generic vectors, as many samples
// at a time as a register holds doubles, and built once per instruction set; the best one the processor runs
// is chosen once. Every build computes the same thing in the same double
// arithmetic: only the number of samples per instruction differs.
#define TARNBY_INLINE inline __attribute__((always_inline))
// The vector helpers are always inlined, so no vector crosses a call: the
// warning about how one would be passed without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace host {

namespace portable {
#define TARNBY_LANES 2
#include "SampleConversionLoops.inc"
#undef TARNBY_LANES
} // namespace portable

// Wider builds where GCC's target pragmas make them; elsewhere the portable one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TARNBY_X86_PATHS 1
#else
#define TARNBY_X86_PATHS 0
#endif
#if TARNBY_X86_PATHS
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3")
namespace x86_64_v3 {
#define TARNBY_LANES 4
#include "SampleConversionLoops.inc"
#undef TARNBY_LANES
} // namespace x86_64_v3
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("arch=x86-64-v4")
namespace x86_64_v4 {
#define TARNBY_LANES 8
#include "SampleConversionLoops.inc"
#undef TARNBY_LANES
} // namespace x86_64_v4
#pragma GCC pop_options
#endif

namespace {

bool always() { return true; }

#if TARNBY_X86_PATHS
bool runsV3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
}
bool runsV4() {
    __builtin_cpu_init();
    return runsV3() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq");
}
#endif

const ConversionPath& chosen() {
    static const ConversionPath* best = [] {
        for (const ConversionPath& p : conversionPaths())
            if (p.runsHere()) return &p;
        return &conversionPaths().back();
    }();
    return *best;
}

} // namespace

const std::vector<ConversionPath>& conversionPaths() {
    static const std::vector<ConversionPath> paths = {
#if TARNBY_X86_PATHS
        ConversionPath{"x86_64_v4", runsV4, x86_64_v4::quantizeInterleaved, x86_64_v4::quantizeInterleaved16,
                       x86_64_v4::firstNonFiniteFrame, x86_64_v4::shortsToFloats},
        ConversionPath{"x86_64_v3", runsV3, x86_64_v3::quantizeInterleaved, x86_64_v3::quantizeInterleaved16,
                       x86_64_v3::firstNonFiniteFrame, x86_64_v3::shortsToFloats},
#endif
        ConversionPath{"portable", always, portable::quantizeInterleaved, portable::quantizeInterleaved16,
                       portable::firstNonFiniteFrame, portable::shortsToFloats},
    };
    return paths;
}

uint64_t quantizeInterleaved(const float* left, const float* right, size_t frames, int bits, int32_t* out) {
    return chosen().quantize(left, right, frames, bits, out);
}

uint64_t quantizeInterleaved16(const float* left, const float* right, size_t frames, int16_t* out) {
    return chosen().quantize16(left, right, frames, out);
}

int64_t firstNonFiniteFrame(const float* left, const float* right, size_t frames) {
    return chosen().firstNonFinite(left, right, frames);
}

void shortsToFloats(const int16_t* in, size_t frames, int channels, float* left, float* right) {
    chosen().shortsToFloats(in, frames, channels, left, right);
}

} // namespace host
