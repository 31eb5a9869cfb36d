// The base classes as a host meets them: a small gain effect built on
// AUEffectBase, opened from its own component bundle and driven through the
// AudioUnit host calls.
#include "BundleRegistration.h"
#include "GainProbe.h"
#include "ParameterEvents.h"
#include "StreamFormats.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

// The local static registers the bundle on the first call and keeps that result for the whole
// process, whatever it was. Later tests share it, so they assert that it is not null before
// opening a unit.
AudioComponent GainComponent()
{
    static AudioComponent component = testsupport::RegisteredComponent(GAIN_BUNDLE);
    return component;
}

// The bundle's own test hooks and its entry, for records a host call would never pack.
void* GainSymbol(const char* name)
{
    // RTLD_NOLOAD gives a handle just for an executable that is already loaded, so an instance of
    // the unit has to be opened before a hook is looked up. Without one the result is null, which
    // callers assert against.
    void* handle = dlopen(GAIN_EXECUTABLE, RTLD_NOW | RTLD_NOLOAD);
    void* symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
    // Gives back the reference taken by dlopen. The symbol stays usable because the image was
    // loaded before this call and is still held by whoever loaded it.
    if (handle != nullptr) dlclose(handle);
    return symbol;
}

AudioStreamBasicDescription FloatFormat(UInt32 channels, Float64 rate)
{
    // The shared helper takes the rate first, the reverse of this wrapper's order. Both are
    // numbers and convert silently, so a swapped call would still compile.
    return testsupport::FloatFormat(rate, channels);
}

// The host's input: a known pattern per channel, optionally marked silent or failing.
struct Source {
    // Returned by Render before it touches the buffers or lastBuffers. A value other than noErr
    // therefore simulates an input that fails without producing samples.
    OSStatus status = noErr;
    bool markSilent = false;
    int calls = 0;
    // The data pointers seen in the last pull that did not fail. Tests compare them with the
    // host's memory to tell an in-place render from one with separate input buffers.
    std::vector<const void*> lastBuffers;
    // Gives every channel, frame and time its own share of the value, so swapped channels or
    // shifted frames show up. Channel 1, frame 5 at time 32 gives 2000 + 5 + 32 = 2037. The whole
    // numbers used here are small enough to be exact in a Float32, which lets tests compare with
    // ASSERT_EQ.
    static Float32 Sample(UInt32 channel, UInt32 frame, Float64 time)
    {
        return static_cast<Float32>((channel + 1) * 1000.0 + frame + time);
    }
    static OSStatus Render(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32,
                           UInt32 frames, AudioBufferList* data)
    {
        Source* self = static_cast<Source*>(refCon);
        // Counted before the status check, so a failing pull counts too and a count of zero means
        // that the source was not reached at all.
        ++self->calls;
        if (self->status != noErr) return self->status;
        self->lastBuffers.clear();
        for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
            self->lastBuffers.push_back(data->mBuffers[c].mData);
            Float32* out = static_cast<Float32*>(data->mBuffers[c].mData);
            for (UInt32 i = 0; i < frames; ++i) out[i] = Sample(c, i, ts->mSampleTime);
        }
        // The bit is added to the flags already there. The samples just written stay non-zero, so
        // a test can tell a buffer that was cleared from one that was merely flagged.
        if (self->markSilent) *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return noErr;
    }
};

// A host's buffer list of two channels, either its own memory or NULL pointers.
struct HostBuffers {
    // AudioBufferList is declared with a single buffer, so the storage is sized as the header up
    // to mBuffers plus two AudioBuffer records. The default fill of -7 can't come from Sample at
    // the times used here, so untouched output is visible. The list points into this object's own
    // vectors; a copy would still refer to the original's memory, so pass it by reference.
    explicit HostBuffers(UInt32 frames, bool provide = true, Float32 fill = -7.0f)
        : storage(offsetof(AudioBufferList, mBuffers) + 2 * sizeof(AudioBuffer)), left(frames, fill),
          right(frames, fill)
    {
        abl = reinterpret_cast<AudioBufferList*>(storage.data());
        abl->mNumberBuffers = 2;
        Float32* mem[2] = {left.data(), right.data()};
        for (int c = 0; c < 2; ++c) {
            abl->mBuffers[c].mNumberChannels = 1;
            // The byte size is filled in even when the data pointers are null, so a list without
            // memory still states how many bytes are wanted: 256 frames give 1024.
            abl->mBuffers[c].mDataByteSize = frames * 4;
            abl->mBuffers[c].mData = provide ? mem[c] : nullptr;
        }
    }
    // Reads through the list and not from left or right, so after a render with null pointers it
    // follows the pointers the unit put there.
    const Float32* Channel(int c) const { return static_cast<const Float32*>(abl->mBuffers[c].mData); }
    std::vector<UInt8> storage;
    std::vector<Float32> left, right;
    AudioBufferList* abl;
};

// Sample time is the one field marked valid. The other fields are zero and carry no meaning for
// the unit.
AudioTimeStamp TimeAt(Float64 sampleTime)
{
    AudioTimeStamp ts{};
    ts.mSampleTime = sampleTime;
    ts.mFlags = kAudioTimeStampSampleTimeValid;
    return ts;
}

// Gives each test its own freshly opened, still uninitialized unit together with its probe. Tests
// set formats, properties and a source first, then initialize, render through the host calls and
// read from the probe what the kernels saw.
class GainTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so bodies can use unit and probe
    // without checking them.
    void SetUp() override
    {
        ASSERT_NE(GainComponent(), nullptr);
        ASSERT_EQ(AudioComponentInstanceNew(GainComponent(), &unit), noErr);
        // The property's value is the pointer itself, so the size is that of a pointer and not of
        // the GainProbe record.
        UInt32 size = sizeof(probe);
        ASSERT_EQ(AudioUnitGetProperty(unit, kGainProperty_Probe, kAudioUnitScope_Global, 0, &probe, &size), noErr);
    }
    // Runs even when SetUp stopped early, hence the null check. Disposing also covers tests that
    // end with the unit still initialized. It happens after the test's locals are gone, so nothing
    // may render from here on.
    void TearDown() override
    {
        if (unit != nullptr) AudioComponentInstanceDispose(unit);
    }

    OSStatus SetU32(AudioUnitPropertyID id, UInt32 value, AudioUnitScope scope = kAudioUnitScope_Global,
                    AudioUnitElement element = 0)
    {
        return AudioUnitSetProperty(unit, id, scope, element, &value, sizeof(value));
    }
    OSStatus SetFormat(AudioUnitScope scope, AudioUnitElement element, const AudioStreamBasicDescription& f)
    {
        return AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, scope, element, &f, sizeof(f));
    }
    // The function returns a value, so it can't use ASSERT. On failure the test goes on with a
    // zeroed format, which the caller's own comparison then reports as well.
    AudioStreamBasicDescription Format(AudioUnitScope scope)
    {
        AudioStreamBasicDescription f{};
        UInt32 size = sizeof(f);
        EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, scope, 0, &f, &size), noErr);
        return f;
    }
    // The source is registered by address. It has to outlive every later render of the unit, which
    // is why tests keep it as a local beside their render calls.
    OSStatus Connect(Source& source)
    {
        AURenderCallbackStruct cb{&Source::Render, &source};
        return AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                                    sizeof(cb));
    }
    // Without a flags argument each call starts from zero flags. The default time is 0, and a
    // second render at an unchanged sample time is skipped by the unit, so a test that renders
    // more than once has to advance the time itself.
    OSStatus Render(HostBuffers& buffers, UInt32 frames, Float64 time = 0.0,
                    AudioUnitRenderActionFlags* flags = nullptr, UInt32 bus = 0)
    {
        AudioUnitRenderActionFlags local = 0;
        const AudioTimeStamp ts = TimeAt(time);
        return AudioUnitRender(unit, flags != nullptr ? flags : &local, &ts, bus, frames, buffers.abl);
    }
    // ASSERT in a helper leaves just the helper. The test continues after a failed set, though it
    // is already marked as failed.
    void SetGain(Float32 gain)
    {
        ASSERT_EQ(AudioUnitSetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, gain, 0), noErr);
    }
    Float32 Gain()
    {
        Float32 value = -1.0f;
        EXPECT_EQ(AudioUnitGetParameter(unit, kGainParam_Gain, kAudioUnitScope_Global, 0, &value), noErr);
        return value;
    }

    AudioUnit unit = nullptr;
    // Read after host calls to see kernel counts, rates and recorded Process calls, and written to
    // steer the unit, as with throwOnKernel. Tests set numCalls back to 0 when they want to count
    // a single render.
    GainProbe* probe = nullptr;
};

// ------------------------------------------------------------------ dispatch

TEST_F(GainTest, CanDoAnswersExactlyTheSupportedSelectors)
{
    // The gaps matter as much as the entries. Of the 33 selectors tried, 18 are supported, while
    // 0, 8 and 11 to 13 have to be refused even though they lie between supported ones.
    const std::vector<int> supported = {-4, -3, -2, -1, 1, 2, 3, 4, 5, 6, 7, 9, 10, 14, 15, 16, 17, 18};
    for (int selector = -8; selector <= 24; ++selector) {
        const bool expected = std::find(supported.begin(), supported.end(), selector) != supported.end();
        EXPECT_EQ(AudioComponentInstanceCanDo(unit, static_cast<SInt16>(selector)), expected) << selector;
    }
    UInt32 version = 0;
    ASSERT_EQ(AudioComponentInstanceGetVersion(unit, &version), noErr);
    EXPECT_EQ(version, 0x00020304u);
}

// Calls the bundle's entry directly with hand-made records, because the normal host functions pack
// the right number of words and would not produce these cases. Both the selector and the stated
// parameter size are varied.
TEST_F(GainTest, MalformedCallsAreRefusedAtTheEntry)
{
    auto entry = reinterpret_cast<AudioComponentEntryProc>(GainSymbol("AUBaseTestGainEntry"));
    ASSERT_NE(entry, nullptr);
    // The entry receives the instance's storage as its first argument, so the test fetches the
    // same pointer here to make its direct calls look like real ones.
    void* storage = GetComponentInstanceStorage(unit);
    ASSERT_NE(storage, nullptr);

    // The header has room for a single parameter word. The extra seven keep the record big enough
    // for calls with more arguments, so an entry that reads them stays inside this memory.
    struct Record {
        ComponentParameters header;
        long more[7];
    };
    struct Case {
        const char* what;
        SInt16 selector;
        // The number of parameter words the record claims, turned into bytes below. With 8-byte
        // longs, 3 words give a paramSize of 24.
        UInt8 words;
        bool nullStorage;
        OSStatus expected;
    };
    const Case cases[] = {
        {"selector 8", 8, 0, false, badComponentSelector},
        {"plain remove-listener 11", 11, 2, false, badComponentSelector},
        {"selector 19", 19, 0, false, badComponentSelector},
        {"selector 0x200", 0x200, 0, false, badComponentSelector},
        {"selector -5", -5, 0, false, badComponentSelector},
        {"null instance, initialize", kAudioUnitInitializeSelect, 0, true, paramErr},
        {"null instance, version", kComponentVersionSelect, 0, true, paramErr},
        {"get parameter with 3 words", kAudioUnitGetParameterSelect, 3, false, paramErr},
        {"reset with 3 words", kAudioUnitResetSelect, 3, false, paramErr},
        {"render with 4 words", kAudioUnitRenderSelect, 4, false, paramErr},
        {"initialize with 1 word", kAudioUnitInitializeSelect, 1, false, paramErr},
    };
    for (const Case& c : cases) {
        // A fresh zeroed record per case, so the parameter words are zero and nothing is carried
        // over from the case before. The selector and paramSize are all that is filled in.
        Record r{};
        r.header.what = c.selector;
        r.header.paramSize = static_cast<UInt8>(c.words * sizeof(long));
        EXPECT_EQ(entry(&r.header, c.nullStorage ? nullptr : storage), c.expected) << c.what;
    }
    EXPECT_EQ(entry(nullptr, storage), paramErr);
    // The unit is unharmed.
    EXPECT_EQ(AudioUnitInitialize(unit), noErr);
}

// A plain TEST, because it counts live instances and has to control each one itself. One instance
// stays open throughout to keep the executable, and with it the hook pointers, loaded.
TEST(AUBaseOpen, EveryFailureBecomesAStatusAndNothingIsLeftBehind)
{
    ASSERT_NE(GainComponent(), nullptr);
    // Make sure the bundle's executable is loaded before reaching its hooks.
    AudioUnit probeUnit = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(GainComponent(), &probeUnit), noErr);
    auto setFailure = reinterpret_cast<GainSetOpenFailureProc>(GainSymbol("AUBaseTestSetOpenFailure"));
    auto live = reinterpret_cast<GainLiveInstancesProc>(GainSymbol("AUBaseTestLiveInstances"));
    ASSERT_NE(setFailure, nullptr);
    ASSERT_NE(live, nullptr);
    // Taken while probeUnit is open, so it includes that unit. Each failed open has to return to
    // this number, and the final dispose has to land one below it.
    const int before = live();

    // Pairs each way an open can fail with the status the host should get. The last case fails in
    // the post-constructor step, when the object already exists, so the live count also shows that
    // the finished object is deleted.
    const struct {
        GainOpenFailure failure;
        OSStatus expected;
    } cases[] = {
        {kOpenBadAlloc, memFullErr},
        {kOpenThrowsStatus, kAudioUnitErr_FailedInitialization},
        {kOpenThrowsOSErr, fnfErr},
        {kOpenThrowsOther, -1},
        {kOpenPostConstructorThrows, kAudioUnitErr_InvalidElement},
    };
    for (const auto& c : cases) {
        // Set before each open, since the hook decides how the next construction fails. The
        // failure reaches the host as a status and not as an exception.
        setFailure(c.failure);
        AudioUnit failed = nullptr;
        EXPECT_EQ(AudioComponentInstanceNew(GainComponent(), &failed), c.expected) << c.failure;
        EXPECT_EQ(failed, nullptr);
        EXPECT_EQ(live(), before) << c.failure;
    }
    // Puts the hook back to normal. It lives in the loaded bundle and not in this test, so a
    // failure left set could reach units opened by later tests.
    setFailure(kOpenOK);

    // Close of an initialized instance uninitializes and deletes it.
    ASSERT_EQ(AudioUnitInitialize(probeUnit), noErr);
    EXPECT_EQ(AudioComponentInstanceDispose(probeUnit), noErr);
    EXPECT_EQ(live(), before - 1);
}

// ------------------------------------------------------------------ lifecycle and kernels

TEST_F(GainTest, InitializeMakesNumberedKernelsAtTheOutputRateAndUninitializeDeletesThem)
{
    // 48000 differs from the unit's starting rate of 44100, so the kernel rates checked below
    // can't match by accident. Both sides are set before initializing, because formats are fixed
    // after that.
    ASSERT_EQ(SetFormat(kAudioUnitScope_Output, 0, FloatFormat(2, 48000.0)), noErr);
    ASSERT_EQ(SetFormat(kAudioUnitScope_Input, 0, FloatFormat(2, 48000.0)), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(probe->kernelsMade, 2);
    ASSERT_EQ(probe->kernelsInList, 2u);
    EXPECT_EQ(probe->kernelChannels[0], 0u);
    EXPECT_EQ(probe->kernelChannels[1], 1u);
    EXPECT_EQ(probe->kernelSampleRate[0], 48000.0);
    EXPECT_EQ(probe->kernelSampleRate[1], 48000.0);

    // Initializing again changes nothing.
    EXPECT_EQ(AudioUnitInitialize(unit), noErr);
    // kernelsMade counts constructions over time, so an unchanged 2 means that the second
    // initialize built no new kernels and not merely that the list is the same length.
    EXPECT_EQ(probe->kernelsMade, 2);

    // A reset of an initialized unit reaches the kernels at the next render,
    // on the render thread, never beside their Process.
    EXPECT_EQ(AudioUnitReset(unit, kAudioUnitScope_Global, 0), noErr);
    // Still zero straight after the reset call, since the reset is only noted there. The render
    // below carries it out, once for each of the two kernels.
    EXPECT_EQ(probe->kernelResets, 0);
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    HostBuffers buffers(16);
    ASSERT_EQ(Render(buffers, 16), noErr);
    EXPECT_EQ(probe->kernelResets, 2);

    EXPECT_EQ(AudioUnitUninitialize(unit), noErr);
    // The deletions match the two kernels made, and the empty list shows that no pointer to a
    // deleted kernel is left behind.
    EXPECT_EQ(probe->kernelsDeleted, 2);
    EXPECT_EQ(probe->kernelsInList, 0u);
}

TEST_F(GainTest, ParametersSurviveTheLifecycle)
{
    // Set while uninitialized, then read after initialize, reset and uninitialize. 0.25 is exact
    // in binary and differs from the gain of 1 a new unit has, so falling back to the default
    // would be noticed.
    SetGain(0.25f);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(Gain(), 0.25f);
    ASSERT_EQ(AudioUnitReset(unit, kAudioUnitScope_Global, 0), noErr);
    EXPECT_EQ(Gain(), 0.25f);
    ASSERT_EQ(AudioUnitUninitialize(unit), noErr);
    EXPECT_EQ(Gain(), 0.25f);
}

TEST_F(GainTest, AKernelThatFailsLeavesTheEarlierOnesListed)
{
    // The value is a kernel index counted from 0. Kernel 0 is made and listed, then making kernel
    // 1 fails, which initialize reports as memFullErr.
    probe->throwOnKernel = 1;
    EXPECT_EQ(AudioUnitInitialize(unit), memFullErr);
    EXPECT_EQ(probe->kernelsMade, 1);
    EXPECT_EQ(probe->kernelsInList, 1u);
    HostBuffers buffers(16);
    // A partly built kernel list does not count as initialized, so the unit refuses to render with
    // just one of its two kernels.
    EXPECT_EQ(Render(buffers, 16), kAudioUnitErr_Uninitialized);

    // The next initialize only makes the missing kernel.
    probe->throwOnKernel = -1;
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // One kernel from the failed attempt plus one now gives 2. If the first had been rebuilt, the
    // count would be 3.
    EXPECT_EQ(probe->kernelsMade, 2);
    EXPECT_EQ(probe->kernelChannels[0], 0u);
    EXPECT_EQ(probe->kernelChannels[1], 1u);
}

TEST_F(GainTest, InitializeChecksTheChannelCounts)
{
    // Without a table, any count works as long as input and output agree.
    ASSERT_EQ(SetFormat(kAudioUnitScope_Input, 0, FloatFormat(1, 44100.0)), noErr);
    // One input channel against the two output channels the unit starts with. The check comes
    // before any kernel is made, as the next line confirms.
    EXPECT_EQ(AudioUnitInitialize(unit), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(probe->kernelsMade, 0);
    ASSERT_EQ(SetFormat(kAudioUnitScope_Output, 0, FloatFormat(1, 44100.0)), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(probe->kernelsInList, 1u);
    // Needed before the next part, because channel counts can't be changed while the unit is
    // initialized.
    ASSERT_EQ(AudioUnitUninitialize(unit), noErr);

    // With the table (1,1),(2,2): three channels are refused.
    ASSERT_EQ(SetU32(kGainProperty_Channels, 1), noErr);
    ASSERT_EQ(SetFormat(kAudioUnitScope_Input, 0, FloatFormat(3, 44100.0)), noErr);
    ASSERT_EQ(SetFormat(kAudioUnitScope_Output, 0, FloatFormat(3, 44100.0)), noErr);
    // Three in and three out agree, so this would have passed without the table. The refusal comes
    // from the table alone.
    EXPECT_EQ(AudioUnitInitialize(unit), kAudioUnitErr_FormatNotSupported);
    AUChannelInfo table[2] = {};
    UInt32 size = sizeof(table);
    ASSERT_EQ(
        AudioUnitGetProperty(unit, kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0, table, &size),
        noErr);
    // The size returned is that of both entries, so it tells the host how many pairs to read as
    // well as how many bytes were written.
    ASSERT_EQ(size, sizeof(table));
    EXPECT_EQ(table[0].inChannels, 1);
    EXPECT_EQ(table[1].outChannels, 2);
}

// ------------------------------------------------------------------ formats

TEST_F(GainTest, OnlyFloatNonInterleavedPackedFormatsAreAccepted)
{
    // Equal to the format a new unit already has on both scopes. This lets the loop compare
    // against it after each refusal, and makes the later set of the same format a set without a
    // change.
    const AudioStreamBasicDescription good = FloatFormat(2, 44100.0);
    // Each case spoils one aspect of a good format through a function pointer; the lambdas capture
    // nothing, so they convert to it.
    struct Case {
        const char* what;
        void (*change)(AudioStreamBasicDescription&);
    };
    const Case refused[] = {
        {"integer",
         [](AudioStreamBasicDescription& f) {
             f.mFormatFlags =
                 kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
         }},
        {"interleaved",
         [](AudioStreamBasicDescription& f) {
             f.mFormatFlags &= ~kAudioFormatFlagIsNonInterleaved;
             // Two channels of 4 bytes make 8 bytes per frame. The sizes are adjusted so that the
             // format is a consistent interleaved one and is refused for its layout, not for
             // contradictory numbers.
             f.mBytesPerFrame = f.mBytesPerPacket = 8;
         }},
        {"not packed", [](AudioStreamBasicDescription& f) { f.mFormatFlags &= ~kAudioFormatFlagIsPacked; }},
        {"64-bit",
         [](AudioStreamBasicDescription& f) {
             f.mBitsPerChannel = 64;
             // One 64-bit sample per frame in each separate channel buffer, so the byte counts
             // again agree with the sample width.
             f.mBytesPerFrame = f.mBytesPerPacket = 8;
         }},
        {"big-endian", [](AudioStreamBasicDescription& f) { f.mFormatFlags |= kAudioFormatFlagIsBigEndian; }},
        {"other format ID", [](AudioStreamBasicDescription& f) { f.mFormatID = 0x61616320; }},
        {"zero rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = 0.0; }},
        {"negative rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = -44100.0; }},
        {"NaN rate", [](AudioStreamBasicDescription& f) { f.mSampleRate = std::nan(""); }},
        {"no channels", [](AudioStreamBasicDescription& f) { f.mChannelsPerFrame = 0; }},
    };
    for (const Case& c : refused) {
        for (AudioUnitScope scope : {kAudioUnitScope_Input, kAudioUnitScope_Output}) {
            // Starts again from the good format each time, so the changes of different cases don't
            // add up.
            AudioStreamBasicDescription f = good;
            c.change(f);
            EXPECT_EQ(SetFormat(scope, 0, f), kAudioUnitErr_FormatNotSupported) << c.what;
            const AudioStreamBasicDescription kept = Format(scope);
            // The whole record is compared byte by byte, which shows that a refused set leaves no
            // field half applied.
            EXPECT_EQ(std::memcmp(&good, &kept, sizeof(good)), 0) << c.what;
        }
    }
    // Twenty refused sets, ten formats on two scopes, and the unit's change hook was not called
    // for any of them.
    EXPECT_EQ(probe->changeFormatCalls, 0);

    // The same format again is no change; a real one is passed on once.
    EXPECT_EQ(SetFormat(kAudioUnitScope_Input, 0, good), noErr);
    EXPECT_EQ(probe->changeFormatCalls, 0);
    EXPECT_EQ(SetFormat(kAudioUnitScope_Input, 0, FloatFormat(1, 22050.0)), noErr);
    EXPECT_EQ(probe->changeFormatCalls, 1);
    EXPECT_EQ(Format(kAudioUnitScope_Input).mChannelsPerFrame, 1u);
    EXPECT_EQ(Format(kAudioUnitScope_Input).mSampleRate, 22050.0);
}

TEST_F(GainTest, FormatsAreAddressedByScopeAndElementAndFixedWhileInitialized)
{
    // Differs from the unit's 44100 Hz, so a set that wrongly got through would be seen in the
    // checks at the end.
    const AudioStreamBasicDescription f = FloatFormat(2, 96000.0);
    const struct {
        AudioUnitScope scope;
        AudioUnitElement element;
        OSStatus expected;
    } cases[] = {
        {kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidScope},
        {kAudioUnitScope_Group, 0, kAudioUnitErr_InvalidScope},
        {9, 0, kAudioUnitErr_InvalidScope},
        {kAudioUnitScope_Input, 1, kAudioUnitErr_InvalidElement},
        {kAudioUnitScope_Output, 1, kAudioUnitErr_InvalidElement},
    };
    // The same addressing rule holds for writing and reading: a wrong scope or element gives the
    // same status from set and from get. Scope 9 is not one of the unit's scopes.
    for (const auto& c : cases) {
        EXPECT_EQ(SetFormat(c.scope, c.element, f), c.expected) << c.scope << "/" << c.element;
        UInt32 size = sizeof(f);
        AudioStreamBasicDescription out{};
        EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, c.scope, c.element, &out, &size),
                  c.expected);
    }
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, sizeof(f) - 4),
              kAudioUnitErr_InvalidPropertyValue);

    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // The format is valid and would be accepted before initialize. Kernels and buffers are built
    // for the format and frame limit in force then, so both stay fixed until uninitialize.
    EXPECT_EQ(SetFormat(kAudioUnitScope_Output, 0, f), kAudioUnitErr_Initialized);
    const Float64 rate = 96000.0;
    // The rate has its own property but is part of the stream format, so this route is closed
    // while initialized too.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Output, 0, &rate, sizeof(rate)),
              kAudioUnitErr_Initialized);
    EXPECT_EQ(SetU32(kAudioUnitProperty_MaximumFramesPerSlice, 512), kAudioUnitErr_Initialized);
    EXPECT_EQ(Format(kAudioUnitScope_Output).mSampleRate, 44100.0);
    EXPECT_EQ(probe->changeFormatCalls, 0);
}

TEST_F(GainTest, TheSampleRateSetsEveryInputAndOutput)
{
    const Float64 rate = 96000.0;
    // The rate is set on the input scope alone, yet the output follows, as the reads below show.
    // The change hook runs twice, once for the input format and once for the output format.
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Input, 0, &rate, sizeof(rate)),
              noErr);
    EXPECT_EQ(Format(kAudioUnitScope_Input).mSampleRate, 96000.0);
    EXPECT_EQ(Format(kAudioUnitScope_Output).mSampleRate, 96000.0);
    EXPECT_EQ(probe->changeFormatCalls, 2);
    Float64 global = 0.0;
    UInt32 size = sizeof(global);
    // Reading on the global scope works too and gives the common rate, although no stream format
    // can be read there.
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Global, 0, &global, &size),
              noErr);
    EXPECT_EQ(global, 96000.0);

    const Float64 bad = 0.0;
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Global, 0, &bad, sizeof(bad)),
              kAudioUnitErr_FormatNotSupported);
    // The rate itself is good here, so the scope is the reason for the refusal. The final check
    // confirms that neither refused set changed the rate.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SampleRate, kAudioUnitScope_Part, 0, &rate, sizeof(rate)),
              kAudioUnitErr_InvalidScope);
    EXPECT_EQ(Format(kAudioUnitScope_Output).mSampleRate, 96000.0);
}

// ------------------------------------------------------------------ properties

TEST_F(GainTest, PropertyInfoAnswersSizesAndScopes)
{
    // Size and writability are compared just for cases that expect noErr. For the others the 0 and
    // false in the table are placeholders.
    struct Case {
        AudioUnitPropertyID id;
        AudioUnitScope scope;
        AudioUnitElement element;
        OSStatus result;
        UInt32 size;
        bool writable;
    };
    const UInt32 f64 = sizeof(Float64), u32 = sizeof(UInt32);
    // For parameter info and value strings the element column carries a parameter ID, so 0 and 1
    // exist and 2 does not. A scope without parameters still answers with a list of size 0, while
    // an unknown scope is an error. Element counts can be read on every listed scope but written
    // just for group and part.
    const Case cases[] = {
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, noErr, sizeof(AudioStreamBasicDescription), true},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, noErr, sizeof(AudioStreamBasicDescription), true},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, kAudioUnitErr_InvalidElement, 0, false},
        {kAudioUnitProperty_SampleRate, kAudioUnitScope_Global, 0, noErr, f64, true},
        {kAudioUnitProperty_SampleRate, kAudioUnitScope_Group, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, noErr, 2 * u32, false},
        {kAudioUnitProperty_ParameterList, kAudioUnitScope_Input, 0, noErr, 0, false},
        {kAudioUnitProperty_ParameterList, kAudioUnitScope_Group, 0, noErr, 0, false},
        {kAudioUnitProperty_ParameterList, 9, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 1, noErr, sizeof(AudioUnitParameterInfo), false},
        {kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 2, kAudioUnitErr_InvalidParameter, 0, false},
        {kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Input, 0, kAudioUnitErr_InvalidParameter, 0, false},
        {kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global, 1, noErr, sizeof(CFArrayRef), false},
        {kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0, false},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 0, noErr, u32, false},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Group, 0, noErr, u32, true},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Part, 0, noErr, u32, true},
        {kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, noErr, f64, false},
        {kAudioUnitProperty_Latency, kAudioUnitScope_Input, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, noErr, f64, false},
        {kAudioUnitProperty_SupportedNumChannels, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0, false},
        {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, noErr, u32, true},
        {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Output, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, noErr, u32, true},
        {kAudioUnitProperty_BypassEffect, kAudioUnitScope_Input, 0, kAudioUnitErr_InvalidProperty, 0, false},
        {kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0, noErr, u32, true},
        {kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, noErr, sizeof(AURenderCallbackStruct), true},
        {kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Output, 0, kAudioUnitErr_InvalidScope, 0, false},
        {kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 1, kAudioUnitErr_InvalidElement, 0, false},
        {kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0, noErr, sizeof(AudioUnitConnection), true},
        {kAudioUnitProperty_LastRenderError, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0, false},
        {9999, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidProperty, 0, false},
        {kGainProperty_Custom, kAudioUnitScope_Global, 0, noErr, u32, true},
        {kGainProperty_Custom, kAudioUnitScope_Input, 0, kAudioUnitErr_InvalidProperty, 0, false},
    };
    for (const Case& c : cases) {
        UInt32 size = 0;
        Boolean writable = false;
        EXPECT_EQ(AudioUnitGetPropertyInfo(unit, c.id, c.scope, c.element, &size, &writable), c.result)
            << c.id << " scope " << c.scope << " element " << c.element;
        // On an error the two answers are left unchecked, because the status is all a caller may
        // go by.
        if (c.result == noErr) {
            EXPECT_EQ(size, c.size) << c.id << " scope " << c.scope;
            EXPECT_EQ(writable != 0, c.writable) << c.id << " scope " << c.scope;
        }
    }
    // Either answer may be left out.
    EXPECT_EQ(AudioUnitGetPropertyInfo(unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, nullptr, nullptr),
              noErr);
}

TEST_F(GainTest, PropertyValuesOfTheBase)
{
    // Starts at -1 so that the expected 0.0 proves the call wrote a value. It is set back to -1
    // before the tail time is read for the same reason.
    Float64 seconds = -1.0;
    UInt32 size = sizeof(seconds);
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, &seconds, &size),
              noErr);
    EXPECT_EQ(seconds, 0.0);
    seconds = -1.0;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, &seconds, &size),
              noErr);
    EXPECT_EQ(seconds, 0.0);
    // Switches the unit's tail time support off. The property then disappears with
    // InvalidProperty, which differs from a supported property whose value is 0 seconds.
    ASSERT_EQ(SetU32(kGainProperty_Tail, 0), noErr);
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, &seconds, &size),
              kAudioUnitErr_InvalidProperty);

    UInt32 value = 0;
    size = sizeof(value);
    ASSERT_EQ(
        AudioUnitGetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &value, &size),
        noErr);
    EXPECT_EQ(value, 1156u);
    // Group and part exist as scopes but start without elements, so the call succeeds and reports
    // 0 where an unknown scope would fail.
    for (auto [scope, count] : {std::pair<AudioUnitScope, UInt32>{kAudioUnitScope_Global, 1},
                                {kAudioUnitScope_Input, 1},
                                {kAudioUnitScope_Output, 1},
                                {kAudioUnitScope_Group, 0},
                                {kAudioUnitScope_Part, 0}}) {
        ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ElementCount, scope, 0, &value, &size), noErr);
        EXPECT_EQ(value, count) << scope;
    }
    // 7 is neither of the two answers a switch can give, so a call that wrote nothing would be
    // noticed.
    UInt32 bypass = 7, inPlace = 7;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &bypass, &size),
              noErr);
    ASSERT_EQ(
        AudioUnitGetProperty(unit, kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global, 0, &inPlace, &size),
        noErr);
    EXPECT_EQ(bypass, 0u);
    EXPECT_EQ(inPlace, 1u);

    // Larger than needed and filled with 99. The unit has two parameters, so it lowers the size to
    // two IDs and leaves ids[2] at 99.
    AudioUnitParameterID ids[4] = {99, 99, 99, 99};
    size = sizeof(ids);
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, ids, &size),
              noErr);
    EXPECT_EQ(size, 2 * sizeof(AudioUnitParameterID));
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 1u);
    EXPECT_EQ(ids[2], 99u);

    AudioUnitParameterInfo info{};
    size = sizeof(info);
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, kGainParam_Gain,
                                   &info, &size),
              noErr);
    EXPECT_STREQ(info.name, "Gain");
    EXPECT_EQ(info.maxValue, 4.0f);

    CFArrayRef strings = nullptr;
    size = sizeof(strings);
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global,
                                   kGainParam_Mode, &strings, &size),
              noErr);
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(CFArrayGetCount(strings), 2);
    // The caller owns the array it receives and releases it here; a host that skipped this would
    // leak one array per call.
    CFRelease(strings);
    strings = nullptr;
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterValueStrings, kAudioUnitScope_Global,
                                   kGainParam_Gain, &strings, &size),
              kAudioUnitErr_InvalidProperty);
    // The pointer was cleared before the refused call. Still being null shows that a host has
    // nothing to release after an error.
    EXPECT_EQ(strings, nullptr);
}

TEST_F(GainTest, GetPropertyFollowsTheCallersSize)
{
    // No buffer: the size is reported.
    UInt32 size = 0;
    // A null buffer turns the call into a size query, so a host can ask first and then allocate
    // the right amount.
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, nullptr, &size),
              noErr);
    EXPECT_EQ(size, sizeof(AudioStreamBasicDescription));
    // A size is required.
    AudioStreamBasicDescription f{};
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f, nullptr),
              paramErr);
    // Too small: refused, nothing written.
    UInt8 small[16];
    // A marker pattern, so that even a partial write before the refusal would be visible. The 16
    // bytes are fewer than a stream format needs.
    std::memset(small, 0xAB, sizeof(small));
    size = sizeof(small);
    EXPECT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, small, &size),
              paramErr);
    EXPECT_EQ(small[0], 0xAB);

    // A short parameter-info record is filled as far as it goes, and the caller's other bytes stay.
    AudioUnitParameterInfo full{};
    size = sizeof(full);
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 0, &full, &size),
              noErr);
    UInt8 partial[sizeof(AudioUnitParameterInfo)];
    std::memset(partial, 0xCD, sizeof(partial));
    // Smaller than the whole record. partial[60] is the first byte beyond the size the caller
    // stated, and it has to keep its 0xCD although the array itself goes on.
    const UInt32 cut = 60;
    size = cut;
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 0, partial, &size),
              noErr);
    // Compares just the start of the name with the full record, enough to show that the same
    // content was written from the first byte on.
    EXPECT_EQ(std::memcmp(partial, &full, 5), 0); // "Gain" and its NUL
    EXPECT_EQ(partial[cut], 0xCD);
}

TEST_F(GainTest, PropertySetsAndTheirRefusals)
{
    // The cases run in order on one unit, and the two that succeed change it: the group count
    // becomes 3 and the frame limit 64. The reads after the loop rely on both, and they also show
    // that the refused values 100000 and 0 were not stored.
    const struct {
        AudioUnitPropertyID id;
        AudioUnitScope scope;
        UInt32 value;
        OSStatus expected;
    } cases[] = {
        {kAudioUnitProperty_ParameterList, kAudioUnitScope_Global, 0, kAudioUnitErr_PropertyNotWritable},
        {kAudioUnitProperty_ParameterInfo, kAudioUnitScope_Global, 0, kAudioUnitErr_PropertyNotWritable},
        {kAudioUnitProperty_Latency, kAudioUnitScope_Global, 0, kAudioUnitErr_PropertyNotWritable},
        {kAudioUnitProperty_TailTime, kAudioUnitScope_Global, 0, kAudioUnitErr_PropertyNotWritable},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Input, 2, kAudioUnitErr_PropertyNotWritable},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Global, 2, kAudioUnitErr_PropertyNotWritable},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Group, 100000, kAudioUnitErr_InvalidPropertyValue},
        {kAudioUnitProperty_ElementCount, kAudioUnitScope_Group, 3, noErr},
        {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, kAudioUnitErr_InvalidPropertyValue},
        {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 64, noErr},
        {kAudioUnitProperty_BypassEffect, kAudioUnitScope_Input, 1, kAudioUnitErr_InvalidProperty},
        {9999, kAudioUnitScope_Global, 1, kAudioUnitErr_InvalidProperty},
    };
    for (const auto& c : cases) EXPECT_EQ(SetU32(c.id, c.value, c.scope), c.expected) << c.id << " scope " << c.scope;

    UInt32 value = 0, size = sizeof(value);
    ASSERT_EQ(AudioUnitGetProperty(unit, kAudioUnitProperty_ElementCount, kAudioUnitScope_Group, 0, &value, &size),
              noErr);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(
        AudioUnitGetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &value, &size),
        noErr);
    EXPECT_EQ(value, 64u);
    // A short value, a NULL value with a size, and the remove form (NULL, 0).
    const UInt16 shortValue = 1;
    // Two bytes where the property takes four. The set is refused as a bad value and not widened
    // to 32 bits.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, &shortValue, 2),
              kAudioUnitErr_InvalidPropertyValue);
    // A null pointer with a non-zero size contradicts itself and is a bad parameter. Null with
    // size 0 is a well-formed request to remove a value, and the unit's own property answers that
    // it has none to remove.
    EXPECT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_BypassEffect, kAudioUnitScope_Global, 0, nullptr, 4),
              paramErr);
    EXPECT_EQ(AudioUnitSetProperty(unit, kGainProperty_Custom, kAudioUnitScope_Global, 0, nullptr, 0),
              kAudioUnitErr_InvalidProperty);
}

// Collects every call a listener receives, in order, so tests can check the arguments as well as
// the number and sequence of announcements.
struct ListenerLog {
    struct Call {
        AudioUnit unit;
        AudioUnitPropertyID id;
        AudioUnitScope scope;
        AudioUnitElement element;
        int tag;
    };
    std::vector<Call> calls;
};
// The user data of one registration. Different tags that share a log let the same listener
// function be registered twice and still be told apart.
struct ListenerTag {
    ListenerLog* log;
    int tag;
};
void Listener(void* refCon, AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element)
{
    auto* t = static_cast<ListenerTag*>(refCon);
    t->log->calls.push_back({unit, id, scope, element, t->tag});
}

TEST_F(GainTest, PropertyListenersHearSuccessfulSetsOfTheUnitsOwnProperties)
{
    ListenerLog log;
    ListenerTag a{&log, 1}, b{&log, 2};
    ASSERT_EQ(AudioUnitAddPropertyListener(unit, kGainProperty_Custom, &Listener, &a), noErr);
    ASSERT_EQ(AudioUnitAddPropertyListener(unit, kGainProperty_Custom, &Listener, &b), noErr);
    ASSERT_EQ(AudioUnitAddPropertyListener(unit, kAudioUnitProperty_BypassEffect, &Listener, &a), noErr);
    EXPECT_EQ(AudioUnitAddPropertyListener(unit, kGainProperty_Custom, nullptr, &a), paramErr);

    ASSERT_EQ(SetU32(kGainProperty_Custom, 5), noErr);
    // Two calls and not three: the third registration, for the bypass property, stays quiet when
    // another property is set. The tags below show that listeners are called in the order they
    // were added.
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].unit, unit);
    EXPECT_EQ(log.calls[0].id, static_cast<AudioUnitPropertyID>(kGainProperty_Custom));
    EXPECT_EQ(log.calls[0].scope, kAudioUnitScope_Global);
    EXPECT_EQ(log.calls[0].tag, 1);
    EXPECT_EQ(log.calls[1].tag, 2);

    // A refused set announces nothing.
    const UInt16 shortValue = 1;
    EXPECT_NE(AudioUnitSetProperty(unit, kGainProperty_Custom, kAudioUnitScope_Global, 0, &shortValue, 2), noErr);
    EXPECT_EQ(log.calls.size(), 2u);

    // Removal with user data removes only that registration.
    ASSERT_EQ(AudioUnitRemovePropertyListenerWithUserData(unit, kGainProperty_Custom, &Listener, &b), noErr);
    // Cleared so that the next count covers one set alone. Both registrations use the same
    // function, so the unit has to compare the user data as well to keep tag 1 and drop tag 2.
    log.calls.clear();
    ASSERT_EQ(SetU32(kGainProperty_Custom, 6), noErr);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].tag, 1);

    log.calls.clear();
    // A property handled by the base classes announces its change like the probe unit's own, here
    // to the one listener registered for it.
    ASSERT_EQ(SetU32(kAudioUnitProperty_BypassEffect, 1), noErr);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0].id, static_cast<AudioUnitPropertyID>(kAudioUnitProperty_BypassEffect));
}

TEST_F(GainTest, ParameterCallsAreCheckedAgainstScopesElementsAndIDs)
{
    Float32 value = 0.0f;
    // The global scope has just the IDs 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(AudioUnitGetParameter(unit, 2, kAudioUnitScope_Global, 0, &value), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(AudioUnitSetParameter(unit, 2, kAudioUnitScope_Global, 0, 1.0f, 0), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(AudioUnitGetParameter(unit, 0, 9, 0, &value), kAudioUnitErr_InvalidScope);
    EXPECT_EQ(AudioUnitGetParameter(unit, 0, kAudioUnitScope_Global, 1, &value), kAudioUnitErr_InvalidElement);
    EXPECT_EQ(AudioUnitGetParameter(unit, 0, kAudioUnitScope_Global, 0, nullptr), paramErr);

    // Values are stored as given, bit for bit.
    for (Float32 v : {-0.0f, 1e-30f, 123456.75f, -3.5f}) {
        // There is no clamping: 123456.75 lies far above the listed maximum of 4 and is still
        // returned unchanged. The bytes are compared because == would treat -0.0 and 0.0 as equal.
        SetGain(v);
        Float32 back = Gain();
        EXPECT_EQ(std::memcmp(&back, &v, sizeof(v)), 0) << v;
    }

    // The input element keeps a map: a new ID is taken only while uninitialized.
    EXPECT_EQ(AudioUnitSetParameter(unit, 5, kAudioUnitScope_Input, 0, 0.5f, 0), noErr);
    ASSERT_EQ(AudioUnitGetParameter(unit, 5, kAudioUnitScope_Input, 0, &value), noErr);
    EXPECT_EQ(value, 0.5f);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // The set reports noErr although the ID is new and the unit is initialized, but nothing is
    // stored: the get that follows doesn't know ID 6. ID 5 was added before initialize, so it can
    // still be changed.
    EXPECT_EQ(AudioUnitSetParameter(unit, 6, kAudioUnitScope_Input, 0, 0.5f, 0), noErr);
    EXPECT_EQ(AudioUnitGetParameter(unit, 6, kAudioUnitScope_Input, 0, &value), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(AudioUnitSetParameter(unit, 5, kAudioUnitScope_Input, 0, 0.75f, 0), noErr);
    ASSERT_EQ(AudioUnitGetParameter(unit, 5, kAudioUnitScope_Input, 0, &value), noErr);
    EXPECT_EQ(value, 0.75f);
}

// ------------------------------------------------------------------ render

TEST_F(GainTest, RenderRefusesWhatItCannotDo)
{
    Source source;
    // One frame more than the default limit of 1156. When 1157 frames are refused below, the frame
    // limit is the reason and not the size of the buffers.
    HostBuffers buffers(1157);
    EXPECT_EQ(Render(buffers, 64), kAudioUnitErr_Uninitialized);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(Render(buffers, 64), kAudioUnitErr_NoConnection);
    ASSERT_EQ(Connect(source), noErr);
    EXPECT_EQ(Render(buffers, 1157), kAudioUnitErr_TooManyFramesToProcess);
    EXPECT_EQ(Render(buffers, 64, 0.0, nullptr, 1), kAudioUnitErr_InvalidElement);
    // None of the refused renders reached the source, so these checks are made before any input is
    // pulled.
    EXPECT_EQ(source.calls, 0);
    EXPECT_EQ(Render(buffers, 1156), noErr);
    EXPECT_EQ(source.calls, 1);

    // A buffer list of the wrong shape, or host buffers too small for the frames.
    HostBuffers small(8);
    // 16 frames need 64 bytes and the list offers 32. These renders use new sample times, so they
    // can't be mistaken for a repeat of an earlier one.
    EXPECT_EQ(Render(small, 16, 1.0), paramErr);
    small.abl->mNumberBuffers = 1;
    // The buffers are large enough for 8 frames now, but one buffer can't hold the two output
    // channels.
    EXPECT_EQ(Render(small, 8, 2.0), paramErr);

    // A failing source's status is the render's result; the kernels do not run.
    const int callsBefore = probe->numCalls;
    source.status = -12345;
    // The source's code is passed to the host as it is, not replaced by a general error. The
    // unchanged call count shows that the kernels were not run on input that failed.
    EXPECT_EQ(Render(buffers, 64, 3.0), -12345);
    EXPECT_EQ(probe->numCalls, callsBefore);
}

TEST_F(GainTest, MaximumFramesIsBoundedSoNoBufferSizeOverflows)
{
    // 2^30 + 16 frames of 4 bytes wrap a 32-bit byte count to 64: a render
    // of that many frames would then pass the size check with small buffers.
    for (UInt32 frames : {(1u << 30) + 16u, (1u << 20) + 1u, 0xFFFFFFFFu})
        EXPECT_EQ(SetU32(kAudioUnitProperty_MaximumFramesPerSlice, frames), kAudioUnitErr_InvalidPropertyValue)
            << frames;
    // The limit is inclusive: 2^20 frames are accepted and one more is refused above. At 4 bytes a
    // frame this is 4 MiB per channel, far from where a 32-bit byte count wraps.
    EXPECT_EQ(SetU32(kAudioUnitProperty_MaximumFramesPerSlice, 1u << 20), noErr);

    Source source;
    ASSERT_EQ(Connect(source), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    HostBuffers small(16);
    // The frame count is within the maximum, so the check of the buffers has to catch it: 4194304
    // bytes are needed and 64 are there. It does so before the source is pulled.
    EXPECT_EQ(Render(small, (1u << 20), 0.0), paramErr);
    EXPECT_EQ(source.calls, 0);
    EXPECT_EQ(Render(small, 16, 1.0), noErr);
}

// A source that hands back a buffer list the kernels could not safely use.
struct MisshapenSource {
    enum Fault {
        kNullData,
        kTwoChannels,
        kOneBuffer,
        kTooManyBuffers,
        kShortBuffer
    };
    // Chooses which single field the callback spoils. The callback fills the buffers properly
    // first and returns noErr, so the shape of the list is the only thing the unit can object to.
    Fault fault;
    static OSStatus Render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                           AudioBufferList* data)
    {
        for (UInt32 c = 0; c < data->mNumberBuffers; ++c)
            std::fill_n(static_cast<Float32*>(data->mBuffers[c].mData), frames, 0.25f);
        switch (static_cast<MisshapenSource*>(refCon)->fault) {
        case kNullData: data->mBuffers[1].mData = nullptr; break;
        case kTwoChannels: data->mBuffers[0].mNumberChannels = 2; break;
        case kOneBuffer: data->mNumberBuffers = 1; break;
        case kTooManyBuffers: data->mNumberBuffers = 3; break;
        // One sample short: with 64 frames the buffer claims 252 bytes where 256 are needed.
        case kShortBuffer: data->mBuffers[1].mDataByteSize = (frames - 1) * 4; break;
        }
        return noErr;
    }
};

TEST_F(GainTest, APulledBufferListOfTheWrongShapeIsRefused)
{
    // Runs all five faults with and without in-place processing, since the input goes to different
    // buffers in the two modes and both need the check.
    for (UInt32 inPlace : {1u, 0u}) {
        for (auto fault : {MisshapenSource::kNullData, MisshapenSource::kTwoChannels, MisshapenSource::kOneBuffer,
                           MisshapenSource::kTooManyBuffers, MisshapenSource::kShortBuffer}) {
            SCOPED_TRACE(std::to_string(inPlace) + "/" + std::to_string(fault));
            // Each round begins with an uninitialized unit. In the first round it already is, so
            // the status is ignored.
            AudioUnitUninitialize(unit);
            ASSERT_EQ(SetU32(kAudioUnitProperty_InPlaceProcessing, inPlace), noErr);
            MisshapenSource source{fault};
            AURenderCallbackStruct cb{&MisshapenSource::Render, &source};
            ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb,
                                           sizeof(cb)),
                      noErr);
            ASSERT_EQ(AudioUnitInitialize(unit), noErr);
            probe->numCalls = 0;
            HostBuffers buffers(64);
            // Every round renders at sample time 0. Getting paramErr each time also shows that a
            // refused render is not remembered as done and then skipped as a repeat.
            EXPECT_EQ(Render(buffers, 64), paramErr);
            EXPECT_EQ(probe->numCalls, 0);
        }
    }
}

TEST_F(GainTest, RendersInPlaceIntoTheHostsBuffersOrItsOwn)
{
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    SetGain(0.5f);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);

    for (bool hostProvides : {true, false}) {
        SCOPED_TRACE(hostProvides ? "host buffers" : "NULL buffers");
        HostBuffers buffers(256, hostProvides);
        probe->numCalls = 0;
        // The second round uses another time because a render at the same time would be skipped,
        // and the source's samples depend on it too.
        ASSERT_EQ(Render(buffers, 256, hostProvides ? 0.0 : 1000.0), noErr);
        ASSERT_NE(buffers.Channel(0), nullptr);
        ASSERT_NE(buffers.Channel(1), nullptr);
        if (hostProvides) {
            // The source was handed the host's own memory, so input and output share one buffer
            // and nothing had to be copied.
            EXPECT_EQ(source.lastBuffers[0], buffers.left.data());
            EXPECT_EQ(source.lastBuffers[1], buffers.right.data());
        }
        EXPECT_EQ(buffers.abl->mBuffers[0].mDataByteSize, 256u * 4);
        // The time the source saw in this round. Channel 0, frame 0 at time 1000 is 2000 before
        // the gain and 1000 after it. Halving is exact, which allows the exact comparison.
        const Float64 t = hostProvides ? 0.0 : 1000.0;
        for (int c = 0; c < 2; ++c)
            for (UInt32 i = 0; i < 256; ++i)
                ASSERT_EQ(buffers.Channel(c)[i], Source::Sample(c, i, t) * 0.5f) << c << "/" << i;
        // Without scheduled events the render is one slice, so there is one call for each of the
        // two kernels.
        ASSERT_EQ(probe->numCalls, 2);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(probe->calls[k].channel, static_cast<UInt32>(k));
            EXPECT_EQ(probe->calls[k].frames, 256u);
            EXPECT_EQ(probe->calls[k].stride, 1u);
            EXPECT_TRUE(probe->calls[k].inPlace);
        }
    }
}

// A source may answer with buffers of its own instead of filling the ones
// it was given: the kernels then read them straight into the host's output,
// and the source's memory is left as it was.
TEST_F(GainTest, ASourceThatHandsBackItsOwnBuffersIsReadNotWritten)
{
    struct OwnBuffers {
        std::vector<Float32> memory[2] = {std::vector<Float32>(64), std::vector<Float32>(64)};
        static OSStatus Render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
                               AudioBufferList* data)
        {
            auto* self = static_cast<OwnBuffers*>(refCon);
            for (UInt32 c = 0; c < data->mNumberBuffers; ++c) {
                // Writes the samples afresh on every pull and with a fixed time of 0, so the
                // expected values are the same in both rounds although the render times differ.
                for (UInt32 i = 0; i < frames; ++i) self->memory[c][i] = Source::Sample(c, i, 0.0);
                // Replaces the pointer in the list and leaves the memory it was given unused. The
                // unit has to read through the list after the pull and can't assume that its
                // buffers were filled.
                data->mBuffers[c].mData = self->memory[c].data();
            }
            return noErr;
        }
    } source;
    AURenderCallbackStruct cb{&OwnBuffers::Render, &source};
    ASSERT_EQ(
        AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb)),
        noErr);
    SetGain(0.5f);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    for (bool hostProvides : {true, false}) {
        SCOPED_TRACE(hostProvides ? "host buffers" : "NULL buffers");
        HostBuffers buffers(64, hostProvides);
        ASSERT_EQ(Render(buffers, 64, hostProvides ? 0.0 : 64.0), noErr);
        for (int c = 0; c < 2; ++c) {
            // Also holds with null host pointers: the host gets the unit's memory, not the
            // source's, so the kernels did not work in place on buffers that belong to someone
            // else.
            ASSERT_NE(buffers.Channel(c), source.memory[c].data());
            for (UInt32 i = 0; i < 64; ++i) {
                ASSERT_EQ(buffers.Channel(c)[i], Source::Sample(c, i, 0.0) * 0.5f) << c << "/" << i;
                // The source's samples still have their full value after the render, so the gain
                // of 0.5 was applied on the way to the output and not in this memory.
                ASSERT_EQ(source.memory[c][i], Source::Sample(c, i, 0.0)) << c << "/" << i;
            }
        }
        if (hostProvides) {
            EXPECT_EQ(buffers.Channel(0), buffers.left.data());
        }
    }
}

TEST_F(GainTest, RendersNotInPlaceFromSeparateInputBuffers)
{
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    ASSERT_EQ(SetU32(kAudioUnitProperty_InPlaceProcessing, 0), noErr);
    SetGain(2.0f);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    HostBuffers buffers(128);
    ASSERT_EQ(Render(buffers, 128), noErr);
    // With in-place processing off, the source fills a buffer other than the host's, and the
    // kernels write from there to the host's output.
    EXPECT_NE(source.lastBuffers[0], buffers.left.data());
    for (int c = 0; c < 2; ++c)
        for (UInt32 i = 0; i < 128; ++i) ASSERT_EQ(buffers.Channel(c)[i], Source::Sample(c, i, 0.0) * 2.0f);
    ASSERT_EQ(probe->numCalls, 2);
    EXPECT_FALSE(probe->calls[0].inPlace);
}

TEST_F(GainTest, BypassPassesTheInputThroughAndSwitchingItOffResetsTheKernels)
{
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    SetGain(0.5f);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    ASSERT_EQ(SetU32(kAudioUnitProperty_BypassEffect, 1), noErr);
    EXPECT_EQ(probe->kernelResets, 0);

    for (UInt32 inPlace : {1u, 0u}) {
        // Unlike the formats and the frame limit, this switch may be changed while the unit is
        // initialized, so both modes are tested without rebuilding the kernels.
        ASSERT_EQ(SetU32(kAudioUnitProperty_InPlaceProcessing, inPlace), noErr);
        HostBuffers buffers(100);
        // Times 100 and then 0, different so that the second render isn't skipped. The samples
        // come out without the gain of 0.5.
        ASSERT_EQ(Render(buffers, 100, inPlace * 100.0), noErr);
        for (int c = 0; c < 2; ++c)
            for (UInt32 i = 0; i < 100; ++i) ASSERT_EQ(buffers.Channel(c)[i], Source::Sample(c, i, inPlace * 100.0));
    }
    // Neither bypassed render ran a kernel. Their state is therefore out of date when bypass ends,
    // which is why a reset follows.
    EXPECT_EQ(probe->numCalls, 0);

    // Switching it on again while bypassed, or off while uninitialized, resets nothing.
    ASSERT_EQ(SetU32(kAudioUnitProperty_BypassEffect, 1), noErr);
    EXPECT_EQ(probe->kernelResets, 0);
    ASSERT_EQ(SetU32(kAudioUnitProperty_BypassEffect, 0), noErr);
    HostBuffers buffers(100);
    ASSERT_EQ(Render(buffers, 100, 500.0), noErr);
    // Both kernels were reset during this render and not when the switch was set. The gain applies
    // again: (1000 + 3 + 500) * 0.5 = 751.5.
    EXPECT_EQ(probe->kernelResets, 2);
    EXPECT_EQ(buffers.Channel(0)[3], Source::Sample(0, 3, 500.0) * 0.5f);

    ASSERT_EQ(AudioUnitUninitialize(unit), noErr);
    ASSERT_EQ(SetU32(kAudioUnitProperty_BypassEffect, 1), noErr);
    ASSERT_EQ(SetU32(kAudioUnitProperty_BypassEffect, 0), noErr);
    // The count stays at 2 because turning bypass on and off without being initialized asks for no
    // reset.
    EXPECT_EQ(probe->kernelResets, 2);
}

TEST_F(GainTest, OutputIsSilentExactlyWhenTheInputWas)
{
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // The cases with sound start with the silence flag already set by the host. The unit has to
    // clear it, or an old flag would declare audible output silent.
    const struct {
        bool inPlace;
        bool inputSilent;
        AudioUnitRenderActionFlags hostFlags;
    } cases[] = {
        {true, true, 0},
        {true, false, kAudioUnitRenderAction_OutputIsSilence},
        {false, true, 0},
        {false, false, kAudioUnitRenderAction_OutputIsSilence},
    };
    Float64 t = 0.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.inPlace ? "in place" : "not in place") + (c.inputSilent ? ", silent" : ", sound"));
        ASSERT_EQ(SetU32(kAudioUnitProperty_InPlaceProcessing, c.inPlace ? 1 : 0), noErr);
        source.markSilent = c.inputSilent;
        probe->numCalls = 0;
        HostBuffers buffers(32);
        AudioUnitRenderActionFlags flags = c.hostFlags;
        // The time is advanced inside the call, and t then holds the time of this render for the
        // sample check below.
        ASSERT_EQ(Render(buffers, 32, t += 32.0, &flags), noErr);
        EXPECT_EQ((flags & kAudioUnitRenderAction_OutputIsSilence) != 0, c.inputSilent);
        ASSERT_EQ(probe->numCalls, 2);
        // The kernels still run on silent input and are told about it, so an effect with a tail
        // could go on producing sound.
        EXPECT_EQ(probe->calls[0].silenceIn, c.inputSilent);
        // The source wrote non-zero samples even when marking them silent:
        // not in place, a silent output is cleared; in place, it is what the kernels made.
        const bool cleared = c.inputSilent && !c.inPlace;
        // The gain is still 1 here, so uncleared output equals the source's sample. In the first
        // case, at time 32, that is 2000 + 5 + 32 = 2037 although the buffer is flagged silent.
        EXPECT_EQ(buffers.Channel(1)[5], cleared ? 0.0f : Source::Sample(1, 5, t));
    }
}

TEST_F(GainTest, ARenderAtTheSameSampleTimeDoesNothing)
{
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    SetGain(0.5f);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);

    // Null pointers on purpose: the output then lies in the unit's own buffers, where the repeat
    // with null pointers further down can find it again.
    HostBuffers first(64, false);
    ASSERT_EQ(Render(first, 64, 256.0), noErr);
    // Copied out now so that the later repeat can be compared with it. The value is (1000 + 10 +
    // 256) * 0.5 = 633.
    const Float32 rendered = first.Channel(0)[10];
    EXPECT_EQ(rendered, Source::Sample(0, 10, 256.0) * 0.5f);

    // Host buffers are left as passed.
    HostBuffers again(64, true, -3.0f);
    ASSERT_EQ(Render(again, 64, 256.0), noErr);
    // The fill of -3 is untouched. The host gets noErr but no samples, so one that repeats a time
    // with its own buffers has to keep the earlier output itself.
    EXPECT_EQ(again.left[10], -3.0f);
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(probe->numCalls, 2);
    // NULL pointers are pointed at the unit's buffers, which still hold the last output.
    HostBuffers nulls(64, false);
    ASSERT_EQ(Render(nulls, 64, 256.0), noErr);
    ASSERT_NE(nulls.Channel(0), nullptr);
    EXPECT_EQ(nulls.Channel(0)[10], rendered);
    EXPECT_EQ(source.calls, 1);

    // A new time renders; so does the same time after a reset.
    ASSERT_EQ(Render(again, 64, 320.0), noErr);
    EXPECT_EQ(source.calls, 2);
    // A reset makes the unit forget the last rendered time, so the following render at 320 pulls
    // the source a third time.
    ASSERT_EQ(AudioUnitReset(unit, kAudioUnitScope_Global, 0), noErr);
    ASSERT_EQ(Render(again, 64, 320.0), noErr);
    EXPECT_EQ(source.calls, 3);
}

TEST_F(GainTest, PullsItsInputThroughAConnectionToAnotherUnit)
{
    // A second instance of the same component takes the place of the source, so the input arrives
    // through the unit's render call and not through a callback.
    AudioUnit upstream = nullptr;
    ASSERT_EQ(AudioComponentInstanceNew(GainComponent(), &upstream), noErr);
    Source source;
    AURenderCallbackStruct cb{&Source::Render, &source};
    ASSERT_EQ(
        AudioUnitSetProperty(upstream, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &cb, sizeof(cb)),
        noErr);
    // The two gains differ, so their product of 1.5 shows that the signal passed through both
    // units. The first sample of channel 0 is (1000 + 128) * 3 * 0.5 = 1692.
    ASSERT_EQ(AudioUnitSetParameter(upstream, kGainParam_Gain, kAudioUnitScope_Global, 0, 3.0f, 0), noErr);
    ASSERT_EQ(AudioUnitInitialize(upstream), noErr);

    const AudioUnitConnection connection{upstream, 0, 0};
    ASSERT_EQ(AudioUnitSetProperty(unit, kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0, &connection,
                                   sizeof(connection)),
              noErr);
    SetGain(0.5f);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    HostBuffers buffers(64);
    ASSERT_EQ(Render(buffers, 64, 128.0), noErr);
    EXPECT_EQ(source.calls, 1);
    for (int c = 0; c < 2; ++c)
        for (UInt32 i = 0; i < 64; ++i) ASSERT_EQ(buffers.Channel(c)[i], Source::Sample(c, i, 128.0) * 3.0f * 0.5f);

    // The upstream unit's failure is this render's result; a cleared connection is no input.
    ASSERT_EQ(AudioUnitUninitialize(upstream), noErr);
    // The connection itself still exists, so the error comes from the upstream unit and is passed
    // on. Once the connection is cleared below, the unit reports a missing connection of its own.
    EXPECT_EQ(Render(buffers, 64, 192.0), kAudioUnitErr_Uninitialized);
    // A null source unit in the record removes the connection. This is done before upstream is
    // disposed, so the unit is not left connected to an instance that is gone.
    const AudioUnitConnection none{nullptr, 0, 0};
    ASSERT_EQ(
        AudioUnitSetProperty(unit, kAudioUnitProperty_MakeConnection, kAudioUnitScope_Input, 0, &none, sizeof(none)),
        noErr);
    EXPECT_EQ(Render(buffers, 64, 256.0), kAudioUnitErr_NoConnection);
    EXPECT_EQ(AudioComponentInstanceDispose(upstream), noErr);
}

// Stores the flag word as it is at each call. The same word changes between the two notifications
// of a render, so keeping the pointer would lose the earlier value.
struct NotifyLog {
    std::vector<AudioUnitRenderActionFlags> flags;
    static OSStatus Proc(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32, UInt32,
                         AudioBufferList*)
    {
        static_cast<NotifyLog*>(refCon)->flags.push_back(*flags);
        return noErr;
    }
};

TEST_F(GainTest, RenderNotificationsComeBeforeAndAfter)
{
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    NotifyLog log;
    ASSERT_EQ(AudioUnitAddRenderNotify(unit, &NotifyLog::Proc, &log), noErr);
    HostBuffers buffers(16);
    ASSERT_EQ(Render(buffers, 16, 0.0), noErr);
    ASSERT_EQ(log.flags.size(), 2u);
    EXPECT_TRUE(log.flags[0] & kAudioUnitRenderAction_PreRender);
    EXPECT_FALSE(log.flags[0] & kAudioUnitRenderAction_PostRender);
    EXPECT_TRUE(log.flags[1] & kAudioUnitRenderAction_PostRender);
    // The error flag is checked in both directions: absent here after a good render, present below
    // when the source fails.
    EXPECT_FALSE(log.flags[1] & kAudioUnitRenderAction_PostRenderError);

    source.status = -1;
    ASSERT_EQ(Render(buffers, 16, 16.0), -1);
    ASSERT_EQ(log.flags.size(), 4u);
    // Entries 2 and 3 belong to the failed render, so index 3 is its closing notification.
    EXPECT_TRUE(log.flags[3] & kAudioUnitRenderAction_PostRenderError);

    // Removal names the function and the user data, matching the registration. The log is a local
    // that ends before the fixture disposes the unit.
    ASSERT_EQ(AudioUnitRemoveRenderNotify(unit, &NotifyLog::Proc, &log), noErr);
    source.status = noErr;
    ASSERT_EQ(Render(buffers, 16, 32.0), noErr);
    EXPECT_EQ(log.flags.size(), 4u);
}

// A render that is refused sends no notification at all; one that begins
// and fails sends its post-render one with the error flag. Either way a
// notification's pre and post stay paired, which a host that measures or
// meters between them relies on.
TEST_F(GainTest, RefusedRendersSendNoNotifications)
{
    NotifyLog log;
    ASSERT_EQ(AudioUnitAddRenderNotify(unit, &NotifyLog::Proc, &log), noErr);
    // Room for 1157 frames, so the case one frame above the maximum is refused for its count and
    // not for its buffers.
    HostBuffers buffers(1157);
    HostBuffers small(8);
    EXPECT_EQ(Render(buffers, 64), kAudioUnitErr_Uninitialized);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(Render(buffers, 64), kAudioUnitErr_NoConnection);
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    // Holds a pointer to the buffers, since a copied HostBuffers would still refer to the
    // original's memory.
    struct Case {
        const char* what;
        HostBuffers* buffers;
        UInt32 frames, bus;
        OSStatus expected;
    };
    for (const Case& c :
         {Case{"one frame more than the maximum", &buffers, 1157, 0, kAudioUnitErr_TooManyFramesToProcess},
          Case{"far more than the maximum", &buffers, 0x10000000, 0, kAudioUnitErr_TooManyFramesToProcess},
          Case{"no such bus", &buffers, 64, 1, kAudioUnitErr_InvalidElement},
          Case{"buffers too small for the frames", &small, 16, 0, paramErr}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Render(*c.buffers, c.frames, 0.0, nullptr, c.bus), c.expected);
    }
    // Covers the two refusals before the source was connected as well as the four in the loop: six
    // renders without a single notification.
    EXPECT_EQ(log.flags.size(), 0u);
    EXPECT_EQ(source.calls, 0);

    source.status = -1;
    // Exactly the maximum frame count, so the render is allowed to begin and fails just because of
    // the source. That makes it the one with a pair of notifications.
    EXPECT_EQ(Render(buffers, 1156), -1);
    ASSERT_EQ(log.flags.size(), 2u);
    EXPECT_TRUE(log.flags[0] & kAudioUnitRenderAction_PreRender);
    EXPECT_TRUE(log.flags[1] & kAudioUnitRenderAction_PostRender);
    EXPECT_TRUE(log.flags[1] & kAudioUnitRenderAction_PostRenderError);
    ASSERT_EQ(AudioUnitRemoveRenderNotify(unit, &NotifyLog::Proc, &log), noErr);
}

// Tells whether the calling thread treats subnormal numbers as zero. 1.0e-40 is below the smallest
// normal Float32, about 1.2e-38, so multiplying it by 1 gives zero only with flushing on.
bool SubnormalsFlushed()
{
    // volatile keeps the compiler from working out the product in advance, which would ignore the
    // processor's current mode.
    volatile Float32 subnormal = 1.0e-40f;
    return subnormal * 1.0f == 0.0f;
}

TEST_F(GainTest, FlushToZeroHoldsForTheRenderAndIsRestoredAfter)
{
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // The thread has to start without flushing. Otherwise the check after the render could not
    // tell a restored mode from one that was left on.
    ASSERT_FALSE(SubnormalsFlushed());
#if defined(__x86_64__) || defined(__i386__)
    // Read after the check above and not before it. That multiplication can set the register's
    // sticky exception flags, and the comparison at the end covers the whole register, flags
    // included.
    const unsigned before = _mm_getcsr();
#endif
    HostBuffers buffers(16);
    ASSERT_EQ(Render(buffers, 16), noErr);
    ASSERT_EQ(probe->numCalls, 2);
    // Recorded inside the kernels' Process calls, so it shows the mode in force during the render
    // and not on either side of it.
    EXPECT_TRUE(probe->calls[0].subnormalFlushed);
    EXPECT_TRUE(probe->calls[1].subnormalFlushed);
    EXPECT_FALSE(SubnormalsFlushed());
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(_mm_getcsr(), before);
#endif
}

// ------------------------------------------------------------------ scheduled parameters

AudioUnitParameterEvent Immediate(UInt32 offset, Float32 value)
{
    // The helpers in this group fix the parameter to the gain, which keeps the tables of events
    // below short.
    return testsupport::Immediate(kGainParam_Gain, offset, value);
}

// The start may be negative for a ramp that began before this render. Ramp(-50, 100, 0, 1) is
// halfway at frame 0, so the kernels read 0.5 there, and it ends at frame 50.
AudioUnitParameterEvent Ramp(SInt32 start, UInt32 duration, Float32 from, Float32 to)
{
    return testsupport::Ramp(kGainParam_Gain, start, duration, from, to);
}

// One expected piece of a render: the frame it starts at and the gain the kernels read there. It
// ends where the next one starts, or at the end of the render.
struct Slice {
    UInt32 start;
    Float32 gain;
};

// A render is cut at each event's offset and at each ramp's end, and the kernels run once per
// piece with one gain. A ramp is not followed inside a piece: Ramp(64, 128, 0, 1) gives gain 0 for
// frames 64 to 191 and 1 from frame 192 on.
TEST_F(GainTest, ScheduledEventsCutTheNextRenderIntoSlices)
{
    Source source;
    ASSERT_EQ(Connect(source), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    const UInt32 frames = 256;
    const struct {
        const char* what;
        // The order of queuing matters where events meet. With the ramp queued first, the
        // immediate at 32 wins with 0.5 over the ramp's 2.5. With the immediate queued first, the
        // ramp wins at 25 with 0.25 over 9.
        std::vector<AudioUnitParameterEvent> events;
        std::vector<Slice> slices; // starts ascending; gain the kernels read there
    } cases[] = {
        {"immediate at 100", {Immediate(100, 2.0f)}, {{0, 1.0f}, {100, 2.0f}}},
        {"immediate at 0", {Immediate(0, 3.0f)}, {{0, 3.0f}}},
        {"immediates queued out of order",
         {Immediate(200, 2.0f), Immediate(100, 3.0f)},
         {{0, 1.0f}, {100, 3.0f}, {200, 2.0f}}},
        {"ramp inside the render", {Ramp(64, 128, 0.0f, 1.0f)}, {{0, 1.0f}, {64, 0.0f}, {192, 1.0f}}},
        {"ramp begun before the render", {Ramp(-50, 100, 0.0f, 1.0f)}, {{0, 0.5f}, {50, 1.0f}}},
        {"ramp past the render's end", {Ramp(128, 1000, 2.0f, 4.0f)}, {{0, 1.0f}, {128, 2.0f}}},
        {"ramp already over", {Ramp(-300, 100, 0.0f, 0.25f)}, {{0, 0.25f}}},
        {"ramp and immediate", {Ramp(0, 64, 2.0f, 3.0f), Immediate(32, 0.5f)}, {{0, 2.0f}, {32, 0.5f}, {64, 3.0f}}},
        {"ramp sampled at an inner slice start",
         {Immediate(25, 9.0f), Ramp(0, 100, 0.0f, 1.0f)},
         {{0, 0.0f}, {25, 0.25f}, {100, 1.0f}}},
        {"offset beyond the render", {Immediate(300, 2.0f)}, {{0, 1.0f}}},
    };
    Float64 t = 0.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case leaves its last value in the parameter. Putting it back to 1 gives
        // every case the same gain before its first event.
        SetGain(1.0f);
        ASSERT_EQ(AudioUnitScheduleParameters(unit, c.events.data(), static_cast<UInt32>(c.events.size())), noErr);
        probe->numCalls = 0;
        HostBuffers buffers(frames);
        t += frames;
        ASSERT_EQ(Render(buffers, frames, t), noErr);
        // Two kernels run for each slice, so three slices make six calls. Asserting the count
        // first also keeps the indexing below within the recorded calls.
        ASSERT_EQ(probe->numCalls, static_cast<int>(2 * c.slices.size()));
        for (size_t s = 0; s < c.slices.size(); ++s) {
            const UInt32 end = s + 1 < c.slices.size() ? c.slices[s + 1].start : frames;
            for (UInt32 ch = 0; ch < 2; ++ch) {
                // Calls are recorded slice by slice, with both channels inside each one: slice 1
                // of channel 1 is entry 3.
                const GainProcessCall& call = probe->calls[2 * s + ch];
                EXPECT_EQ(call.channel, ch);
                EXPECT_EQ(call.frames, end - c.slices[s].start) << "slice " << s;
                // Ramp values are worked out in floating point, so they are compared with a small
                // tolerance and not exactly as elsewhere.
                EXPECT_FLOAT_EQ(call.gain, c.slices[s].gain) << "slice " << s;
            }
            for (UInt32 i = c.slices[s].start; i < end; ++i)
                ASSERT_FLOAT_EQ(buffers.Channel(1)[i], Source::Sample(1, i, t) * c.slices[s].gain) << i;
        }
        // The queue is empty after the render: the next one is a single slice.
        probe->numCalls = 0;
        // Moves on to a new time, as a render at the old one would be skipped and would make no
        // kernel calls at all.
        t += frames;
        ASSERT_EQ(Render(buffers, frames, t), noErr);
        EXPECT_EQ(probe->numCalls, 2);
    }
}

TEST_F(GainTest, ScheduledEventsAreCheckedAndTheQueueIsBounded)
{
    const AudioUnitParameterEvent good = Immediate(0, 1.0f);
    // Each copy has one wrong field, so the status returned can be traced to that field. The unit
    // isn't initialized yet, so events are checked when they are scheduled and not when they are
    // used.
    AudioUnitParameterEvent badParam = good, badScope = good, badElement = good, badType = good;
    badParam.parameter = 7;
    badScope.scope = 9;
    badElement.element = 1;
    badType.eventType = 5;
    EXPECT_EQ(AudioUnitScheduleParameters(unit, &badParam, 1), kAudioUnitErr_InvalidParameter);
    EXPECT_EQ(AudioUnitScheduleParameters(unit, &badScope, 1), kAudioUnitErr_InvalidScope);
    EXPECT_EQ(AudioUnitScheduleParameters(unit, &badElement, 1), kAudioUnitErr_InvalidElement);
    EXPECT_EQ(AudioUnitScheduleParameters(unit, &badType, 1), paramErr);
    EXPECT_EQ(AudioUnitScheduleParameters(unit, nullptr, 1), paramErr);

    Source source;
    ASSERT_EQ(Connect(source), noErr);
    ASSERT_EQ(AudioUnitInitialize(unit), noErr);
    // Exactly as many events as the queue holds. They all sit at offset 0 with the same value,
    // since just their number matters here.
    std::vector<AudioUnitParameterEvent> many(512, good);
    ASSERT_EQ(AudioUnitScheduleParameters(unit, many.data(), 512), noErr);
    // The 513th event is refused with an error and not dropped silently, so a host learns that it
    // has to render first.
    EXPECT_EQ(AudioUnitScheduleParameters(unit, &good, 1), kAudioUnitErr_CannotDoInCurrentContext);
    HostBuffers buffers(64);
    ASSERT_EQ(Render(buffers, 64), noErr);
    // The render used up the queued events, so there is room again.
    EXPECT_EQ(AudioUnitScheduleParameters(unit, &good, 1), noErr);
}

} // namespace
