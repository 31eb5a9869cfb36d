// The CLAP file's clap_entry: DPF's own entry (renamed at compile time to
// tarnby_dpf_clap_entry) with each plug-in wrapped, for five things DPF's
// CLAP back-end leaves out:
//   - parameter and band events inside a block reach the unit at their frame
//     offsets (AudioUnitScheduleParameters), where DPF would apply them all
//     at the block's start;
//   - after a band move the host is told the eight taps' new values, where
//     DPF's parameter change request is a no-op for CLAP;
//   - the tail extension, which DPF does not offer;
//   - the descriptor's URLs and version, which DPF leaves empty;
//   - a GUI that is refused when tarnby-edit cannot be found.
// The wrapper shares DPF's plugin_data, which is all DPF's functions read
// from the plug-in pointer, so everything else goes straight to DPF.
#include "DistrhoPluginInfo.h"
#include "TarnbyBridge.h"
#include "TarnbyClapPresetAbi.h"
#include "TarnbyDisplay.h"
#include "TarnbyEditorLocation.h"
#include "TarnbyIdentity.h"
#include "TarnbyParameterLayout.h"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/gui.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

extern "C" const clap_plugin_entry_t tarnby_dpf_clap_entry;

namespace {

// The tail extension as CLAP defines it; DPF's copy of the headers has no tail.h.
constexpr char kExtTail[] = "clap.tail";
struct ClapPluginTail {
    uint32_t(CLAP_ABI* get)(const clap_plugin_t* plugin);
};

constexpr uint32_t kFirstTap = kTarnbyFirstTap;
constexpr uint32_t kMaxEvents = 1024;

struct Wrapped {
    clap_plugin_t self; // first: the host's pointer is this struct's address
    const clap_plugin_t* inner;
    const clap_host_t* host;
    TarnbyBridge* bridge;
    const clap_plugin_params_t* innerParams;
    const clap_plugin_state_t* innerState;
    // The host's events without the ones handed to the unit at their offsets.
    clap_input_events_t filtered;
    const clap_input_events_t* original;
    uint32_t kept[kMaxEvents];
    uint32_t keptCount;
    bool active;
};

Wrapped* wrappedOf(const clap_plugin_t* plugin) {
    return reinterpret_cast<Wrapped*>(const_cast<clap_plugin_t*>(plugin));
}

uint32_t CLAP_ABI filteredSize(const clap_input_events_t* list) {
    return static_cast<const Wrapped*>(list->ctx)->keptCount;
}

const clap_event_header_t* CLAP_ABI filteredGet(const clap_input_events_t* list, uint32_t index) {
    const Wrapped* w = static_cast<const Wrapped*>(list->ctx);
    if (index >= w->keptCount) return nullptr;
    return w->original->get(w->original, w->kept[index]);
}

// The eight taps a band move rewrote, each inside a gesture of its own: a
// change the plug-in makes, which a host records as such rather than taking
// for the user overriding the taps' automation.
// At the block's last frame, where DPF puts its own output events: a host
// takes a block's output events in order of time.
void pushTapValues(Wrapped* w, const clap_output_events_t* out, uint32_t time) {
    if (!out || !w->bridge || !w->bridge->takeTapsMoved()) return;
    for (uint32_t t = kFirstTap; t < kFirstTap + 8; ++t) {
        clap_event_param_gesture_t gesture;
        std::memset(&gesture, 0, sizeof gesture);
        gesture.header.size = sizeof gesture;
        gesture.header.time = time;
        gesture.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        gesture.header.type = CLAP_EVENT_PARAM_GESTURE_BEGIN;
        gesture.param_id = t;
        out->try_push(out, &gesture.header);
        clap_event_param_value_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.header.size = sizeof ev;
        ev.header.time = time;
        ev.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        ev.header.type = CLAP_EVENT_PARAM_VALUE;
        ev.header.flags = 0;
        ev.param_id = t;
        ev.note_id = -1;
        ev.port_index = -1;
        ev.channel = -1;
        ev.key = -1;
        ev.value = w->bridge->hostParameterValue(t);
        out->try_push(out, &ev.header);
        gesture.header.type = CLAP_EVENT_PARAM_GESTURE_END;
        out->try_push(out, &gesture.header);
    }
}

// Values as a user reads them (TarnbyDisplay.h); the bypass as DPF has it.
bool CLAP_ABI wrappedValueToText(const clap_plugin_t* plugin, clap_id id, double value, char* display, uint32_t size) {
    if (TarnbyValueText(id, value, display, size)) return true;
    Wrapped* w = wrappedOf(plugin);
    return w->innerParams->value_to_text(w->inner, id, value, display, size);
}

bool CLAP_ABI wrappedTextToValue(const clap_plugin_t* plugin, clap_id id, const char* display, double* value) {
    if (id != kTarnbyBypass) return TarnbyTextValue(id, display, value);
    Wrapped* w = wrappedOf(plugin);
    return w->innerParams->text_to_value(w->inner, id, display, value);
}

// One stereo port whose two channel pointers are there to follow.
bool stereoBuffers(const clap_audio_buffer_t* buffers, uint32_t count) {
    return count == 1 && buffers && buffers[0].channel_count == 2 && buffers[0].data32 && buffers[0].data32[0] &&
           buffers[0].data32[1];
}

clap_process_status CLAP_ABI wrappedProcess(const clap_plugin_t* plugin, const clap_process_t* process) {
    Wrapped* w = wrappedOf(plugin);
    // A call the host should not make is refused, never followed: before
    // activation, and with buffers that are not there.
    if (!w->active || !process) return CLAP_PROCESS_ERROR;
    if (process->frames_count != 0 && (!stereoBuffers(process->audio_inputs, process->audio_inputs_count) ||
                                       !stereoBuffers(process->audio_outputs, process->audio_outputs_count)))
        return CLAP_PROCESS_ERROR;
    const clap_input_events_t* in = process->in_events;
    if (!w->bridge || !in || in->size(in) > kMaxEvents) return w->inner->process(w->inner, process);
    w->original = in;
    w->keptCount = 0;
    for (uint32_t i = 0, n = in->size(in); i < n; ++i) {
        const clap_event_header_t* h = in->get(in, i);
        if (h && h->space_id == CLAP_CORE_EVENT_SPACE_ID && h->type == CLAP_EVENT_PARAM_VALUE && h->time > 0 &&
            h->size >= sizeof(clap_event_param_value_t)) {
            const auto* ev = reinterpret_cast<const clap_event_param_value_t*>(h);
            if ((TarnbyIsUnitParameter(ev->param_id) || TarnbyIsBand(ev->param_id)) &&
                w->bridge->scheduleParameter(ev->param_id, h->time, static_cast<float>(ev->value)))
                continue;
        }
        w->kept[w->keptCount++] = i;
    }
    clap_process_t copy = *process;
    copy.in_events = &w->filtered;
    clap_process_status status = w->inner->process(w->inner, &copy);
    pushTapValues(w, process->out_events, process->frames_count > 0 ? process->frames_count - 1 : 0);
    return status;
}

void CLAP_ABI wrappedFlush(const clap_plugin_t* plugin, const clap_input_events_t* in,
                           const clap_output_events_t* out) {
    Wrapped* w = wrappedOf(plugin);
    w->innerParams->flush(w->inner, in, out);
    pushTapValues(w, out, 0);
}

uint32_t CLAP_ABI wrappedTail(const clap_plugin_t* plugin) {
    Wrapped* w = wrappedOf(plugin);
    if (!w->bridge) return 0;
    const double frames = std::ceil(w->bridge->tailSeconds() * w->bridge->sampleRate());
    return frames > 0 && frames < 4.0e9 ? static_cast<uint32_t>(frames) : 0;
}

const ClapPluginTail kTail = {wrappedTail};

// DPF's state is its own text: the program, the states (ours: classInfo and
// the XML) and every parameter, each followed by a NUL byte. DPF would set the
// parameters even when the unit refuses the class info, so a state whose
// class info the unit would not take is refused here, whole, before DPF.
struct MemoryReader {
    const std::string* bytes;
    size_t at;
};

int64_t CLAP_ABI memoryRead(const clap_istream_t* s, void* buffer, uint64_t size) {
    auto* r = static_cast<MemoryReader*>(s->ctx);
    const size_t n = std::min<size_t>(size, r->bytes->size() - r->at);
    std::memcpy(buffer, r->bytes->data() + r->at, n);
    r->at += n;
    return static_cast<int64_t>(n);
}

bool CLAP_ABI wrappedStateLoad(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    Wrapped* w = wrappedOf(plugin);
    if (!w->bridge) return w->innerState->load(w->inner, stream);
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const int64_t n = stream->read(stream, buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        if (bytes.size() > (64u << 20)) return false;
    }
    const std::string key("classInfo", sizeof "classInfo"); // with its NUL
    const size_t start = bytes.find(key);
    if (start == std::string::npos) return false;
    const size_t end = bytes.find('\0', start + key.size());
    if (end == std::string::npos) return false;
    // DPF ends its state with 0xfe; without it, it would set whatever came
    // before the cut and call the load a success.
    if (bytes.find('\xfe', end) == std::string::npos) return false;
    const std::string xml = bytes.substr(start + key.size(), end - start - key.size());
    if (!w->bridge->acceptsState(xml.c_str())) return false;
    MemoryReader reader{&bytes, 0};
    clap_istream_t memory{&reader, memoryRead};
    w->bridge->beginStateLoad();
    const bool loaded = w->innerState->load(w->inner, &memory);
    w->bridge->endStateLoad();
    return loaded;
}

clap_plugin_state_t gState;
std::once_flag gStateOnce;

// One copy of DPF's params extension with flush replaced; DPF's is the same
// for every instance.
clap_plugin_params_t gParams;
std::once_flag gParamsOnce;

// DPF's GUI extension with create refusing when tarnby-edit is not there,
// so that the host keeps its own controls instead of an empty window.
clap_plugin_gui_t gGui;
std::once_flag gGuiOnce;
const clap_plugin_gui_t* gInnerGui = nullptr;

bool CLAP_ABI wrappedGuiCreate(const clap_plugin_t* plugin, const char* api, bool floating) {
    std::string why;
    if (TarnbyFindEditor(why).empty()) {
        fprintf(stderr, "Tarnby: the editor is not installed (looked for %s); no GUI\n", why.c_str());
        return false;
    }
    return gInnerGui->create(wrappedOf(plugin)->inner, api, floating);
}

// ---- the shipped presets, for a host to list (preset discovery) and load
// (preset-load): bundled in the plug-in, each known by its index ----

bool CLAP_ABI presetFromLocation(const clap_plugin_t* plugin, uint32_t kind, const char* location, const char* key) {
    Wrapped* w = wrappedOf(plugin);
    char* end = nullptr;
    const unsigned long index = key ? std::strtoul(key, &end, 10) : 0;
    const bool known = kind == tarnby_clap::kLocationPlugin && !location && key && *key && end && !*end &&
                       index < TarnbyProgramCount();
    auto* hostLoad =
        static_cast<const tarnby_clap::HostPresetLoad*>(w->host->get_extension(w->host, tarnby_clap::kExtPresetLoad));
    if (!hostLoad)
        hostLoad = static_cast<const tarnby_clap::HostPresetLoad*>(
            w->host->get_extension(w->host, tarnby_clap::kExtPresetLoadCompat));
    if (!known || !w->bridge || !w->bridge->loadPreset(static_cast<uint32_t>(index))) {
        if (hostLoad && hostLoad->on_error)
            hostLoad->on_error(w->host, kind, location, key, 0, "Tarnby has no such preset");
        return false;
    }
    // The host reads the new values back; this is its main thread.
    if (auto* params = static_cast<const clap_host_params_t*>(w->host->get_extension(w->host, CLAP_EXT_PARAMS)))
        params->rescan(w->host, CLAP_PARAM_RESCAN_VALUES);
    if (hostLoad && hostLoad->loaded) hostLoad->loaded(w->host, kind, location, key);
    return true;
}

const tarnby_clap::PluginPresetLoad kPresetLoad = {presetFromLocation};

const void* CLAP_ABI wrappedGetExtension(const clap_plugin_t* plugin, const char* id) {
    Wrapped* w = wrappedOf(plugin);
    if (std::strcmp(id, tarnby_clap::kExtPresetLoad) == 0 || std::strcmp(id, tarnby_clap::kExtPresetLoadCompat) == 0)
        return w->bridge ? &kPresetLoad : nullptr;
    if (std::strcmp(id, kExtTail) == 0) return w->bridge ? &kTail : nullptr;
    const void* ext = w->inner->get_extension(w->inner, id);
    if (ext && std::strcmp(id, CLAP_EXT_PARAMS) == 0 && w->innerParams) {
        std::call_once(gParamsOnce, [&] {
            gParams = *w->innerParams;
            gParams.flush = wrappedFlush;
            gParams.value_to_text = wrappedValueToText;
            gParams.text_to_value = wrappedTextToValue;
        });
        return &gParams;
    }
    if (ext && std::strcmp(id, CLAP_EXT_STATE) == 0 && w->innerState) {
        std::call_once(gStateOnce, [&] {
            gState = *w->innerState;
            gState.load = wrappedStateLoad;
        });
        return &gState;
    }
    if (ext && std::strcmp(id, CLAP_EXT_GUI) == 0) {
        std::call_once(gGuiOnce, [&] {
            gInnerGui = static_cast<const clap_plugin_gui_t*>(ext);
            gGui = *gInnerGui;
            gGui.create = wrappedGuiCreate;
        });
        return &gGui;
    }
    return ext;
}

// A rate the unit cannot run at, or a unit that cannot be set up, fails the
// activation instead of playing silence.
bool CLAP_ABI wrappedActivate(const clap_plugin_t* plugin, double rate, uint32_t minFrames, uint32_t maxFrames) {
    Wrapped* w = wrappedOf(plugin);
    if (w->active) return false;
    std::string why;
    if (!w->bridge || !w->bridge->usable(rate, why)) {
        std::fprintf(stderr, "Tarnby: %s\n", w->bridge ? why.c_str() : "no plug-in");
        return false;
    }
    if (!w->inner->activate(w->inner, rate, minFrames, maxFrames)) return false;
    if (!w->bridge->running()) {
        w->inner->deactivate(w->inner);
        return false;
    }
    w->active = true;
    return true;
}

void CLAP_ABI wrappedDeactivate(const clap_plugin_t* plugin) {
    Wrapped* w = wrappedOf(plugin);
    if (!w->active) return;
    w->active = false;
    w->inner->deactivate(w->inner);
}

void CLAP_ABI wrappedDestroy(const clap_plugin_t* plugin) {
    Wrapped* w = wrappedOf(plugin);
    w->inner->destroy(w->inner);
    delete w;
}

const clap_plugin_factory_t* innerFactory() {
    return static_cast<const clap_plugin_factory_t*>(tarnby_dpf_clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
}

uint32_t CLAP_ABI factoryCount(const clap_plugin_factory_t*) {
    const clap_plugin_factory_t* f = innerFactory();
    return f ? f->get_plugin_count(f) : 0;
}

clap_plugin_descriptor_t gDescriptor;
std::once_flag gDescriptorOnce;

const clap_plugin_descriptor_t* CLAP_ABI factoryDescriptor(const clap_plugin_factory_t*, uint32_t index) {
    const clap_plugin_factory_t* f = innerFactory();
    const clap_plugin_descriptor_t* inner = f ? f->get_plugin_descriptor(f, index) : nullptr;
    if (!inner) return nullptr;
    // One plug-in in this file, so one copy of DPF's descriptor, completed.
    std::call_once(gDescriptorOnce, [inner] {
        gDescriptor = *inner;
        // The manual and support are found from the home page.
        gDescriptor.url = TARNBY_HOMEPAGE_URL;
        gDescriptor.manual_url = TARNBY_HOMEPAGE_URL;
        gDescriptor.support_url = TARNBY_HOMEPAGE_URL;
        gDescriptor.version = TARNBY_VERSION_STRING;
    });
    return &gDescriptor;
}

std::mutex gCreateLock;

const clap_plugin_t* CLAP_ABI factoryCreate(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
    const clap_plugin_factory_t* f = innerFactory();
    if (!f) return nullptr;
    Wrapped* w = new (std::nothrow) Wrapped;
    if (!w) return nullptr;
    const clap_plugin_t* inner;
    {
        std::lock_guard<std::mutex> guard(gCreateLock);
        TarnbyTakeLastCreatedBridge();
        inner = f->create_plugin(f, host, id);
        w->bridge = inner ? TarnbyTakeLastCreatedBridge() : nullptr;
    }
    if (inner && (!w->bridge || !w->bridge->hasUnit())) {
        // No component: no plug-in (the reason went to stderr).
        inner->destroy(inner);
        inner = nullptr;
    }
    if (!inner) {
        delete w;
        return nullptr;
    }
    w->inner = inner;
    w->host = host;
    w->innerParams = static_cast<const clap_plugin_params_t*>(inner->get_extension(inner, CLAP_EXT_PARAMS));
    w->innerState = static_cast<const clap_plugin_state_t*>(inner->get_extension(inner, CLAP_EXT_STATE));
    w->self = *inner;
    w->self.process = wrappedProcess;
    w->self.activate = wrappedActivate;
    w->self.deactivate = wrappedDeactivate;
    w->active = false;
    w->self.get_extension = wrappedGetExtension;
    w->self.destroy = wrappedDestroy;
    w->filtered.ctx = w;
    w->filtered.size = filteredSize;
    w->filtered.get = filteredGet;
    w->original = nullptr;
    w->keptCount = 0;
    return &w->self;
}

const clap_plugin_factory_t kFactory = {factoryCount, factoryDescriptor, factoryCreate};

bool CLAP_ABI entryInit(const char* path) { return tarnby_dpf_clap_entry.init(path); }
void CLAP_ABI entryDeinit() { tarnby_dpf_clap_entry.deinit(); }
const tarnby_clap::ProviderDescriptor kProviderDescriptor = {CLAP_VERSION, DISTRHO_PLUGIN_CLAP_ID ".presets",
                                                             "Tarnby's shipped presets", "Tarnby"};

bool CLAP_ABI providerInit(const tarnby_clap::Provider* provider) {
    auto* indexer = static_cast<const tarnby_clap::Indexer*>(provider->provider_data);
    const tarnby_clap::Location location{tarnby_clap::kIsFactoryContent, "Tarnby", tarnby_clap::kLocationPlugin,
                                         nullptr};
    return indexer->declare_location(indexer, &location);
}

void CLAP_ABI providerDestroy(const tarnby_clap::Provider* provider) { delete provider; }

bool CLAP_ABI providerMetadata(const tarnby_clap::Provider*, uint32_t kind, const char* location,
                               const tarnby_clap::MetadataReceiver* receiver) {
    if (kind != tarnby_clap::kLocationPlugin || location || !receiver) return false;
    const tarnby_clap::UniversalPluginId plugin{"clap", DISTRHO_PLUGIN_CLAP_ID};
    for (uint32_t i = 0; i < TarnbyProgramCount(); ++i) {
        const std::string key = std::to_string(i);
        if (!receiver->begin_preset(receiver, TarnbyProgramName(i), key.c_str())) break;
        receiver->add_plugin_id(receiver, &plugin);
        receiver->set_flags(receiver, tarnby_clap::kIsFactoryContent);
        receiver->add_creator(receiver, "Tarnby");
    }
    return true;
}

const void* CLAP_ABI providerExtension(const tarnby_clap::Provider*, const char*) { return nullptr; }

uint32_t CLAP_ABI presetFactoryCount(const tarnby_clap::PresetDiscoveryFactory*) { return 1; }

const tarnby_clap::ProviderDescriptor* CLAP_ABI presetFactoryDescriptor(const tarnby_clap::PresetDiscoveryFactory*,
                                                                        uint32_t index) {
    return index == 0 ? &kProviderDescriptor : nullptr;
}

const tarnby_clap::Provider* CLAP_ABI presetFactoryCreate(const tarnby_clap::PresetDiscoveryFactory*,
                                                          const tarnby_clap::Indexer* indexer, const char* id) {
    if (!indexer || !id || std::strcmp(id, kProviderDescriptor.id) != 0) return nullptr;
    return new (std::nothrow) tarnby_clap::Provider{&kProviderDescriptor, const_cast<tarnby_clap::Indexer*>(indexer),
                                                    providerInit,         providerDestroy,
                                                    providerMetadata,     providerExtension};
}

const tarnby_clap::PresetDiscoveryFactory kPresetFactory = {presetFactoryCount, presetFactoryDescriptor,
                                                            presetFactoryCreate};

const void* CLAP_ABI entryGetFactory(const char* id) {
    if (std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0) return &kFactory;
    if (std::strcmp(id, tarnby_clap::kPresetDiscoveryFactoryId) == 0 ||
        std::strcmp(id, tarnby_clap::kPresetDiscoveryFactoryIdCompat) == 0)
        return &kPresetFactory;
    return nullptr;
}

} // namespace

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION, entryInit, entryDeinit, entryGetFactory};
