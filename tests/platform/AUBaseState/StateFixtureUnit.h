// A small effect with the parameter layout of the real unit: fourteen indexed
// global parameters with their shipped defaults, one input and one output.
#ifndef TARNBY_TESTS_STATEFIXTUREUNIT_H
#define TARNBY_TESTS_STATEFIXTUREUNIT_H

#include "AUEffectBase.h"

class StateFixtureUnit : public AUEffectBase {
public:
    static constexpr UInt32 kNumberOfParameters = 14;
    static const AudioUnitParameterValue kDefaults[kNumberOfParameters];

    explicit StateFixtureUnit(AudioComponentInstance instance);

    AUKernelBase* NewKernel() override;
    OSStatus Reset(AudioUnitScope inScope, AudioUnitElement inElement) override;

    const AUPreset& CurrentPreset() const { return mCurrentPreset; }
    int ResetCount() const { return mResets; }

private:
    int mResets = 0;
};

#endif
