// Tarnby as a DPF plug-in: a host of the Tarnby component, like `tarnby`. It
// opens one instance per plug-in instance and drives it only through the
// platform's C calls; the component's parameters, band controls and saved
// state stay the one source of truth.
#include "DistrhoPlugin.hpp"

#include "TarnbyBandMatrix.h"
#include "TarnbyBridge.h"
#include "TarnbyComponent.h"
#include "TarnbyDisplay.h"
#include "TarnbyFormatPresets.h"
#include "TarnbyParameterLayout.h"

#include "StereoRender.h"
#include "TarnbyIdentity.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// One per thread: a host that creates instances on two threads at once must
// not have the entries take each other's bridge.
thread_local TarnbyBridge* gLastCreated = nullptr;
} // namespace

TarnbyBridge* TarnbyTakeLastCreatedBridge() {
    TarnbyBridge* bridge = gLastCreated;
    gLastCreated = nullptr;
    return bridge;
}

uint32_t TarnbyProgramCount() { return TarnbyFormatPresetCount; }
const char* TarnbyProgramName(uint32_t index) {
    return index < TarnbyFormatPresetCount ? TarnbyFormatPresets[index].name : "";
}

START_NAMESPACE_DISTRHO

namespace {

// The plug-in's parameters (TarnbyParameterLayout.h): the unit's fourteen
// (IDs 0..13, by index), then the five band controls, then the bypass.
constexpr uint32_t kUnitParameters = kTarnbyUnitParameters;
constexpr uint32_t kBands = kTarnbyBandCount;
constexpr uint32_t kFirstBand = kTarnbyFirstBand;
constexpr uint32_t kBypass = kTarnbyBypass;
constexpr uint32_t kParameterCount = kTarnbyParameterCount;
static_assert(kNumberOfParameters == kTarnbyUnitParameters && kNumberOfBands == kTarnbyBandCount,
              "a parameter the unit adds takes a new plug-in index after the bypass; saved automation keeps its IDs");
static_assert(kParam_firC0 == kTarnbyFirstTap, "the taps' IDs");
constexpr AudioUnitPropertyID kFirstBandProperty = kProperty_Band0;
constexpr AudioUnitParameterID kDelayID = kParam_echodelay;
constexpr AudioUnitParameterID kFeedbackID = kParam_echoFB;
constexpr AudioUnitParameterID kFirstTapID = kParam_firC0;
// Levels and feedback are read by the engine as value/128; the host sees that.
constexpr float kLevelScale = 128.0f;
// The engine's own buffers: a longer host block is rendered in pieces.
constexpr uint32_t kDefaultMaxFrames = 4096;
// Parameter events at frame offsets queued for one host block, and what one
// render may hand the unit (its queue holds 512).
constexpr uint32_t kMaxScheduled = 256;
constexpr uint32_t kMaxUnitEvents = 512;
constexpr float kBandMin = 0.0f, kBandMax = 2.0f;
// The states: the unit's class info, and the band values.
constexpr uint32_t kClassInfoState = 0;
constexpr uint32_t kStateCount = 2;
static_assert(kBands == kTarnbyBands, "the band matrix has a column per band");

bool isScaled(uint32_t index) { return index <= kFeedbackID; }

std::string stringOf(CFStringRef s) {
    if (!s) return {};
    if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) return p;
    CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(static_cast<size_t>(size), '\0');
    if (!CFStringGetCString(s, &out[0], size, kCFStringEncodingUTF8)) return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The symbols are the parameters' ID names, from the identity header.
#define TARNBY_PARAMETER_SYMBOL(name, id) #name,
const char* const kSymbols[kUnitParameters] = {TARNBY_PARAMETER_IDS(TARNBY_PARAMETER_SYMBOL)};
#undef TARNBY_PARAMETER_SYMBOL

} // namespace

class TarnbyPlugin : public Plugin, public TarnbyBridge {
public:
    TarnbyPlugin() : Plugin(kParameterCount, TarnbyFormatPresetCount, kStateCount) {
        gLastCreated = this;
        for (auto& b : mBands) b.store(1.0f, std::memory_order_relaxed);
        AudioComponent component = TarnbyFormatComponent(mWhy);
        if (component == nullptr) {
            d_stderr2("Tarnby: %s", mWhy.c_str());
            return;
        }
        if (AudioComponentInstanceNew(component, &mUnit) != noErr) {
            mWhy = "the component cannot be opened";
            d_stderr2("Tarnby: %s", mWhy.c_str());
            mUnit = nullptr;
            return;
        }
        mStereo.setUnit(mUnit);
        for (uint32_t b = 0; b < kBands; ++b) {
            Float32 v = 1.0f;
            UInt32 size = sizeof v;
            if (AudioUnitGetProperty(mUnit, kFirstBandProperty + b, kAudioUnitScope_Global, 0, &v, &size) == noErr)
                mBands[b].store(v, std::memory_order_relaxed);
        }
    }

    ~TarnbyPlugin() override {
        if (gLastCreated == this) gLastCreated = nullptr;
        if (mUnit) {
            if (mInitialized) AudioUnitUninitialize(mUnit);
            AudioComponentInstanceDispose(mUnit);
        }
    }

protected:
    const char* getLabel() const override { return "Tarnby"; }
    const char* getDescription() const override {
        return "Stereo echo: an echo line of 0 to 15 steps of 16 ms per channel, an 8-tap loop filter and feedback.";
    }
    const char* getMaker() const override { return "Tarnby"; }
    const char* getHomePage() const override { return TARNBY_HOMEPAGE_URL; }
    const char* getLicense() const override { return TARNBY_LICENSE_URI; }
    // The project's version and the component's subtype, from the identity header.
    uint32_t getVersion() const override {
        return d_version((TARNBY_VERSION >> 16) & 0xffff, (TARNBY_VERSION >> 8) & 0xff, TARNBY_VERSION & 0xff);
    }
    int64_t getUniqueId() const override {
        return static_cast<int64_t>(TARNBY_FOUR_CHAR_CODE(TARNBY_COMPONENT_SUBTYPE));
    }

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override {
        port.groupId = kPortGroupStereo;
        Plugin::initAudioPort(input, index, port);
    }

    void initParameter(uint32_t index, Parameter& parameter) override {
        if (index == kBypass) {
            parameter.initDesignation(kParameterDesignationBypass);
            return;
        }
        if (TarnbyIsTapInUse(index)) {
            const uint32_t t = index - kTarnbyFirstTapInUse;
            parameter.hints = kParameterIsOutput | kParameterIsInteger;
            parameter.name = String("Filter a") + String(t) + String(" in use");
            parameter.shortName = String("a") + String(t) + String(" in use");
            parameter.symbol = String(kSymbols[kFirstTapID + t]) + String("_in_use");
            parameter.description = "The tap the unit plays, after band moves as well";
            parameter.ranges = mRanges[kFirstTapID + t]; // made before: DPF asks in index order
            return;
        }
        parameter.hints = kParameterIsAutomatable;
        if (TarnbyIsBand(index)) {
            const uint32_t b = index - kFirstBand;
            parameter.name = TarnbyBandName(b);
            parameter.shortName = String("Band ") + String(b + 1);
            parameter.symbol = String("band") + String(b);
            parameter.ranges = ParameterRanges(1.0f, kBandMin, kBandMax);
            parameter.description = "Shapes the loop filter: moving a band rewrites all eight filter taps";
            return;
        }
        parameter.symbol = kSymbols[index];
        AudioUnitParameterInfo info;
        std::memset(&info, 0, sizeof info);
        UInt32 size = sizeof info;
        if (!mUnit || AudioUnitGetProperty(mUnit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, index,
                                           &info, &size) != noErr) {
            parameter.name = kSymbols[index];
            return;
        }
        if ((info.flags & kAudioUnitParameterFlag_HasCFNameString) && info.cfNameString) {
            parameter.name = stringOf(info.cfNameString).c_str();
            if (info.flags & kAudioUnitParameterFlag_CFNameRelease) CFRelease(info.cfNameString);
        } else {
            info.name[sizeof info.name - 1] = '\0';
            parameter.name = info.name;
        }
        mInteger[index] = !isScaled(index);
        if (isScaled(index)) {
            parameter.ranges = ParameterRanges(info.defaultValue / kLevelScale, info.minValue / kLevelScale,
                                               info.maxValue / kLevelScale);
        } else {
            parameter.hints |= kParameterIsInteger;
            parameter.ranges = ParameterRanges(info.defaultValue, info.minValue, info.maxValue);
            if (index == kDelayID) {
                // Whole steps of 16 ms; hosts that show scale points (LV2)
                // show each step's milliseconds.
                const int steps = static_cast<int>(info.maxValue) - static_cast<int>(info.minValue) + 1;
                if (steps > 0 && steps <= 64) {
                    parameter.enumValues.count = static_cast<uint8_t>(steps);
                    parameter.enumValues.restrictedMode = false;
                    parameter.enumValues.values = new ParameterEnumerationValue[steps];
                    for (int i = 0; i < steps; ++i) {
                        const int step = static_cast<int>(info.minValue) + i;
                        parameter.enumValues.values[i].value = static_cast<float>(step);
                        parameter.enumValues.values[i].label =
                            String(static_cast<int>(step * kTarnbyDelayStepMs)) + String(" ms");
                    }
                }
            }
        }
        mRanges[index] = parameter.ranges;
    }

    float getParameterValue(uint32_t index) const override {
        if (index == kBypass) return mBypass.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
        if (TarnbyIsBand(index)) return mBands[index - kFirstBand].load(std::memory_order_relaxed);
        if (TarnbyIsTapInUse(index)) index = kFirstTapID + (index - kTarnbyFirstTapInUse);
        if (!mUnit || index >= kUnitParameters) return 0.0f;
        AudioUnitParameterValue v = 0;
        if (AudioUnitGetParameter(mUnit, index, kAudioUnitScope_Global, 0, &v) != noErr) return 0.0f;
        return isScaled(index) ? v / kLevelScale : v;
    }

    // Called by DPF on the host's audio thread (a block's changes, before
    // run) or, while no audio runs, on its main thread. Everything here is a
    // store of a value: no lock, no allocation, no call into the system.
    void setParameterValue(uint32_t index, float value) override {
        // A value that is no number leaves the last good one in place.
        if (!std::isfinite(value)) return;
        if (index == kBypass) {
            // Taken by run() at the next block.
            mBypass.store(value >= 0.5f, std::memory_order_relaxed);
            return;
        }
        if (TarnbyIsBand(index)) {
            const uint32_t b = index - kFirstBand;
            const float v = std::fmin(std::fmax(value, kBandMin), kBandMax);
            if (mLoadingState) {
                // The state's taps stand: its band values come with it.
                mBands[b].store(v, std::memory_order_relaxed);
                noteBandsChanged();
                return;
            }
            moveBandNow(b, v);
            return;
        }
        if (!mUnit || index >= kUnitParameters) return;
        // While a state loads, its class info has given the unit its exact
        // values; the host's copies of them (decimal text, clamped to the
        // ranges) must not overwrite them.
        if (mLoadingState && mClassInfoLoaded) return;
        setUnitParameter(index, value);
    }

    void initProgramName(uint32_t index, String& programName) override {
        programName = TarnbyFormatPresets[index].name;
    }

    // A shipped preset: its class info, and the bands back at flat, so that
    // the next band move shapes the taps from there.
    void loadProgram(uint32_t index) override { applyProgram(index); }

    bool applyProgram(uint32_t index) {
        if (index >= TarnbyFormatPresetCount || !restoreClassInfo(TarnbyFormatPresets[index].xml)) return false;
        for (auto& b : mBands) b.store(1.0f, std::memory_order_relaxed);
        noteBandsChanged();
        // The host hears of every new value from the next block, where the
        // format carries such news (VST3: as output parameter changes), and
        // is not called back from inside the change.
        if (!mLoadingState && canRequestParameterValueChanges())
            for (uint32_t i = 0; i < kBypass; ++i) requestParameterValueChange(i, getParameterValue(i));
        return true;
    }

    void initState(uint32_t index, State& state) override {
        if (index == kClassInfoState) {
            state.key = "classInfo";
            state.label = "Tarnby state";
            state.description =
                "The unit's class-info dictionary as an XML property list, the same data as an .aupreset file";
        } else {
            state.key = "bands";
            state.label = "Band values";
            state.description = "The five band values the taps were last shaped from";
        }
        state.hints = kStateIsOnlyForDSP;
    }

    String getState(const char* key) const override {
        if (std::strcmp(key, "bands") == 0) {
            char text[5 * 24] = "";
            size_t at = 0;
            for (uint32_t b = 0; b < kBands; ++b)
                at += static_cast<size_t>(std::snprintf(text + at, sizeof text - at, b ? " %.9g" : "%.9g",
                                                        static_cast<double>(mBands[b].load())));
            return String(text);
        }
        if (std::strcmp(key, "classInfo") != 0 || !mUnit) return String();
        CFPropertyListRef plist = nullptr;
        UInt32 size = sizeof plist;
        if (AudioUnitGetProperty(mUnit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &plist, &size) !=
                noErr ||
            !plist)
            return String();
        CFDataRef data =
            CFPropertyListCreateData(kCFAllocatorDefault, plist, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
        CFRelease(plist);
        if (!data) return String();
        std::string xml(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                        static_cast<size_t>(CFDataGetLength(data)));
        CFRelease(data);
        return String(xml.c_str());
    }

    void setState(const char* key, const char* value) override {
        if (std::strcmp(key, "bands") == 0) {
            float bands[kBands];
            if (!parseBands(value, bands)) {
                d_stderr2("Tarnby: the saved band values are unreadable; the bands were left as they were");
                return;
            }
            for (uint32_t b = 0; b < kBands; ++b) mBands[b].store(bands[b], std::memory_order_relaxed);
            noteBandsChanged();
            return;
        }
        if (std::strcmp(key, "classInfo") != 0) return;
        if (!restoreClassInfo(value)) d_stderr2("Tarnby: the saved state is not a Tarnby state; nothing was changed");
    }

    void activate() override {
        writeUnitBands();
        configure();
        mActive = true;
    }

    void deactivate() override {
        mActive = false;
        if (mUnit && mInitialized) {
            AudioUnitUninitialize(mUnit);
            mInitialized = false;
        }
        writeUnitBands();
    }

    void run(const float** inputs, float** outputs, uint32_t frames) override {
        runBlock(inputs, outputs, frames);
        // Where the format lets a plug-in move its own parameters, the host
        // sees the eight taps follow a band move at the end of its block.
        if (mTapsToRequest && canRequestParameterValueChanges()) {
            mTapsToRequest = false;
            for (uint32_t t = 0; t < 8; ++t)
                requestParameterValueChange(kFirstTapID + t, getParameterValue(kFirstTapID + t));
        }
    }

    void runBlock(const float** inputs, float** outputs, uint32_t frames) {
        // A host that gives no buffer for a channel gets nothing written
        // where it gave none, and nothing read from there.
        if (!inputs[0] || !inputs[1] || !outputs[0] || !outputs[1]) {
            for (int c = 0; c < 2; ++c)
                if (outputs[c] && outputs[c] != inputs[c]) std::memset(outputs[c], 0, frames * sizeof(float));
            mScheduledCount = 0;
            return;
        }
        if (!mInitialized) {
            for (int c = 0; c < 2; ++c)
                if (outputs[c] != inputs[c]) std::memset(outputs[c], 0, frames * sizeof(float));
            mScheduledCount = 0;
            return;
        }
        if (mBypass.load(std::memory_order_relaxed)) {
            // As the unit's own bypass: the input passes, the block's changes
            // are taken, and the echo line stands still until the bypass ends.
            for (int c = 0; c < 2; ++c)
                if (outputs[c] != inputs[c]) std::memmove(outputs[c], inputs[c], frames * sizeof(float));
            applyScheduledNow();
            mBypassed = true;
            mStereo.skip(frames);
            return;
        }
        if (mBypassed) {
            // Its old echoes must not come back: the unit's bypass resets its
            // kernels the same way when it is switched off.
            AudioUnitReset(mUnit, kAudioUnitScope_Global, 0);
            mBypassed = false;
        }
        sortScheduled();
        mBandsAtPiece = currentBands();
        // A piece the unit refuses comes out silent: a plug-in has no one to tell.
        mStereo.render(inputs[0], inputs[1], outputs[0], outputs[1], frames, [&](UInt32 done, UInt32 n) noexcept {
            if (mScheduledCount != 0) scheduleFor(done, n, frames);
        });
        if (mScheduledCount != 0) finishScheduledBands();
        mScheduledCount = 0;
    }

    // ---- TarnbyBridge ----

    bool scheduleParameter(uint32_t index, uint32_t offset, float value) override {
        if (!mUnit || !mInitialized.load(std::memory_order_relaxed) ||
            (index >= kUnitParameters && !(index >= kFirstBand && index < kFirstBand + kBands)) ||
            mScheduledCount == kMaxScheduled)
            return false;
        // Refused ones are dropped, not handed on: a value that is no number
        // leaves the last good one in place.
        if (std::isfinite(value)) mScheduled[mScheduledCount++] = Scheduled{index, offset, value};
        return true;
    }

    bool usable(double rate, std::string& why) const override {
        if (!mUnit) {
            why = mWhy.empty() ? "the component cannot be opened" : mWhy;
            return false;
        }
        if (!(rate > 0) || !std::isfinite(rate) || !streamFormatFits(mUnit, rate)) {
            char text[96];
            std::snprintf(text, sizeof text, "the unit cannot run at %g Hz", rate);
            why = text;
            return false;
        }
        return true;
    }

    bool hasUnit() const override { return mUnit != nullptr; }
    bool running() const override { return mInitialized.load(std::memory_order_relaxed); }

    // Asked every block: a plain load keeps the locked exchange for the
    // rare block after a band move.
    bool takeTapsMoved() override {
        if (!mTapsMoved.load(std::memory_order_relaxed)) return false;
        return mTapsMoved.exchange(false, std::memory_order_acq_rel);
    }

    float hostParameterValue(uint32_t index) const override { return getParameterValue(index); }

    // The unit's own answer (its tail-time property), in seconds.
    double tailSeconds() const override {
        if (!mUnit) return 0;
        Float64 seconds = 0;
        UInt32 size = sizeof seconds;
        if (AudioUnitGetProperty(mUnit, kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, &seconds, &size) !=
                noErr ||
            !std::isfinite(seconds) || seconds < 0)
            return 0;
        return seconds;
    }

    double sampleRate() const override { return getSampleRate(); }

    bool acceptsState(const char* xml) const override {
        if (!mUnit) return false;
        AudioUnit scratch = nullptr;
        if (AudioComponentInstanceNew(AudioComponentInstanceGetComponent(mUnit), &scratch) != noErr) return false;
        const bool ok = restoreClassInfoInto(scratch, xml);
        AudioComponentInstanceDispose(scratch);
        return ok;
    }

    float hostValueOfNormalized(uint32_t index, double normalized) const override {
        if (index >= kFirstBand && index < kFirstBand + kBands) {
            const ParameterRanges r(1.0f, kBandMin, kBandMax);
            return static_cast<float>(r.getUnnormalizedValue(normalized));
        }
        if (index >= kUnitParameters) return 0.0f;
        const ParameterRanges& r = mRanges[index];
        const double plain = normalized <= 0.0   ? r.min
                             : normalized >= 1.0 ? r.max
                                                 : normalized * (r.max - r.min) + r.min;
        const float value = static_cast<float>(plain);
        return mInteger[index] ? static_cast<float>(static_cast<int>(std::round(value))) : value;
    }

    bool loadPreset(uint32_t index) override { return applyProgram(index); }

    void beginStateLoad() override {
        mLoadingState = true;
        mClassInfoLoaded = false;
    }

    void endStateLoad() override {
        mLoadingState = false;
        mClassInfoLoaded = false;
    }

    void sampleRateChanged(double) override {
        // DPF changes the rate only while deactivated; activate() sets it up.
    }

private:
    // A host's value of unit parameter index, in the unit's terms: levels
    // and feedback scaled, inside the declared range, whole steps whole.
    float unitValueOf(uint32_t index, float value) const {
        const ParameterRanges& r = mRanges[index];
        value = std::fmin(std::fmax(value, r.min), r.max);
        if (mInteger[index]) return std::round(value);
        float unitValue = value * kLevelScale;
        // A host that stored the value as decimal text brings back a hair
        // off the 1/128 grid the unit's values lie on; put it back there.
        const float nearest = std::nearbyint(unitValue);
        if (std::fabs(unitValue - nearest) < 1e-3f) unitValue = nearest;
        return unitValue;
    }

    // A host giving back the value the unit already has (its own copy of a
    // state, say) changes nothing, even where that value lies outside the
    // range a host may set (a state saved from a unit given values past it).
    void setUnitParameter(uint32_t index, float value) {
        AudioUnitParameterValue current = 0;
        const float asIs = isScaled(index) ? value * kLevelScale : value;
        if (AudioUnitGetParameter(mUnit, index, kAudioUnitScope_Global, 0, &current) == noErr && current == asIs)
            return;
        AudioUnitSetParameter(mUnit, index, kAudioUnitScope_Global, 0, unitValueOf(index, value), 0);
    }

    struct Bands {
        float v[kBands];
    };

    Bands currentBands() const {
        Bands b;
        for (uint32_t i = 0; i < kBands; ++i) b.v[i] = mBands[i].load(std::memory_order_relaxed);
        return b;
    }

    // Band b to v now, on whichever thread the host calls from: the eight
    // taps the unit's band property would give, stored as parameters.
    void moveBandNow(uint32_t b, float v) {
        if (v == mBands[b].load(std::memory_order_relaxed)) return;
        Bands bands = currentBands();
        bands.v[b] = v;
        float taps[8];
        TarnbyTapsOfBands(bands.v, mRanges[kFirstTapID].min, mRanges[kFirstTapID].max, taps);
        if (mUnit)
            for (uint32_t t = 0; t < 8; ++t)
                AudioUnitSetParameter(mUnit, kFirstTapID + t, kAudioUnitScope_Global, 0, taps[t], 0);
        mBands[b].store(v, std::memory_order_relaxed);
        tapsMoved();
    }

    void tapsMoved() {
        mTapsMoved.store(true, std::memory_order_release);
        mTapsToRequest = true;
        noteBandsChanged();
    }

    // The unit keeps the band values too (its band property), but writing
    // them rewrites and announces all eight taps one by one, under a lock:
    // that is done only while no audio runs, with the plug-in's taps put
    // back after, so that it never changes what is heard.
    void noteBandsChanged() {
        mUnitBandsStale.store(true, std::memory_order_release);
        if (!mActive) writeUnitBands();
    }

    void writeUnitBands() {
        if (!mUnit || !mUnitBandsStale.exchange(false, std::memory_order_acq_rel)) return;
        AudioUnitParameterValue taps[8];
        for (uint32_t t = 0; t < 8; ++t)
            AudioUnitGetParameter(mUnit, kFirstTapID + t, kAudioUnitScope_Global, 0, &taps[t]);
        for (uint32_t b = 0; b < kBands; ++b) {
            const Float32 v = mBands[b].load(std::memory_order_relaxed);
            AudioUnitSetProperty(mUnit, kFirstBandProperty + b, kAudioUnitScope_Global, 0, &v, sizeof v);
        }
        for (uint32_t t = 0; t < 8; ++t)
            AudioUnitSetParameter(mUnit, kFirstTapID + t, kAudioUnitScope_Global, 0, taps[t], 0);
    }

    static bool parseBands(const char* text, float bands[kBands]) {
        if (!text) return false;
        const char* at = text;
        for (uint32_t b = 0; b < kBands; ++b) {
            char* end = nullptr;
            const float v = std::strtof(at, &end);
            if (end == at || !std::isfinite(v)) return false;
            bands[b] = std::fmin(std::fmax(v, kBandMin), kBandMax);
            at = end;
        }
        while (*at == ' ') ++at;
        return *at == '\0';
    }

    struct Scheduled {
        uint32_t index, offset;
        float value; // the host's
    };

    // Stable, by offset: the CLAP host's events come sorted, the VST3 host's
    // points only per parameter. Few, so by insertion.
    void sortScheduled() {
        for (uint32_t i = 1; i < mScheduledCount; ++i) {
            const Scheduled e = mScheduled[i];
            uint32_t j = i;
            while (j > 0 && mScheduled[j - 1].offset > e.offset) {
                mScheduled[j] = mScheduled[j - 1];
                --j;
            }
            mScheduled[j] = e;
        }
    }

    // A bypassed block renders nothing, so its changes are all taken now,
    // in order; the last of each is what the block leaves behind.
    void applyScheduledNow() {
        sortScheduled();
        for (uint32_t i = 0; i < mScheduledCount; ++i) {
            const Scheduled& e = mScheduled[i];
            if (e.index >= kFirstBand)
                moveBandNow(e.index - kFirstBand, std::fmin(std::fmax(e.value, kBandMin), kBandMax));
            else
                setUnitParameter(e.index, e.value);
        }
        mScheduledCount = 0;
    }

    // The queued events that fall into the piece [start, start + n) of a
    // block of frames frames, at their offsets inside the piece. A band
    // event becomes the eight taps the band values at its frame give.
    void scheduleFor(uint32_t start, uint32_t n, uint32_t frames) {
        UInt32 count = 0;
        for (uint32_t i = 0; i < mScheduledCount; ++i) {
            const Scheduled& e = mScheduled[i];
            const uint32_t offset = std::min(e.offset, frames - 1);
            if (offset < start || offset >= start + n) continue;
            if (e.index >= kFirstBand) {
                const uint32_t b = e.index - kFirstBand;
                const float v = std::fmin(std::fmax(e.value, kBandMin), kBandMax);
                if (v == mBandsAtPiece.v[b] || count + 8 > kMaxUnitEvents) continue;
                mBandsAtPiece.v[b] = v;
                float taps[8];
                TarnbyTapsOfBands(mBandsAtPiece.v, mRanges[kFirstTapID].min, mRanges[kFirstTapID].max, taps);
                for (uint32_t t = 0; t < 8; ++t) addEvent(count, kFirstTapID + t, offset - start, taps[t]);
                mBandMovedInBlock = true;
                continue;
            }
            if (count == kMaxUnitEvents) continue;
            AudioUnitParameterValue current = 0;
            const float asIs = isScaled(e.index) ? e.value * kLevelScale : e.value;
            // As for a value set directly: the unit's own value comes back unclamped.
            const float unitValue =
                AudioUnitGetParameter(mUnit, e.index, kAudioUnitScope_Global, 0, &current) == noErr && current == asIs
                    ? asIs
                    : unitValueOf(e.index, e.value);
            addEvent(count, e.index, offset - start, unitValue);
        }
        if (count == 0) return;
        if (AudioUnitScheduleParameters(mUnit, mUnitEvents, count) != noErr) {
            // Late rather than lost.
            for (UInt32 i = 0; i < count; ++i)
                AudioUnitSetParameter(mUnit, mUnitEvents[i].parameter, kAudioUnitScope_Global, 0,
                                      mUnitEvents[i].eventValues.immediate.value, 0);
        }
    }

    void addEvent(UInt32& count, AudioUnitParameterID id, uint32_t offset, float value) {
        AudioUnitParameterEvent& ev = mUnitEvents[count++];
        std::memset(&ev, 0, sizeof ev);
        ev.scope = kAudioUnitScope_Global;
        ev.element = 0;
        ev.parameter = id;
        ev.eventType = kParameterEvent_Immediate;
        ev.eventValues.immediate.bufferOffset = offset;
        ev.eventValues.immediate.value = value;
    }

    // After the block: the band values its events left.
    void finishScheduledBands() {
        if (!mBandMovedInBlock) return;
        mBandMovedInBlock = false;
        for (uint32_t b = 0; b < kBands; ++b) mBands[b].store(mBandsAtPiece.v[b], std::memory_order_relaxed);
        tapsMoved();
    }

    // Whether the unit takes stereo float at this rate, tried on a scratch
    // instance so that nothing of this one changes.
    static bool streamFormatFits(AudioUnit unit, double rate) {
        AudioUnit scratch = nullptr;
        if (AudioComponentInstanceNew(AudioComponentInstanceGetComponent(unit), &scratch) != noErr) return false;
        const AudioStreamBasicDescription format = hostkit::stereoFloatFormat(rate);
        const bool fits = AudioUnitSetProperty(scratch, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0,
                                               &format, sizeof format) == noErr &&
                          AudioUnitSetProperty(scratch, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0,
                                               &format, sizeof format) == noErr;
        AudioComponentInstanceDispose(scratch);
        return fits;
    }

    // Stream formats, block size and render callback, then initialize; only
    // ever called while the host runs no audio through this instance.
    void configure() {
        if (!mUnit) return;
        if (mInitialized) {
            AudioUnitUninitialize(mUnit);
            mInitialized = false;
        }
        const double rate = getSampleRate();
        UInt32 maxFrames = getBufferSize();
        if (maxFrames == 0) maxFrames = kDefaultMaxFrames;
        if (mStereo.configure(rate, maxFrames) != noErr) {
            switch (mStereo.failedStep()) {
            case hostkit::StereoRender::Step::InputFormat:
            case hostkit::StereoRender::Step::OutputFormat: d_stderr2("Tarnby: the unit refuses %g Hz", rate); break;
            case hostkit::StereoRender::Step::MaximumFrames:
                d_stderr2("Tarnby: the unit refuses blocks of %u frames", static_cast<unsigned>(maxFrames));
                break;
            case hostkit::StereoRender::Step::Memory:
                d_stderr2("Tarnby: no memory for blocks of %u frames", static_cast<unsigned>(maxFrames));
                break;
            default: break;
            }
            return;
        }
        // The plug-in passes the input itself while bypassed; the unit's own
        // bypass stays off.
        UInt32 off = 0;
        AudioUnitSetProperty(mUnit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &off, sizeof off);
        if (AudioUnitInitialize(mUnit) != noErr) {
            d_stderr2("Tarnby: the unit cannot be initialized at %g Hz", rate);
            return;
        }
        mInitialized = true;
    }

    bool restoreClassInfo(const char* xml) {
        if (!restoreClassInfoInto(mUnit, xml)) return false;
        if (mLoadingState) mClassInfoLoaded = true;
        return true;
    }

    static bool restoreClassInfoInto(AudioUnit unit, const char* xml) {
        if (!unit || !xml || !*xml) return false;
        CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(xml),
                                      static_cast<CFIndex>(std::strlen(xml)));
        if (!data) return false;
        CFPropertyListRef plist =
            CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
        CFRelease(data);
        if (!plist) return false;
        OSStatus status =
            AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &plist, sizeof plist);
        CFRelease(plist);
        return status == noErr;
    }

    // What every block reads, together at the front.
    AudioUnit mUnit = nullptr;
    std::string mWhy; // why there is no unit
    std::atomic<bool> mInitialized{false};
    std::atomic<bool> mBypass{false}; // as the host asks
    bool mBypassed = false;           // as the last block ran (audio thread)
    bool mTapsToRequest = false;
    bool mBandMovedInBlock = false;
    uint32_t mScheduledCount = 0;
    hostkit::StereoRender mStereo{nullptr};
    Bands mBandsAtPiece{};

    std::atomic<float> mBands[kBands];
    std::atomic<bool> mTapsMoved{false};
    std::atomic<bool> mUnitBandsStale{false};
    std::atomic<bool> mActive{false};
    // Inside a host's state load (set on its main thread; read also by the
    // audio thread's parameter changes, which may come meanwhile).
    std::atomic<bool> mLoadingState{false};
    std::atomic<bool> mClassInfoLoaded{false};
    ParameterRanges mRanges[kUnitParameters];
    bool mInteger[kUnitParameters] = {};
    Scheduled mScheduled[kMaxScheduled];
    AudioUnitParameterEvent mUnitEvents[kMaxUnitEvents];

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TarnbyPlugin)
};

Plugin* createPlugin() { return new TarnbyPlugin(); }

END_NAMESPACE_DISTRHO
