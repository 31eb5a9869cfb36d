/*
 * Runs Tarnby as an LV2 host would, so that tests can compare its sound and state with a
 * reference. Lv2World owns the lilv world, the table of mapped URIs and the feature structs;
 * Lv2Instance keeps a reference to it, so the world must outlive its instances. Control ports are
 * tied once to floats held by the instance, which the plug-in reads when it runs, while audio
 * buffers are connected anew for each block. Saving and restoring go through lilv, with port
 * values passed by symbol to and from those same floats.
 */
#include "Lv2Host.h"

#include <gtest/gtest.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/parameters/parameters.h>
#include <lv2/state/state.h>

#include <cstring>

namespace formats_test {

Lv2World::Lv2World() {
    mWorld = lilv_world_new();
    lilv_world_load_all(mWorld);
}

Lv2World::~Lv2World() { lilv_world_free(mWorld); }

// The plug-in returned belongs to the lilv world, so callers must not free it; only the URI node
// used for the lookup is freed here.
const LilvPlugin* Lv2World::tarnby() const {
    LilvNode* uri = lilv_new_uri(mWorld, "urn:tarnby:Tarnby");
    const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(mWorld), uri);
    lilv_node_free(uri);
    return p;
}

// An id is the string's index plus one, because 0 is reserved in LV2 for no URID. The first URI
// mapped gets 1, and asking for it again finds it and returns 1. Entries are never removed, so ids
// hold for the life of the world.
LV2_URID Lv2World::map(const char* uri) {
    for (size_t i = 0; i < mUris.size(); ++i)
        if (mUris[i] == uri) return static_cast<LV2_URID>(i + 1);
    mUris.push_back(uri);
    return static_cast<LV2_URID>(mUris.size());
}

// Id 0 and ids not yet handed out give nullptr.
const char* Lv2World::unmap(LV2_URID id) const {
    return id >= 1 && id <= mUris.size() ? mUris[id - 1].c_str() : nullptr;
}

LV2_URID Lv2World::mapCallback(LV2_URID_Map_Handle h, const char* uri) { return static_cast<Lv2World*>(h)->map(uri); }
const char* Lv2World::unmapCallback(LV2_URID_Unmap_Handle h, LV2_URID id) {
    return static_cast<Lv2World*>(h)->unmap(id);
}
LV2_Worker_Status Lv2World::scheduleCallback(LV2_Worker_Schedule_Handle, uint32_t, const void*) {
    // Tarnby has no UI and never schedules work; DPF only insists that the feature exists.
    return LV2_WORKER_ERR_UNKNOWN;
}

// The result points into members of this world, and each call rewrites the options and the values
// behind them. The all-zero option ends the option list, as the nullptr ends the feature list.
const LV2_Feature* const* Lv2World::features(int rate, uint32_t maxBlock) {
    mMaxBlock = static_cast<int32_t>(maxBlock);
    mNominal = static_cast<int32_t>(maxBlock);
    mRate = static_cast<float>(rate);
    const LV2_URID intType = map(LV2_ATOM__Int), floatType = map(LV2_ATOM__Float);
    mOptions = {
        {LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), intType, &mMaxBlock},
        {LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t), intType, &mNominal},
        {LV2_OPTIONS_INSTANCE, 0, map(LV2_PARAMETERS__sampleRate), sizeof(float), floatType, &mRate},
        {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr},
    };
    // Set only after the assignment above, which may move the vector's storage.
    mOptionsF.data = mOptions.data();
    mFeatures = {&mMapF, &mUnmapF, &mOptionsF, &mScheduleF, nullptr};
    return mFeatures.data();
}

Lv2Instance::Lv2Instance(Lv2World& world, int rate, uint32_t maxBlock)
    : mWorld(world), mPlugin(world.tarnby()), mRate(rate) {
    // Both early returns leave mInstance null, which valid() reports.
    if (!mPlugin) return;
    mSequenceType = world.map(LV2_ATOM__Sequence);
    mChunkType = world.map(LV2_ATOM__Chunk);
    mInstance = lilv_plugin_instantiate(mPlugin, rate, world.features(rate, maxBlock));
    if (!mInstance) return;
    LilvWorld* w = world.world();
    LilvNode* audio = lilv_new_uri(w, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(w, LV2_CORE__ControlPort);
    LilvNode* input = lilv_new_uri(w, LV2_CORE__InputPort);
    LilvNode* atom = lilv_new_uri(w, LV2_ATOM__AtomPort);
    const uint32_t ports = lilv_plugin_get_num_ports(mPlugin);
    // Sized before any port is connected: the plug-in keeps the addresses of these floats, so the
    // vector must not be resized afterwards.
    mControls.assign(ports, 0.0f);
    std::vector<float> defaults(ports, 0.0f);
    lilv_plugin_get_port_ranges_float(mPlugin, nullptr, nullptr, defaults.data());
    int audioIn = 0, audioOut = 0;
    // 1024 elements of uint64_t give 8192 bytes, with the 8-byte alignment that atoms need.
    mAtomInBuffer.assign(1024, 0);
    mAtomOutBuffer.assign(1024, 0);
    for (uint32_t i = 0; i < ports; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(mPlugin, i);
        const bool isInput = lilv_port_is_a(mPlugin, port, input);
        if (lilv_port_is_a(mPlugin, port, control)) {
            // Control outputs land here too, so get() can read what the plug-in writes to them.
            mPortBySymbol[lilv_node_as_string(lilv_port_get_symbol(mPlugin, port))] = i;
            mControls[i] = defaults[i];
            lilv_instance_connect_port(mInstance, i, &mControls[i]);
        } else if (lilv_port_is_a(mPlugin, port, audio)) {
            // The first two audio ports in each direction, by index, become left and right.
            if (isInput && audioIn < 2) mAudioIn[audioIn++] = i;
            if (!isInput && audioOut < 2) mAudioOut[audioOut++] = i;
        } else if (lilv_port_is_a(mPlugin, port, atom)) {
            (isInput ? mAtomIn : mAtomOut).push_back(i);
        }
    }
    for (LilvNode* n : {audio, control, input, atom}) lilv_node_free(n);
    EXPECT_EQ(audioIn, 2);
    EXPECT_EQ(audioOut, 2);
}

Lv2Instance::~Lv2Instance() {
    if (!mInstance) return;
    // LV2 wants an active instance deactivated before it is freed.
    if (mActive) lilv_instance_deactivate(mInstance);
    lilv_instance_free(mInstance);
}

// An unknown symbol fails the test and changes nothing. Otherwise the value waits in mControls
// until the next run.
void Lv2Instance::set(const std::string& symbol, float value) {
    auto it = mPortBySymbol.find(symbol);
    ASSERT_NE(it, mPortBySymbol.end()) << "no control port " << symbol;
    mControls[it->second] = value;
}

void Lv2Instance::disconnect(const std::string& symbol) {
    lilv_instance_connect_port(mInstance, port(symbol), nullptr);
}

uint32_t Lv2Instance::port(const std::string& symbol) const {
    auto it = mPortBySymbol.find(symbol);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_NE(it, mPortBySymbol.end()) << "no control port " << symbol;
    return it == mPortBySymbol.end() ? 0 : it->second;
}

float Lv2Instance::get(const std::string& symbol) const {
    auto it = mPortBySymbol.find(symbol);
    // An unknown symbol yields this marker value without failing the test.
    return it == mPortBySymbol.end() ? -12345.0f : mControls[it->second];
}

void Lv2Instance::activate() {
    lilv_instance_activate(mInstance);
    mActive = true;
}

void Lv2Instance::deactivate() {
    lilv_instance_deactivate(mInstance);
    mActive = false;
}

void Lv2Instance::runBlock(const float* inL, const float* inR, float* outL, float* outR, uint32_t n) {
    connect(inL, inR, outL, outR);
    run(n);
}

void Lv2Instance::connect(const float* inL, const float* inR, float* outL, float* outR) {
    lilv_instance_connect_port(mInstance, mAudioIn[0], const_cast<float*>(inL));
    lilv_instance_connect_port(mInstance, mAudioIn[1], const_cast<float*>(inR));
    lilv_instance_connect_port(mInstance, mAudioOut[0], outL);
    lilv_instance_connect_port(mInstance, mAudioOut[1], outR);
}

void Lv2Instance::run(uint32_t n) {
    const LV2_URID sequence = mSequenceType, chunk = mChunkType;
    auto* in = reinterpret_cast<LV2_Atom_Sequence*>(mAtomInBuffer.data());
    // A size of just the body header means a sequence with no events.
    in->atom.size = sizeof(LV2_Atom_Sequence_Body);
    in->atom.type = sequence;
    in->body.unit = 0;
    in->body.pad = 0;
    auto* out = reinterpret_cast<LV2_Atom_Sequence*>(mAtomOutBuffer.data());
    // An output port starts as a chunk whose size is the room after the atom header, here 8192 - 8
    // = 8184 bytes. The plug-in may overwrite this header with what it wrote, so it is set again
    // before each run.
    out->atom.size = static_cast<uint32_t>(mAtomOutBuffer.size() * sizeof(uint64_t) - sizeof(LV2_Atom));
    out->atom.type = chunk;
    for (uint32_t p : mAtomIn) lilv_instance_connect_port(mInstance, p, in);
    for (uint32_t p : mAtomOut) lilv_instance_connect_port(mInstance, p, out);
    lilv_instance_run(mInstance, n);
}

Stereo Lv2Instance::render(const Stereo& in, uint32_t block) {
    Stereo out;
    out.left.assign(in.frames(), 0.0f);
    out.right.assign(in.frames(), 0.0f);
    for (size_t done = 0; done < in.frames(); done += block) {
        // The last block may be short: 1200 frames in blocks of 512 run as 512, 512 and 176. block
        // must be above zero and within the maxBlock given at construction.
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.frames() - done));
        runBlock(&in.left[done], &in.right[done], &out.left[done], &out.right[done], n);
    }
    return out;
}

namespace {
const void* getPortValue(const char* symbol, void* user, uint32_t* size, uint32_t* type) {
    auto* self = static_cast<std::pair<Lv2Instance*, Lv2World*>*>(user);
    // Static because lilv reads the value through the returned pointer after this function has
    // ended.
    static thread_local float value;
    value = self->first->get(symbol);
    *size = sizeof(float);
    *type = self->second->map(LV2_ATOM__Float);
    return &value;
}
void setPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t) {
    // A value of another size is ignored, leaving the port as it was.
    if (size != sizeof(float)) return;
    float v;
    std::memcpy(&v, value, sizeof v);
    static_cast<Lv2Instance*>(user)->set(symbol, v);
}
} // namespace

LilvState* Lv2Instance::saveState(const std::string& dir) {
    // A local is enough, since lilv calls getPortValue only while the save below is running.
    std::pair<Lv2Instance*, Lv2World*> user{this, &mWorld};
    LV2_URID_Map map{&mWorld,
                     [](LV2_URID_Map_Handle h, const char* uri) { return static_cast<Lv2World*>(h)->map(uri); }};
    return lilv_state_new_from_instance(mPlugin, mInstance, &map, nullptr, dir.c_str(), dir.c_str(), dir.c_str(),
                                        getPortValue, &user, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE,
                                        mWorld.features(mRate, 512));
}

// Port values come back through setPortValue into mControls, so the plug-in sees them at its next
// run. The user pointer here is the instance itself, not the pair used for saving.
void Lv2Instance::restoreState(const LilvState* state) {
    lilv_state_restore(state, mInstance, setPortValue, this, 0, mWorld.features(mRate, 512));
}

} // namespace formats_test
