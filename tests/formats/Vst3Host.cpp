/*
 * Hosts a VST3 plug-in inside the test process through travesty's C interface structs. Vst3Module
 * loads the binary and gets its factory, from which Vst3Instance creates the component, queries
 * the processor and controller, then sets up and activates processing. The host-side objects
 * handed to the plug-in (parameter changes, streams, restart handler) are plain structs whose
 * first member points to a static function table. render() cuts the input into blocks, turns
 * events into normalised points, calls process() and collects the points the plug-in wrote into
 * mOutput. Parameter indexes become VST3 IDs by adding one on the way in and subtracting it on the
 * way out.
 */
#include "Vst3Host.h"

#include "travesty/bstream.h"
#include "travesty/unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dlfcn.h>

namespace formats_test {

Vst3Module::Vst3Module(const std::string& bundle) {
    const std::string path = bundle + "/Contents/x86_64-linux/Tarnby.so";
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test, and
    // RTLD_LOCAL keeps the module's symbols out of the global scope. On failure mFactory stays
    // null, which is what valid() reports.
    mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!mHandle) {
        ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
        return;
    }
    using Entry = bool (*)(void*);
    using Factory = v3_plugin_factory** (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(mHandle, "ModuleEntry"));
    auto factory = reinterpret_cast<Factory>(dlsym(mHandle, "GetPluginFactory"));
    // ModuleEntry gets the dlopen handle and must answer true before the factory is asked for; the
    // short-circuit makes sure it isn't called when either symbol is absent.
    if (!entry || !factory || !entry(mHandle)) {
        ADD_FAILURE() << "no usable ModuleEntry / GetPluginFactory in " << path;
        return;
    }
    mFactory = factory();
}

Vst3Module::~Vst3Module() {
    if (mFactory) v3_cpp_obj_unref(mFactory);
    // Left loaded: DPF keeps static objects whose destructors run at exit.
}

namespace {

// ---- parameter changes ----

struct QueueTable : v3_funknown {
    // Sits behind the three v3_funknown entries, so the table reads as query_interface, ref, unref
    // and then the queue's own functions, the order a plug-in calls through. The other tables here
    // are built the same way.
    v3_param_value_queue queue;
};
struct ChangesTable : v3_funknown {
    v3_param_changes changes;
};

// The host's objects offer no further interfaces. The out pointer is cleared so that a caller
// testing it rather than the result sees null as well.
v3_result V3_API noQuery(void*, const v3_tuid, void** iface) {
    *iface = nullptr;
    return V3_NO_INTERFACE;
}
// Serves as both ref and unref. The objects belong to the host code, as members or locals, so the
// count is constant and a plug-in's unref frees nothing.
uint32_t V3_API oneRef(void*) { return 1; }

Vst3Changes::Queue& queueOf(void* self) { return *static_cast<Vst3Changes::Queue*>(self); }
// Goes through the owner pointer because the plug-in holds the address of mSelf, not of the
// Vst3Changes around it. A copied Vst3Changes would still have the owner of the one it was copied
// from.
Vst3Changes& changesOf(void* self) { return *static_cast<Vst3Changes::Self*>(self)->owner; }

v3_param_id V3_API queueId(void* self) { return queueOf(self).id; }
int32_t V3_API queueCount(void* self) { return static_cast<int32_t>(queueOf(self).points.size()); }
v3_result V3_API queuePoint(void* self, int32_t i, int32_t* offset, double* value) {
    auto& q = queueOf(self);
    if (i < 0 || static_cast<size_t>(i) >= q.points.size()) return V3_INVALID_ARG;
    *offset = q.points[static_cast<size_t>(i)].first;
    *value = q.points[static_cast<size_t>(i)].second;
    return V3_OK;
}
v3_result V3_API queueAdd(void* self, int32_t offset, double value, int32_t* index) {
    auto& q = queueOf(self);
    // The constructor reserves room for at least 64 points, and clear() keeps that capacity. Once
    // it is full the point is refused, since growing would allocate inside process().
    if (q.points.size() == q.points.capacity()) return V3_NOT_IMPLEMENTED; // never grows on the audio thread
    q.points.emplace_back(offset, value);
    if (index) *index = static_cast<int32_t>(q.points.size() - 1);
    return V3_OK;
}

int32_t V3_API changesCount(void* self) { return static_cast<int32_t>(changesOf(self).used); }
v3_param_value_queue** V3_API changesGet(void* self, int32_t i) {
    Vst3Changes& c = changesOf(self);
    if (i < 0 || static_cast<size_t>(i) >= c.used) return nullptr;
    // The cast holds because vtable is the first member of Queue: the queue's address is also the
    // address of a pointer to its function table.
    return reinterpret_cast<v3_param_value_queue**>(&c.queues[static_cast<size_t>(i)]);
}
// Finds the queue of this ID or opens the next unused one, so a parameter has one queue per block.
// With used at 3 and an ID not among them, i ends at 3, queue 3 takes the ID and used becomes 4.
v3_param_value_queue** V3_API changesAdd(void* self, v3_param_id* id, int32_t* index) {
    Vst3Changes& c = changesOf(self);
    size_t i = 0;
    while (i < c.used && c.queues[i].id != *id) ++i;
    // Reached only when all queues are in use and none has this ID; a match stops the search at a
    // lower index.
    if (i == c.queues.size()) return nullptr;
    if (i == c.used) {
        c.queues[i].id = *id;
        ++c.used;
    }
    if (index) *index = static_cast<int32_t>(i);
    return reinterpret_cast<v3_param_value_queue**>(&c.queues[i]);
}

QueueTable gQueueTable = [] {
    QueueTable t;
    t.query_interface = noQuery;
    t.ref = oneRef;
    t.unref = oneRef;
    t.queue = {queueId, queueCount, queuePoint, queueAdd};
    return t;
}();
ChangesTable gChangesTable = [] {
    ChangesTable t;
    t.query_interface = noQuery;
    t.ref = oneRef;
    t.unref = oneRef;
    t.changes = {changesCount, changesGet, changesAdd};
    return t;
}();

// ---- a byte stream ----

struct StreamTable : v3_funknown {
    v3_bstream stream;
};
struct Stream {
    void* vtable;
    std::string bytes;
    size_t at = 0;
};
Stream& streamOf(void* self) { return *static_cast<Stream*>(self); }
v3_result V3_API streamRead(void* self, void* buffer, int32_t size, int32_t* read) {
    Stream& s = streamOf(self);
    // A negative size counts as zero, and a read past the end is cut short: with 10 bytes, at = 8
    // and size = 4, n is 2. At the end n is 0 and the answer is still V3_OK, so the plug-in has to
    // look at the count.
    const size_t n = std::min(s.bytes.size() - s.at, static_cast<size_t>(std::max(size, 0)));
    std::memcpy(buffer, s.bytes.data() + s.at, n);
    s.at += n;
    if (read) *read = static_cast<int32_t>(n);
    return V3_OK;
}
v3_result V3_API streamWrite(void* self, void* buffer, int32_t size, int32_t* written) {
    Stream& s = streamOf(self);
    // Appends at the end whatever the read position is, and leaves that position alone.
    s.bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(std::max(size, 0)));
    if (written) *written = size;
    return V3_OK;
}
// The stream can't be repositioned, so state has to be written and read front to back.
v3_result V3_API streamSeek(void*, int64_t, int32_t, int64_t*) { return V3_NOT_IMPLEMENTED; }
v3_result V3_API streamTell(void* self, int64_t* pos) {
    *pos = static_cast<int64_t>(streamOf(self).at);
    return V3_OK;
}
StreamTable gStreamTable = [] {
    StreamTable t;
    t.query_interface = noQuery;
    t.ref = oneRef;
    t.unref = oneRef;
    t.stream = {streamRead, streamWrite, streamSeek, streamTell};
    return t;
}();

// ---- a component handler that counts restarts ----

struct HandlerTable : v3_funknown {
    v3_component_handler handler;
};
v3_result V3_API handlerEdit(void*, v3_param_id) { return V3_OK; }
v3_result V3_API handlerPerform(void*, v3_param_id, double) { return V3_OK; }
v3_result V3_API handlerRestart(void* self, int32_t) {
    // The counter is reached by offset: Vst3Instance::Handler is a table pointer followed directly
    // by the int restarts. A member put between the two, or before them, would make this increment
    // something else.
    ++*reinterpret_cast<int*>(static_cast<char*>(self) + sizeof(void*));
    return V3_OK;
}
HandlerTable gHandlerTable = [] {
    HandlerTable t;
    t.query_interface = noQuery;
    t.ref = oneRef;
    t.unref = oneRef;
    // handlerEdit fills both the begin and the end slot, as the two have the same signature and
    // nothing to do here.
    t.handler = {handlerEdit, handlerPerform, handlerEdit, handlerRestart};
    return t;
}();

// Keeps the low byte of each 16-bit unit, which is exact for ASCII text. The bound of 128 is the
// size of v3_str_128, so a name that fills the array needs no terminating zero.
void toUtf8(const int16_t* in, std::string& out) {
    out.clear();
    for (int i = 0; i < 128 && in[i]; ++i) out += static_cast<char>(in[i]);
}

} // namespace

// Reads the first unit and the first program list, and gives names only if the unit refers to that
// list. An empty vector means that some step on the way was not supported.
std::vector<std::string> Vst3Instance::programNames() {
    std::vector<std::string> names;
    v3_unit_information** unit = nullptr;
    if (v3_cpp_obj_query_interface(mController, v3_unit_information_iid, &unit) != V3_OK || !unit) return names;
    v3_unit_info info;
    std::memset(&info, 0, sizeof info);
    if (v3_cpp_obj(unit)->get_unit_info(unit, 0, &info) != V3_OK || info.program_list_id < 0) return names;
    v3_program_list_info list;
    std::memset(&list, 0, sizeof list);
    if (v3_cpp_obj(unit)->get_program_list_info(unit, 0, &list) != V3_OK || list.id != info.program_list_id)
        return names;
    for (int32_t i = 0; i < list.programCount; ++i) {
        v3_str_128 name;
        std::string text;
        if (v3_cpp_obj(unit)->get_program_name(unit, list.id, i, name) == V3_OK) toUtf8(name, text);
        // Pushed even when the name could not be read, as an empty string, so positions in the
        // result remain program indexes.
        names.push_back(text);
    }
    return names;
}

v3_result Vst3Instance::setProgram(int32_t index) {
    // The program parameter: the one flagged as the program change.
    const int32_t count = v3_cpp_obj(mController)->get_parameter_count(mController);
    for (int32_t i = 0; i < count; ++i) {
        v3_param_info info;
        std::memset(&info, 0, sizeof info);
        if (v3_cpp_obj(mController)->get_parameter_info(mController, i, &info) != V3_OK) continue;
        if (!(info.flags & V3_PARAM_PROGRAM_CHANGE)) continue;
        // A stepped parameter spreads its values evenly over 0..1: with step_count 4 there are
        // five programs, and index 2 becomes 0.5. A step count of zero leaves a single value and
        // would otherwise divide by zero.
        const double normalized = info.step_count > 0 ? static_cast<double>(index) / info.step_count : 0.0;
        return v3_cpp_obj(mController)->set_parameter_normalised(mController, info.param_id, normalized);
    }
    return V3_NOT_IMPLEMENTED;
}

// Makes 32 queues with room for 64 points each. The vector must not be resized later, as the
// plug-in is given pointers to its elements.
Vst3Changes::Vst3Changes() {
    mSelf.vtable = &gChangesTable;
    mSelf.owner = this;
    queues.resize(32);
    for (Queue& q : queues) {
        q.vtable = &gQueueTable;
        q.points.reserve(64);
    }
}

void Vst3Changes::clear() {
    // Only queues below used can hold points, so the rest are already empty. changesAdd relies on
    // this when it opens a queue without clearing it.
    for (size_t i = 0; i < used; ++i) queues[i].points.clear();
    used = 0;
}

// The host's side of filling the changes, before process() is called. Points are kept in the order
// they are added, so the caller has to add them by rising offset.
void Vst3Changes::add(v3_param_id id, int32_t offset, double normalized) {
    for (size_t i = 0; i < used; ++i)
        if (queues[i].id == id) {
            queues[i].points.emplace_back(offset, normalized);
            return;
        }
    ASSERT_LT(used, queues.size());
    queues[used].id = id;
    queues[used].points.emplace_back(offset, normalized);
    ++used;
}

// Each step needs the one before it, and a failed one records a test failure and returns with the
// remaining pointers null. valid() then tells the test whether the instance can be used.
Vst3Instance::Vst3Instance(Vst3Module& module, double rate, int32_t maxBlock, bool expectSetUp)
    : mRate(rate), mMaxBlock(maxBlock) {
    v3_plugin_factory** f = module.factory();
    v3_class_info info;
    std::memset(&info, 0, sizeof info);
    if (!f || v3_cpp_obj(f)->get_class_info(f, 0, &info) != V3_OK) {
        ADD_FAILURE() << "no class info";
        return;
    }
    void* instance = nullptr;
    if (v3_cpp_obj(f)->create_instance(f, info.class_id, v3_component_iid, &instance) != V3_OK || !instance) {
        ADD_FAILURE() << "create_instance failed";
        return;
    }
    mComponent = static_cast<v3_component**>(instance);
    if (v3_cpp_obj_initialize(mComponent, nullptr) != V3_OK) {
        ADD_FAILURE() << "initialize failed";
        return;
    }
    // Both interfaces are asked of the component itself, so the plug-in must implement its
    // controller in the same object; no separate controller class is created. The pointers start
    // null, and they are checked instead of the results.
    v3_cpp_obj_query_interface(mComponent, v3_edit_controller_iid, &mController);
    v3_cpp_obj_query_interface(mComponent, v3_audio_processor_iid, &mProcessor);
    if (!mController || !mProcessor) {
        ADD_FAILURE() << "no edit controller or audio processor";
        return;
    }
    mHandler.vtable = &gHandlerTable;
    v3_cpp_obj(mController)->set_component_handler(mController, reinterpret_cast<v3_component_handler**>(&mHandler));
    // The block size given here is the largest the plug-in has to expect, so later calls should
    // keep n within mMaxBlock. Set-up has to come before activation.
    v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, mMaxBlock, mRate};
    mSetUp = v3_cpp_obj(mProcessor)->setup_processing(mProcessor, &setup);
    if (expectSetUp) {
        EXPECT_EQ(mSetUp, V3_OK);
    }
    if (mSetUp == V3_OK) activate();
}

// Takes the constructor's steps back in reverse: stop processing, release the two queried
// interfaces, then terminate the component and drop the last reference held here.
Vst3Instance::~Vst3Instance() {
    if (mProcessor) deactivate();
    if (mProcessor) v3_cpp_obj_unref(mProcessor);
    if (mController) v3_cpp_obj_unref(mController);
    if (mComponent) {
        v3_cpp_obj_terminate(mComponent);
        v3_cpp_obj_unref(mComponent);
    }
}

// The component becomes active before processing starts, and deactivate() goes the other way
// round. mActive makes a repeated call of either do nothing.
void Vst3Instance::activate() {
    if (mActive || !mProcessor) return;
    EXPECT_EQ(v3_cpp_obj(mComponent)->set_active(mComponent, 1), V3_OK);
    v3_cpp_obj(mProcessor)->set_processing(mProcessor, 1);
    mActive = true;
}

void Vst3Instance::deactivate() {
    if (!mActive) return;
    v3_cpp_obj(mProcessor)->set_processing(mProcessor, 0);
    v3_cpp_obj(mComponent)->set_active(mComponent, 0);
    mActive = false;
}

std::string Vst3Instance::valueText(uint32_t index, double v) const {
    const v3_param_id id = index + 1;
    v3_str_128 text;
    std::string out;
    // The controller formats normalised values only, so the plain value is converted first. If it
    // gives no text, the result is an empty string.
    const double normalized = v3_cpp_obj(mController)->plain_parameter_to_normalised(mController, id, v);
    if (v3_cpp_obj(mController)->get_parameter_string_for_value(mController, id, normalized, text) == V3_OK)
        toUtf8(text, out);
    return out;
}

std::string Vst3Module::classVersion() const {
    v3_plugin_factory_2** f2 = nullptr;
    // The second factory interface is optional, and a factory without it yields an empty version.
    // The query adds a reference, which the unref below gives back.
    if (v3_cpp_obj_query_interface(mFactory, v3_plugin_factory_2_iid, &f2) != V3_OK || !f2) return {};
    v3_class_info_2 info;
    std::memset(&info, 0, sizeof info);
    std::string version;
    if (v3_cpp_obj(f2)->get_class_info_2(f2, 0, &info) == V3_OK) version = info.version;
    v3_cpp_obj_unref(f2);
    return version;
}

double Vst3Instance::value(uint32_t index) const {
    const v3_param_id id = index + 1;
    return v3_cpp_obj(mController)
        ->normalised_parameter_to_plain(mController, id,
                                        v3_cpp_obj(mController)->get_parameter_normalised(mController, id));
}

void Vst3Instance::processBlock(float* inL, float* inR, float* outL, float* outR, int32_t n,
                                v3_param_changes** changes) {
    EXPECT_EQ(tryProcessBlock(inL, inR, outL, outR, n, changes), V3_OK);
}

v3_result Vst3Instance::tryProcessBlock(float* inL, float* inR, float* outL, float* outR, int32_t n,
                                        v3_param_changes** changes) {
    // Emptied before each call, so afterwards mOutput holds the points of this block alone.
    mOutput.clear();
    float* inPtr[2] = {inL, inR};
    float* outPtr[2] = {outL, outR};
    v3_audio_bus_buffers inBus;
    std::memset(&inBus, 0, sizeof inBus);
    inBus.num_channels = 2;
    inBus.channel_buffers_32 = inPtr;
    // Copies the channel count and the zeroed flags; only the buffer pointers differ.
    v3_audio_bus_buffers outBus = inBus;
    outBus.channel_buffers_32 = outPtr;
    v3_process_data data;
    std::memset(&data, 0, sizeof data);
    data.process_mode = V3_REALTIME;
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = n;
    data.num_input_buses = inL ? 1 : 0;
    data.num_output_buses = outL ? 1 : 0;
    data.inputs = inL ? &inBus : nullptr;
    data.outputs = outL ? &outBus : nullptr;
    data.input_params = changes;
    // The plug-in adds its output points here through changesAdd and queueAdd, within the storage
    // already reserved.
    data.output_params = mOutput.get();
    return v3_cpp_obj(mProcessor)->process(mProcessor, &data);
}

Stereo Vst3Instance::render(const Stereo& in, const std::vector<ParamEvent>& events, int32_t block) {
    Stereo result;
    result.left.assign(in.frames(), 0.0f);
    result.right.assign(in.frames(), 0.0f);
    std::vector<float> inL(static_cast<size_t>(block)), inR(inL), outL(inL), outR(inL);
    Vst3Changes changes;
    std::vector<ParamEvent> sorted = events;
    // Points must enter a queue by rising offset. The stable sort also keeps events of the same
    // frame in the caller's order, so the last one given is the last one applied.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
    for (size_t done = 0; done < in.frames(); done += static_cast<size_t>(block)) {
        // The last block may be shorter: 1000 frames in blocks of 512 give 512 and then 488.
        const size_t n = std::min<size_t>(static_cast<size_t>(block), in.frames() - done);
        std::copy_n(&in.left[done], n, inL.begin());
        std::copy_n(&in.right[done], n, inR.begin());
        changes.clear();
        for (const ParamEvent& e : sorted)
            if (e.frame >= done && e.frame < done + n) {
                const v3_param_id id = e.id + 1;
                // The offset counts from the block's start: with blocks of 512, an event at frame
                // 600 falls into the second block at offset 88. Events at or after the end of the
                // input are never sent.
                changes.add(id, static_cast<int32_t>(e.frame - done),
                            v3_cpp_obj(mController)->plain_parameter_to_normalised(mController, id, e.value));
            }
        processBlock(inL.data(), inR.data(), outL.data(), outR.data(), static_cast<int32_t>(n), changes.get());
        // Must run before mFrames moves on, as offsets are relative to this block's start. Within
        // a block the events come out grouped by parameter, not sorted by frame.
        for (size_t q = 0; q < mOutput.used; ++q)
            for (const auto& point : mOutput.queues[q].points)
                mOutputEvents.push_back(
                    {static_cast<uint32_t>(mFrames + static_cast<size_t>(point.first)), mOutput.queues[q].id - 1,
                     v3_cpp_obj(mController)
                         ->normalised_parameter_to_plain(mController, mOutput.queues[q].id, point.second)});
        // Carries on across render() calls, so the frames of output events count from the
        // instance's first render, not from the start of this input.
        mFrames += n;
        std::copy_n(outL.begin(), n, &result.left[done]);
        std::copy_n(outR.begin(), n, &result.right[done]);
    }
    return result;
}

std::string Vst3Instance::saveState() {
    Stream s;
    s.vtable = &gStreamTable;
    EXPECT_EQ(v3_cpp_obj(mComponent)->get_state(mComponent, reinterpret_cast<v3_bstream**>(&s)), V3_OK);
    return s.bytes;
}

v3_result Vst3Instance::loadState(const std::string& bytes) {
    Stream s;
    s.vtable = &gStreamTable;
    s.bytes = bytes;
    // This result is the one returned. The controller gets a stream of its own below, because
    // reading moves the position and the first stream may already be at its end.
    const v3_result r = v3_cpp_obj(mComponent)->set_state(mComponent, reinterpret_cast<v3_bstream**>(&s));
    // A host hands the controller the same state; DPF's does nothing with it.
    Stream again;
    again.vtable = &gStreamTable;
    again.bytes = bytes;
    v3_cpp_obj(mController)->set_component_state(mController, reinterpret_cast<v3_bstream**>(&again));
    return r;
}

uint32_t Vst3Instance::tail() { return v3_cpp_obj(mProcessor)->get_tail_samples(mProcessor); }

} // namespace formats_test
