// Five band values shape the filter coarsely: each write recomputes all eight
// taps from all five bands through a constant matrix, stores them as the tap
// parameters and announces every one to the parameter listeners.
#include "Tarnby.h"
#include "TarnbyParameters.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace {
// Rows are taps 0..7, columns bands 0..4. These stored decimals, not the exact
// cosine sums they come from, define the taps.
static_assert(kNumberOfBands == kTarnbyBandCount, "the unit publishes one property per band");
const float kBandMatrix[kTarnbyTapCount][kNumberOfBands] = {
    {0.0625f, 0.125f, 0.125f, 0.25f, 0.4375f},      {0.0625f, 0.11548f, 0.08839f, 0.04784f, -0.314209f},
    {0.0625f, 0.08839f, 0.0f, -0.21339f, 0.0625f},  {0.0625f, 0.04784f, -0.08839f, -0.11548f, 0.093538f},
    {0.0625f, 0.0f, -0.125f, 0.125f, -0.0625f},     {0.0625f, -0.04784f, -0.08839f, 0.11548f, -0.041761f},
    {0.0625f, -0.08839f, 0.0f, -0.03661f, 0.0625f}, {0.0625f, -0.11548f, 0.08839f, -0.04784f, 0.012432f},
};
} // namespace

OSStatus Tarnby::SetBandValue(UInt32 band, const void* inData, UInt32 inDataSize)
{
    // A short value would be read past its end; refuse it and change nothing.
    if (inData == nullptr || inDataSize < sizeof(Float32)) return kAudioUnitErr_InvalidPropertyValue;
    std::lock_guard<std::mutex> guard(mBandLock);
    std::memcpy(&mBandValues[band], inData, sizeof(Float32));

    for (int tap = 0; tap < kTarnbyTapCount; ++tap) {
        float s = (mBandValues[0] * kBandMatrix[tap][0]) + 0.0f;
        for (int b = 1; b < kNumberOfBands; ++b) s = s + mBandValues[b] * kBandMatrix[tap][b];
        const float x = 127.0f * s;
        // Toward zero, still a float: a small negative sum gives -0.
        float value = (s < 0.0f) ? std::ceil(x) : std::floor(x);
        // Then into the range the unit publishes for the tap, so that no band
        // setting makes the unit hold (and announce) a value it declares
        // impossible. A sum that is not a number (an infinite band meeting a
        // zero of the matrix) leaves the tap at 0.
        const TarnbyParameterRow& row = kTarnbyParameters[kParam_firC0 + tap];
        if (std::isnan(value)) value = 0.0f;
        if (value > row.maxValue) value = row.maxValue;
        if (value < row.minValue) value = row.minValue;
        SetParameter(kParam_firC0 + tap, value);

        // Announced before the next tap is computed, changed or not.
        AudioUnitEvent event;
        std::memset(&event, 0, sizeof(event));
        event.mEventType = kAudioUnitEvent_ParameterValueChange;
        event.mArgument.mParameter.mAudioUnit = GetComponentInstance();
        event.mArgument.mParameter.mParameterID = kParam_firC0 + tap;
        event.mArgument.mParameter.mScope = kAudioUnitScope_Global;
        event.mArgument.mParameter.mElement = 0;
        AUEventListenerNotify(nullptr, nullptr, &event);
    }
    return noErr;
}
