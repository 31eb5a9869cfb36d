// What drives the echo in the tests: the fourteen control values at the
// unit's defaults, read at the start of every call and handed to the echo the
// way the unit's kernel hands them (levels by channel, value / 128, the loop
// limit from the delay steps). The kernel's own reading of the parameters is
// tested with the unit, in tests/unit.
#ifndef TARNBY_TESTS_ECHOHOST_H
#define TARNBY_TESTS_ECHOHOST_H

#include "FloatingPointModeGuard.h"
#include "TarnbyEcho.h"
#include "TarnbyEchoProbe.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

enum {
    kParam_mainvol_L = 0,
    kParam_mainvol_R = 1,
    kParam_echovol_L = 2,
    kParam_echovol_R = 3,
    kParam_echoFB = 4,
    kParam_echodelay = 5,
    kParam_firC0 = 6,
    kNumberOfParameters = 14
};

class EchoHost;

// One channel's echo and the controls it is driven by.
class EchoKernel {
public:
    EchoKernel(const EchoHost& host, std::uint32_t channel, double rate, TarnbyEcho::Path path)
        : mHost(host), mChannel(channel), mEcho(rate, path)
    {
    }
    void Reset() { mEcho.Reset(); }
    inline void Process(const float* src, float* dst, std::uint32_t frames);
    TarnbyEcho& Echo() { return mEcho; }
    const TarnbyEcho& Echo() const { return mEcho; }

private:
    const EchoHost& mHost;
    std::uint32_t mChannel;
    TarnbyEcho mEcho;
};

class EchoHost {
public:
    explicit EchoHost(double sampleRate) : mRate(sampleRate) {}

    float GetParameter(std::uint32_t id) const { return mValues[id]; }
    void SetParameter(std::uint32_t id, float value) { mValues[id] = value; }
    void SetTaps(const std::vector<float>& taps)
    {
        for (std::size_t k = 0; k < 8; ++k) mValues[kParam_firC0 + k] = k < taps.size() ? taps[k] : 0.0f;
    }

    // The impulse set-up used throughout: no dry signal, one channel's wet
    // level, no feedback, one delay step.
    void SetEchoOnly(float wet, float delay = 1.0f, float feedback = 0.0f)
    {
        mValues[kParam_mainvol_L] = mValues[kParam_mainvol_R] = 0.0f;
        mValues[kParam_echovol_L] = mValues[kParam_echovol_R] = wet;
        mValues[kParam_echoFB] = feedback;
        mValues[kParam_echodelay] = delay;
    }

    std::unique_ptr<EchoKernel> MakeKernel(std::uint32_t channel = 0,
                                           TarnbyEcho::Path path = TarnbyEcho::ChosenPath()) const
    {
        return std::make_unique<EchoKernel>(*this, channel, mRate, path);
    }

private:
    double mRate;
    float mValues[kNumberOfParameters] = {127, 127, 50, -50, -70, 6, 127, 0, 0, 0, 0, 0, 0, 0};
};

void EchoKernel::Process(const float* src, float* dst, std::uint32_t frames)
{
    constexpr float kScale = 0.0078125f;
    float dry = 0.0f, wet = 0.0f;
    if (mChannel == 0) {
        dry = mHost.GetParameter(kParam_mainvol_L) * kScale;
        wet = mHost.GetParameter(kParam_echovol_L) * kScale;
    } else if (mChannel == 1) {
        dry = mHost.GetParameter(kParam_mainvol_R) * kScale;
        wet = mHost.GetParameter(kParam_echovol_R) * kScale;
    }
    const float fb = mHost.GetParameter(kParam_echoFB) * kScale;
    const std::int32_t limit = mEcho.LoopLimit(mHost.GetParameter(kParam_echodelay));
    float taps[8];
    for (std::uint32_t k = 0; k < 8; ++k) taps[k] = mHost.GetParameter(kParam_firC0 + k) * kScale;
    mEcho.UseTaps(taps);
    mEcho.Process(src, dst, frames, dry, wet, fb, limit);
}

// Reads the echo's state for the tests.
struct EchoInspector {
    using K = EchoKernel;
    using I = TarnbyEchoProbe;
    static std::int32_t EchoLength(const K& k) { return I::EchoLength(k.Echo()); }
    static std::int32_t FirLength(const K& k) { return I::FirLength(k.Echo()); }
    static float DelayStep(const K& k) { return I::DelayStep(k.Echo()); }
    static float RateRatio(const K& k) { return I::RateRatio(k.Echo()); }
    static std::int32_t EchoIndex(const K& k) { return I::EchoIndex(k.Echo()); }
    static std::int32_t FirIndex(const K& k) { return I::FirIndex(k.Echo()); }
    static void PokeWeight(K& k, std::int32_t i, float value) { I::PokeWeight(k.Echo(), i, value); }
    static std::vector<float> Weights(const K& k) { return I::Weights(k.Echo()); }
    static std::vector<float> EchoLine(const K& k) { return I::EchoLine(k.Echo()); }
    static std::vector<float> History(const K& k) { return I::History(k.Echo()); }
};

// Runs the echo in place over one channel, under the render's floating-point
// modes.
inline void ProcessInPlace(EchoKernel& kernel, std::vector<float>& samples)
{
    FloatingPointModeGuard guard;
    kernel.Process(samples.data(), samples.data(), std::uint32_t(samples.size()));
}

inline std::vector<float> Impulse(std::size_t frames, float height = 1.0f, std::size_t at = 0)
{
    std::vector<float> v(frames, 0.0f);
    v[at] = height;
    return v;
}

#endif
