// The hosts' one render helper against a small in-process unit that does
// what a unit may: ask for its input with buffers of its own or with none,
// process in the buffers its input came in, keep a larger maximum, refuse a
// render or a format.
#include "AllocationHooks.h"
#include "StereoRender.h"

#include <AudioUnit/AudioUnit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Tests the render helper against a small effect registered inside this process. ProbeEntry
// answers the component calls and keeps its state in a ProbeUnit, which the fixture takes from the
// instance storage, so that a test can read which renders arrived or order a refusal. A render
// pulls input through the callback the helper installed, negates it where it lies and hands it on,
// so expected outputs are negated ramps. gOffersBuffers is shared by the tests and outlives each
// of them, so a test that renders through the unit sets it first.
constexpr UInt32 kMost = 8192;

// The state of one instance, made by the open call and deleted by the close call. Tests write to
// it directly, between calls into the unit.
struct ProbeUnit {
    AURenderCallbackStruct source{};
    // Lies between the 512 and the 4096 frames the tests ask for, so one request must leave it
    // alone and the other must raise it.
    UInt32 maxFrames = 1156;
    bool initialized = false;
    // Long enough for any maximum the property accepts; a test that writes maxFrames itself has to
    // stay within kMost too.
    float own[2][kMost];
    std::vector<UInt32> pieces; // frames of each render, reserved up front
    // Counted from 0, so -1 refuses none.
    int refuseRender = -1;      // the index of the render to refuse
    bool refuseInputFormat = false;
};

bool gOffersBuffers = false; // read at each render

// The selector in what names the call and params holds its arguments. For a property, params[0] is
// the id, [1] the scope, [3] the data and [4] the size; for a render, [1] is the time stamp, [3]
// the frame count and [4] the output buffers.
ComponentResult ProbeEntry(ComponentParameters* p, void* storage)
{
    auto* unit = static_cast<ProbeUnit*>(storage);
    switch (p->what) {
    case kComponentOpenSelect:
        // The instance has no storage until this call sets it, so unit must not be used in this
        // case. Later calls get the new ProbeUnit as storage.
        SetComponentInstanceStorage(reinterpret_cast<ComponentInstance>(p->params[0]),
                                    reinterpret_cast<Handle>(new ProbeUnit));
        return noErr;
    case kComponentCloseSelect: delete unit; return noErr;
    case kAudioUnitInitializeSelect: unit->initialized = true; return noErr;
    case kAudioUnitUninitializeSelect: unit->initialized = false; return noErr;
    case kAudioUnitGetPropertySelect:
        if (static_cast<AudioUnitPropertyID>(p->params[0]) != kAudioUnitProperty_MaximumFramesPerSlice)
            return kAudioUnitErr_InvalidProperty;
        *reinterpret_cast<UInt32*>(p->params[3]) = unit->maxFrames;
        *reinterpret_cast<UInt32*>(p->params[4]) = sizeof(UInt32);
        return noErr;
    case kAudioUnitSetPropertySelect: {
        const void* data = reinterpret_cast<const void*>(p->params[3]);
        switch (static_cast<AudioUnitPropertyID>(p->params[0])) {
        case kAudioUnitProperty_StreamFormat:
            // Only the input scope is refused, so that a failure can be told from one in setting
            // the output format.
            return unit->refuseInputFormat && static_cast<AudioUnitScope>(p->params[1]) == kAudioUnitScope_Input
                       ? kAudioUnitErr_FormatNotSupported
                       : noErr;
        case kAudioUnitProperty_SetRenderCallback:
            unit->source = *static_cast<const AURenderCallbackStruct*>(data);
            return noErr;
        case kAudioUnitProperty_MaximumFramesPerSlice:
            // Checked before the assignment, so a refused value leaves the old maximum in force.
            if (*static_cast<const UInt32*>(data) > kMost) return kAudioUnitErr_TooManyFramesToProcess;
            unit->maxFrames = *static_cast<const UInt32*>(data);
            return noErr;
        default: return kAudioUnitErr_InvalidProperty;
        }
    }
    case kAudioUnitRenderSelect: {
        const UInt32 frames = static_cast<UInt32>(p->params[3]);
        auto* out = reinterpret_cast<AudioBufferList*>(p->params[4]);
        if (!unit->initialized) return kAudioUnitErr_Uninitialized;
        if (frames > unit->maxFrames) return kAudioUnitErr_TooManyFramesToProcess;
        // The index is taken before the push and the refusal comes after it, so a refused render
        // is still listed in pieces. The two checks above return earlier and leave no entry.
        const int index = static_cast<int>(unit->pieces.size());
        unit->pieces.push_back(frames);
        if (index == unit->refuseRender) return kAudioUnitErr_CannotDoInCurrentContext;
        // Null data pointers ask the supplier of the input to bring buffers of its own.
        hostkit::StereoBufferList in{2, {{1, frames * 4, nullptr}, {1, frames * 4, nullptr}}};
        if (gOffersBuffers) {
            in.mBuffers[0].mData = unit->own[0];
            in.mBuffers[1].mData = unit->own[1];
        }
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus status =
            unit->source.inputProc(unit->source.inputProcRefCon, &flags,
                                   reinterpret_cast<const AudioTimeStamp*>(p->params[1]), 0, frames, in.list());
        if (status != noErr) return status;
        // Processed where the input lies, then handed over as the output.
        for (int c = 0; c < 2; ++c) {
            // Read only after the pull, since the supplier may have put its own pointer here.
            // Negating in place is what would expose a helper that lent out the caller's input:
            // the caller's samples would change sign.
            auto* x = static_cast<float*>(in.mBuffers[c].mData);
            for (UInt32 i = 0; i < frames; ++i) x[i] = -x[i];
            // Both answers a unit may give: fill the caller's buffer, or return a pointer to where
            // the result lies.
            if (out->mBuffers[c].mData)
                std::memcpy(out->mBuffers[c].mData, x, frames * 4);
            else
                out->mBuffers[c].mData = x;
        }
        return noErr;
    }
    default: return badComponentSelector;
    }
}

class StereoRenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AudioComponentDescription d{kAudioUnitType_Effect, 0x70726f62 /* prob */, 0x54657374 /* Test */, 0, 0};
        // A registration lasts for the whole process, so only the first test to get here registers
        // the probe and the later ones find it.
        AudioComponent c = AudioComponentFindNext(nullptr, &d);
        if (!c) {
            CFStringRef name = CFStringCreateWithCString(nullptr, "Test: probe", kCFStringEncodingUTF8);
            c = AudioComponentRegister(&d, name, 1, ProbeEntry);
            CFRelease(name);
        }
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(AudioComponentInstanceNew(c, &mUnit), noErr);
        mProbe = static_cast<ProbeUnit*>(static_cast<void*>(GetComponentInstanceStorage(mUnit)));
        // Keeps push_back from allocating during a render, which the allocation test would count.
        // Its eight pieces fit well within 64.
        mProbe->pieces.reserve(64);
    }
    void TearDown() override
    {
        // Runs even when SetUp failed an assertion, and mUnit may then still be null.
        if (mUnit) AudioComponentInstanceDispose(mUnit);
    }
    static std::vector<float> ramp(size_t n, float from)
    {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
        return v;
    }

    AudioUnit mUnit = nullptr;
    ProbeUnit* mProbe = nullptr;
};

// Runs once for each way the unit may ask for input. The right ramp starts at 1000, so its last
// sample is 1000 + 511 = 1511, and swapped channels would show.
TEST_F(StereoRenderTest, TheInputIsCopiedToTheUnitNeverLentToIt)
{
    for (bool offers : {false, true}) {
        SCOPED_TRACE(offers ? "the unit offers buffers" : "the unit offers none");
        gOffersBuffers = offers;
        hostkit::StereoRender stereo(mUnit);
        ASSERT_EQ(stereo.configure(48000, 512), noErr);
        ASSERT_EQ(AudioUnitInitialize(mUnit), noErr);
        const std::vector<float> inL = ramp(512, 1), inR = ramp(512, 1000);
        // The helper works on copies, so that they can be compared with the untouched originals
        // after the render.
        std::vector<float> keptL = inL, keptR = inR, outL(512), outR(512);
        ASSERT_EQ(stereo.renderPiece(keptL.data(), keptR.data(), outL.data(), outR.data(), 512), noErr);
        EXPECT_EQ(keptL, inL);
        EXPECT_EQ(keptR, inR);
        EXPECT_EQ(outL[0], -1.0f);
        EXPECT_EQ(outR[511], -1511.0f);
        // In place: the output is the input.
        ASSERT_EQ(stereo.renderPiece(keptL.data(), keptR.data(), keptL.data(), keptR.data(), 512), noErr);
        // Sample 7 of a ramp from 1 is 8. The input is overwritten only because the caller named
        // it as the output.
        EXPECT_EQ(keptL[7], -8.0f);
        EXPECT_EQ(keptR[0], -1000.0f);
        AudioUnitUninitialize(mUnit);
    }
}

// With a maximum of 1156, 3000 frames go as 1156 + 1156 + 688, starting at 0, 1156 and 2312.
TEST_F(StereoRenderTest, ABlockGoesInPiecesOfTheUnitsMaximumWhichIsOnlyEverRaised)
{
    gOffersBuffers = true;
    hostkit::StereoRender stereo(mUnit);
    ASSERT_EQ(stereo.configure(44100, 512), noErr);
    EXPECT_EQ(mProbe->maxFrames, 1156u); // a larger maximum is kept
    EXPECT_EQ(stereo.maximumFrames(), 1156u);
    ASSERT_EQ(AudioUnitInitialize(mUnit), noErr);

    const std::vector<float> in = ramp(3000, 0);
    std::vector<float> outL(3000), outR(3000);
    std::vector<UInt32> offsets;
    offsets.reserve(8);
    ASSERT_EQ(stereo.render(in.data(), in.data(), outL.data(), outR.data(), 3000,
                            [&](UInt32 at, UInt32) noexcept { offsets.push_back(at); }),
              noErr);
    EXPECT_EQ(mProbe->pieces, (std::vector<UInt32>{1156, 1156, 688}));
    EXPECT_EQ(offsets, (std::vector<UInt32>{0, 1156, 2312}));
    // A stride of 577 looks at samples 0, 577, 1154, 1731, 2308 and 2885, so all three pieces are
    // visited.
    for (size_t i = 0; i < 3000; i += 577) EXPECT_EQ(outL[i], -in[i]) << i;
    EXPECT_EQ(stereo.sampleTime(), 3000.0);

    AudioUnitUninitialize(mUnit);
    // 4096 is above the 1156 in force, so this time the maximum is raised. Configuring also starts
    // the sample time again at 0.
    ASSERT_EQ(stereo.configure(44100, 4096), noErr);
    EXPECT_EQ(mProbe->maxFrames, 4096u);
    EXPECT_EQ(stereo.sampleTime(), 0.0);
}

// 300 frames at a maximum of 100 make three renders, of which index 1, frames 100 to 199, is
// refused. The ramp starts at 1, so frame 99 gives -100 and frame 200 gives -201.
TEST_F(StereoRenderTest, ARefusedPieceIsSilentTheOthersPlayAndTheRefusalIsAnswered)
{
    gOffersBuffers = false;
    mProbe->maxFrames = 100;
    hostkit::StereoRender stereo(mUnit);
    ASSERT_EQ(stereo.configure(48000, 100), noErr);
    ASSERT_EQ(AudioUnitInitialize(mUnit), noErr);
    mProbe->refuseRender = 1;
    const std::vector<float> in = ramp(300, 1);
    // Filled with 7 so that a zero in the refused piece must have been written by the helper.
    std::vector<float> outL(300, 7.0f), outR(300, 7.0f);
    EXPECT_EQ(stereo.render(in.data(), in.data(), outL.data(), outR.data(), 300),
              kAudioUnitErr_CannotDoInCurrentContext);
    EXPECT_EQ(outL[99], -100.0f);
    EXPECT_EQ(outL[100], 0.0f);
    EXPECT_EQ(outR[199], 0.0f);
    EXPECT_EQ(outR[200], -201.0f);
    // The refused piece counts as time passed, which keeps the later pieces at their proper place.
    EXPECT_EQ(stereo.sampleTime(), 300.0);
}

// One helper is configured three times, so the test also shows that the failed step follows the
// latest attempt and goes back to None on success.
TEST_F(StereoRenderTest, AFailedSetUpNamesItsStep)
{
    mProbe->refuseInputFormat = true;
    hostkit::StereoRender stereo(mUnit);
    EXPECT_EQ(stereo.configure(48000, 512), kAudioUnitErr_FormatNotSupported);
    EXPECT_EQ(stereo.failedStep(), hostkit::StereoRender::Step::InputFormat);
    mProbe->refuseInputFormat = false;
    // 8193 is one more than the probe accepts.
    EXPECT_EQ(stereo.configure(48000, kMost + 1), kAudioUnitErr_TooManyFramesToProcess);
    EXPECT_EQ(stereo.failedStep(), hostkit::StereoRender::Step::MaximumFrames);
    EXPECT_EQ(stereo.configure(48000, 512), noErr);
    EXPECT_EQ(stereo.failedStep(), hostkit::StereoRender::Step::None);
    // Never configured: silence, and the unit is not called.
    hostkit::StereoRender idle(mUnit);
    std::vector<float> in(64, 1.0f), out(64, 7.0f);
    EXPECT_EQ(idle.render(in.data(), in.data(), out.data(), out.data(), 64), kAudioUnitErr_Uninitialized);
    EXPECT_EQ(out[63], 0.0f);
    EXPECT_TRUE(mProbe->pieces.empty());
}

// 6000 frames at a maximum of 4096 go as 4096 + 1904, so the split is measured as well. The unit
// offers no buffers, which makes the helper supply them inside the measured part.
TEST_F(StereoRenderTest, TheRenderPathAllocatesAndLocksNothing)
{
    gOffersBuffers = false;
    hostkit::StereoRender stereo(mUnit);
    ASSERT_EQ(stereo.configure(48000, 4096), noErr);
    ASSERT_EQ(AudioUnitInitialize(mUnit), noErr);
    const std::vector<float> in = ramp(6000, 0);
    std::vector<float> outL(6000), outR(6000);
    HookCounts counts;
    {
        // Only the renders stand inside the counter's scope; the vectors and the checks, which may
        // allocate, stay outside it.
        ScopedCallCounter counter;
        for (int i = 0; i < 4; ++i) stereo.render(in.data(), in.data(), outL.data(), outR.data(), 6000);
        counts = counter.Counts();
    }
    EXPECT_EQ(counts.Total(), 0);
    EXPECT_EQ(outR[5999], -5999.0f);
}

} // namespace
