// The plug-in's parameter indices, which are its CLAP IDs, its VST3 IDs less
// one (DPF's program parameter is first) and the order of its LV2 control
// ports. A host saves automation by them, so they never move: the unit's
// fourteen parameters, the five bands, the bypass and the taps in use hold
// fixed numbers, and a parameter the unit adds later would follow them.
#ifndef TARNBY_FORMATS_TARNBY_PARAMETER_LAYOUT_H
#define TARNBY_FORMATS_TARNBY_PARAMETER_LAYOUT_H

#include <cstdint>

constexpr uint32_t kTarnbyFirstUnitParameter = 0;
constexpr uint32_t kTarnbyUnitParameters = 14; // IDs 0..13, by ID
constexpr uint32_t kTarnbyFirstTap = 6;        // firC0..firC7: 6..13
constexpr uint32_t kTarnbyFirstBand = 14;      // Band 1..5: 14..18
constexpr uint32_t kTarnbyBandCount = 5;
constexpr uint32_t kTarnbyBypass = 19;
// Read only: the eight taps the unit uses, for a host that cannot be told of
// a change to an input (an LV2 host keeps its own copies of the tap ports).
constexpr uint32_t kTarnbyFirstTapInUse = 20; // 20..27
constexpr uint32_t kTarnbyTapsInUse = 8;
constexpr uint32_t kTarnbyParameterCount = 28;

constexpr bool TarnbyIsUnitParameter(uint32_t index) { return index < kTarnbyUnitParameters; }
constexpr bool TarnbyIsBand(uint32_t index) {
    return index >= kTarnbyFirstBand && index < kTarnbyFirstBand + kTarnbyBandCount;
}
constexpr bool TarnbyIsTapInUse(uint32_t index) {
    return index >= kTarnbyFirstTapInUse && index < kTarnbyFirstTapInUse + kTarnbyTapsInUse;
}

#endif
