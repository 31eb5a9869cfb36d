// The unit's published band behaviour, for the plug-in to apply a band move
// on the audio thread at its frame: a band write recomputes all eight taps
// from all five band values through this matrix, in this order of
// operations, rounded toward zero. The unit's band property does the same
// (unit/TarnbyBands.cpp), but it takes a lock and announces every tap, which
// the audio thread may not do; the plug-in tests render band moves against
// `tarnby render --band` bit for bit, so the two cannot drift apart unseen.
#ifndef TARNBY_FORMATS_TARNBY_BAND_MATRIX_H
#define TARNBY_FORMATS_TARNBY_BAND_MATRIX_H

#include <cmath>

constexpr int kTarnbyBands = 5;
constexpr int kTarnbyTaps = 8;

// Rows are taps 0..7, columns bands 0..4: the stored decimals define the taps.
constexpr float kTarnbyBandMatrix[kTarnbyTaps][kTarnbyBands] = {
    {0.0625f, 0.125f, 0.125f, 0.25f, 0.4375f},      {0.0625f, 0.11548f, 0.08839f, 0.04784f, -0.314209f},
    {0.0625f, 0.08839f, 0.0f, -0.21339f, 0.0625f},  {0.0625f, 0.04784f, -0.08839f, -0.11548f, 0.093538f},
    {0.0625f, 0.0f, -0.125f, 0.125f, -0.0625f},     {0.0625f, -0.04784f, -0.08839f, 0.11548f, -0.041761f},
    {0.0625f, -0.08839f, 0.0f, -0.03661f, 0.0625f}, {0.0625f, -0.11548f, 0.08839f, -0.04784f, 0.012432f},
};

// The eight tap values the unit stores for these five band values, given
// the range the unit publishes for the taps.
inline void TarnbyTapsOfBands(const float bands[kTarnbyBands], float tapMin, float tapMax, float taps[kTarnbyTaps]) {
    for (int tap = 0; tap < kTarnbyTaps; ++tap) {
        float s = (bands[0] * kTarnbyBandMatrix[tap][0]) + 0.0f;
        for (int b = 1; b < kTarnbyBands; ++b) s = s + bands[b] * kTarnbyBandMatrix[tap][b];
        const float x = 127.0f * s;
        // Toward zero, still a float: a small negative sum gives -0.
        float value = (s < 0.0f) ? std::ceil(x) : std::floor(x);
        // Inside the taps' range; a sum that is no number leaves the tap at 0.
        if (std::isnan(value)) value = 0.0f;
        if (value > tapMax) value = tapMax;
        if (value < tapMin) value = tapMin;
        taps[tap] = value;
    }
}

#endif
