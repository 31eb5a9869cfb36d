// tarnby info: what the component says about itself through the host calls.
#include "EchoFacts.h"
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
// The probe covers IDs 64000 to 64255. A custom property numbered above that range is not listed.
constexpr AudioUnitPropertyID kCustomPropertiesProbed = 256;

// The version is packed as 16 bits, then 8, then 8. For example, 0x00010203 gives "1.2.3", and
// 0x00020A00 gives "2.10.0".
std::string versionString(UInt32 v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// Units without a case here come out as "other". The words go into both the text table and the
// JSON, so a new case changes what JSON readers see.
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

// The known flag tells a refused query apart from a format whose fields are zero. Look at asbd
// only when known is true.
struct StreamFormat {
    bool known = false;
    AudioStreamBasicDescription asbd{};
};

// Asks for element 0 of the given scope only, so further buses are not reported.
StreamFormat streamFormat(AudioUnit au, AudioUnitScope scope) {
    StreamFormat f;
    UInt32 size = sizeof f.asbd;
    f.known = AudioUnitGetProperty(au, kAudioUnitProperty_StreamFormat, scope, 0, &f.asbd, &size) == noErr;
    return f;
}

// Turns a format into one line of text, such as 44100 Hz, 2 channels, 32-bit float,
// non-interleaved. The float flag is tested before the signed-integer flag, so a format with both
// set reads as float. snprintf cuts anything past 159 characters.
std::string describeStream(const AudioStreamBasicDescription& d) {
    char text[160];
    bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
    std::snprintf(text, sizeof text, "%s, %g Hz, %u channels, %u-bit %s, %s", fourCC(d.mFormatID).c_str(),
                  d.mSampleRate, d.mChannelsPerFrame, d.mBitsPerChannel,
                  isFloat ? "float"
                          : ((d.mFormatFlags & kAudioFormatFlagIsSignedInteger) ? "signed integer" : "integer"),
                  (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? "non-interleaved" : "interleaved");
    return text;
}

// The result says whether out may be used. Callers store it in a matching have flag, so a refused
// property is not shown as a real 0.
bool float64Property(AudioUnit au, AudioUnitPropertyID id, Float64& out) {
    UInt32 size = sizeof out;
    return AudioUnitGetProperty(au, id, kAudioUnitScope_Global, 0, &out, &size) == noErr;
}

// Same contract as float64Property, for properties that hold a UInt32. On/off properties come
// through here too and are turned into booleans only when printed.
bool uint32Property(AudioUnit au, AudioUnitPropertyID id, UInt32& out) {
    UInt32 size = sizeof out;
    return AudioUnitGetProperty(au, id, kAudioUnitScope_Global, 0, &out, &size) == noErr;
}

// A failed read gives the same empty list as a unit that states nothing. The text then says "not
// stated" and the JSON has an empty array.
std::vector<AUChannelInfo> channelConfigurations(AudioUnit au) {
    std::vector<AUChannelInfo> configs;
    if (readPropertyArray(au, kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0,
                          kMaxChannelConfigurations, "channel configurations", configs) != noErr)
        return {};
    return configs;
}

// One property that answered the probe. size is what the property information gave, while bytes
// holds what was really read and means something only when readable is true.
struct CustomProperty {
    AudioUnitPropertyID id;
    UInt32 size;
    bool writable;
    bool readable;
    std::vector<unsigned char> bytes;
};

// Finds custom properties by asking for the information of each ID in the range. The result is in
// ascending ID order.
std::vector<CustomProperty> customProperties(AudioUnit au) {
    std::vector<CustomProperty> found;
    for (AudioUnitPropertyID id = kFirstCustomProperty; id < kFirstCustomProperty + kCustomPropertiesProbed; ++id) {
        UInt32 size = 0;
        Boolean writable = false;
        // An error means there is nothing to list at this ID. The loop goes on instead of
        // stopping, because used IDs may have gaps between them.
        if (AudioUnitGetPropertyInfo(au, id, kAudioUnitScope_Global, 0, &size, &writable) != noErr) continue;
        CustomProperty p{id, size, writable != 0, false, {}};
        // Only values of 1 to 64 bytes are fetched. An empty or larger property is still listed,
        // with its size and access but no value.
        if (size > 0 && size <= 64) {
            p.bytes.resize(size);
            // got goes in as the room available and comes back as the bytes written, so size keeps
            // the announced figure for the report.
            UInt32 got = size;
            if (AudioUnitGetProperty(au, id, kAudioUnitScope_Global, 0, p.bytes.data(), &got) == noErr) {
                p.readable = true;
                // Trims the buffer to what was delivered. asFloat tests this length, so a property
                // announced as 4 bytes that delivers 2 is not read as a number.
                p.bytes.resize(got);
            }
        }
        found.push_back(std::move(p));
    }
    return found;
}

// Size is the only type test: a readable value of exactly four bytes is taken as a float. value is
// left untouched when the result is false, so callers must check the result before using it.
bool asFloat(const CustomProperty& p, float& value) {
    if (!p.readable || p.bytes.size() != sizeof(float)) return false;
    // Copying the bytes avoids reading a float through a pointer to a byte buffer.
    std::memcpy(&value, p.bytes.data(), sizeof value);
    return true;
}

// Where the editor view lives. status keeps the answer to the query so that the text output can
// say why there is no editor.
struct Editor {
    bool present = false;
    OSStatus status = noErr;
    std::string bundlePath;
    std::vector<std::string> classes;
};

// Reads a variable-length structure: one bundle location followed by one or more class names. The
// number of names isn't stored in it and has to be worked out from the byte count.
Editor editorLocation(AudioUnit au) {
    Editor e;
    std::vector<unsigned char> buffer;
    e.status = readPropertyBytes(au, kAudioUnitProperty_CocoaUI, kAudioUnitScope_Global, 0, sizeof(CFURLRef),
                                 sizeof(CFStringRef), kMaxEditorClasses, "editor location", buffer);
    // A buffer too short for the location and one class name is treated as no editor, which keeps
    // the reads below inside the buffer.
    if (e.status != noErr || buffer.size() < sizeof(AudioUnitCocoaViewInfo)) return e;
    size_t size = buffer.size();
    auto* info = reinterpret_cast<AudioUnitCocoaViewInfo*>(buffer.data());
    // With 8-byte pointers the names start at offset 8, so 24 bytes give (24 - 8) / 8 = 2 classes.
    // The size check above ensures at least 1.
    size_t classCount = (size - offsetof(AudioUnitCocoaViewInfo, mCocoaAUViewClass)) / sizeof(CFStringRef);
    e.present = true;
    // Without a location the editor still counts as present, and its bundle path stays empty.
    if (info->mCocoaAUViewBundleLocation) {
        // url is held by CFRef until the end of this block, so it outlasts the path call below.
        CFRef url(info->mCocoaAUViewBundleLocation);
        // A Copy function hands its result to the caller, so the path needs an owner of its own,
        // apart from the URL.
        CFRef path(CFURLCopyFileSystemPath(info->mCocoaAUViewBundleLocation, kCFURLPOSIXPathStyle));
        e.bundlePath = toStdString(static_cast<CFStringRef>(path.get()));
    }
    for (size_t i = 0; i < classCount; ++i) {
        // Empty slots are skipped, so classes can be shorter than classCount.
        if (!info->mCocoaAUViewClass[i]) continue;
        // Takes hold of the name for this pass of the loop; the next line copies its text before
        // name goes out of scope.
        CFRef name(info->mCocoaAUViewClass[i]);
        e.classes.push_back(toStdString(info->mCocoaAUViewClass[i]));
    }
    return e;
}

// Gives at most six significant digits: 0.5 prints as "0.5" and 1234567 as "1.23457e+06". Only the
// text output uses it; the JSON gets the numbers themselves.
std::string formatValue(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}

// Everything info shows, asked once; the text and the JSON print the same facts.
struct Info {
    std::string name;
    std::string bundlePath;
    AudioComponentDescription description{};
    // Packed the way versionString expects.
    UInt32 version = 0;
    StreamFormat input, output;
    std::vector<AUChannelInfo> configurations;
    // One flag for each property that a unit may refuse. The value beside it counts only when its
    // flag is true.
    bool haveLatency = false, haveTail = false, haveMaxFrames = false, haveInPlace = false, haveBypass = false;
    Float64 latency = 0, tail = 0;
    UInt32 maxFrames = 0, inPlace = 0, bypass = 0;
    std::vector<ParameterInfo> parameters;
    std::vector<float> values; // current value of parameters[i]
    std::vector<CustomProperty> custom;
    Editor editor;
    bool haveEcho = false; // Tarnby only
    EchoFacts echo;
};

// The stream format the unit would run at: stereo 32-bit float at rate.
void setRate(Unit& unit, double rate) {
    AudioStreamBasicDescription format = floatFormat(rate, 2);
    // Both sides get the same format, input first. If the output refuses, the error is thrown with
    // the input already changed, and the command ends without reporting anything.
    for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
        OSStatus status =
            AudioUnitSetProperty(unit.get(), kAudioUnitProperty_StreamFormat, scope, 0, &format, sizeof format);
        if (status != noErr)
            throw Error("--rate " + formatNumber(rate) + ": the unit does not take this sample rate (" +
                        statusText(status) + ")");
    }
}

// Takes all readings in one go and changes nothing on the unit itself. Rate and settings must
// already be applied, because the latency, tail time, parameter values and echo facts are read as
// they stand now.
Info gatherInfo(const Component& c, Unit& unit) {
    Info info;
    AudioUnit au = unit.get();
    info.name = c.name;
    info.bundlePath = c.bundlePath;
    info.description = c.description;
    // The running instance is asked first; the version found with the component is used only if
    // that call fails.
    if (AudioComponentInstanceGetVersion(au, &info.version) != noErr) info.version = c.version;

    info.input = streamFormat(au, kAudioUnitScope_Input);
    info.output = streamFormat(au, kAudioUnitScope_Output);
    info.configurations = channelConfigurations(au);
    info.haveLatency = float64Property(au, kAudioUnitProperty_Latency, info.latency);
    info.haveTail = float64Property(au, kAudioUnitProperty_TailTime, info.tail);
    info.haveMaxFrames = uint32Property(au, kAudioUnitProperty_MaximumFramesPerSlice, info.maxFrames);
    info.haveInPlace = uint32Property(au, kAudioUnitProperty_InPlaceProcessing, info.inPlace);
    info.haveBypass = uint32Property(au, kAudioUnitProperty_BypassEffect, info.bypass);
    info.parameters = unit.parameters();
    // Fills values in the same order as parameters. The echo step and both printers rely on equal
    // indexes, so neither list may be sorted or filtered alone.
    for (const ParameterInfo& p : info.parameters) info.values.push_back(unit.parameterValue(p.id));
    info.custom = customProperties(au);
    info.editor = editorLocation(au);
    // The echo facts need the full set of parameters and a sample rate, so they are left out if
    // the unit is another one, lists fewer than 14 parameters or does not give its input format.
    if (isTarnby(c.description) && info.values.size() >= 14 && info.input.known) {
        // Reorders the values by parameter ID, since the list need not be in ID order: a parameter
        // with ID 3 goes to byID[3] wherever it was listed. IDs of 14 and up are ignored, and an
        // ID that is not listed stays 0.
        std::vector<float> byID(14, 0.0f);
        for (size_t i = 0; i < info.parameters.size(); ++i)
            if (info.parameters[i].id < 14) byID[info.parameters[i].id] = info.values[i];
        TarnbyEchoResponse response{};
        UInt32 size = sizeof response;
        // The response counts only if the call succeeds and fills the whole structure. Otherwise
        // echoFacts gets a null pointer instead of a partly filled response.
        const bool said =
            AudioUnitGetProperty(au, kProperty_EchoResponse, kAudioUnitScope_Global, 0, &response, &size) == noErr &&
            size == sizeof response;
        info.echo = echoFacts(byID, info.input.asbd.mSampleRate, said ? &response : nullptr);
        info.haveEcho = true;
    }
    return info;
}

// The key is written even for an unknown format, with null as its value, so readers can rely on
// finding it.
void writeFormat(JsonWriter& j, const char* name, const StreamFormat& f) {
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
}

void writeEcho(JsonWriter& j, const EchoFacts& echo) {
    j.key("echo").beginObject();
    j.key("sampleRate").number(echo.rate);
    j.key("repeatSamples").integer(static_cast<long long>(echo.loopSamples));
    j.key("repeatSeconds").number(echo.loopSeconds);
    j.key("lineCut").boolean(echo.loopCut);
    j.key("repeatGain").number(echo.repeatGain);
    j.key("decaySeconds");
    // A negative decay time marks an echo that never dies away. The JSON shows it as null, so no
    // reader takes it for a length of time.
    echo.decaySeconds < 0 ? j.null() : j.number(echo.decaySeconds);
    j.endObject();
}

void writeParameters(JsonWriter& j, const Info& info) {
    j.key("parameters").beginArray();
    for (size_t i = 0; i < info.parameters.size(); ++i) {
        const ParameterInfo& p = info.parameters[i];
        j.beginObject();
        j.key("id").integer(p.id);
        j.key("name").string(p.name);
        // The idName key is left out when empty, while the text table prints "-" in its place.
        if (!p.idName.empty()) j.key("idName").string(p.idName);
        j.key("unit").string(unitName(p.unit));
        j.key("min").number(p.minValue);
        j.key("max").number(p.maxValue);
        j.key("default").number(p.defaultValue);
        j.key("value").number(info.values[i]);
        j.key("flags").integer(p.flags);
        j.endObject();
    }
    j.endArray();
}

// Lists each property that was found. The value key appears only where asFloat accepts the bytes,
// so its absence does not mean the property is missing.
void writeProperties(JsonWriter& j, const std::vector<CustomProperty>& custom) {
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
}

void writeEditor(JsonWriter& j, const Editor& editor) {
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
}

// Builds the whole document in memory and prints it at the end in one call. Each key must be
// followed by exactly one value, which is why the optional readings below write null instead of
// nothing.
void printJson(const Info& info) {
    const AudioComponentDescription& d = info.description;
    JsonWriter j;
    j.beginObject();
    j.key("name").string(info.name);
    j.key("type").string(fourCC(d.componentType));
    j.key("subtype").string(fourCC(d.componentSubType));
    j.key("manufacturer").string(fourCC(d.componentManufacturer));
    j.key("version").integer(info.version);
    j.key("versionString").string(versionString(info.version));
    j.key("bundle").string(info.bundlePath);
    j.key("formats").beginObject();
    writeFormat(j, "input", info.input);
    writeFormat(j, "output", info.output);
    j.endObject();
    j.key("channelConfigurations").beginArray();
    for (const AUChannelInfo& ci : info.configurations) {
        j.beginObject();
        j.key("inputs").integer(ci.inChannels);
        // The counts are signed and are passed on as the unit gives them, negative ones included.
        j.key("outputs").integer(ci.outChannels);
        j.endObject();
    }
    j.endArray();
    j.key("latency");
    info.haveLatency ? j.number(info.latency) : j.null();
    j.key("tailTime");
    info.haveTail ? j.number(info.tail) : j.null();
    // Unlike the readings around it, the echo key is missing altogether when there are no echo
    // facts.
    if (info.haveEcho) writeEcho(j, info.echo);
    j.key("maximumFramesPerSlice");
    info.haveMaxFrames ? j.integer(info.maxFrames) : j.null();
    j.key("inPlaceProcessing");
    info.haveInPlace ? j.boolean(info.inPlace != 0) : j.null();
    j.key("bypass");
    info.haveBypass ? j.boolean(info.bypass != 0) : j.null();
    writeParameters(j, info);
    writeProperties(j, info.custom);
    writeEditor(j, info.editor);
    j.endObject();
    std::printf("%s\n", j.text().c_str());
}

// Prints the same facts for people to read. Where the JSON has null, this output uses a word such
// as "unknown" or "?", or drops the line.
void printText(const Info& info) {
    const AudioComponentDescription& d = info.description;
    std::printf("%s\n", info.name.c_str());
    std::printf("  type %s, subtype %s, manufacturer %s\n", fourCC(d.componentType).c_str(),
                fourCC(d.componentSubType).c_str(), fourCC(d.componentManufacturer).c_str());
    std::printf("  version %s (0x%08X)\n", versionString(info.version).c_str(), info.version);
    if (!info.bundlePath.empty()) std::printf("  bundle %s\n", info.bundlePath.c_str());

    std::printf("\nformats\n");
    std::printf("  input:  %s\n", info.input.known ? describeStream(info.input.asbd).c_str() : "unknown");
    std::printf("  output: %s\n", info.output.known ? describeStream(info.output.asbd).c_str() : "unknown");
    std::printf("  channel configurations:");
    if (info.configurations.empty()) std::printf(" not stated");
    for (const AUChannelInfo& ci : info.configurations) std::printf(" %d in / %d out", ci.inChannels, ci.outChannels);
    std::printf("\n");
    if (info.haveMaxFrames) std::printf("  maximum frames per slice: %u\n", info.maxFrames);
    std::printf("  latency: %s s, tail time: %s s\n",
                info.haveLatency ? formatValue(static_cast<float>(info.latency)).c_str() : "?",
                info.haveTail ? formatValue(static_cast<float>(info.tail)).c_str() : "not supported");
    if (info.haveEcho) {
        const EchoFacts& e = info.echo;
        char line[256];
        // The negative case has to be tested first, or it would reach the last branch and print as
        // a negative number of seconds. A decay of exactly 30 s falls in the middle branch.
        // repeatGain is a ratio, so 0.5 prints as 50%.
        if (e.decaySeconds < 0)
            std::snprintf(line, sizeof line, "never dies away (each repeat keeps %.0f%% of the one before)",
                          100 * e.repeatGain);
        else if (e.decaySeconds >= 30)
            std::snprintf(line, sizeof line, "still sounds after 30 s (each repeat keeps %.1f%% of the one before)",
                          100 * e.repeatGain);
        else
            std::snprintf(line, sizeof line, "falls by 90 dB in about %.2f s", e.decaySeconds);
        std::printf("  echo at these settings: %s; the unit reports a tail time of %s s\n", line,
                    info.haveTail ? formatValue(static_cast<float>(info.tail)).c_str() : "?");
        std::printf("  repeat period: %.2f ms (%lld samples at %g Hz)\n", 1000 * e.loopSeconds,
                    static_cast<long long>(e.loopSamples), e.rate);
        // The note also appears when the present delay is not cut but the rate has reached the
        // limit, since a longer delay could then be affected. At 96000 Hz, 1000 * 32768 / 96000
        // gives 341.33 ms.
        if (e.loopCut || e.rate >= kLoopCutRate)
            std::printf("  above %g Hz the echo line is cut to 32768 samples: the longest delays repeat sooner "
                        "(Delay 15 after %.2f ms at %g Hz)\n",
                        kLoopCutRate, 1000 * 32768.0 / e.rate, e.rate);
    }
    if (info.haveInPlace) std::printf("  in-place processing: %s\n", info.inPlace ? "on" : "off");
    if (info.haveBypass) std::printf("  bypass: %s\n", info.bypass ? "on" : "off");

    std::printf("\nparameters (global scope)\n");
    std::printf("  %4s  %-12s %-11s %-9s %8s %8s %8s %8s\n", "ID", "name", "ID name", "unit", "min", "max", "default",
                "value");
    for (size_t i = 0; i < info.parameters.size(); ++i) {
        const ParameterInfo& p = info.parameters[i];
        // The widths match the heading row above, so the two format strings must be changed
        // together. Longer names are not cut and push their row to the right.
        std::printf("  %4u  %-12s %-11s %-9s %8s %8s %8s %8s\n", p.id, p.name.c_str(),
                    p.idName.empty() ? "-" : p.idName.c_str(), unitName(p.unit), formatValue(p.minValue).c_str(),
                    formatValue(p.maxValue).c_str(), formatValue(p.defaultValue).c_str(),
                    formatValue(info.values[i]).c_str());
    }

    std::printf("\ncustom properties (global scope)\n");
    if (info.custom.empty()) std::printf("  none\n");
    for (const CustomProperty& p : info.custom) {
        float v;
        std::printf("  %u: %u bytes, %s", p.id, p.size, p.writable ? "writable" : "read-only");
        if (asFloat(p, v)) std::printf(", value %s", formatValue(v).c_str());
        // Band labels are printed for Tarnby only, as another unit may use the same IDs for
        // something else. The number is the distance from kProperty_Band0, so the first band is
        // band 0.
        if (isTarnby(d) && p.id >= kProperty_Band0 && p.id <= kProperty_Band4)
            std::printf("  (band %u)", p.id - kProperty_Band0);
        std::printf("\n");
    }

    std::printf("\neditor (property 31)\n");
    if (info.editor.present) {
        std::printf("  bundle: %s\n", info.editor.bundlePath.c_str());
        for (const std::string& cls : info.editor.classes) std::printf("  class:  %s\n", cls.c_str());
    } else {
        // Shows the status kept by editorLocation, which tells the reader how the query ended.
        std::printf("  none (%s)\n", statusText(info.editor.status).c_str());
    }
}

} // namespace

// Reads all options before it opens the component, so a usage error is raised before any unit is
// created.
int infoCommand(const std::vector<std::string>& args) {
    std::string bundle;
    bool json = false;
    // 0 stands for "not given". It cannot clash with a real choice, because accepted rates start
    // at 1.
    double rate = 0;
    Settings settings;
    OptionWalker walk(args, "info");
    while (walk.next()) {
        if (walk.isPositional()) {
            if (!bundle.empty()) throw UsageError("info takes one bundle");
            bundle = walk.positional();
        } else if (walk.is("--component")) {
            // The bundle can be given bare or through --component. Both fill the same variable, so
            // naming it twice in either form is an error.
            if (!bundle.empty()) throw UsageError("info takes one bundle");
            bundle = walk.value();
        } else if (walk.flag("--json")) {
            json = true;
        } else if (walk.is("--rate")) {
            std::string v = walk.value();
            rate = parseFloat("--rate", v);
            // Accepts 1 Hz to 10 MHz, both ends included. Whether the unit can run at the rate is
            // found out later, in setRate.
            if (rate < 1 || rate > 1e7) throw UsageError("--rate: a sample rate in Hz, not " + v);
        } else if (walk.is("--set")) {
            // --set and --band may be repeated and are collected in the order given. A repeated
            // --preset replaces the earlier path.
            settings.parameters.push_back(splitAssignment("--set", walk.value()));
        } else if (walk.is("--band")) {
            settings.bands.push_back(parseBand(walk.value()));
        } else if (walk.is("--preset")) {
            settings.presetPath = walk.value();
        } else if (walk.flag("--unclamped")) {
            settings.unclamped = true;
        } else {
            walk.unknown();
        }
    }

    Component c = locateComponent(bundle);
    Unit unit(c);
    // The order matters: the rate is set first, then the settings, and only then are the facts
    // gathered, so the report describes the unit as the options left it. Without --rate the unit
    // keeps its own stream format.
    if (rate > 0) setRate(unit, rate);
    applySettings(unit, settings);
    const Info info = gatherInfo(c, unit);
    if (json)
        printJson(info);
    else
        printText(info);
    return 0;
}

} // namespace host
