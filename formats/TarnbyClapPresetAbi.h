// The CLAP preset discovery factory and preset-load extension as CLAP 1.2
// defines them; the copy of the CLAP headers DPF carries (1.1) has neither.
// Shared by the CLAP entry and the test host, so the two read one layout.
#ifndef TARNBY_FORMATS_TARNBY_CLAP_PRESET_ABI_H
#define TARNBY_FORMATS_TARNBY_CLAP_PRESET_ABI_H

#include "clap/host.h"
#include "clap/plugin.h"
#include "clap/version.h"

#include <cstdint>

namespace tarnby_clap {

// Declares the binary interface through which a CLAP host finds a plug-in's presets and then has
// one loaded. The host lists the factory's providers, creates one with its own Indexer and calls
// init, in which the provider declares its file types, locations and soundpacks. The host then
// calls get_metadata for a location, and the provider reports what it finds through the
// MetadataReceiver. The location kind, location and load key gathered this way are what
// PluginPresetLoad later takes. Both sides read these structs by pointer, so field order, field
// types and the calling convention must not change.
constexpr char kPresetDiscoveryFactoryId[] = "clap.preset-discovery-factory/2";
// The draft ID names the same layout as the final one, so a lookup can answer either with the same
// struct.
constexpr char kPresetDiscoveryFactoryIdCompat[] = "clap.preset-discovery-factory/draft-2";
constexpr char kExtPresetLoad[] = "clap.preset-load/2";
constexpr char kExtPresetLoadCompat[] = "clap.preset-load.draft/2";

enum : uint32_t {
    kLocationFile = 0,
    kLocationPlugin = 1
};
enum : uint32_t {
    // A bit mask rather than a number in sequence: flags are combined with OR, so a further one
    // would take 1u << 1.
    kIsFactoryContent = 1u << 0
};

struct UniversalPluginId {
    const char* abi;
    const char* id;
};

// Calls after begin_preset describe that preset until the next begin_preset, so their order
// carries meaning. The receiver passes itself as first argument, which is how a callback reaches
// receiver_data.
struct MetadataReceiver {
    void* receiver_data;
    void(CLAP_ABI* on_error)(const MetadataReceiver*, int32_t os_error, const char* message);
    bool(CLAP_ABI* begin_preset)(const MetadataReceiver*, const char* name, const char* load_key);
    void(CLAP_ABI* add_plugin_id)(const MetadataReceiver*, const UniversalPluginId* plugin_id);
    void(CLAP_ABI* set_soundpack_id)(const MetadataReceiver*, const char* soundpack_id);
    void(CLAP_ABI* set_flags)(const MetadataReceiver*, uint32_t flags);
    void(CLAP_ABI* add_creator)(const MetadataReceiver*, const char* creator);
    void(CLAP_ABI* set_description)(const MetadataReceiver*, const char* description);
    void(CLAP_ABI* set_timestamps)(const MetadataReceiver*, uint64_t creation, uint64_t modification);
    void(CLAP_ABI* add_feature)(const MetadataReceiver*, const char* feature);
    void(CLAP_ABI* add_extra_info)(const MetadataReceiver*, const char* key, const char* value);
};

struct Filetype {
    const char* name;
    const char* description;
    const char* file_extension;
};

struct Location {
    uint32_t flags;
    const char* name;
    // Decides how location is read: a path for kLocationFile, null for kLocationPlugin, whose
    // presets lie inside the plug-in.
    uint32_t kind;
    const char* location;
};

struct Soundpack {
    uint32_t flags;
    const char* id;
    const char* name;
    const char* description;
    const char* homepage_url;
    const char* vendor;
    const char* image_path;
    uint64_t release_timestamp;
};

struct ProviderDescriptor {
    clap_version_t clap_version;
    const char* id;
    const char* name;
    const char* vendor;
};

struct Provider {
    const ProviderDescriptor* desc;
    void* provider_data;
    bool(CLAP_ABI* init)(const Provider*);
    // Ends the life of what create returned; the pointer is dead afterwards.
    void(CLAP_ABI* destroy)(const Provider*);
    bool(CLAP_ABI* get_metadata)(const Provider*, uint32_t location_kind, const char* location,
                                 const MetadataReceiver* receiver);
    const void*(CLAP_ABI* get_extension)(const Provider*, const char* id);
};

struct Indexer {
    clap_version_t clap_version;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version;
    void* indexer_data;
    bool(CLAP_ABI* declare_filetype)(const Indexer*, const Filetype*);
    bool(CLAP_ABI* declare_location)(const Indexer*, const Location*);
    bool(CLAP_ABI* declare_soundpack)(const Indexer*, const Soundpack*);
    const void*(CLAP_ABI* get_extension)(const Indexer*, const char* id);
};

struct PresetDiscoveryFactory {
    uint32_t(CLAP_ABI* count)(const PresetDiscoveryFactory*);
    const ProviderDescriptor*(CLAP_ABI* get_descriptor)(const PresetDiscoveryFactory*, uint32_t index);
    // The provider keeps the indexer for its declarations in init, so the indexer must outlive it.
    const Provider*(CLAP_ABI* create)(const PresetDiscoveryFactory*, const Indexer*, const char* provider_id);
};

struct PluginPresetLoad {
    bool(CLAP_ABI* from_location)(const clap_plugin_t*, uint32_t location_kind, const char* location,
                                  const char* load_key);
};

// The host's half of preset loading: the plug-in reports the outcome here, repeating the location
// and load key so the host can match it to a preset.
struct HostPresetLoad {
    void(CLAP_ABI* on_error)(const clap_host_t*, uint32_t location_kind, const char* location, const char* load_key,
                             int32_t os_error, const char* message);
    void(CLAP_ABI* loaded)(const clap_host_t*, uint32_t location_kind, const char* location, const char* load_key);
};

} // namespace tarnby_clap

#endif
