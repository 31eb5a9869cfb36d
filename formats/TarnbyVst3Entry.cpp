// The VST3 module's GetPluginFactory: DPF's own factory (its entry renamed at
// compile time to tarnby_dpf_GetPluginFactory) with three of the objects it
// creates amended, for what DPF's VST3 back-end leaves out:
//   - parameter and band points inside a block reach the unit at their frame
//     offsets (AudioUnitScheduleParameters), where DPF applies the first
//     point at offset 0 before the block and the last one after it;
//   - the tail, which DPF reports as 0;
//   - a state whose class info the unit would not take is refused whole,
//     where DPF would still set the parameter values it carries;
//   - a block DPF would run off its silent stand-in buffer with is refused
//     (see wrappedProcess);
//   - the component lives while its audio processor or edit controller is
//     held, whichever the host releases first (see holdComponent).
// DPF's objects keep their function tables inside themselves, one per
// instance, so the wrapper replaces single entries there and calls DPF's own
// function for everything else.
#include "TarnbyBridge.h"
#include "TarnbyDisplay.h"
#include "TarnbyParameterLayout.h"

#include "travesty/audio_processor.h"
#include "travesty/base.h"
#include "travesty/bstream.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"
#include "travesty/unit.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#include <mutex>
#include <string>

extern "C" const void* tarnby_dpf_GetPluginFactory(void);

namespace {

// DPF puts its program parameter first; the plug-in's own follow.
constexpr v3_param_id kFirstPluginParameterId = 1;
constexpr v3_param_id kProgramParameterId = 0;

// One row per live component, made and dropped off the audio thread (with
// gLock held), as many as the host makes; the audio thread only reads them.
struct Instance {
    std::atomic<void*> component{nullptr};
    std::atomic<void*> processor{nullptr};
    std::atomic<TarnbyBridge*> bridge{nullptr};
    // The block size the host set up for; 0 before set-up.
    std::atomic<int32_t> setUpFrames{0};
    std::atomic<void*> controller{nullptr};
    // Whether the component is held for its processor, its controller.
    std::atomic<bool> heldForProcessor{false};
    std::atomic<bool> heldForController{false};
};
std::vector<std::unique_ptr<Instance>> gRows; // with gLock held

// The rows by audio processor, for the calls that may come on the audio
// thread (process, the tail): open addressing, found in a probe or two
// without a lock. Entries of gone processors are marked, not emptied, so
// that no probe stops short; a full table is replaced by a larger one with
// the live entries only, and the old one is freed once no reader can still
// be in it (readers count themselves in and out around the lookup).
void* const kGone = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
struct ProcessorIndex {
    explicit ProcessorIndex(size_t size)
        : capacity(size), keys(new std::atomic<void*>[size]), rows(new std::atomic<Instance*>[size]) {
        for (size_t i = 0; i < size; ++i) {
            keys[i].store(nullptr, std::memory_order_relaxed);
            rows[i].store(nullptr, std::memory_order_relaxed);
        }
    }
    size_t capacity; // a power of two
    std::unique_ptr<std::atomic<void*>[]> keys;
    std::unique_ptr<std::atomic<Instance*>[]> rows;
    size_t used = 0, live = 0; // with gLock held
};
std::atomic<ProcessorIndex*> gIndex{nullptr};
std::vector<ProcessorIndex*> gRetired; // with gLock held
std::atomic<int> gIndexReaders{0};

size_t slotOf(const void* key, size_t capacity) {
    uintptr_t h = reinterpret_cast<uintptr_t>(key);
    h ^= h >> 17;
    h *= 0x9e3779b97f4a7c15ull;
    return static_cast<size_t>(h >> 20) & (capacity - 1);
}

Instance* rowOfProcessor(void* processor) {
    gIndexReaders.fetch_add(1, std::memory_order_seq_cst);
    Instance* found = nullptr;
    if (ProcessorIndex* t = gIndex.load(std::memory_order_seq_cst)) {
        for (size_t i = slotOf(processor, t->capacity), n = 0; n < t->capacity; i = (i + 1) & (t->capacity - 1), ++n) {
            void* key = t->keys[i].load(std::memory_order_acquire);
            if (key == nullptr) break;
            if (key == processor) {
                found = t->rows[i].load(std::memory_order_acquire);
                break;
            }
        }
    }
    gIndexReaders.fetch_sub(1, std::memory_order_seq_cst);
    return found;
}

// With gLock held, from here down.
void putIntoIndex(ProcessorIndex* t, void* processor, Instance* row) {
    size_t i = slotOf(processor, t->capacity);
    while (t->keys[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & (t->capacity - 1);
    t->rows[i].store(row, std::memory_order_release);
    t->keys[i].store(processor, std::memory_order_release);
    ++t->used;
    ++t->live;
}

void freeRetiredIndexes() {
    if (gRetired.empty() || gIndexReaders.load(std::memory_order_seq_cst) != 0) return;
    for (ProcessorIndex* t : gRetired) delete t;
    gRetired.clear();
}

void indexProcessor(void* processor, Instance* row) {
    ProcessorIndex* t = gIndex.load(std::memory_order_relaxed);
    if (!t || (t->used + 1) * 2 > t->capacity) {
        size_t size = 16;
        while (size < 4 * ((t ? t->live : 0) + 1)) size *= 2;
        auto* bigger = new ProcessorIndex(size);
        for (size_t i = 0; t && i < t->capacity; ++i) {
            void* key = t->keys[i].load(std::memory_order_relaxed);
            if (key != nullptr && key != kGone) putIntoIndex(bigger, key, t->rows[i].load(std::memory_order_relaxed));
        }
        gIndex.store(bigger, std::memory_order_seq_cst);
        if (t) gRetired.push_back(t);
        t = bigger;
    }
    putIntoIndex(t, processor, row);
    freeRetiredIndexes();
}

void unindexProcessor(void* processor) {
    ProcessorIndex* t = gIndex.load(std::memory_order_relaxed);
    if (!t || !processor) return;
    for (size_t i = slotOf(processor, t->capacity), n = 0; n < t->capacity; i = (i + 1) & (t->capacity - 1), ++n) {
        void* key = t->keys[i].load(std::memory_order_relaxed);
        if (key == nullptr) return;
        if (key == processor) {
            t->keys[i].store(kGone, std::memory_order_release);
            --t->live;
            return;
        }
    }
}

Instance* instanceOfComponent(void* component) {
    for (const auto& i : gRows)
        if (i->component.load(std::memory_order_acquire) == component) return i.get();
    return nullptr;
}

TarnbyBridge* bridgeOfProcessor(void* processor) {
    Instance* row = rowOfProcessor(processor);
    return row ? row->bridge.load(std::memory_order_acquire) : nullptr;
}

Instance* instanceOfProcessor(void* processor) { return rowOfProcessor(processor); }

// DPF's functions, the same for every instance.
struct Originals {
    v3_result(V3_API* createInstance)(void*, const v3_tuid, const v3_tuid, void**) = nullptr;
    v3_result(V3_API* componentQuery)(void*, const v3_tuid, void**) = nullptr;
    uint32_t(V3_API* componentRef)(void*) = nullptr;
    uint32_t(V3_API* componentUnref)(void*) = nullptr;
    uint32_t(V3_API* processorUnref)(void*) = nullptr;
    uint32_t(V3_API* controllerUnref)(void*) = nullptr;
    v3_result(V3_API* initialize)(void*, v3_funknown**) = nullptr;
    v3_result(V3_API* terminate)(void*) = nullptr;
    v3_result(V3_API* setState)(void*, v3_bstream**) = nullptr;
    v3_result(V3_API* controllerQuery)(void*, const v3_tuid, void**) = nullptr;
    v3_result(V3_API* setParameterNormalised)(void*, v3_param_id, double) = nullptr;
    v3_result(V3_API* setComponentHandler)(void*, v3_component_handler**) = nullptr;
    v3_result(V3_API* stringForValue)(void*, v3_param_id, double, v3_str_128) = nullptr;
    v3_result(V3_API* valueForString)(void*, v3_param_id, int16_t*, double*) = nullptr;
    double(V3_API* normalisedToPlain)(void*, v3_param_id, double) = nullptr;
    double(V3_API* plainToNormalised)(void*, v3_param_id, double) = nullptr;
    v3_result(V3_API* process)(void*, v3_process_data*) = nullptr;
    v3_result(V3_API* setupProcessing)(void*, v3_process_setup*) = nullptr;
    uint32_t(V3_API* tail)(void*) = nullptr;
};
Originals gDpf;
std::mutex gLock; // creation, initialization and teardown, never the audio thread

template <class T>
T* objectOf(void* self) {
    return *static_cast<T**>(self);
}

// A host's parameter changes as DPF is to see them: without the points whose
// value is no number (DPF would store them, and turn them into an integer
// past its range), the last good value kept. Made on the stack of one
// process call; a queue with nothing to drop is handed on as it is.
struct QueueTable : v3_funknown {
    v3_param_value_queue queue;
};
struct ChangesTable : v3_funknown {
    v3_param_changes changes;
};
struct FilteredQueue {
    const QueueTable* vtable;
    v3_param_value_queue** original;
};
constexpr int32_t kMaxFilteredQueues = 64;
struct FilteredChanges {
    const ChangesTable* vtable;
    v3_param_changes** original;
    FilteredQueue queues[kMaxFilteredQueues];
    int32_t filteredIndex[kMaxFilteredQueues]; // the original's index of each
    int32_t filteredCount;
};

v3_result V3_API viewQuery(void*, const v3_tuid, void** iface) {
    *iface = nullptr;
    return V3_NO_INTERFACE;
}
uint32_t V3_API viewRef(void*) { return 1; }

v3_param_id V3_API queueId(void* self) {
    v3_param_value_queue** q = static_cast<FilteredQueue*>(self)->original;
    return v3_cpp_obj(q)->get_param_id(q);
}
int32_t V3_API queueCount(void* self) {
    v3_param_value_queue** q = static_cast<FilteredQueue*>(self)->original;
    int32_t finite = 0;
    for (int32_t i = 0, n = v3_cpp_obj(q)->get_point_count(q); i < n; ++i) {
        int32_t offset = 0;
        double value = 0;
        if (v3_cpp_obj(q)->get_point(q, i, &offset, &value) == V3_OK && std::isfinite(value)) ++finite;
    }
    return finite;
}
v3_result V3_API queuePoint(void* self, int32_t index, int32_t* offset, double* value) {
    v3_param_value_queue** q = static_cast<FilteredQueue*>(self)->original;
    for (int32_t i = 0, n = v3_cpp_obj(q)->get_point_count(q), seen = 0; i < n; ++i) {
        if (v3_cpp_obj(q)->get_point(q, i, offset, value) != V3_OK || !std::isfinite(*value)) continue;
        if (seen++ == index) return V3_OK;
    }
    return V3_INVALID_ARG;
}
v3_result V3_API queueAdd(void*, int32_t, double, int32_t*) { return V3_NOT_IMPLEMENTED; }

int32_t V3_API changesCount(void* self) {
    v3_param_changes** c = static_cast<FilteredChanges*>(self)->original;
    return v3_cpp_obj(c)->get_param_count(c);
}
v3_param_value_queue** V3_API changesGet(void* self, int32_t index) {
    auto* f = static_cast<FilteredChanges*>(self);
    for (int32_t i = 0; i < f->filteredCount; ++i)
        if (f->filteredIndex[i] == index) return reinterpret_cast<v3_param_value_queue**>(&f->queues[i]);
    return v3_cpp_obj(f->original)->get_param_data(f->original, index);
}
v3_param_value_queue** V3_API changesAdd(void*, v3_param_id*, int32_t*) { return nullptr; }

const QueueTable kQueueTable = [] {
    QueueTable t;
    t.query_interface = viewQuery;
    t.ref = viewRef;
    t.unref = viewRef;
    t.queue = {queueId, queueCount, queuePoint, queueAdd};
    return t;
}();
const ChangesTable kChangesTable = [] {
    ChangesTable t;
    t.query_interface = viewQuery;
    t.ref = viewRef;
    t.unref = viewRef;
    t.changes = {changesCount, changesGet, changesAdd};
    return t;
}();

// One bus of stereo whose two channel pointers are there to follow; a bus
// left out (none given) is DPF's to stand in for.
bool busUsable(int32_t count, const v3_audio_bus_buffers* buses) {
    if (count <= 0 || !buses) return true;
    if (buses[0].num_channels != 2) return true; // DPF refuses a wrong layout itself
    return buses[0].channel_buffers_32 && buses[0].channel_buffers_32[0] && buses[0].channel_buffers_32[1];
}

// DPF makes its silent stand-in for a missing bus or channel in set-up, one
// set-up block long, and clears nframes of it in every block: before set-up
// it would write through a null pointer, in a block longer than set up for
// past the stand-in's end. Such blocks are refused here, and so are buffers
// that are not there: refused, never followed.
v3_result V3_API wrappedProcess(void* self, v3_process_data* data) {
    if (!data) return V3_INVALID_ARG;
    const Instance* row = instanceOfProcessor(self);
    if (data->nframes > 0) {
        const int32_t frames = row ? row->setUpFrames.load(std::memory_order_acquire) : 0;
        if (frames <= 0 || data->nframes > frames) return V3_INVALID_ARG;
    }
    TarnbyBridge* bridge = row ? row->bridge.load(std::memory_order_acquire) : nullptr;
    if (data->nframes > 0 &&
        (!busUsable(data->num_input_buses, data->inputs) || !busUsable(data->num_output_buses, data->outputs)))
        return V3_INVALID_ARG;
    FilteredChanges filtered;
    filtered.filteredCount = 0;
    if (data->input_params) {
        v3_param_changes** changes = data->input_params;
        const int32_t count = v3_cpp_obj(changes)->get_param_count(changes);
        for (int32_t q = 0; q < count; ++q) {
            v3_param_value_queue** queue = v3_cpp_obj(changes)->get_param_data(changes, q);
            if (!queue) continue;
            const v3_param_id id = v3_cpp_obj(queue)->get_param_id(queue);
            const int32_t points = v3_cpp_obj(queue)->get_point_count(queue);
            bool dropsSome = false;
            for (int32_t p = 0; p < points; ++p) {
                int32_t offset = 0;
                double normalized = 0;
                if (v3_cpp_obj(queue)->get_point(queue, p, &offset, &normalized) != V3_OK) break;
                if (!std::isfinite(normalized)) {
                    dropsSome = true;
                    continue;
                }
                // DPF sets a point at offset 0 before the block itself, and
                // the last point after it, which then changes nothing more.
                if (!bridge || id < kFirstPluginParameterId || offset <= 0 || offset >= data->nframes) continue;
                const uint32_t index = id - kFirstPluginParameterId;
                if (!TarnbyIsUnitParameter(index) && !TarnbyIsBand(index)) continue;
                bridge->scheduleParameter(index, static_cast<uint32_t>(offset),
                                          bridge->hostValueOfNormalized(index, normalized));
            }
            if (dropsSome && filtered.filteredCount < kMaxFilteredQueues) {
                filtered.queues[filtered.filteredCount] = FilteredQueue{&kQueueTable, queue};
                filtered.filteredIndex[filtered.filteredCount++] = q;
            }
        }
    }
    if (filtered.filteredCount == 0) return gDpf.process(self, data);
    filtered.vtable = &kChangesTable;
    filtered.original = data->input_params;
    v3_process_data copy = *data;
    copy.input_params = reinterpret_cast<v3_param_changes**>(&filtered);
    return gDpf.process(self, &copy);
}

// A rate the unit cannot run at is refused here, where the host can still
// hear of it, instead of playing silence after activation. A block size of 0
// or less would leave DPF's stand-in without room (or have it throw making
// one of negative size).
v3_result V3_API wrappedSetupProcessing(void* self, v3_process_setup* setup) {
    if (!setup || setup->max_block_size <= 0) return V3_INVALID_ARG;
    Instance* row = nullptr;
    TarnbyBridge* bridge = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLock);
        row = instanceOfProcessor(self);
        if (row) bridge = row->bridge.load(std::memory_order_acquire);
    }
    std::string why;
    if (bridge && !bridge->usable(setup->sample_rate, why)) {
        std::fprintf(stderr, "Tarnby: %s\n", why.c_str());
        return V3_INVALID_ARG;
    }
    const v3_result result = gDpf.setupProcessing(self, setup);
    if (result == V3_OK && row) row->setUpFrames.store(setup->max_block_size, std::memory_order_release);
    return result;
}

uint32_t V3_API wrappedTail(void* self) {
    TarnbyBridge* bridge = bridgeOfProcessor(self);
    if (!bridge) return gDpf.tail(self);
    const double frames = std::ceil(bridge->tailSeconds() * bridge->sampleRate());
    return frames > 0 && frames < 4.0e9 ? static_cast<uint32_t>(frames) : 0;
}

// The bytes DPF's set_state reads, from memory once they have been checked.
struct BstreamTable : v3_funknown {
    v3_bstream stream;
};
struct MemoryStream {
    BstreamTable* vtable;
    BstreamTable table;
    const std::string* bytes;
    size_t at;
};

v3_result V3_API memoryQuery(void* self, const v3_tuid iid, void** iface) {
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_bstream_iid)) {
        *iface = self;
        return V3_OK;
    }
    *iface = nullptr;
    return V3_NO_INTERFACE;
}
uint32_t V3_API memoryRef(void*) { return 1; }
v3_result V3_API memoryRead(void* self, void* buffer, int32_t size, int32_t* read) {
    auto* s = reinterpret_cast<MemoryStream*>(self);
    const size_t left = s->bytes->size() - s->at;
    const size_t n = size > 0 ? std::min(left, static_cast<size_t>(size)) : 0;
    std::memcpy(buffer, s->bytes->data() + s->at, n);
    s->at += n;
    if (read) *read = static_cast<int32_t>(n);
    return V3_OK;
}
v3_result V3_API memoryWrite(void*, void*, int32_t, int32_t* written) {
    if (written) *written = 0;
    return V3_NOT_IMPLEMENTED;
}
v3_result V3_API memorySeek(void* self, int64_t pos, int32_t mode, int64_t* result) {
    auto* s = reinterpret_cast<MemoryStream*>(self);
    const int64_t base = mode == V3_SEEK_SET   ? 0
                         : mode == V3_SEEK_CUR ? static_cast<int64_t>(s->at)
                                               : static_cast<int64_t>(s->bytes->size());
    const int64_t to = base + pos;
    if (to < 0 || to > static_cast<int64_t>(s->bytes->size())) return V3_INVALID_ARG;
    s->at = static_cast<size_t>(to);
    if (result) *result = to;
    return V3_OK;
}
v3_result V3_API memoryTell(void* self, int64_t* pos) {
    if (pos) *pos = static_cast<int64_t>(reinterpret_cast<MemoryStream*>(self)->at);
    return V3_OK;
}

// DPF's state is its own text: the program, the states (ours: classInfo and
// the XML) and every parameter, each followed by a NUL byte. The class info
// is tried on a scratch instance before DPF sees any of it.
v3_result V3_API wrappedSetState(void* self, v3_bstream** stream) {
    TarnbyBridge* bridge = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (Instance* i = instanceOfComponent(self)) bridge = i->bridge.load(std::memory_order_acquire);
    }
    if (!bridge || !stream) return gDpf.setState(self, stream);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        int32_t n = 0;
        if (v3_cpp_obj(stream)->read(stream, buffer, sizeof buffer, &n) != V3_OK || n < 0) return V3_INVALID_ARG;
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > (64u << 20)) return V3_INVALID_ARG;
    }
    const std::string key("classInfo", sizeof "classInfo"); // with its NUL
    const size_t start = bytes.find(key);
    if (start == std::string::npos) return V3_INVALID_ARG;
    const size_t end = bytes.find('\0', start + key.size());
    if (end == std::string::npos) return V3_INVALID_ARG;
    // DPF ends its state with 0xfe; without it, it would stop reading with
    // an error after having set whatever came before the cut.
    if (bytes.find('\xfe', end) == std::string::npos) return V3_INVALID_ARG;
    const std::string xml = bytes.substr(start + key.size(), end - start - key.size());
    if (!bridge->acceptsState(xml.c_str())) return V3_INVALID_ARG;
    MemoryStream memory;
    memory.table.query_interface = memoryQuery;
    memory.table.ref = memoryRef;
    memory.table.unref = memoryRef;
    memory.table.stream.read = memoryRead;
    memory.table.stream.write = memoryWrite;
    memory.table.stream.seek = memorySeek;
    memory.table.stream.tell = memoryTell;
    memory.vtable = &memory.table;
    memory.bytes = &bytes;
    memory.at = 0;
    bridge->beginStateLoad();
    const v3_result result = gDpf.setState(self, reinterpret_cast<v3_bstream**>(&memory));
    bridge->endStateLoad();
    return result;
}

v3_result V3_API wrappedInitialize(void* self, v3_funknown** context) {
    std::lock_guard<std::mutex> guard(gLock);
    TarnbyTakeLastCreatedBridge();
    const v3_result result = gDpf.initialize(self, context);
    TarnbyBridge* bridge = TarnbyTakeLastCreatedBridge();
    // No component: no plug-in (the reason went to stderr).
    if (result == V3_OK && bridge && !bridge->hasUnit()) {
        gDpf.terminate(self);
        return V3_INTERNAL_ERR;
    }
    if (result == V3_OK && bridge)
        if (Instance* i = instanceOfComponent(self)) i->bridge.store(bridge, std::memory_order_release);
    return result;
}

v3_result V3_API wrappedTerminate(void* self) {
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (Instance* i = instanceOfComponent(self)) i->bridge.store(nullptr, std::memory_order_release);
    }
    return gDpf.terminate(self);
}

// ---- the controller: the presets as a program list, and program changes
// that do not call back into the host from inside the change ----

// The shipped presets, the same for every instance: one unit, the root, with
// one program list, whose programs DPF's program parameter selects.
constexpr int32_t kProgramListId = 1;

v3_result V3_API unitQuery(void* self, const v3_tuid iid, void** iface) {
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_unit_information_iid)) {
        *iface = self;
        return V3_OK;
    }
    *iface = nullptr;
    return V3_NO_INTERFACE;
}
uint32_t V3_API unitRef(void*) { return 1; }
int32_t V3_API unitCount(void*) { return 1; }
void copyName(v3_str_128 out, const char* text) {
    int i = 0;
    for (; text[i] && i < 127; ++i) out[i] = static_cast<int16_t>(static_cast<unsigned char>(text[i]));
    out[i] = 0;
}
v3_result V3_API unitInfo(void*, int32_t index, v3_unit_info* info) {
    if (index != 0 || !info) return V3_INVALID_ARG;
    info->id = 0;
    info->parent_unit_id = -1;
    copyName(info->name, "Tarnby");
    info->program_list_id = kProgramListId;
    return V3_OK;
}
int32_t V3_API programListCount(void*) { return 1; }
v3_result V3_API programListInfo(void*, int32_t index, v3_program_list_info* info) {
    if (index != 0 || !info) return V3_INVALID_ARG;
    info->id = kProgramListId;
    copyName(info->name, "Factory presets");
    info->programCount = static_cast<int32_t>(TarnbyProgramCount());
    return V3_OK;
}
v3_result V3_API programName(void*, int32_t list, int32_t index, v3_str_128 name) {
    if (list != kProgramListId || index < 0 || static_cast<uint32_t>(index) >= TarnbyProgramCount() || !name)
        return V3_INVALID_ARG;
    copyName(name, TarnbyProgramName(static_cast<uint32_t>(index)));
    return V3_OK;
}
v3_result V3_API programInfo(void*, int32_t, int32_t, const char*, v3_str_128) { return V3_NOT_IMPLEMENTED; }
v3_result V3_API noPitchNames(void*, int32_t, int32_t) { return V3_FALSE; }
v3_result V3_API pitchName(void*, int32_t, int32_t, int16_t, v3_str_128) { return V3_NOT_IMPLEMENTED; }
int32_t V3_API selectedUnit(void*) { return 0; }
v3_result V3_API selectUnit(void*, int32_t unit) { return unit == 0 ? V3_OK : V3_INVALID_ARG; }
v3_result V3_API unitByBus(void*, int32_t, int32_t, int32_t, int32_t, int32_t* unit) {
    if (unit) *unit = 0;
    return V3_OK;
}
v3_result V3_API unitProgramData(void*, int32_t, int32_t, v3_bstream**) { return V3_NOT_IMPLEMENTED; }

struct UnitObject {
    const v3_unit_information_cpp* vtable;
};
const v3_unit_information_cpp kUnitTable = [] {
    v3_unit_information_cpp t;
    t.query_interface = unitQuery;
    t.ref = unitRef;
    t.unref = unitRef;
    t.unit = {unitCount,    unitInfo,  programListCount, programListInfo, programName, programInfo,
              noPitchNames, pitchName, selectedUnit,     selectUnit,      unitByBus,   unitProgramData};
    return t;
}();
UnitObject gUnit{&kUnitTable};

// The host's component handler of each controller, kept to hide it from
// DPF during a program change (main thread only).
std::map<void*, v3_component_handler**> gHandlers;

v3_result V3_API wrappedControllerQuery(void* self, const v3_tuid iid, void** iface) {
    if (iface && v3_tuid_match(iid, v3_unit_information_iid)) {
        *iface = &gUnit;
        return V3_OK;
    }
    return gDpf.controllerQuery(self, iid, iface);
}

v3_result V3_API wrappedSetComponentHandler(void* self, v3_component_handler** handler) {
    {
        std::lock_guard<std::mutex> guard(gLock);
        gHandlers[self] = handler;
    }
    return gDpf.setComponentHandler(self, handler);
}

// DPF asks the host for a restart of all parameter values right inside a
// program change, which a host may be holding a lock around (Ardour 7.3
// hangs there). The change is made with the host's handler out of DPF's
// sight; the plug-in reports the new values as output parameter changes of
// the next block instead.
v3_result V3_API wrappedSetParameterNormalised(void* self, v3_param_id id, double normalised) {
    if (id != kProgramParameterId || !std::isfinite(normalised))
        return std::isfinite(normalised) ? gDpf.setParameterNormalised(self, id, normalised) : V3_INVALID_ARG;
    v3_component_handler** handler = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gHandlers.find(self);
        if (it != gHandlers.end()) handler = it->second;
    }
    if (!handler) return gDpf.setParameterNormalised(self, id, normalised);
    gDpf.setComponentHandler(self, nullptr);
    const v3_result result = gDpf.setParameterNormalised(self, id, normalised);
    gDpf.setComponentHandler(self, handler);
    return result;
}

uint32_t V3_API wrappedComponentUnref(void* self);

// Hosts take the component, its audio processor and its edit controller for
// one object behind three interfaces, and may release the component first.
// DPF counts each apart and, asked then to delete the component, keeps it
// until the module is unloaded (never, here) with a warning. So the
// component is held for as long as its processor or controller is: the last
// release of the three deletes them cleanly. Called with gLock held.
void holdComponent(void* component, Instance* row, std::atomic<bool> Instance::*held) {
    if (row && !(row->*held).exchange(true)) gDpf.componentRef(component);
}

void releaseHeldComponent(void* child, std::atomic<void*> Instance::*slot, std::atomic<bool> Instance::*held) {
    void* component = nullptr;
    {
        std::lock_guard<std::mutex> guard(gLock);
        for (const auto& i : gRows)
            if (((*i).*slot).load(std::memory_order_acquire) == child) {
                if (((*i).*held).exchange(false)) component = i->component.load(std::memory_order_acquire);
                break;
            }
    }
    if (component) wrappedComponentUnref(component);
}

uint32_t V3_API wrappedProcessorUnref(void* self) {
    const uint32_t left = gDpf.processorUnref(self);
    if (left == 0) releaseHeldComponent(self, &Instance::processor, &Instance::heldForProcessor);
    return left;
}

uint32_t V3_API wrappedControllerUnref(void* self) {
    const uint32_t left = gDpf.controllerUnref(self);
    if (left == 0) {
        {
            std::lock_guard<std::mutex> guard(gLock);
            gHandlers.erase(self);
        }
        releaseHeldComponent(self, &Instance::controller, &Instance::heldForController);
    }
    return left;
}

// Values as a user reads them (TarnbyDisplay.h); the program and the bypass
// as DPF has them.
v3_result V3_API wrappedStringForValue(void* self, v3_param_id id, double normalised, v3_str_128 output) {
    char text[128];
    if (id >= kFirstPluginParameterId && output &&
        TarnbyValueText(id - kFirstPluginParameterId, gDpf.normalisedToPlain(self, id, normalised), text,
                        sizeof text)) {
        copyName(output, text);
        return V3_OK;
    }
    return gDpf.stringForValue(self, id, normalised, output);
}

v3_result V3_API wrappedValueForString(void* self, v3_param_id id, int16_t* input, double* output) {
    char text[128];
    size_t n = 0;
    for (; input && input[n] && n + 1 < sizeof text; ++n) text[n] = static_cast<char>(input[n]);
    text[n] = '\0';
    double plain = 0;
    if (id < kFirstPluginParameterId || id - kFirstPluginParameterId == kTarnbyBypass)
        return gDpf.valueForString(self, id, input, output);
    if (!output || !TarnbyTextValue(id - kFirstPluginParameterId, text, &plain)) return V3_INVALID_ARG;
    *output = gDpf.plainToNormalised(self, id, plain);
    return V3_OK;
}

// Called with gLock held.
void patchController(void* controllerInterface) {
    auto* controller = objectOf<v3_edit_controller_cpp>(controllerInterface);
    if (controller->query_interface == wrappedControllerQuery) return;
    if (!gDpf.controllerQuery) {
        gDpf.controllerQuery = controller->query_interface;
        gDpf.setParameterNormalised = controller->ctrl.set_parameter_normalised;
        gDpf.setComponentHandler = controller->ctrl.set_component_handler;
        gDpf.stringForValue = controller->ctrl.get_parameter_string_for_value;
        gDpf.valueForString = controller->ctrl.get_parameter_value_for_string;
        gDpf.normalisedToPlain = controller->ctrl.normalised_parameter_to_plain;
        gDpf.plainToNormalised = controller->ctrl.plain_parameter_to_normalised;
    }
    controller->ctrl.get_parameter_string_for_value = wrappedStringForValue;
    controller->ctrl.get_parameter_value_for_string = wrappedValueForString;
    if (controller->unref != wrappedControllerUnref) {
        if (!gDpf.controllerUnref) gDpf.controllerUnref = controller->unref;
        controller->unref = wrappedControllerUnref;
    }
    controller->query_interface = wrappedControllerQuery;
    controller->ctrl.set_parameter_normalised = wrappedSetParameterNormalised;
    controller->ctrl.set_component_handler = wrappedSetComponentHandler;
}

v3_result V3_API wrappedComponentQuery(void* self, const v3_tuid iid, void** iface) {
    const v3_result result = gDpf.componentQuery(self, iid, iface);
    if (result != V3_OK || !iface || !*iface) return result;
    if (v3_tuid_match(iid, v3_edit_controller_iid)) {
        std::lock_guard<std::mutex> guard(gLock);
        patchController(*iface);
        Instance* row = instanceOfComponent(self);
        if (row) row->controller.store(*iface, std::memory_order_release);
        holdComponent(self, row, &Instance::heldForController);
        return result;
    }
    if (!v3_tuid_match(iid, v3_audio_processor_iid)) return result;
    std::lock_guard<std::mutex> guard(gLock);
    auto* processor = objectOf<v3_audio_processor_cpp>(*iface);
    if (!gDpf.processorUnref) gDpf.processorUnref = processor->unref;
    processor->unref = wrappedProcessorUnref;
    if (!gDpf.process) {
        gDpf.process = processor->proc.process;
        gDpf.tail = processor->proc.get_tail_samples;
        gDpf.setupProcessing = processor->proc.setup_processing;
    }
    processor->proc.process = wrappedProcess;
    processor->proc.setup_processing = wrappedSetupProcessing;
    processor->proc.get_tail_samples = wrappedTail;
    Instance* row = instanceOfComponent(self);
    if (row && row->processor.load(std::memory_order_relaxed) != *iface) {
        unindexProcessor(row->processor.load(std::memory_order_relaxed));
        row->processor.store(*iface, std::memory_order_release);
        indexProcessor(*iface, row);
    }
    holdComponent(self, row, &Instance::heldForProcessor);
    return result;
}

uint32_t V3_API wrappedComponentUnref(void* self) {
    std::unique_lock<std::mutex> guard(gLock);
    Instance* i = instanceOfComponent(self);
    const uint32_t left = gDpf.componentUnref(self);
    if (left == 0 && i) {
        unindexProcessor(i->processor.load(std::memory_order_relaxed));
        for (auto it = gRows.begin(); it != gRows.end(); ++it)
            if (it->get() == i) {
                gRows.erase(it);
                break;
            }
    }
    return left;
}

// Whether classId is the factory's controller class (DPF lists it after the
// component); a host may make it asking for no more than FUnknown.
bool isControllerClass(void* factory, const v3_tuid classId) {
    auto** f = static_cast<v3_plugin_factory**>(factory);
    for (int32_t i = 0, n = v3_cpp_obj(f)->num_classes(f); i < n; ++i) {
        v3_class_info info;
        std::memset(&info, 0, sizeof info);
        if (v3_cpp_obj(f)->get_class_info(f, i, &info) == V3_OK && v3_tuid_match(info.class_id, classId))
            return std::strcmp(info.category, "Component Controller Class") == 0;
    }
    return false;
}

v3_result V3_API wrappedCreateInstance(void* self, const v3_tuid classId, const v3_tuid iid, void** instance) {
    const v3_result result = gDpf.createInstance(self, classId, iid, instance);
    if (result != V3_OK || !instance || !*instance) return result;
    if (v3_tuid_match(iid, v3_edit_controller_iid) || isControllerClass(self, classId)) {
        std::lock_guard<std::mutex> guard(gLock);
        patchController(*instance);
        return result;
    }
    if (!v3_tuid_match(iid, v3_component_iid) && !v3_tuid_match(iid, v3_funknown_iid)) return result;
    std::lock_guard<std::mutex> guard(gLock);
    gRows.push_back(std::make_unique<Instance>());
    Instance* row = gRows.back().get();
    auto* component = objectOf<v3_component_cpp>(*instance);
    if (!gDpf.componentQuery) {
        gDpf.componentQuery = component->query_interface;
        gDpf.componentRef = component->ref;
        gDpf.componentUnref = component->unref;
        gDpf.initialize = component->base.initialize;
        gDpf.terminate = component->base.terminate;
        gDpf.setState = component->comp.set_state;
    }
    component->query_interface = wrappedComponentQuery;
    component->unref = wrappedComponentUnref;
    component->base.initialize = wrappedInitialize;
    component->base.terminate = wrappedTerminate;
    component->comp.set_state = wrappedSetState;
    row->component.store(*instance, std::memory_order_release);
    return result;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const void* GetPluginFactory(void) {
    const void* factory = tarnby_dpf_GetPluginFactory();
    if (!factory) return nullptr;
    auto* table = objectOf<v3_plugin_factory_cpp>(const_cast<void*>(factory));
    std::lock_guard<std::mutex> guard(gLock);
    if (!gDpf.createInstance) gDpf.createInstance = table->v1.create_instance;
    table->v1.create_instance = wrappedCreateInstance;
    return factory;
}
