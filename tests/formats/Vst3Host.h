// A small VST3 host on DPF's travesty interface headers: loads a .vst3
// bundle's module, makes its component, audio processor and edit controller,
// processes blocks with parameter points at frame offsets, saves and loads
// state, asks for the tail.
#ifndef TARNBY_TESTS_FORMATS_VST3_HOST_H
#define TARNBY_TESTS_FORMATS_VST3_HOST_H

#include "ClapHost.h" // ParamEvent
#include "FormatTestSupport.h"

#include "travesty/audio_processor.h"
#include "travesty/base.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"

#include <string>
#include <vector>

namespace formats_test {

class Vst3Module {
public:
    // bundle: the Tarnby.vst3 folder.
    explicit Vst3Module(const std::string& bundle);
    ~Vst3Module();
    bool valid() const { return mFactory != nullptr; }
    v3_plugin_factory** factory() const { return mFactory; }
    // The version the factory gives the plug-in's class (class info 2).
    std::string classVersion() const;

private:
    void* mHandle = nullptr;
    v3_plugin_factory** mFactory = nullptr;
};

// Parameter changes for one block, as a host hands them to process(); the
// storage is reserved up front, so filling and reading it allocates nothing.
class Vst3Changes {
public:
    Vst3Changes();
    void clear();
    void add(v3_param_id id, int32_t offset, double normalized);
    v3_param_changes** get() { return reinterpret_cast<v3_param_changes**>(&mSelf); }

    struct Queue {
        void* vtable;
        v3_param_id id;
        std::vector<std::pair<int32_t, double>> points;
    };
    struct Self {
        void* vtable;
        Vst3Changes* owner;
    };
    std::vector<Queue> queues;
    size_t used = 0;

private:
    Self mSelf;
};

// Parameters are named by the plug-in's index (0..19, as in the CLAP tests);
// the VST3 ID is one more, after DPF's program parameter.
class Vst3Instance {
public:
    // With expectSetUp false, a set-up the plug-in refuses is no failure of
    // the test; setUpResult() says what it answered.
    Vst3Instance(Vst3Module& module, double rate, int32_t maxBlock = 512, bool expectSetUp = true);
    v3_result setUpResult() const { return mSetUp; }
    ~Vst3Instance();
    bool valid() const { return mProcessor != nullptr && mController != nullptr; }

    double value(uint32_t index) const; // the host's (plain) value
    // The controller's text for plain value v of parameter index.
    std::string valueText(uint32_t index, double v) const;
    // Blocks of block frames; each event becomes a point of its parameter's
    // queue in the block holding its frame, at its offset there.
    Stereo render(const Stereo& in, const std::vector<ParamEvent>& events, int32_t block = 512);
    // One process call on the caller's buffers, with optional changes (may be
    // null); allocates nothing. A null inL (outL) leaves the input (output)
    // bus out of the call, as a host does with a bus it has no buffers for.
    void processBlock(float* inL, float* inR, float* outL, float* outR, int32_t n, v3_param_changes** changes);
    // The same, answering what process() answered instead of expecting V3_OK.
    v3_result tryProcessBlock(float* inL, float* inR, float* outL, float* outR, int32_t n, v3_param_changes** changes);

    std::string saveState();
    v3_result loadState(const std::string& bytes);
    uint32_t tail();

    void deactivate();
    void activate();

    // The programs the controller lists (its unit information), and the
    // program parameter set to one of them as a host does it.
    std::vector<std::string> programNames();
    v3_result setProgram(int32_t index);
    // How often the plug-in asked the host's component handler to restart,
    // and how often it did so from inside a call the host was making.
    int restarts() const { return mHandler.restarts; }

    // The plug-in's output parameter points of every render() so far.
    const std::vector<ParamEvent>& outputEvents() const { return mOutputEvents; }

private:
    v3_component** mComponent = nullptr;
    v3_audio_processor** mProcessor = nullptr;
    v3_edit_controller** mController = nullptr;
    double mRate;
    int32_t mMaxBlock;
    bool mActive = false;
    v3_result mSetUp = V3_INTERNAL_ERR;
    struct Handler {
        void* vtable;
        int restarts = 0;
    } mHandler;
    Vst3Changes mOutput;
    std::vector<ParamEvent> mOutputEvents;
    size_t mFrames = 0;
};

} // namespace formats_test

#endif
