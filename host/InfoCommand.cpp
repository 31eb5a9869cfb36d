// tarnby info: what the component says about itself through the host calls.
#include "Host.h"
#include "Json.h"
#include "Options.h"
#include "UnitProperty.h"

#include "TarnbyIdentity.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// Custom properties are numbered from 64000 up; a host can only find them by asking.
constexpr AudioUnitPropertyID kFirstCustomProperty = 64000;
constexpr AudioUnitPropertyID kCustomPropertiesProbed = 256;

std::string versionString(UInt32 v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

const char* unitName(AudioUnitParameterUnit unit) {
    switch (unit) {
    case kAudioUnitParameterUnit_Generic: return "generic";
    case kAudioUnitParameterUnit_Indexed: return "indexed";
    case kAudioUnitParameterUnit_Boolean: return "boolean";
    case kAudioUnitParameterUnit_Percent: return "percent";
    case kAudioUnitParameterUnit_Seconds: return "seconds";
    case kAudioUnitParameterUnit_Hertz: return "hertz";
    case kAudioUnitParameterUnit_Decibels: return "decibels";
    case kAudioUnitParameterUnit_Milliseconds: return "milliseconds";
    case kAudioUnitParameterUnit_CustomUnit: return "custom";
    default: return "other";
    }
}

struct StreamFormat {
    bool known = false;
    AudioStreamBasicDescription asbd{};
};

StreamFormat streamFormat(AudioUnit au, AudioUnitScope scope) {
    StreamFormat f;
    UInt32 size = sizeof f.asbd;
    f.known = AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, scope, 0, &f.asbd, &size) == noErr;
    return f;
}

std::string describeStream(const AudioStreamBasicDescription& d) {
    char text[160];
    bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
    std::snprintf(text, sizeof text, "%s, %g Hz, %u channels, %u-bit %s, %s", fourCC(d.mFormatID).c_str(),
                  d.mSampleRate, d.mChannelsPerFrame, d.mBitsPerChannel,
                  isFloat ? "float" : ((d.mFormatFlags & kAudioFormatFlagIsSignedInteger) ? "signed integer" : "integer"),
                  (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? "non-interleaved" : "interleaved");
    return text;
}

bool float64Property(AudioUnit au, AudioUnitPropertyID id, Float64& out) {
    UInt32 size = sizeof out;
    return AudioUnitGetProperty(au, id, kAudioUnitScope_Global, 0, &out, &size) == noErr;
}

bool uint32Property(AudioUnit au, AudioUnitPropertyID id, UInt32& out) {
    UInt32 size = sizeof out;
    return AudioUnitGetProperty(au, id, kAudioUnitScope_Global, 0, &out, &size) == noErr;
}

std::vector<AUChannelInfo> channelConfigurations(AudioUnit au) {
    std::vector<AUChannelInfo> configs;
    if (readPropertyArray(au, kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0,
                          kMaxChannelConfigurations, "channel configurations", configs) != noErr)
        return {};
    return configs;
}

struct CustomProperty {
    AudioUnitPropertyID id;
    UInt32 size;
    bool writable;
    bool readable;
    std::vector<unsigned char> bytes;
};

std::vector<CustomProperty> customProperties(AudioUnit au) {
    std::vector<CustomProperty> found;
    for (AudioUnitPropertyID id = kFirstCustomProperty; id < kFirstCustomProperty + kCustomPropertiesProbed; ++id) {
        UInt32 size = 0;
        Boolean writable = false;
        if (AudioUnitGetPropertyInfo(au, id, kAudioUnitScope_Global, 0, &size, &writable) != noErr) continue;
        CustomProperty p{id, size, writable != 0, false, {}};
        if (size > 0 && size <= 64) {
            p.bytes.resize(size);
            UInt32 got = size;
            if (AudioUnitGetProperty(au, id, kAudioUnitScope_Global, 0, p.bytes.data(), &got) == noErr) {
                p.readable = true;
                p.bytes.resize(got);
            }
        }
        found.push_back(std::move(p));
    }
    return found;
}

bool asFloat(const CustomProperty& p, float& value) {
    if (!p.readable || p.bytes.size() != sizeof(float)) return false;
    std::memcpy(&value, p.bytes.data(), sizeof value);
    return true;
}

struct Editor {
    bool present = false;
    OSStatus status = noErr;
    std::string bundlePath;
    std::vector<std::string> classes;
};

Editor editorLocation(AudioUnit au) {
    Editor e;
    std::vector<unsigned char> buffer;
    e.status = readPropertyBytes(au, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, sizeof(CFURLRef),
                                 sizeof(CFStringRef), kMaxEditorClasses, "editor location", buffer);
    if (e.status != noErr || buffer.size() < sizeof(AudioUnitCocoaViewInfo)) return e;
    size_t size = buffer.size();
    auto* info = reinterpret_cast<AudioUnitCocoaViewInfo*>(buffer.data());
    size_t classCount = (size - offsetof(AudioUnitCocoaViewInfo, mCocoaAUViewClass)) / sizeof(CFStringRef);
    e.present = true;
    if (info->mCocoaAUViewBundleLocation) {
        CFRef url(info->mCocoaAUViewBundleLocation);
        CFRef path(CFURLCopyFileSystemPath(info->mCocoaAUViewBundleLocation, kCFURLPOSIXPathStyle));
        e.bundlePath = toStdString(static_cast<CFStringRef>(path.get()));
    }
    for (size_t i = 0; i < classCount; ++i) {
        if (!info->mCocoaAUViewClass[i]) continue;
        CFRef name(info->mCocoaAUViewClass[i]);
        e.classes.push_back(toStdString(info->mCocoaAUViewClass[i]));
    }
    return e;
}

std::string formatValue(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

} // namespace

int infoCommand(const std::vector<std::string>& args) {
    std::string bundle;
    bool json = false;
    OptionWalker walk(args);
    while (walk.next()) {
        if (walk.isPositional()) {
            if (!bundle.empty()) throw UsageError("info takes one bundle");
            bundle = walk.positional();
        } else if (walk.is("--component")) {
            if (!bundle.empty()) throw UsageError("info takes one bundle");
            bundle = walk.value();
        } else if (walk.flag("--json")) {
            json = true;
        } else {
            walk.unknown();
        }
    }

    Component c = locateComponent(bundle);
    Unit unit(c);
    AudioUnit au = unit.get();
    const AudioComponentDescription& d = c.description;
    UInt32 instanceVersion = 0;
    if (AudioComponentInstanceGetVersion(au, &instanceVersion) != noErr) instanceVersion = c.version;

    StreamFormat in = streamFormat(au, kAudioUnitScope_Input), out = streamFormat(au, kAudioUnitScope_Output);
    std::vector<AUChannelInfo> configs = channelConfigurations(au);
    Float64 latency = 0, tail = 0;
    bool haveLatency = float64Property(au, kAudioUnitProperty_Latency, latency);
    bool haveTail = float64Property(au, kAudioUnitProperty_TailTime, tail);
    UInt32 maxFrames = 0, inPlace = 0, bypass = 0;
    bool haveMaxFrames = uint32Property(au, kAudioUnitProperty_MaximumFramesPerSlice, maxFrames);
    bool haveInPlace = uint32Property(au, kAudioUnitProperty_InPlaceProcessing, inPlace);
    bool haveBypass = uint32Property(au, kAudioUnitProperty_BypassEffect, bypass);
    const std::vector<ParameterInfo>& params = unit.parameters();
    std::vector<float> values;
    for (const ParameterInfo& p : params) values.push_back(unit.parameterValue(p.id));
    std::vector<CustomProperty> custom = customProperties(au);
    Editor editor = editorLocation(au);

    if (json) {
        JsonWriter j;
        j.beginObject();
        j.key("name").string(c.name);
        j.key("type").string(fourCC(d.componentType));
        j.key("subtype").string(fourCC(d.componentSubType));
        j.key("manufacturer").string(fourCC(d.componentManufacturer));
        j.key("version").integer(instanceVersion);
        j.key("versionString").string(versionString(instanceVersion));
        j.key("bundle").string(c.bundlePath);
        auto writeFormat = [&j](const char* name, const StreamFormat& f) {
            j.key(name);
            if (!f.known) {
                j.null();
                return;
            }
            j.beginObject();
            j.key("sampleRate").number(f.asbd.mSampleRate);
            j.key("formatID").string(fourCC(f.asbd.mFormatID));
            j.key("formatFlags").integer(f.asbd.mFormatFlags);
            j.key("channels").integer(f.asbd.mChannelsPerFrame);
            j.key("bitsPerChannel").integer(f.asbd.mBitsPerChannel);
            j.key("float").boolean(f.asbd.mFormatFlags & kAudioFormatFlagIsFloat);
            j.key("nonInterleaved").boolean(f.asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
            j.endObject();
        };
        j.key("formats").beginObject();
        writeFormat("input", in);
        writeFormat("output", out);
        j.endObject();
        j.key("channelConfigurations").beginArray();
        for (const AUChannelInfo& ci : configs) {
            j.beginObject();
            j.key("inputs").integer(ci.inChannels);
            j.key("outputs").integer(ci.outChannels);
            j.endObject();
        }
        j.endArray();
        j.key("latency");
        haveLatency ? j.number(latency) : j.null();
        j.key("tailTime");
        haveTail ? j.number(tail) : j.null();
        j.key("maximumFramesPerSlice");
        haveMaxFrames ? j.integer(maxFrames) : j.null();
        j.key("inPlaceProcessing");
        haveInPlace ? j.boolean(inPlace != 0) : j.null();
        j.key("bypass");
        haveBypass ? j.boolean(bypass != 0) : j.null();
        j.key("parameters").beginArray();
        for (size_t i = 0; i < params.size(); ++i) {
            const ParameterInfo& p = params[i];
            j.beginObject();
            j.key("id").integer(p.id);
            j.key("name").string(p.name);
            if (!p.idName.empty()) j.key("idName").string(p.idName);
            j.key("unit").string(unitName(p.unit));
            j.key("min").number(p.minValue);
            j.key("max").number(p.maxValue);
            j.key("default").number(p.defaultValue);
            j.key("value").number(values[i]);
            j.key("flags").integer(p.flags);
            j.endObject();
        }
        j.endArray();
        j.key("properties").beginArray();
        for (const CustomProperty& p : custom) {
            j.beginObject();
            j.key("id").integer(p.id);
            j.key("size").integer(p.size);
            j.key("writable").boolean(p.writable);
            float v;
            if (asFloat(p, v)) j.key("value").number(v);
            j.endObject();
        }
        j.endArray();
        j.key("editor");
        if (editor.present) {
            j.beginObject();
            j.key("bundle").string(editor.bundlePath);
            j.key("classes").beginArray();
            for (const std::string& cls : editor.classes) j.string(cls);
            j.endArray();
            j.endObject();
        } else {
            j.null();
        }
        j.endObject();
        std::printf("%s\n", j.text().c_str());
        return 0;
    }

    std::printf("%s\n", c.name.c_str());
    std::printf("  type %s, subtype %s, manufacturer %s\n", fourCC(d.componentType).c_str(),
                fourCC(d.componentSubType).c_str(), fourCC(d.componentManufacturer).c_str());
    std::printf("  version %s (0x%08X)\n", versionString(instanceVersion).c_str(), instanceVersion);
    if (!c.bundlePath.empty()) std::printf("  bundle %s\n", c.bundlePath.c_str());

    std::printf("\nformats\n");
    std::printf("  input:  %s\n", in.known ? describeStream(in.asbd).c_str() : "unknown");
    std::printf("  output: %s\n", out.known ? describeStream(out.asbd).c_str() : "unknown");
    std::printf("  channel configurations:");
    if (configs.empty()) std::printf(" not stated");
    for (const AUChannelInfo& ci : configs) std::printf(" %d in / %d out", ci.inChannels, ci.outChannels);
    std::printf("\n");
    if (haveMaxFrames) std::printf("  maximum frames per slice: %u\n", maxFrames);
    std::printf("  latency: %s s, tail time: %s s\n", haveLatency ? formatValue(static_cast<float>(latency)).c_str() : "?",
                haveTail ? formatValue(static_cast<float>(tail)).c_str() : "not supported");
    if (haveInPlace) std::printf("  in-place processing: %s\n", inPlace ? "on" : "off");
    if (haveBypass) std::printf("  bypass: %s\n", bypass ? "on" : "off");

    std::printf("\nparameters (global scope)\n");
    std::printf("  %4s  %-12s %-11s %-9s %8s %8s %8s %8s\n", "ID", "name", "ID name", "unit", "min", "max", "default",
                "value");
    for (size_t i = 0; i < params.size(); ++i) {
        const ParameterInfo& p = params[i];
        std::printf("  %4u  %-12s %-11s %-9s %8s %8s %8s %8s\n", p.id, p.name.c_str(),
                    p.idName.empty() ? "-" : p.idName.c_str(), unitName(p.unit), formatValue(p.minValue).c_str(),
                    formatValue(p.maxValue).c_str(), formatValue(p.defaultValue).c_str(),
                    formatValue(values[i]).c_str());
    }

    std::printf("\ncustom properties (global scope)\n");
    if (custom.empty()) std::printf("  none\n");
    for (const CustomProperty& p : custom) {
        float v;
        std::printf("  %u: %u bytes, %s", p.id, p.size, p.writable ? "writable" : "read-only");
        if (asFloat(p, v)) std::printf(", value %s", formatValue(v).c_str());
        if (isTarnby(d) && p.id >= kProperty_Band0 && p.id <= kProperty_Band4)
            std::printf("  (band %u)", p.id - kProperty_Band0);
        std::printf("\n");
    }

    std::printf("\neditor (property 31)\n");
    if (editor.present) {
        std::printf("  bundle: %s\n", editor.bundlePath.c_str());
        for (const std::string& cls : editor.classes) std::printf("  class:  %s\n", cls.c_str());
    } else {
        std::printf("  none (%s)\n", statusText(editor.status).c_str());
    }
    return 0;
}

} // namespace host
