// How a host shows the plug-in's values, and reads them back from what a
// user types: levels and feedback as percent with their sign ("-54.7 %"),
// the delay in milliseconds ("96 ms"), taps as whole numbers, bands as
// factors. The values themselves stay the host's (levels -1..127/128, the
// delay in steps), so saved automation keeps its meaning.
#ifndef TARNBY_FORMATS_TARNBY_DISPLAY_H
#define TARNBY_FORMATS_TARNBY_DISPLAY_H

#include "TarnbyParameterLayout.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

constexpr double kTarnbyDelayStepMs = 16.0;
constexpr uint32_t kTarnbyDelayIndex = 5;

// The five bands' names with the frequencies they shape (at the echo's
// reference rate).
inline const char* TarnbyBandName(uint32_t band) {
    static const char* const names[kTarnbyBandCount] = {"Band 1 (0 Hz)", "Band 2 (2 kHz)", "Band 3 (4 kHz)",
                                                        "Band 4 (6-8 kHz)", "Band 5 (10-16 kHz)"};
    return band < kTarnbyBandCount ? names[band] : "";
}

// The text of plug-in parameter index at host value v; false for one it does
// not format (the bypass).
inline bool TarnbyValueText(uint32_t index, double v, char* out, size_t size) {
    if (!out || size == 0 || !std::isfinite(v)) return false;
    if (index < kTarnbyDelayIndex) {
        // -0.0 as 0.0: the sign shown is the value's.
        const double percent = std::round(v * 1000.0) / 10.0;
        std::snprintf(out, size, "%.1f %%", percent == 0 ? 0.0 : percent);
    } else if (index == kTarnbyDelayIndex) {
        std::snprintf(out, size, "%d ms", static_cast<int>(std::lround(v) * kTarnbyDelayStepMs));
    } else if (TarnbyIsUnitParameter(index) || TarnbyIsTapInUse(index)) {
        std::snprintf(out, size, "%ld", std::lround(v));
    } else if (TarnbyIsBand(index)) {
        std::snprintf(out, size, "%.2f", v);
    } else {
        return false;
    }
    return true;
}

// The host value a user's text gives: a number, in the units shown (percent,
// milliseconds), the unit itself optional.
inline bool TarnbyTextValue(uint32_t index, const char* text, double* value) {
    if (!text || !value || (!TarnbyIsUnitParameter(index) && !TarnbyIsBand(index))) return false;
    char* end = nullptr;
    const double n = std::strtod(text, &end);
    if (end == text || !std::isfinite(n)) return false;
    while (*end == ' ') ++end;
    const char* unit = index < kTarnbyDelayIndex ? "%" : index == kTarnbyDelayIndex ? "ms" : "";
    if (*end && std::strcmp(end, unit) != 0) return false;
    if (index < kTarnbyDelayIndex)
        *value = n / 100.0;
    else if (index == kTarnbyDelayIndex)
        *value = std::round(n / kTarnbyDelayStepMs);
    else if (TarnbyIsUnitParameter(index))
        *value = std::round(n);
    else
        *value = n;
    return true;
}

#endif
