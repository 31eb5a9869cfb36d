// A bare effect unit that owns kernels for the tests: the real base classes,
// the fourteen parameters at their defaults, the output at a chosen rate.
#ifndef TARNBY_TESTS_UNIT_KERNELHOST_H
#define TARNBY_TESTS_UNIT_KERNELHOST_H

#include "FloatingPointModeGuard.h"
#include "Tarnby.h"
#include "TarnbyEchoProbe.h"

#include <cstddef>
#include <memory>
#include <vector>

class KernelHost : public AUEffectBase {
public:
    explicit KernelHost(Float64 sampleRate) : AUEffectBase(nullptr, true)
    {
        CreateElements();
        Globals()->UseIndexedParameters(kNumberOfParameters);
        static const float kDefaults[kNumberOfParameters] = {127, 127, 50, -50, -70, 6, 127, 0, 0, 0, 0, 0, 0, 0};
        for (UInt32 id = 0; id < kNumberOfParameters; ++id) SetParameter(id, kDefaults[id]);
        AudioStreamBasicDescription format = GetStreamFormat(kAudioUnitScope_Output, 0);
        format.mSampleRate = sampleRate;
        GetOutput(0)->SetStreamFormat(format);
    }

    void SetTaps(const std::vector<float>& taps)
    {
        for (std::size_t k = 0; k < 8; ++k) SetParameter(kParam_firC0 + UInt32(k), k < taps.size() ? taps[k] : 0.0f);
    }

    // The impulse set-up used throughout: no dry signal, one channel's wet
    // level, no feedback, one delay step.
    void SetEchoOnly(float wet, float delay = 1.0f, float feedback = 0.0f)
    {
        for (UInt32 id : {kParam_mainvol_L, kParam_mainvol_R}) SetParameter(id, 0.0f);
        SetParameter(kParam_echovol_L, wet);
        SetParameter(kParam_echovol_R, wet);
        SetParameter(kParam_echoFB, feedback);
        SetParameter(kParam_echodelay, delay);
    }

    std::unique_ptr<Tarnby::TarnbyKernel> MakeKernel(UInt32 channel = 0)
    {
        auto kernel = std::make_unique<Tarnby::TarnbyKernel>(this);
        kernel->SetChannelNum(channel);
        return kernel;
    }
};

// Reads the echo's state behind the kernel for the tests.
struct TarnbyKernelInspector {
    using K = Tarnby::TarnbyKernel;
    using I = TarnbyEchoProbe;
    static SInt32 EchoLength(const K& k) { return I::EchoLength(k.Echo()); }
    static SInt32 FirLength(const K& k) { return I::FirLength(k.Echo()); }
    static SInt32 EchoIndex(const K& k) { return I::EchoIndex(k.Echo()); }
    static SInt32 FirIndex(const K& k) { return I::FirIndex(k.Echo()); }
    static std::vector<float> Weights(const K& k) { return I::Weights(k.Echo()); }
    static std::vector<float> EchoLine(const K& k) { return I::EchoLine(k.Echo()); }
};

// Runs the kernel in place over one channel, under the render's
// floating-point modes.
inline void ProcessInPlace(Tarnby::TarnbyKernel& kernel, std::vector<float>& samples, UInt32 stride = 1)
{
    FloatingPointModeGuard guard;
    bool silence = false;
    kernel.Process(samples.data(), samples.data(), UInt32(samples.size() / stride), stride, silence);
}

inline std::vector<float> Impulse(std::size_t frames, float height = 1.0f, std::size_t at = 0)
{
    std::vector<float> v(frames, 0.0f);
    v[at] = height;
    return v;
}

#endif
