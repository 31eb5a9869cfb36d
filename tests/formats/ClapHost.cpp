/*
 * Plays the host's side of the CLAP ABI so that tests can drive a built plug-in file. A ClapModule
 * loads the file and yields its factory; a ClapInstance creates the single plug-in in it,
 * activates it and feeds it audio, events and state. Calls from the plug-in back to the host reach
 * the instance through host_data, while event lists and streams carry their own object in ctx. The
 * order is module init, create, init, extensions, activate, start_processing, process, and the
 * reverse on the way down. mSteadyTime counts the frames since activation and dates what the
 * plug-in sends out.
 */
#include "ClapHost.h"

#include "TarnbyClapPresetAbi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>

namespace formats_test {

ClapModule::ClapModule(const std::string& path) {
    mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!mHandle) {
        ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
        return;
    }
    // init must succeed before get_factory may be called. On failure mEntry goes back to null,
    // which also keeps the destructor from calling deinit on an entry that never initialized.
    mEntry = static_cast<const clap_plugin_entry_t*>(dlsym(mHandle, "clap_entry"));
    if (!mEntry || !mEntry->init(path.c_str())) {
        ADD_FAILURE() << "no usable clap_entry in " << path;
        mEntry = nullptr;
        return;
    }
    mFactory = static_cast<const clap_plugin_factory_t*>(mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

ClapModule::~ClapModule() {
    if (mEntry) mEntry->deinit();
    // Left loaded: DPF keeps static objects whose destructors run at exit.
}

// Callbacks the plug-in makes on the host. Each one that records something finds its ClapInstance
// in host_data, so the instance has to stay at one address for as long as the plug-in lives.
struct ClapHostSide {
    static void CLAP_ABI rescan(const clap_host_t* host, clap_param_rescan_flags flags) {
        // Only rescans that announce changed values are counted; other flags alone leave the count
        // as it is.
        if (flags & CLAP_PARAM_RESCAN_VALUES) ++static_cast<ClapInstance*>(host->host_data)->mRescans;
    }
    static void CLAP_ABI clear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
    static void CLAP_ABI requestFlush(const clap_host_t*) {}
    static void CLAP_ABI presetError(const clap_host_t*, uint32_t, const char*, const char*, int32_t, const char*) {}
    static void CLAP_ABI presetLoaded(const clap_host_t* host, uint32_t, const char*, const char* key) {
        // A null key is recorded as an empty string, because a std::string cannot be built from
        // null.
        static_cast<ClapInstance*>(host->host_data)->mLoaded.push_back(key ? key : "");
    }
};

namespace {

const clap_host_params_t kHostParams = {ClapHostSide::rescan, ClapHostSide::clear, ClapHostSide::requestFlush};
const tarnby_clap::HostPresetLoad kHostPresetLoad = {ClapHostSide::presetError, ClapHostSide::presetLoaded};

// Any extension other than these two is answered with null, which in CLAP means the host does not
// support it.
const void* CLAP_ABI hostGetExtension(const clap_host_t*, const char* id) {
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &kHostParams;
    if (std::strcmp(id, tarnby_clap::kExtPresetLoad) == 0) return &kHostPresetLoad;
    return nullptr;
}
// Requests for a restart, processing or a main-thread callback are dropped: the test alone decides
// when the plug-in is called.
void CLAP_ABI hostNothing(const clap_host_t*) {}

// in.ctx points back at the list that holds it, so a list must not be copied or moved once in is
// set.
struct EventList {
    std::vector<clap_event_param_value_t> events;
    clap_input_events_t in;
};

uint32_t CLAP_ABI listSize(const clap_input_events_t* l) {
    return static_cast<uint32_t>(static_cast<EventList*>(l->ctx)->events.size());
}
const clap_event_header_t* CLAP_ABI listGet(const clap_input_events_t* l, uint32_t i) {
    // The pointer leads into the vector, so events must not change while the plug-in is reading.
    // An index past the end makes at() throw.
    return &static_cast<EventList*>(l->ctx)->events.at(i).header;
}

struct OutList {
    std::vector<ParamEvent>* sink;
    std::vector<ClapInstance::Gesture>* gestures;
    // Frames since activation at the start of the block; event times count from there.
    uint64_t base;
    clap_output_events_t out;
};

bool CLAP_ABI outPush(const clap_output_events_t* l, const clap_event_header_t* h) {
    auto* o = static_cast<OutList*>(l->ctx);
    if (h->space_id == CLAP_CORE_EVENT_SPACE_ID && h->type == CLAP_EVENT_PARAM_VALUE) {
        const auto* ev = reinterpret_cast<const clap_event_param_value_t*>(h);
        // Turns the offset in the block into a frame since activation: with base 512 and time 10
        // the event is stored at 522.
        o->sink->push_back({static_cast<uint32_t>(o->base + h->time), ev->param_id, ev->value});
    }
    if (h->space_id == CLAP_CORE_EVENT_SPACE_ID &&
        (h->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || h->type == CLAP_EVENT_PARAM_GESTURE_END)) {
        const auto* ev = reinterpret_cast<const clap_event_param_gesture_t*>(h);
        o->gestures->push_back({ev->param_id, h->type == CLAP_EVENT_PARAM_GESTURE_BEGIN});
    }
    // True also for event types that are not recorded, so the plug-in does not take them for a
    // full queue.
    return true;
}

clap_event_param_value_t paramEvent(uint32_t time, uint32_t id, double value) {
    clap_event_param_value_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.header.size = sizeof ev;
    ev.header.time = time;
    ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    ev.header.type = CLAP_EVENT_PARAM_VALUE;
    ev.param_id = id;
    // In CLAP, -1 is the wildcard: the value applies to the whole parameter, not to one note,
    // port, channel or key.
    ev.note_id = -1;
    ev.port_index = -1;
    ev.channel = -1;
    ev.key = -1;
    ev.value = value;
    return ev;
}

} // namespace

// The host struct is complete before create_plugin receives its address, since the plug-in may
// call back from then on. Extensions are queried only after init, as CLAP demands. A successful
// construction leaves the instance active and processing.
ClapInstance::ClapInstance(ClapModule& module, double rate, uint32_t maxBlock) : mRate(rate), mMaxBlock(maxBlock) {
    std::memset(&mHost, 0, sizeof mHost);
    mHost.clap_version = CLAP_VERSION;
    mHost.host_data = this;
    mHost.name = "tarnby format test";
    mHost.vendor = "tarnby";
    mHost.url = "";
    mHost.version = "1";
    mHost.get_extension = hostGetExtension;
    mHost.request_restart = hostNothing;
    mHost.request_process = hostNothing;
    mHost.request_callback = hostNothing;
    if (!module.valid()) return;
    const clap_plugin_factory_t* f = module.factory();
    if (f->get_plugin_count(f) != 1) {
        ADD_FAILURE() << "the file offers " << f->get_plugin_count(f) << " plug-ins";
        return;
    }
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
    mPlugin = f->create_plugin(f, &mHost, d->id);
    if (!mPlugin || !mPlugin->init(mPlugin)) {
        ADD_FAILURE() << "the plug-in does not initialize";
        mPlugin = nullptr;
        return;
    }
    mParams = static_cast<const clap_plugin_params_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_PARAMS));
    mState = static_cast<const clap_plugin_state_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_STATE));
    EXPECT_NE(mParams, nullptr);
    EXPECT_NE(mState, nullptr);
    activate();
}

ClapInstance::~ClapInstance() {
    if (!mPlugin) return;
    deactivate();
    mPlugin->destroy(mPlugin);
}

void ClapInstance::activate() {
    if (mActive) return;
    // Blocks from 1 to mMaxBlock frames are promised here, so later calls must stay within that
    // range.
    mActive = mPlugin->activate(mPlugin, mRate, 1, mMaxBlock);
    EXPECT_TRUE(mActive);
    mProcessing = mActive && mPlugin->start_processing(mPlugin);
    mSteadyTime = 0;
}

// Unlike activate(), a refusal is returned and not recorded as a test failure, and an instance
// that is already active gives false. mRate takes the new rate only on success.
bool ClapInstance::tryActivate(double rate) {
    if (mActive) return false;
    mActive = mPlugin->activate(mPlugin, rate, 1, mMaxBlock);
    if (mActive) mRate = rate;
    mProcessing = mActive && mPlugin->start_processing(mPlugin);
    mSteadyTime = 0;
    return mActive;
}

bool ClapInstance::tryActivateWithBlock(double rate, uint32_t maxBlock) {
    // The new limit stays whatever tryActivate() returns, and a later activate() uses it.
    mMaxBlock = maxBlock;
    return tryActivate(rate);
}

void ClapInstance::deactivate() {
    // CLAP wants processing stopped before deactivation. Both flags end up false, so a second call
    // does nothing.
    if (mProcessing) mPlugin->stop_processing(mPlugin);
    if (mActive) mPlugin->deactivate(mPlugin);
    mProcessing = mActive = false;
}

uint32_t ClapInstance::paramCount() const { return mParams ? mParams->count(mPlugin) : 0; }

clap_param_info_t ClapInstance::paramInfo(uint32_t index) const {
    clap_param_info_t info;
    // Zeroed first, so a failed get_info gives an empty name and not stray bytes.
    std::memset(&info, 0, sizeof info);
    EXPECT_TRUE(mParams->get_info(mPlugin, index, &info));
    return info;
}

uint32_t ClapInstance::paramId(const std::string& name) const {
    for (uint32_t i = 0; i < paramCount(); ++i) {
        clap_param_info_t info = paramInfo(i);
        if (name == info.name) return info.id;
    }
    ADD_FAILURE() << "no parameter named " << name;
    // The recorded failure is what marks a miss; the 0 only satisfies the return type.
    return 0;
}

double ClapInstance::value(uint32_t id) const {
    // Shows up as the result if get_value fails without writing anything.
    double v = -12345;
    EXPECT_TRUE(mParams->get_value(mPlugin, id, &v));
    return v;
}

// Sends changes without audio. The frames in events are ignored: all go out at time 0, in the
// order given. Replies join the same records that render() fills.
void ClapInstance::flush(const std::vector<ParamEvent>& events) {
    EventList list;
    for (const ParamEvent& e : events) list.events.push_back(paramEvent(0, e.id, e.value));
    list.in = {&list, listSize, listGet};
    OutList out{&mOutput, &mGestures, mSteadyTime, {}};
    out.out = {&out, outPush};
    mParams->flush(mPlugin, &list.in, &out.out);
}

// Cuts the input into blocks and hands each its own events: 1200 frames in blocks of 512 run as
// 512, 512 and 176. Input event frames count from the start of in, not from activation, so frame
// 600 arrives at offset 88 of the second block, and events at or past the end of in are not sent.
// block must be at least 1, or the loop would not advance, and no more than the activated maximum.
Stereo ClapInstance::render(const Stereo& in, const std::vector<ParamEvent>& events, uint32_t block) {
    Stereo result;
    result.left.assign(in.frames(), 0.0f);
    result.right.assign(in.frames(), 0.0f);
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    for (size_t done = 0; done < in.frames(); done += block) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.frames() - done));
        std::copy_n(&in.left[done], n, inL.begin());
        std::copy_n(&in.right[done], n, inR.begin());
        EventList list;
        for (const ParamEvent& e : events)
            if (e.frame >= done && e.frame < done + n)
                list.events.push_back(paramEvent(static_cast<uint32_t>(e.frame - done), e.id, e.value));
        // CLAP requires events in time order. The stable sort also keeps changes at the same frame
        // in the caller's order, so the last one listed still wins.
        std::stable_sort(list.events.begin(), list.events.end(),
                         [](const auto& a, const auto& b) { return a.header.time < b.header.time; });
        list.in = {&list, listSize, listGet};
        OutList out{&mOutput, &mGestures, mSteadyTime, {}};
        out.out = {&out, outPush};

        float* inPtr[2] = {inL.data(), inR.data()};
        float* outPtr[2] = {outL.data(), outR.data()};
        clap_audio_buffer_t inBuffer{inPtr, nullptr, 2, 0, 0};
        clap_audio_buffer_t outBuffer{outPtr, nullptr, 2, 0, 0};
        clap_process_t process;
        std::memset(&process, 0, sizeof process);
        process.steady_time = static_cast<int64_t>(mSteadyTime);
        process.frames_count = n;
        process.audio_inputs = &inBuffer;
        process.audio_outputs = &outBuffer;
        process.audio_inputs_count = 1;
        process.audio_outputs_count = 1;
        process.in_events = &list.in;
        process.out_events = &out.out;
        // Room for 64 more entries is made before the hooks run, so that outPush does not allocate
        // for that many events inside the stretch a test may be counting.
        mOutput.reserve(mOutput.size() + 64);
        mGestures.reserve(mGestures.size() + 64);
        // The hooks enclose process() alone, which leaves the host's own vectors and sorting out
        // of what they measure.
        if (mBefore) mBefore(mHookContext);
        const clap_process_status status = mPlugin->process(mPlugin, &process);
        if (mAfter) mAfter(mHookContext);
        EXPECT_EQ(status, CLAP_PROCESS_CONTINUE);
        // The plug-in got copies of the input, so any difference from in means it wrote to its
        // input buffers. The flag stays set for the blocks that follow.
        if (!std::equal(inL.begin(), inL.begin() + n, &in.left[done]) ||
            !std::equal(inR.begin(), inR.begin() + n, &in.right[done]))
            mInputWritten = true;
        std::copy_n(outL.begin(), n, &result.left[done]);
        std::copy_n(outR.begin(), n, &result.right[done]);
        mSteadyTime += n;
    }
    return result;
}

namespace {
uint32_t CLAP_ABI emptySize(const clap_input_events_t*) { return 0; }
const clap_event_header_t* CLAP_ABI emptyGet(const clap_input_events_t*, uint32_t) { return nullptr; }
bool CLAP_ABI dropPush(const clap_output_events_t*, const clap_event_header_t*) { return true; }
} // namespace

// Passes the caller's buffers on as they are, as one input and one output port without events, and
// returns the status unchecked. mSteadyTime does not advance, so repeated calls carry the same
// time.
clap_process_status ClapInstance::processRaw(const clap_audio_buffer_t* in, const clap_audio_buffer_t* out,
                                             uint32_t n) {
    static const clap_input_events_t none{nullptr, emptySize, emptyGet};
    static const clap_output_events_t drop{nullptr, dropPush};
    clap_process_t process;
    std::memset(&process, 0, sizeof process);
    process.steady_time = static_cast<int64_t>(mSteadyTime);
    process.frames_count = n;
    process.audio_inputs = in;
    process.audio_outputs = const_cast<clap_audio_buffer_t*>(out);
    process.audio_inputs_count = 1;
    process.audio_outputs_count = 1;
    process.in_events = &none;
    process.out_events = &drop;
    return mPlugin->process(mPlugin, &process);
}

// One block straight on the caller's buffers, with no copies, vectors or events. The status is
// ignored, but time advances as in render().
void ClapInstance::processBlock(float* inL, float* inR, float* outL, float* outR, uint32_t n) {
    static const clap_input_events_t none{nullptr, emptySize, emptyGet};
    static const clap_output_events_t drop{nullptr, dropPush};
    float* inPtr[2] = {inL, inR};
    float* outPtr[2] = {outL, outR};
    clap_audio_buffer_t inBuffer{inPtr, nullptr, 2, 0, 0};
    clap_audio_buffer_t outBuffer{outPtr, nullptr, 2, 0, 0};
    clap_process_t process;
    std::memset(&process, 0, sizeof process);
    process.steady_time = static_cast<int64_t>(mSteadyTime);
    process.frames_count = n;
    process.audio_inputs = &inBuffer;
    process.audio_outputs = &outBuffer;
    process.audio_inputs_count = 1;
    process.audio_outputs_count = 1;
    process.in_events = &none;
    process.out_events = &drop;
    mPlugin->process(mPlugin, &process);
    mSteadyTime += n;
}

namespace {
int64_t CLAP_ABI streamWrite(const clap_ostream_t* s, const void* buffer, uint64_t size) {
    static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(buffer), size);
    return static_cast<int64_t>(size);
}
struct Reader {
    const std::string* bytes;
    size_t at;
};
// Hands out what is left, up to size, and 0 at the end, which CLAP reads as end of stream: 10
// bytes read 8 at a time come as 8, 2, 0.
int64_t CLAP_ABI streamRead(const clap_istream_t* s, void* buffer, uint64_t size) {
    auto* r = static_cast<Reader*>(s->ctx);
    size_t n = std::min<size_t>(size, r->bytes->size() - r->at);
    std::memcpy(buffer, r->bytes->data() + r->at, n);
    r->at += n;
    return static_cast<int64_t>(n);
}
} // namespace

std::string ClapInstance::saveState() {
    std::string bytes;
    clap_ostream_t s{&bytes, streamWrite};
    EXPECT_TRUE(mState->save(mPlugin, &s));
    return bytes;
}

bool ClapInstance::loadState(const std::string& bytes) {
    Reader r{&bytes, 0};
    clap_istream_t s{&r, streamRead};
    // A refused state comes back as false without a recorded failure, so the caller judges the
    // result.
    return mState->load(mPlugin, &s);
}

bool ClapInstance::loadPreset(const char* key) {
    const auto* load =
        static_cast<const tarnby_clap::PluginPresetLoad*>(mPlugin->get_extension(mPlugin, tarnby_clap::kExtPresetLoad));
    if (!load) {
        ADD_FAILURE() << "no preset-load extension";
        return false;
    }
    // The preset is named by its key alone; the location argument is null. What the plug-in
    // reports as loaded arrives through presetLoaded.
    return load->from_location(mPlugin, tarnby_clap::kLocationPlugin, nullptr, key);
}

uint32_t ClapInstance::tail() const {
    // Declares the one function pointer of CLAP's tail extension locally.
    struct Tail {
        uint32_t(CLAP_ABI* get)(const clap_plugin_t*);
    };
    const auto* t = static_cast<const Tail*>(mPlugin->get_extension(mPlugin, "clap.tail"));
    // UINT32_MAX stands for a missing extension, which keeps it apart from a reported tail of 0.
    return t ? t->get(mPlugin) : UINT32_MAX;
}

} // namespace formats_test
