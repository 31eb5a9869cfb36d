// An effect with nothing to do: each kernel reads fourteen parameters, as the
// echo's kernel does, and passes its channel through (nothing at all when in
// place). Rendered through the host calls, it leaves the render road's own
// cost, everything between AudioUnitRender and the kernels' Process.
#include "AUEffectBase.h"

#include <cstring>

namespace {

constexpr UInt32 kParameters = 14;

class RoadKernel : public AUKernelBase {
public:
    explicit RoadKernel(AUEffectBase* unit) : AUKernelBase(unit) {}
    void Process(const Float32* src, Float32* dst, UInt32 frames, UInt32 stride, bool&) override
    {
        Float32 sum = 0.0f;
        for (UInt32 id = 0; id < kParameters; ++id) sum += mAudioUnit->GetParameter(id);
        mSum = sum;
        if (src == dst) return;
        if (stride == 1) {
            std::memcpy(dst, src, frames * sizeof(Float32));
            return;
        }
        for (UInt32 i = 0; i < frames; ++i) dst[i * stride] = src[i * stride];
    }
    volatile Float32 mSum = 0.0f;
};

class RoadUnit : public AUEffectBase {
public:
    explicit RoadUnit(AudioComponentInstance instance) : AUEffectBase(instance)
    {
        CreateElements();
        Globals()->UseIndexedParameters(kParameters);
    }
    AUKernelBase* NewKernel() override { return new RoadKernel(this); }
};

} // namespace

extern "C" __attribute__((visibility("default"))) ComponentResult RoadUnitEntry(ComponentParameters* params, void* obj)
{
    return ComponentEntryPoint<RoadUnit>::Dispatch(params, static_cast<RoadUnit*>(obj));
}
