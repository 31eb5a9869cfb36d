// Tarnby as a DPF plug-in: a host of the Tarnby component, like `tarnby`. It
// opens one instance per plug-in instance and drives it only through the
// platform's C calls; the component's parameters, band controls and saved
// state stay the one source of truth.
#include "DistrhoPlugin.hpp"

#include "TarnbyBridge.h"
#include "TarnbyComponent.h"
#include "TarnbyFormatPresets.h"
#include "TarnbyTail.h"

#include "TarnbyIdentity.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {
std::atomic<TarnbyBridge*> gLastCreated{nullptr};
} // namespace

TarnbyBridge* TarnbyTakeLastCreatedBridge() { return gLastCreated.exchange(nullptr); }

START_NAMESPACE_DISTRHO

namespace {

// The plug-in's parameters: the unit's fourteen (IDs 0..13, by index), then
// the five band controls, then the format's bypass.
constexpr uint32_t kUnitParameters = kNumberOfParameters;
constexpr uint32_t kBands = kNumberOfBands;
constexpr uint32_t kFirstBand = kUnitParameters;
constexpr uint32_t kBypass = kUnitParameters + kBands;
constexpr uint32_t kParameterCount = kBypass + 1;
constexpr AudioUnitPropertyID kFirstBandProperty = kProperty_Band0;
constexpr AudioUnitParameterID kDelayID = kParam_echodelay;
constexpr AudioUnitParameterID kFeedbackID = kParam_echoFB;
constexpr AudioUnitParameterID kFirstTapID = kParam_firC0;
// Levels and feedback are read by the engine as value/128; the host sees that.
constexpr float kLevelScale = 128.0f;
// The engine's own buffers: a longer host block is rendered in pieces.
constexpr uint32_t kDefaultMaxFrames = 4096;
// Parameter events at frame offsets queued for one host block.
constexpr uint32_t kMaxScheduled = 256;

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

const char* const kSymbols[kUnitParameters] = {"mainvol_L", "mainvol_R", "echovol_L", "echovol_R", "echoFB",
                                               "echodelay", "firC0",     "firC1",     "firC2",     "firC3",
                                               "firC4",     "firC5",     "firC6",     "firC7"};

struct StereoBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[2];
};
static_assert(offsetof(StereoBufferList, mBuffers) == offsetof(AudioBufferList, mBuffers),
              "StereoBufferList must lay out as an AudioBufferList");

} // namespace

class TarnbyPlugin : public Plugin, public TarnbyBridge {
public:
    TarnbyPlugin() : Plugin(kParameterCount, TarnbyFormatPresetCount, 1) {
        gLastCreated.store(this);
        std::string why;
        AudioComponent component = TarnbyFormatComponent(why);
        if (component == nullptr) {
            d_stderr2("Tarnby: %s", why.c_str());
            return;
        }
        if (AudioComponentInstanceNew(component, &mUnit) != noErr) {
            d_stderr2("Tarnby: the component cannot be opened");
            mUnit = nullptr;
            return;
        }
        for (uint32_t b = 0; b < kBands; ++b) {
            Float32 v = 1.0f;
            UInt32 size = sizeof v;
            if (AudioUnitGetProperty(mUnit, kFirstBandProperty + b, kAudioUnitScope_Global, 0, &v, &size) == noErr)
                mBand[b] = v;
            mPendingBand[b].store(mBand[b], std::memory_order_relaxed);
        }
        mWorker = std::thread([this] { bandWorker(); });
    }

    ~TarnbyPlugin() override {
        TarnbyBridge* self = this;
        gLastCreated.compare_exchange_strong(self, nullptr);
        mStopWorker.store(true, std::memory_order_relaxed);
        if (mWorker.joinable()) mWorker.join();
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
    uint32_t getVersion() const override { return d_version(1, 1, 1); }
    int64_t getUniqueId() const override { return d_cconst('T', 'b', 'E', 'c'); }

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override {
        port.groupId = kPortGroupStereo;
        Plugin::initAudioPort(input, index, port);
    }

    void initParameter(uint32_t index, Parameter& parameter) override {
        if (index == kBypass) {
            parameter.initDesignation(kParameterDesignationBypass);
            return;
        }
        parameter.hints = kParameterIsAutomatable;
        if (index >= kFirstBand) {
            const uint32_t b = index - kFirstBand;
            parameter.name = String("Band ") + String(b + 1);
            parameter.symbol = String("band") + String(b);
            parameter.ranges = ParameterRanges(1.0f, 0.0f, 2.0f);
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
            if (index == kDelayID) parameter.unit = "x 16 ms";
        }
        mRanges[index] = parameter.ranges;
    }

    float getParameterValue(uint32_t index) const override {
        if (index == kBypass) return mBypass.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
        if (index >= kFirstBand) return mPendingBand[index - kFirstBand].load(std::memory_order_relaxed);
        if (!mUnit) return 0.0f;
        AudioUnitParameterValue v = 0;
        if (AudioUnitGetParameter(mUnit, index, kAudioUnitScope_Global, 0, &v) != noErr) return 0.0f;
        return isScaled(index) ? v / kLevelScale : v;
    }

    void setParameterValue(uint32_t index, float value) override {
        if (!mUnit) return;
        if (index == kBypass) {
            // The bypass property, like every property write, takes the
            // unit's listener lock: off the audio thread, as for the bands.
            // Until the unit has switched, run() passes the input through.
            mBypass.store(value >= 0.5f, std::memory_order_relaxed);
            if (!mInitialized) {
                applyPendingBypass();
            } else {
                mWorkPending.store(true, std::memory_order_release);
            }
            return;
        }
        if (index >= kFirstBand) {
            setBand(index - kFirstBand, value);
            return;
        }
        AudioUnitSetParameter(mUnit, index, kAudioUnitScope_Global, 0, toUnitValue(index, value), 0);
    }

    void initProgramName(uint32_t index, String& programName) override {
        programName = TarnbyFormatPresets[index].name;
    }

    void loadProgram(uint32_t index) override {
        if (index < TarnbyFormatPresetCount) restoreClassInfo(TarnbyFormatPresets[index].xml);
    }

    void initState(uint32_t index, State& state) override {
        if (index != 0) return;
        state.key = "classInfo";
        state.label = "Tarnby state";
        state.description =
            "The unit's class-info dictionary as an XML property list, the same data as an .aupreset file";
        state.hints = kStateIsOnlyForDSP;
    }

    String getState(const char* key) const override {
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
        if (std::strcmp(key, "classInfo") != 0) return;
        if (!restoreClassInfo(value)) d_stderr2("Tarnby: the saved state is not a Tarnby state; nothing was changed");
    }

    void activate() override { configure(); }

    void deactivate() override {
        if (mUnit && mInitialized) {
            AudioUnitUninitialize(mUnit);
            mInitialized = false;
        }
    }

    void run(const float** inputs, float** outputs, uint32_t frames) override {
        if (mTapsToRequest.load(std::memory_order_relaxed) && mTapsToRequest.exchange(false, std::memory_order_acq_rel))
            for (uint32_t t = 0; t < 8; ++t)
                requestParameterValueChange(kFirstTapID + t, getParameterValue(kFirstTapID + t));
        if (!mInitialized) {
            for (int c = 0; c < 2; ++c)
                if (outputs[c] != inputs[c]) std::memset(outputs[c], 0, frames * sizeof(float));
            return;
        }
        const bool bypass = mBypass.load(std::memory_order_relaxed);
        if (bypass != mBypassApplied.load(std::memory_order_acquire)) {
            for (int c = 0; c < 2; ++c)
                if (outputs[c] != inputs[c]) std::memmove(outputs[c], inputs[c], frames * sizeof(float));
            mScheduledCount = 0;
            return;
        }
        for (uint32_t done = 0; done < frames;) {
            const uint32_t n = std::min(frames - done, mMaxFrames);
            if (mScheduledCount != 0) scheduleFor(done, n, frames);
            renderPiece(inputs[0] + done, inputs[1] + done, outputs[0] + done, outputs[1] + done, n);
            done += n;
        }
        mScheduledCount = 0;
    }

    // ---- TarnbyBridge ----

    bool scheduleParameter(uint32_t index, uint32_t offset, float value) override {
        if (!mUnit || !mInitialized.load(std::memory_order_relaxed) || index >= kUnitParameters ||
            mScheduledCount == kMaxScheduled)
            return false;
        mScheduled[mScheduledCount++] = Scheduled{index, offset, toUnitValue(index, value)};
        return true;
    }

    // Asked every block: a plain load keeps the locked exchange for the
    // rare block after a band move.
    bool takeTapsMoved() override {
        if (!mTapsMoved.load(std::memory_order_relaxed)) return false;
        return mTapsMoved.exchange(false, std::memory_order_acq_rel);
    }

    float hostParameterValue(uint32_t index) const override { return getParameterValue(index); }

    double tailSeconds() const override {
        if (!mUnit) return 0;
        AudioUnitParameterValue feedback = 0, delay = 0, taps[8] = {};
        AudioUnitGetParameter(mUnit, kFeedbackID, kAudioUnitScope_Global, 0, &feedback);
        AudioUnitGetParameter(mUnit, kDelayID, kAudioUnitScope_Global, 0, &delay);
        for (int t = 0; t < 8; ++t) AudioUnitGetParameter(mUnit, kFirstTapID + t, kAudioUnitScope_Global, 0, &taps[t]);
        return TarnbyTailSeconds(feedback, delay, taps);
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
        if (index >= kUnitParameters) return 0.0f;
        const ParameterRanges& r = mRanges[index];
        const double plain = normalized <= 0.0   ? r.min
                             : normalized >= 1.0 ? r.max
                                                 : normalized * (r.max - r.min) + r.min;
        const float value = static_cast<float>(plain);
        return mInteger[index] ? static_cast<float>(static_cast<int>(std::round(value))) : value;
    }

    void sampleRateChanged(double) override {
        // DPF changes the rate only while deactivated; activate() sets it up.
    }

private:
    static float toUnitValue(uint32_t index, float value) {
        if (!isScaled(index)) return value;
        float unitValue = value * kLevelScale;
        // A host that stored the value as decimal text brings back a hair
        // off the 1/128 grid the unit's values lie on; put it back there.
        const float nearest = std::nearbyint(unitValue);
        if (std::fabs(unitValue - nearest) < 1e-3f) unitValue = nearest;
        return unitValue;
    }

    struct Scheduled {
        uint32_t index, offset;
        float value;
    };

    // The queued events that fall into the piece [start, start + n) of a
    // block of frames frames, at their offsets inside the piece.
    void scheduleFor(uint32_t start, uint32_t n, uint32_t frames) {
        AudioUnitParameterEvent events[kMaxScheduled];
        UInt32 count = 0;
        for (uint32_t i = 0; i < mScheduledCount; ++i) {
            const Scheduled& e = mScheduled[i];
            const uint32_t offset = std::min(e.offset, frames - 1);
            if (offset < start || offset >= start + n) continue;
            AudioUnitParameterEvent& ev = events[count++];
            std::memset(&ev, 0, sizeof ev);
            ev.scope = kAudioUnitScope_Global;
            ev.element = 0;
            ev.parameter = e.index;
            ev.eventType = kParameterEvent_Immediate;
            ev.eventValues.immediate.bufferOffset = offset - start;
            ev.eventValues.immediate.value = e.value;
        }
        if (count == 0) return;
        if (AudioUnitScheduleParameters(mUnit, events, count) != noErr) {
            // Late rather than lost.
            for (UInt32 i = 0; i < count; ++i)
                AudioUnitSetParameter(mUnit, events[i].parameter, kAudioUnitScope_Global, 0,
                                      events[i].eventValues.immediate.value, 0);
        }
    }

    struct Input {
        const float* channel[2] = {nullptr, nullptr};
        UInt32 frames = 0;
    };

    // The unit pulls its input here. It reads the host's buffer where it
    // lies: the base classes copy the input into the output buffer handed to
    // AudioUnitRender and process there, never in the input (the tests check
    // that the host's input stays as it was).
    static OSStatus supplyInput(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                                AudioBufferList* ioData) {
        auto* in = static_cast<Input*>(refCon);
        if (!ioData || frames > in->frames) return paramErr;
        for (UInt32 b = 0; b < ioData->mNumberBuffers && b < 2; ++b) {
            AudioBuffer& buffer = ioData->mBuffers[b];
            if (!buffer.mData)
                buffer.mData = const_cast<float*>(in->channel[b]);
            else if (buffer.mData != in->channel[b])
                std::memmove(buffer.mData, in->channel[b], frames * sizeof(float));
            buffer.mDataByteSize = frames * sizeof(float);
        }
        return noErr;
    }

    void renderPiece(const float* inL, const float* inR, float* outL, float* outR, uint32_t n) {
        mInput.channel[0] = inL;
        mInput.channel[1] = inR;
        mInput.frames = n;
        StereoBufferList list;
        list.mNumberBuffers = 2;
        list.mBuffers[0] = AudioBuffer{1, n * static_cast<UInt32>(sizeof(float)), outL};
        list.mBuffers[1] = AudioBuffer{1, n * static_cast<UInt32>(sizeof(float)), outR};
        AudioTimeStamp stamp;
        std::memset(&stamp, 0, sizeof stamp);
        stamp.mSampleTime = mSampleTime;
        stamp.mFlags = kAudioTimeStampSampleTimeValid;
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus status = AudioUnitRender(mUnit, &flags, &stamp, 0, n, reinterpret_cast<AudioBufferList*>(&list));
        mSampleTime += n;
        // Mostly the unit rendered into the host's buffers and there is
        // nothing left to do.
        if (status == noErr && list.mBuffers[0].mData == outL && list.mBuffers[1].mData == outR) return;
        float* out[2] = {outL, outR};
        for (int c = 0; c < 2; ++c) {
            const void* got = list.mBuffers[c].mData;
            if (status != noErr || !got) {
                std::memset(out[c], 0, n * sizeof(float));
            } else if (got != out[c]) {
                std::memmove(out[c], got, n * sizeof(float));
            }
        }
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
        AudioStreamBasicDescription format;
        std::memset(&format, 0, sizeof format);
        format.mSampleRate = rate;
        format.mFormatID = kAudioFormatLinearPCM;
        format.mFormatFlags = kAudioFormatFlagsNativeFloatPacked | kAudioFormatFlagIsNonInterleaved;
        format.mBytesPerPacket = sizeof(float);
        format.mFramesPerPacket = 1;
        format.mBytesPerFrame = sizeof(float);
        format.mChannelsPerFrame = 2;
        format.mBitsPerChannel = 32;
        if (AudioUnitSetProperty(mUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format,
                                 sizeof format) != noErr ||
            AudioUnitSetProperty(mUnit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format,
                                 sizeof format) != noErr) {
            d_stderr2("Tarnby: the unit refuses %g Hz", rate);
            return;
        }
        UInt32 maxFrames = getBufferSize();
        if (maxFrames == 0) maxFrames = kDefaultMaxFrames;
        if (AudioUnitSetProperty(mUnit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &maxFrames,
                                 sizeof maxFrames) != noErr) {
            d_stderr2("Tarnby: the unit refuses blocks of %u frames", static_cast<unsigned>(maxFrames));
            return;
        }
        mMaxFrames = maxFrames;
        AURenderCallbackStruct callback{supplyInput, &mInput};
        if (AudioUnitSetProperty(mUnit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback,
                                 sizeof callback) != noErr)
            return;
        applyPendingBypass();
        applyPendingBands();
        if (AudioUnitInitialize(mUnit) != noErr) {
            d_stderr2("Tarnby: the unit cannot be initialized at %g Hz", rate);
            return;
        }
        mSampleTime = 0;
        mInitialized = true;
    }

    bool restoreClassInfo(const char* xml) {
        if (!restoreClassInfoInto(mUnit, xml)) return false;
        // Band values are not part of the state: a host that restores its own
        // copy of the band parameters next must not rewrite the restored taps.
        mKeepTapsOnNextBands.store(true, std::memory_order_relaxed);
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

    // A band write rewrites the taps and tells the unit's listeners, which
    // takes a lock: never on the audio thread. While the instance is active
    // the host may call from there, so the write is left to the band worker.
    void setBand(uint32_t b, float value) {
        if (!std::isfinite(value)) return;
        mPendingBand[b].store(value, std::memory_order_relaxed);
        if (!mInitialized) {
            applyPendingBands();
        } else {
            mWorkPending.store(true, std::memory_order_release);
        }
    }

    void applyPendingBands() {
        std::lock_guard<std::mutex> guard(mBandLock);
        const bool keepTaps = mKeepTapsOnNextBands.exchange(false, std::memory_order_relaxed);
        AudioUnitParameterValue taps[8];
        if (keepTaps)
            for (int t = 0; t < 8; ++t)
                AudioUnitGetParameter(mUnit, kFirstTapID + t, kAudioUnitScope_Global, 0, &taps[t]);
        bool changed = false;
        for (uint32_t b = 0; b < kBands; ++b) {
            const float v = mPendingBand[b].load(std::memory_order_relaxed);
            if (v == mBand[b]) continue;
            if (AudioUnitSetProperty(mUnit, kFirstBandProperty + b, kAudioUnitScope_Global, 0, &v, sizeof v) == noErr) {
                mBand[b] = v;
                changed = true;
            }
        }
        if (keepTaps) {
            for (int t = 0; t < 8; ++t)
                AudioUnitSetParameter(mUnit, kFirstTapID + t, kAudioUnitScope_Global, 0, taps[t], 0);
        } else if (changed) {
            mTapsMoved.store(true, std::memory_order_release);
        }
        if (!keepTaps && changed && canRequestParameterValueChanges()) {
            // Where the format lets a plug-in move its own parameters, the
            // host sees the eight taps follow. The request is made from run():
            // the format's side of it lives in the object that owns this one,
            // which is already being torn down when our destructor stops this
            // worker, and it is read on the audio thread.
            mTapsToRequest.store(true, std::memory_order_release);
        }
    }

    void applyPendingBypass() {
        std::lock_guard<std::mutex> guard(mBandLock);
        const bool on = mBypass.load(std::memory_order_relaxed);
        if (on == mBypassApplied.load(std::memory_order_relaxed)) return;
        UInt32 flag = on ? 1 : 0;
        if (AudioUnitSetProperty(mUnit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &flag,
                                 sizeof flag) == noErr)
            mBypassApplied.store(on, std::memory_order_release);
    }

    // Band and bypass writes the audio thread left for later.
    void bandWorker() {
        using namespace std::chrono_literals;
        while (!mStopWorker.load(std::memory_order_relaxed)) {
            if (mWorkPending.exchange(false, std::memory_order_acquire)) {
                applyPendingBypass();
                applyPendingBands();
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // What every block reads, together at the front.
    AudioUnit mUnit = nullptr;
    std::atomic<bool> mInitialized{false};
    std::atomic<bool> mBypass{false};        // as the host asks
    std::atomic<bool> mBypassApplied{false}; // as the unit stands
    std::atomic<bool> mTapsToRequest{false};
    uint32_t mMaxFrames = kDefaultMaxFrames;
    uint32_t mScheduledCount = 0;
    Float64 mSampleTime = 0;
    Input mInput;

    std::mutex mBandLock; // the band worker against the host's own thread
    float mBand[kBands] = {1, 1, 1, 1, 1};
    std::atomic<float> mPendingBand[kBands];
    std::atomic<bool> mWorkPending{false};
    std::atomic<bool> mTapsMoved{false};
    ParameterRanges mRanges[kUnitParameters];
    bool mInteger[kUnitParameters] = {};
    Scheduled mScheduled[kMaxScheduled];
    std::atomic<bool> mKeepTapsOnNextBands{false};
    std::atomic<bool> mStopWorker{false};
    std::thread mWorker;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TarnbyPlugin)
};

Plugin* createPlugin() { return new TarnbyPlugin(); }

END_NAMESPACE_DISTRHO
