// A small LV2 host on lilv: finds Tarnby in LV2_PATH, instantiates it with
// the features DPF's LV2 back-end asks for, sets control ports by symbol,
// renders in blocks, saves and restores state through lilv's state API.
#ifndef TARNBY_TESTS_FORMATS_LV2_HOST_H
#define TARNBY_TESTS_FORMATS_LV2_HOST_H

#include "FormatTestSupport.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace formats_test {

class Lv2World {
public:
    // Loads the bundles in LV2_PATH as it is set now.
    Lv2World();
    ~Lv2World();
    LilvWorld* world() const { return mWorld; }
    const LilvPlugin* tarnby() const; // nullptr when not found
    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID id) const;
    LV2_URID_Map* mapFeature() { return &mMap; }
    LV2_URID_Unmap* unmapFeature() { return &mUnmap; }
    const LV2_Feature* const* features(int rate, uint32_t maxBlock);

private:
    static LV2_URID mapCallback(LV2_URID_Map_Handle h, const char* uri);
    static const char* unmapCallback(LV2_URID_Unmap_Handle h, LV2_URID id);
    static LV2_Worker_Status scheduleCallback(LV2_Worker_Schedule_Handle h, uint32_t size, const void* data);

    LilvWorld* mWorld = nullptr;
    std::vector<std::string> mUris;
    LV2_URID_Map mMap{this, mapCallback};
    LV2_URID_Unmap mUnmap{this, unmapCallback};
    LV2_Worker_Schedule mSchedule{this, scheduleCallback};
    int32_t mMaxBlock = 0, mNominal = 0;
    float mRate = 0;
    std::vector<LV2_Options_Option> mOptions;
    LV2_Feature mMapF{LV2_URID__map, &mMap}, mUnmapF{LV2_URID__unmap, &mUnmap},
        mOptionsF{LV2_OPTIONS__options, nullptr}, mScheduleF{LV2_WORKER__schedule, &mSchedule};
    std::vector<const LV2_Feature*> mFeatures;
};

class Lv2Instance {
public:
    Lv2Instance(Lv2World& world, int rate, uint32_t maxBlock = 512);
    ~Lv2Instance();
    bool valid() const { return mInstance != nullptr; }
    LilvInstance* instance() const { return mInstance; }
    void set(const std::string& symbol, float value);
    // Leaves a control port unconnected (null), as a careless host might.
    void disconnect(const std::string& symbol);
    // The port of a control, and setting it by index, which allocates nothing.
    uint32_t port(const std::string& symbol) const;
    void setPort(uint32_t index, float value) { mControls.at(index) = value; }
    float get(const std::string& symbol) const;
    void activate();
    void deactivate();
    // Through run() in blocks of block frames; input and output separate.
    Stereo render(const Stereo& in, uint32_t block = 512);
    LilvState* saveState(const std::string& dir);
    void restoreState(const LilvState* state);

    // One run() on the caller's buffers.
    void runBlock(const float* inL, const float* inR, float* outL, float* outR, uint32_t n);
    // The two halves of runBlock: the audio ports onto the caller's buffers,
    // and one run() with the event ports made ready and connected.
    void connect(const float* inL, const float* inR, float* outL, float* outR);
    void run(uint32_t n);

private:
    Lv2World& mWorld;
    const LilvPlugin* mPlugin;
    LilvInstance* mInstance = nullptr;
    int mRate;
    std::map<std::string, uint32_t> mPortBySymbol;
    std::vector<float> mControls;
    uint32_t mAudioIn[2] = {0, 0}, mAudioOut[2] = {0, 0};
    std::vector<uint32_t> mAtomIn, mAtomOut;
    std::vector<uint64_t> mAtomInBuffer, mAtomOutBuffer;
    bool mActive = false;
    uint32_t mSequenceType = 0, mChunkType = 0;
};

} // namespace formats_test

#endif
