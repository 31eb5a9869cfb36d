// A small CLAP host on the CLAP headers DPF carries: loads a .clap file,
// makes a plug-in, activates it, processes blocks with parameter events at
// frame offsets, saves and loads state, asks for the tail.
#ifndef TARNBY_TESTS_FORMATS_CLAP_HOST_H
#define TARNBY_TESTS_FORMATS_CLAP_HOST_H

#include "FormatTestSupport.h"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"

#include <map>
#include <string>
#include <vector>

namespace formats_test {

class ClapModule {
public:
    explicit ClapModule(const std::string& path);
    ~ClapModule();
    bool valid() const { return mFactory != nullptr; }
    const clap_plugin_factory_t* factory() const { return mFactory; }
    // Another factory of the entry, by ID; nullptr if it offers none.
    const void* factory(const char* id) const { return mEntry ? mEntry->get_factory(id) : nullptr; }

private:
    void* mHandle = nullptr;
    const clap_plugin_entry_t* mEntry = nullptr;
    const clap_plugin_factory_t* mFactory = nullptr;
};

class ClapInstance {
public:
    ClapInstance(ClapModule& module, double rate, uint32_t maxBlock = 512);
    ~ClapInstance();
    bool valid() const { return mPlugin != nullptr; }
    const clap_plugin_t* plugin() const { return mPlugin; }

    uint32_t paramCount() const;
    clap_param_info_t paramInfo(uint32_t index) const;
    // The ID of the parameter named name (info.name); fails the test if none.
    uint32_t paramId(const std::string& name) const;
    double value(uint32_t id) const;
    // Parameter events outside processing, through params.flush.
    void flush(const std::vector<ParamEvent>& events);

    // Blocks of block frames; each event lands in the block holding its frame,
    // at its offset there. Output parameter events are collected.
    Stereo render(const Stereo& in, const std::vector<ParamEvent>& events, uint32_t block = 512);
    const std::vector<ParamEvent>& outputEvents() const { return mOutput; }
    struct Gesture {
        uint32_t id;
        bool begin;
    };
    const std::vector<Gesture>& outputGestures() const { return mGestures; }
    // Whether a process call of render() changed the input buffers it was given.
    bool inputWasWritten() const { return mInputWritten; }

    // One process call on these buffers (either may be null), without
    // events, answering what the plug-in answered.
    clap_process_status processRaw(const clap_audio_buffer_t* in, const clap_audio_buffer_t* out, uint32_t n);
    // One process call on the caller's buffers, without events; allocates nothing.
    void processBlock(float* inL, float* inR, float* outL, float* outR, uint32_t n);

    std::string saveState();
    bool loadState(const std::string& bytes);
    uint32_t tail() const; // frames, or UINT32_MAX when the plug-in has no tail extension
    // The plug-in's preset-load extension: a preset of the plug-in's own
    // location by its load key. The host's side counts what it is told.
    bool loadPreset(const char* key);
    int valueRescans() const { return mRescans; }
    const std::vector<std::string>& presetsLoaded() const { return mLoaded; }

    void deactivate();
    void activate();
    // activate() at another rate, answering what the plug-in answered.
    bool tryActivate(double rate);
    bool tryActivateWithBlock(double rate, uint32_t maxBlock);

    // Called right before and right after each process call.
    void setProcessHooks(void (*before)(void*), void (*after)(void*), void* context) {
        mBefore = before;
        mAfter = after;
        mHookContext = context;
    }

private:
    const clap_plugin_t* mPlugin = nullptr;
    const clap_plugin_params_t* mParams = nullptr;
    const clap_plugin_state_t* mState = nullptr;
    double mRate;
    uint32_t mMaxBlock;
    bool mActive = false, mProcessing = false;
    clap_host_t mHost;
    std::vector<ParamEvent> mOutput;
    std::vector<Gesture> mGestures;
    uint64_t mSteadyTime = 0;
    bool mInputWritten = false;
    int mRescans = 0;
    std::vector<std::string> mLoaded;
    friend struct ClapHostSide;
    void (*mBefore)(void*) = nullptr;
    void (*mAfter)(void*) = nullptr;
    void* mHookContext = nullptr;
};

} // namespace formats_test

#endif
