// The echo's fixed facts, named once: the reference rate its delays and taps
// are defined at, the steps of its delay, its eight taps and the bands that
// shape them. Nothing else; no platform or unit header.
#ifndef TARNBY_ENGINE_TARNBYECHOCONSTANTS_H
#define TARNBY_ENGINE_TARNBYECHOCONSTANTS_H

#include <cstdint>

// Delays and taps are defined at this rate and carried to the host's.
constexpr double kTarnbyReferenceRate = 32000.0;
// One delay step: 512 samples at the reference rate (16 ms).
constexpr int kTarnbySamplesPerStep = 512;
// The delay runs over 0..15 steps; the echo line holds the longest.
constexpr int kTarnbyLongestDelaySteps = 15;
constexpr int kTarnbyLongestDelaySamples = kTarnbyLongestDelaySteps * kTarnbySamplesPerStep; // 7680
// The loop never exceeds this many samples, whatever the rate: its position
// is reduced to its low 15 bits before it addresses the line.
constexpr std::int32_t kTarnbyLongestLoop = 32768;
// The filter's taps, defined at the reference rate.
constexpr int kTarnbyTapCount = 8;
// The resampled filter reaches this many reference samples either side of
// tap 0: it has 2 x trunc(rate x 8 / 32000 + 0.5) weights, and each weight
// sums the taps within 8 of its position.
constexpr int kTarnbyFilterReach = 8;
// Levels, feedback and taps are parameter values read as value / 128.
constexpr float kTarnbyParameterScale = 0.0078125f;

// The five bands that reshape the taps, as frequencies at the reference rate:
// band b covers kTarnbyBandLowHertz[b] .. kTarnbyBandHighHertz[b] (k x 2000 Hz
// for the frequency indices k of the band).
constexpr int kTarnbyBandCount = 5;
constexpr double kTarnbyBandLowHertz[kTarnbyBandCount] = {0.0, 2000.0, 4000.0, 6000.0, 10000.0};
constexpr double kTarnbyBandHighHertz[kTarnbyBandCount] = {0.0, 2000.0, 4000.0, 8000.0, 16000.0};

#endif
