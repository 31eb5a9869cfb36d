/*
 * An effect whose kernels copy their input to the output unchanged, with its global parameters set
 * to the defaults on construction and a count of the resets it receives.
 */
#include "StateFixtureUnit.h"

#include <cstring>

const AudioUnitParameterValue StateFixtureUnit::kDefaults[kNumberOfParameters] = {
    127.0f, 127.0f, 50.0f, -50.0f, -70.0f, 6.0f, 127.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

namespace {

class PassKernel : public AUKernelBase {
public:
    using AUKernelBase::AUKernelBase;
    void Process(const Float32* in, Float32* out, UInt32 frames, UInt32 stride, bool&) override
    {
        for (UInt32 i = 0; i < frames; ++i) out[i * stride] = in[i * stride];
    }
};

} // namespace

StateFixtureUnit::StateFixtureUnit(AudioComponentInstance instance) : AUEffectBase(instance, true)
{
    // The elements come first, since Globals() hands out one of them, and the indexed storage
    // before the loop that fills it.
    CreateElements();
    Globals()->UseIndexedParameters(kNumberOfParameters);
    for (UInt32 id = 0; id < kNumberOfParameters; ++id) SetParameter(id, kDefaults[id]);
}

AUKernelBase* StateFixtureUnit::NewKernel() { return new PassKernel(this); }

OSStatus StateFixtureUnit::Reset(AudioUnitScope inScope, AudioUnitElement inElement)
{
    ++mResets;
    return AUEffectBase::Reset(inScope, inElement);
}
