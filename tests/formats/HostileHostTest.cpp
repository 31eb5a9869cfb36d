// What a careless or hostile host gets, format by format, in the style of
// the public plug-in validators: each row a call a host should not make (or
// a value it should not send) and the answer the format defines for it. No
// row may crash, stall, or leave the instance unable to play.
#include "ClapHost.h"
#include "FormatTestSupport.h"
#include "Lv2Host.h"
#include "Vst3Host.h"

#include <gtest/gtest.h>
#include <lv2/state/state.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

using namespace formats_test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kBadRates[] = {1, 100, 0, -48000, kNaN, 1e9};

bool allFinite(const Stereo& s) {
    for (size_t i = 0; i < s.frames(); ++i)
        if (!std::isfinite(s.left[i]) || !std::isfinite(s.right[i])) return false;
    return true;
}

float peak(const Stereo& s) {
    float p = 0;
    for (size_t i = 0; i < s.frames(); ++i) p = std::fmax(p, std::fmax(std::fabs(s.left[i]), std::fabs(s.right[i])));
    return p;
}

// Values no host should send, and what the plug-in keeps: non-finite ones
// leave the last good value, out-of-range ones are clamped to the range.
struct ValueRow {
    uint32_t id;
    double sent, kept;
};
const ValueRow kValues[] = {
    {0, kNaN, 0.5},        {1, kInf, 0.5},         {2, -kInf, 0.5},         {6, kNaN, 40},
    {4, 5.0, 127.0 / 128}, {0, 1e30, 127.0 / 128}, {3, -1e30, -1.0},        {5, 99, 15},
    {7, -1000, -128},      {kBand0, 7.0, 2.0},     {kBand0 + 1, kNaN, 0.5},
};

class ClapHostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        copyTree(stageDir() + "/lib/clap/Tarnby.clap", scratch.path() + "/Tarnby.clap");
        unsetenv("AUDIO_COMPONENT_PATH");
        module = std::make_unique<ClapModule>(scratch.path() + "/Tarnby.clap");
        ASSERT_TRUE(module->valid());
    }
    ScratchDir scratch;
    std::unique_ptr<ClapModule> module;
};

TEST_F(ClapHostileTest, CallsOutOfOrderAndMissingBuffersAreRefused) {
    ClapInstance p(*module, 48000, 512);
    ASSERT_TRUE(p.valid());
    std::vector<float> l(512, 0.25f), r(l), ol(512), orr(512);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    float* halfNull[2] = {ol.data(), nullptr};
    struct Row {
        const char* what;
        float** inputs;
        float** outputs;
        uint32_t frames;
        clap_process_status expected;
    };
    const Row rows[] = {
        {"null data32 in", nullptr, out, 512, CLAP_PROCESS_ERROR},
        {"null data32 out", in, nullptr, 512, CLAP_PROCESS_ERROR},
        {"a null channel out", in, halfNull, 512, CLAP_PROCESS_ERROR},
        {"no frames", in, out, 0, CLAP_PROCESS_CONTINUE},
        {"a proper block", in, out, 512, CLAP_PROCESS_CONTINUE},
    };
    for (const Row& row : rows) {
        clap_audio_buffer_t inBuffer{row.inputs, nullptr, 2, 0, 0};
        clap_audio_buffer_t outBuffer{row.outputs, nullptr, 2, 0, 0};
        EXPECT_EQ(p.processRaw(&inBuffer, &outBuffer, row.frames), row.expected) << row.what;
    }
    // Before activation (and after), a process call is refused.
    p.deactivate();
    clap_audio_buffer_t inBuffer{in, nullptr, 2, 0, 0};
    clap_audio_buffer_t outBuffer{out, nullptr, 2, 0, 0};
    EXPECT_EQ(p.processRaw(&inBuffer, &outBuffer, 512), CLAP_PROCESS_ERROR) << "process while inactive";
}

TEST_F(ClapHostileTest, AnUnsupportedRateFailsActivation) {
    ClapInstance p(*module, 48000, 512);
    ASSERT_TRUE(p.valid());
    p.deactivate();
    for (double rate : kBadRates) EXPECT_FALSE(p.tryActivate(rate)) << rate;
    EXPECT_TRUE(p.tryActivate(44100));
    EXPECT_TRUE(allFinite(p.render(testSignal(44100, 0.1), {})));
}

TEST_F(ClapHostileTest, ValuesAreClampedAndNonFiniteOnesIgnored) {
    ClapInstance p(*module, 48000, 512);
    ASSERT_TRUE(p.valid());
    const Stereo input = testSignal(48000, 0.5);
    for (const ValueRow& row : kValues) {
        SCOPED_TRACE(row.id);
        ClapInstance q(*module, 48000, 512);
        // A good value first, then the bad one, at a frame offset and at 0.
        Stereo out = q.render(input, {{0, row.id, row.id < kBand0 ? (row.id == 6 ? 40 : 0.5) : 0.5},
                                      {300, row.id, row.sent},
                                      {1024, row.id, row.sent}});
        EXPECT_EQ(q.value(row.id), row.kept);
        EXPECT_TRUE(allFinite(out));
        EXPECT_LT(peak(out), 100.0f);
    }
}

TEST_F(ClapHostileTest, BlocksOfAnySizeRenderTheSameBits) {
    const int rate = 48000;
    const Stereo input = testSignal(rate, 0.5);
    const std::vector<ParamEvent> events = {{0, kFeedBack, -0.75}, {777, kBand0, 0.25}, {5000, kDelay, 2}};
    ClapInstance reference(*module, rate, 512);
    const Stereo expected = reference.render(input, events, 512);
    for (uint32_t block : {1u, 7u, 1u << 20}) {
        SCOPED_TRACE(block);
        ClapInstance p(*module, rate, block);
        EXPECT_EQ(firstDifference(p.render(input, events, block), expected), -1);
    }
    // Reactivated, it starts again from silence with the settings it had.
    ClapInstance p(*module, rate, 64);
    p.render(input, events, 64);
    p.deactivate();
    p.activate();
    ClapInstance fresh(*module, rate, 64);
    const Stereo again = fresh.render(input, {{0, kFeedBack, -0.75}, {0, kBand0, 0.25}, {0, kDelay, 2}}, 64);
    EXPECT_EQ(firstDifference(p.render(input, {}, 64), again), -1);
}

TEST_F(ClapHostileTest, EmptyAndHugeStatesAreRefused) {
    ClapInstance p(*module, 48000, 512);
    ASSERT_TRUE(p.valid());
    p.render(testSignal(48000, 0.05), {{0, kDelay, 9}});
    EXPECT_FALSE(p.loadState(""));
    EXPECT_FALSE(p.loadState(std::string(65u << 20, 'x')));
    EXPECT_EQ(p.value(kDelay), 9);
}

class Vst3HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        copyTree(stageDir() + "/lib/vst3/Tarnby.vst3", scratch.path() + "/Tarnby.vst3");
        unsetenv("AUDIO_COMPONENT_PATH");
        module = std::make_unique<Vst3Module>(scratch.path() + "/Tarnby.vst3");
        ASSERT_TRUE(module->valid());
    }
    ScratchDir scratch;
    std::unique_ptr<Vst3Module> module;
};

TEST_F(Vst3HostileTest, MissingChannelsAreRefused) {
    Vst3Instance p(*module, 48000, 512);
    ASSERT_TRUE(p.valid());
    std::vector<float> l(512, 0.25f), r(l), ol(512), orr(512);
    EXPECT_NE(p.tryProcessBlock(l.data(), nullptr, ol.data(), orr.data(), 512, nullptr), V3_OK) << "null input channel";
    EXPECT_NE(p.tryProcessBlock(l.data(), r.data(), ol.data(), nullptr, 512, nullptr), V3_OK) << "null output channel";
    EXPECT_EQ(p.tryProcessBlock(l.data(), r.data(), ol.data(), orr.data(), 0, nullptr), V3_OK) << "no frames";
    EXPECT_EQ(p.tryProcessBlock(l.data(), r.data(), ol.data(), orr.data(), 512, nullptr), V3_OK);
}

TEST_F(Vst3HostileTest, AnUnsupportedRateFailsSetUp) {
    for (double rate : kBadRates) {
        Vst3Instance p(*module, rate, 512, /*expectSetUp=*/false);
        EXPECT_NE(p.setUpResult(), V3_OK) << rate;
    }
    Vst3Instance good(*module, 44100, 512);
    EXPECT_EQ(good.setUpResult(), V3_OK);
}

TEST_F(Vst3HostileTest, NonFiniteNormalizedValuesAreIgnored) {
    const Stereo input = testSignal(48000, 0.3);
    for (uint32_t index : {0u, 4u, 5u, 6u, kBand0}) {
        SCOPED_TRACE(index);
        Vst3Instance p(*module, 48000, 512);
        ASSERT_TRUE(p.valid());
        p.render(input, {{0, index, index == 5 ? 3.0 : index == 6 ? 40.0 : 0.5}});
        const double before = p.value(index);
        Vst3Changes changes;
        std::vector<float> l(input.left.begin(), input.left.begin() + 512),
            r(input.right.begin(), input.right.begin() + 512), ol(512), orr(512);
        changes.add(index + 1, 0, kNaN);
        changes.add(index + 1, 100, kInf);
        p.processBlock(l.data(), r.data(), ol.data(), orr.data(), 512, changes.get());
        EXPECT_EQ(p.value(index), before);
        EXPECT_TRUE(allFinite(Stereo{ol, orr}));
    }
}

class Lv2HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        copyTree(stageDir() + "/lib/lv2", scratch.path() + "/lv2");
        setenv("LV2_PATH", (scratch.path() + "/lv2").c_str(), 1);
        unsetenv("AUDIO_COMPONENT_PATH");
        world = std::make_unique<Lv2World>();
        ASSERT_NE(world->tarnby(), nullptr);
    }
    ScratchDir scratch;
    std::unique_ptr<Lv2World> world;
};

TEST_F(Lv2HostileTest, AnUnsupportedRateFailsInstantiation) {
    for (double rate : kBadRates) {
        LilvInstance* i = lilv_plugin_instantiate(world->tarnby(), rate, world->features(48000, 512));
        EXPECT_EQ(i, nullptr) << rate;
        if (i) lilv_instance_free(i);
    }
    Lv2Instance good(*world, 44100);
    EXPECT_TRUE(good.valid());
}

TEST_F(Lv2HostileTest, ValuesAreClampedAndNonFiniteOnesIgnored) {
    const Stereo input = testSignal(48000, 0.3);
    const char* const symbols[] = {"mainvol_L", "mainvol_R", "echovol_L", "echovol_R", "echoFB", "echodelay",
                                   "firC0",     "firC1",     "firC2",     "firC3",     "firC4",  "firC5",
                                   "firC6",     "firC7",     "band0",     "band1"};
    for (const ValueRow& row : kValues) {
        SCOPED_TRACE(row.id);
        Lv2Instance p(*world, 48000);
        ASSERT_TRUE(p.valid());
        p.activate();
        p.set(symbols[row.id], row.id == 6 ? 40.0f : 0.5f);
        p.render(Stereo{std::vector<float>(64), std::vector<float>(64)}, 64);
        p.set(symbols[row.id], static_cast<float>(row.sent));
        Stereo out = p.render(input);
        EXPECT_TRUE(allFinite(out));
        EXPECT_LT(peak(out), 100.0f);
    }
}

// A restore of a state the unit would not take answers an error, and the
// instance plays on as before.
TEST_F(Lv2HostileTest, ARefusedStateIsReportedAsAnError) {
    Lv2Instance p(*world, 48000);
    ASSERT_TRUE(p.valid());
    const auto* iface =
        static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(p.instance(), LV2_STATE__interface));
    ASSERT_NE(iface, nullptr);
    struct Store {
        LV2_URID key, string;
        const char* value;
    };
    Store store{world->map("urn:distrho:classInfo"), world->map("http://lv2plug.in/ns/ext/atom#String"), nullptr};
    auto retrieve = [](LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
        auto* s = static_cast<Store*>(h);
        if (key != s->key || !s->value) return nullptr;
        *size = std::strlen(s->value) + 1;
        *type = s->string;
        *flags = LV2_STATE_IS_POD;
        return s->value;
    };
    for (const char* bad : {static_cast<const char*>(nullptr), "", "garbage", "<?xml version=\"1.0\"?><plist/>"}) {
        store.value = bad;
        EXPECT_NE(
            iface->restore(lilv_instance_get_handle(p.instance()), retrieve, &store, 0, world->features(48000, 512)),
            LV2_STATE_SUCCESS)
            << (bad ? bad : "(no class info)");
    }
    p.activate();
    EXPECT_TRUE(allFinite(p.render(testSignal(48000, 0.1))));
}

// A host block longer than the unit's own slices is rendered in pieces; the
// pieces give the same bits as blocks that fit.
TEST_F(Lv2HostileTest, BlocksLongerThanTheUnitsMaximumRenderInPieces) {
    const Stereo input = testSignal(48000, 0.5);
    Lv2Instance fits(*world, 48000, 4096);
    fits.activate();
    fits.set("echoFB", -0.75f);
    const Stereo expected = fits.render(input, 1000);
    // The host says 256 and gives 1000: three pieces of 256 and one of 232.
    Lv2Instance pieces(*world, 48000, 256);
    pieces.activate();
    pieces.set("echoFB", -0.75f);
    EXPECT_EQ(firstDifference(pieces.render(input, 1000), expected), -1);
}

} // namespace

namespace {

// AddressSanitizer keeps freed memory in quarantine, so resident memory
// grows there without a leak (its leak check at exit covers that build).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeansLeaks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRssMeansLeaks = false;
#else
constexpr bool kRssMeansLeaks = true;
#endif
#else
constexpr bool kRssMeansLeaks = true;
#endif

void expectFlat(long before, long after) {
    ASSERT_GT(before, 0);
    if (kRssMeansLeaks) {
        EXPECT_LT(after - before, 2048) << "RSS grew from " << before << " to " << after << " kB";
    }
}

long residentKilobytes() {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    if (f) std::fclose(f);
    return kb;
}

// A CLAP host that gives a block longer than it activated for: the block is
// rendered in pieces of the unit's maximum (the last one shorter), and an
// event in a later piece lands at its frame there.
TEST_F(ClapHostileTest, BlocksLongerThanActivatedForRenderInPieces) {
    const int rate = 48000;
    const Stereo input = testSignal(rate, 0.3);
    const std::vector<ParamEvent> events = {{0, kFeedBack, -0.75}, {300, kDelay, 2}, {900, kBand0, 0.0}};
    ClapInstance fits(*module, rate, 1000);
    const Stereo expected = fits.render(input, events, 1000);
    // 256, 256, 256 and 232 frames; the events at 300 and 900 fall into the
    // second and the fourth piece.
    ClapInstance pieces(*module, rate, 256);
    EXPECT_EQ(firstDifference(pieces.render(input, events, 1000), expected), -1);
}

// Made and destroyed a thousand times, an instance leaves nothing behind;
// 32 instances on 32 threads at once render what one alone renders.
TEST_F(ClapHostileTest, ManyInstancesComeAndGoAndRunSideBySide) {
    const Stereo block{std::vector<float>(256, 0.1f), std::vector<float>(256, -0.1f)};
    auto cycle = [&] {
        ClapInstance p(*module, 48000, 256);
        p.render(block, {{0, kBand0, 0.5}});
    };
    for (int i = 0; i < 50; ++i) cycle();
    const long before = residentKilobytes();
    for (int i = 0; i < 1000; ++i) cycle();
    expectFlat(before, residentKilobytes());

    const Stereo input = testSignal(48000, 0.5);
    const std::vector<ParamEvent> events = {{0, kFeedBack, -0.6}, {700, kBand0 + 2, 0.25}, {5000, kBypass, 1.0}};
    ClapInstance alone(*module, 48000);
    const Stereo expected = alone.render(input, events);
    std::vector<Stereo> got(32);
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t)
        threads.emplace_back([&, t] {
            ClapInstance p(*module, 48000);
            got[static_cast<size_t>(t)] = p.render(input, events);
        });
    for (std::thread& t : threads) t.join();
    for (const Stereo& s : got) EXPECT_EQ(firstDifference(s, expected), -1);
}

TEST_F(Vst3HostileTest, ManyInstancesComeAndGo) {
    const Stereo block{std::vector<float>(256, 0.1f), std::vector<float>(256, -0.1f)};
    auto cycle = [&] {
        Vst3Instance p(*module, 48000, 256);
        p.render(block, {{0, kBand0, 0.5}});
    };
    for (int i = 0; i < 50; ++i) cycle();
    const long before = residentKilobytes();
    // More than the 256 instances the VST3 side keeps rows for at once are
    // not needed for this; each comes and goes.
    for (int i = 0; i < 1000; ++i) cycle();
    expectFlat(before, residentKilobytes());
}

TEST_F(Lv2HostileTest, ManyInstancesComeAndGo) {
    auto cycle = [&] {
        Lv2Instance p(*world, 48000, 256);
        p.activate();
        p.set("band0", 0.5f);
        p.render(Stereo{std::vector<float>(256, 0.1f), std::vector<float>(256, -0.1f)}, 256);
    };
    for (int i = 0; i < 50; ++i) cycle();
    const long before = residentKilobytes();
    for (int i = 0; i < 1000; ++i) cycle();
    expectFlat(before, residentKilobytes());
}

} // namespace

namespace {

// Reactivated at another rate, an instance renders as a fresh one at that
// rate does.
TEST_F(ClapHostileTest, ARateChangeRendersAsAFreshInstanceAtTheNewRate) {
    ClapInstance p(*module, 44100, 512);
    ASSERT_TRUE(p.valid());
    p.render(testSignal(44100, 0.2), {{0, kFeedBack, -0.5}, {0, kDelay, 3}});
    p.deactivate();
    ASSERT_TRUE(p.tryActivate(96000));
    const Stereo input = testSignal(96000, 0.3);
    ClapInstance fresh(*module, 96000, 512);
    const Stereo expected = fresh.render(input, {{0, kFeedBack, -0.5}, {0, kDelay, 3}});
    EXPECT_EQ(firstDifference(p.render(input, {}), expected), -1);
}

// A state loaded on the main thread while the audio thread processes: no
// crash, only finite output, and the state's values in the end.
TEST_F(ClapHostileTest, AStateLoadedWhileProcessingTakesEffect) {
    ClapInstance source(*module, 48000);
    source.render(testSignal(48000, 0.05), {{0, kDelay, 9}, {0, kFeedBack, -0.25}, {0, kBand0, 0.5}});
    const std::string state = source.saveState();
    ClapInstance p(*module, 48000, 256);
    ASSERT_TRUE(p.valid());
    std::atomic<bool> stop{false};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        std::vector<float> l(256, 0.25f), r(256, -0.25f), ol(256), orr(256);
        while (!stop.load()) {
            p.processBlock(l.data(), r.data(), ol.data(), orr.data(), 256);
            for (size_t i = 0; i < 256; ++i)
                if (!std::isfinite(ol[i]) || !std::isfinite(orr[i])) finite = false;
        }
    });
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(p.loadState(state));
    stop = true;
    audio.join();
    EXPECT_TRUE(finite.load());
    EXPECT_EQ(p.value(kDelay), 9);
    EXPECT_EQ(p.value(kFeedBack), -0.25);
    EXPECT_EQ(p.value(kBand0), 0.5);
}

} // namespace

namespace {

// Many instances at once, more than any fixed table would hold: the last
// made still takes points inside a block at their frames and reports the
// unit's tail.
TEST_F(Vst3HostileTest, ThreeHundredInstancesAllWorkInFull) {
    const int rate = 48000;
    std::vector<std::unique_ptr<Vst3Instance>> many;
    for (int i = 0; i < 300; ++i) many.push_back(std::make_unique<Vst3Instance>(*module, rate, 512));
    const Stereo input = testSignal(rate, 0.2);
    const std::vector<ParamEvent> events = {{0, kFeedBack, -0.5}, {700, kDelay, 2}, {1300, kBand0, 0.0}};
    Vst3Instance reference(*module, rate, 512);
    const Stereo expected = reference.render(input, events, 100);
    for (size_t i : {size_t{0}, size_t{255}, size_t{256}, size_t{299}}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(firstDifference(many[i]->render(input, events, 512), expected), -1);
        EXPECT_EQ(many[i]->tail(), reference.tail());
        EXPECT_GT(many[i]->tail(), 0u);
    }
}

} // namespace

namespace {

// In place (the host's output buffers are its input buffers) and in blocks
// of 1 and of 2^20 frames, each format renders the bits it renders in
// 512-frame blocks out of place.
template <typename Instance, typename Process>
Stereo renderInPlace(Instance& p, const Stereo& input, uint32_t block, Process process) {
    Stereo io = input;
    for (size_t at = 0; at < io.frames(); at += block) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, io.frames() - at));
        process(p, &io.left[at], &io.right[at], n);
    }
    return io;
}

// A short signal for blocks of 1 frame, one of 2^20 frames and a bit for a
// block of that length.
const Stereo& inputFor(uint32_t block) {
    static const Stereo shortInput = testSignal(48000, 0.3);
    static const Stereo longInput = [] {
        Stereo s = testSignal(48000, 0.5);
        s.left.resize((1u << 20) + 100, 0.0f);
        s.right.resize((1u << 20) + 100, 0.0f);
        return s;
    }();
    return block > 4096 ? longInput : shortInput;
}

TEST_F(ClapHostileTest, InPlaceAndAnyBlockSize) {
    for (uint32_t block : {1u, 512u, 1u << 20}) {
        SCOPED_TRACE(block);
        const Stereo& input = inputFor(block);
        ClapInstance reference(*module, 48000, 512);
        const Stereo expected = reference.render(input, {}, 512);
        ClapInstance p(*module, 48000, block);
        EXPECT_EQ(firstDifference(renderInPlace(p, input, block,
                                                [](ClapInstance& q, float* l, float* r, uint32_t n) {
                                                    q.processBlock(l, r, l, r, n);
                                                }),
                                  expected),
                  -1);
    }
}

TEST_F(Vst3HostileTest, InPlaceAndAnyBlockSize) {
    for (int32_t block : {1, 512, 1 << 20}) {
        SCOPED_TRACE(block);
        const Stereo& input = inputFor(static_cast<uint32_t>(block));
        Vst3Instance reference(*module, 48000, 512);
        const Stereo expected = reference.render(input, {}, 512);
        Vst3Instance p(*module, 48000, block);
        EXPECT_EQ(firstDifference(renderInPlace(p, input, static_cast<uint32_t>(block),
                                                [](Vst3Instance& q, float* l, float* r, uint32_t n) {
                                                    q.processBlock(l, r, l, r, static_cast<int32_t>(n), nullptr);
                                                }),
                                  expected),
                  -1);
    }
}

TEST_F(Lv2HostileTest, InPlaceAndAnyBlockSize) {
    for (uint32_t block : {1u, 512u, 1u << 20}) {
        SCOPED_TRACE(block);
        const Stereo& input = inputFor(block);
        Lv2Instance reference(*world, 48000, 512);
        reference.activate();
        const Stereo expected = reference.render(input, 512);
        Lv2Instance p(*world, 48000, block);
        p.activate();
        EXPECT_EQ(firstDifference(
                      renderInPlace(p, input, block,
                                    [](Lv2Instance& q, float* l, float* r, uint32_t n) { q.runBlock(l, r, l, r, n); }),
                      expected),
                  -1);
    }
}

} // namespace

namespace {

// Reactivated with other block sizes, one instance renders as fresh ones
// with those sizes do.
TEST_F(ClapHostileTest, ReactivationWithChangingBlockSizes) {
    const Stereo input = testSignal(48000, 0.2);
    ClapInstance p(*module, 48000, 64);
    ASSERT_TRUE(p.valid());
    for (uint32_t block : {64u, 4096u, 7u, 1000u}) {
        SCOPED_TRACE(block);
        p.deactivate();
        ASSERT_TRUE(p.tryActivateWithBlock(48000, block));
        ClapInstance fresh(*module, 48000, block);
        EXPECT_EQ(firstDifference(p.render(input, {}, block), fresh.render(input, {}, block)), -1);
    }
}

// An LV2 host that leaves an audio port unconnected gets silence where it
// gave a buffer and nothing followed where it gave none.
TEST_F(Lv2HostileTest, AnUnconnectedAudioPortIsNeverFollowed) {
    Lv2Instance p(*world, 48000, 256);
    ASSERT_TRUE(p.valid());
    p.activate();
    std::vector<float> l(256, 0.25f), r(256, -0.25f), out(256, 1.0f);
    p.runBlock(l.data(), r.data(), out.data(), nullptr, 256);
    EXPECT_EQ(out, std::vector<float>(256, 0.0f));
    p.runBlock(nullptr, r.data(), out.data(), out.data(), 256);
    EXPECT_EQ(out, std::vector<float>(256, 0.0f));
    // And a proper block afterwards plays.
    std::vector<float> ol(256), orr(256);
    p.runBlock(l.data(), r.data(), ol.data(), orr.data(), 256);
    EXPECT_NE(ol, std::vector<float>(256, 0.0f));
}

} // namespace
