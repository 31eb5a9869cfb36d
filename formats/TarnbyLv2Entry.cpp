// The LV2 module's lv2_descriptor: DPF's own descriptor (its entry renamed at
// compile time to tarnby_dpf_lv2_descriptor) with two calls amended, for
// what DPF's LV2 back-end reports as success when it is not:
//   - instantiate answers NULL, with the reason on stderr, when the bundle's
//     component is missing or broken or the unit cannot run at the host's
//     rate, where DPF would make an instance that plays silence for ever;
//   - a state restore whose class info the unit would not take is refused
//     whole with an error, before DPF sees any of it, where DPF answers
//     success and leaves the instance as it was.
// The instance handles are DPF's own, so every other call goes straight to DPF.
#include "TarnbyBridge.h"

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

extern "C" const LV2_Descriptor* tarnby_dpf_lv2_descriptor(uint32_t index);

namespace {

// The key DPF stores the unit's class info under.
constexpr char kClassInfoKey[] = "urn:distrho:classInfo";

struct Instance {
    TarnbyBridge* bridge;
    LV2_URID classInfoKey;
};

// Instances by DPF's handle: read and written only by the host's main
// thread calls (instantiate, cleanup, restore), never by run().
std::mutex gLock;
std::map<LV2_Handle, Instance> gInstances;

LV2_Descriptor gDescriptor;
LV2_State_Interface gState;
const LV2_State_Interface* gDpfState = nullptr;
std::once_flag gOnce;

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char* bundle,
                       const LV2_Feature* const* features) {
    const LV2_Descriptor* dpf = tarnby_dpf_lv2_descriptor(0);
    std::lock_guard<std::mutex> guard(gLock);
    TarnbyTakeLastCreatedBridge();
    LV2_Handle handle = dpf->instantiate(descriptor, rate, bundle, features);
    TarnbyBridge* bridge = handle ? TarnbyTakeLastCreatedBridge() : nullptr;
    if (!handle) return nullptr;
    std::string why;
    if (!bridge || !bridge->usable(rate, why)) {
        std::fprintf(stderr, "Tarnby: %s\n", bridge ? why.c_str() : "the plug-in was not made");
        dpf->cleanup(handle);
        return nullptr;
    }
    LV2_URID key = 0;
    for (int i = 0; features && features[i]; ++i)
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0 && features[i]->data) {
            auto* map = static_cast<const LV2_URID_Map*>(features[i]->data);
            key = map->map(map->handle, kClassInfoKey);
        }
    gInstances[handle] = Instance{bridge, key};
    return handle;
}

void cleanup(LV2_Handle handle) {
    {
        std::lock_guard<std::mutex> guard(gLock);
        gInstances.erase(handle);
    }
    tarnby_dpf_lv2_descriptor(0)->cleanup(handle);
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                         uint32_t flags, const LV2_Feature* const* features) {
    Instance instance{nullptr, 0};
    {
        std::lock_guard<std::mutex> guard(gLock);
        auto it = gInstances.find(handle);
        if (it != gInstances.end()) instance = it->second;
    }
    if (instance.bridge && instance.classInfoKey != 0 && retrieve) {
        size_t size = 0;
        uint32_t type = 0, valueFlags = 0;
        const void* value = retrieve(state, instance.classInfoKey, &size, &type, &valueFlags);
        if (!value || size == 0) {
            std::fprintf(stderr, "Tarnby: the state holds no Tarnby class info; nothing was changed\n");
            return LV2_STATE_ERR_NO_PROPERTY;
        }
        // A string as the state stores it, its NUL included or not.
        const std::string xml(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
        if (!instance.bridge->acceptsState(xml.c_str())) {
            std::fprintf(stderr, "Tarnby: the saved state is not a Tarnby state; nothing was changed\n");
            return LV2_STATE_ERR_BAD_TYPE;
        }
    }
    return gDpfState->restore(handle, retrieve, state, flags, features);
}

const void* extensionData(const char* uri) {
    const void* data = tarnby_dpf_lv2_descriptor(0)->extension_data(uri);
    if (data && gDpfState && std::strcmp(uri, LV2_STATE__interface) == 0) return &gState;
    return data;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    const LV2_Descriptor* dpf = tarnby_dpf_lv2_descriptor(index);
    if (!dpf || index != 0) return dpf;
    std::call_once(gOnce, [dpf] {
        gDescriptor = *dpf;
        gDescriptor.instantiate = instantiate;
        gDescriptor.cleanup = cleanup;
        gDescriptor.extension_data = extensionData;
        gDpfState = static_cast<const LV2_State_Interface*>(dpf->extension_data(LV2_STATE__interface));
        if (gDpfState) {
            gState = *gDpfState;
            gState.restore = restore;
        }
    });
    return &gDescriptor;
}
