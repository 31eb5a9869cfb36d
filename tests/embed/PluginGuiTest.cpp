// The plug-ins' GUI as hosts use it, on a private Xvfb: the LV2 UI module
// loaded the way an LV2 host loads it (its port writes and touch calls are
// what a host records), and the CLAP module with the GUI and timer
// extensions, embedded and floating. The editor is the real tarnby-edit the
// bundles carry, or a stand-in script where a misbehaving editor is wanted.
#include "AllocationHooks.h"
#include "XvfbServer.h"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/gui.h"
#include "clap/ext/params.h"
#include "clap/ext/timer-support.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"

#include "travesty/base.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"
#include "travesty/host.h"
#include "travesty/message.h"
#include "travesty/view.h"

#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Bool
#undef Status

// Loads the built LV2, CLAP and VST3 modules into this process, plays the host's side of each
// interface and watches the editor process that the plug-in starts. Lv2Ui, ClapGui and Vst3Frame
// hold the callbacks a plug-in expects and record what it reports; the tests have to call idle or
// the timers themselves, since no thread does it for them. Results are read from recorded values
// and events, from the pixels of the host window and from /proc, which tells whether the editor
// lives and which descriptors it holds. DISPLAY and TARNBY_EDIT are set in this process's
// environment, so they must be in place before a GUI is opened.
extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
// DPF 1.6's CLAP back-end frees the GUI's event queue, which it allocates
// with malloc, with delete[] (ClapEventQueue::Queue); a plain array of plain
// structs, so nothing runs that should not, but AddressSanitizer stops at the
// mismatch. Only this program, which opens that queue, overlooks it.
extern "C" const char* __asan_default_options();
// The sanitizer's runtime calls this by name at start-up, so the option needs no environment
// variable.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

constexpr int kEditorWidth = 760, kEditorHeight = 440;
// The Feedback slider: its track from x 102, 220 wide, 165 from the top.
constexpr int kFeedbackLeft = 102, kFeedbackWidth = 220, kFeedbackY = 165;
constexpr uint32_t kFeedbackPort = 10; // LV2: two audio in, two out, two atom ports, then the parameters
// The LV2 port of a parameter is its number plus 6, so 4 becomes port 10 above.
constexpr uint32_t kFeedbackParam = 4;

// The running tarnby-edit (or stand-in) children of this process.
std::vector<pid_t> EditorChildren()
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* e = readdir(proc)) {
        // Names that are no numbers, such as "self", give 0 and are passed over.
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command stands in parentheses and may itself contain spaces or a parenthesis, so the
        // fields are counted from the last one. "12 (tarnby-edit) S 7 ..." gives state S and
        // parent 7. A process that ended in the meantime gives no text and is skipped.
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid() || state == 'Z')
            continue;
        std::string command = text.substr(text.find('(') + 1, close - text.find('(') - 1);
        if (command == "tarnby-edit" || command == "sleep") found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Looks every 20 ms and gives the first match, so it is meant for one editor at a time. After the
// time limit it returns -1, which callers check before they use the pid.
pid_t WaitForEditor(double seconds = 10)
{
    auto start = Clock::now();
    while (Seconds(start) < seconds) {
        std::vector<pid_t> children = EditorChildren();
        if (!children.empty()) return children[0];
        Sleep(0.02);
    }
    return -1;
}

// A zombie counts as not alive, and so does a pid without a /proc entry. The state letter stands
// two places after the parenthesis. A stopped process, state T, is still alive.
bool Alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && text[close + 2] != 'Z';
}

// What each descriptor of a process refers to ("socket:[123]", a path...).
std::map<int, std::string> Descriptors(pid_t pid)
{
    std::map<int, std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    // An empty map can thus mean that the process is gone or cannot be read; callers have to tell
    // that from "no descriptors".
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[512];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        // readlink adds no terminator, so the length counts. A descriptor closed since the
        // directory was read fails here and is left out.
        if (n > 0) out[atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
    }
    closedir(d);
    return out;
}

// Descriptors a careless spawn would pass on: a pipe and a socket without
// close-on-exec, as a host's audio connections are.
struct Canaries {
    int pipe[2] = {-1, -1};
    int socket[2] = {-1, -1};
    Canaries()
    {
        // The plain calls set no close-on-exec flag, which is the point. The :: is needed because
        // the member pipe hides the function.
        EXPECT_EQ(0, ::pipe(pipe));
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, socket));
    }
    ~Canaries()
    {
        for (int fd : {pipe[0], pipe[1], socket[0], socket[1]}) close(fd);
    }
    // Gives names such as "pipe:[123]", which belong to the object and not to the descriptor
    // number, so an inherited copy is found under whatever number the child has it.
    std::set<std::string> targets() const
    {
        std::map<int, std::string> mine = Descriptors(getpid());
        std::set<std::string> out;
        for (int fd : {pipe[0], pipe[1], socket[0], socket[1]}) out.insert(mine[fd]);
        return out;
    }
};

// Compares what the child's descriptors refer to with the canaries, then checks that descriptor 3
// is a socket, the connection to the plug-in.
void ExpectNothingInherited(pid_t child, const Canaries& canaries)
{
    std::map<int, std::string> theirs = Descriptors(child);
    // Without this an unreadable /proc entry would give an empty map and the loop below would pass
    // having checked nothing.
    ASSERT_FALSE(theirs.empty());
    std::set<std::string> host = canaries.targets();
    for (const auto& fd : theirs) EXPECT_EQ(0u, host.count(fd.second)) << "descriptor " << fd.first << " " << fd.second;
    ASSERT_EQ(1u, theirs.count(3));
    // rfind with position 0 can match at the start alone, so the result 0 means "begins with
    // socket:".
    EXPECT_EQ(0u, theirs[3].rfind("socket:", 0)) << theirs[3];
}

// Runs in this process's environment, where SetUpTestSuite has put the private display, and
// returns after xdotool has ended.
bool Xdotool(const std::vector<std::string>& arguments)
{
    std::vector<std::string> args = {"xdotool"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One X server serves all tests here; each test has its own connection and host window. If the
// server does not start, SetUp skips each test with the reason kept in sSkip.
class PluginGui : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sServer = new XvfbServer;
        if (!sServer->start()) {
            sSkip = "no X server: " + sServer->error();
            return;
        }
        // Windows of the editor come and go while the test looks at them.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        // The plug-in and the editor it runs find the display here, as in a host.
        setenv("DISPLAY", sServer->display().c_str(), 1);
        // Set when the caller has given none; the editor inherits it through the plug-in.
        if (getenv("LSAN_OPTIONS") == nullptr)
            setenv("LSAN_OPTIONS",
                   (std::string("print_suppressions=0:suppressions=") + TARNBY_TEST_LSAN_SUPPRESSIONS).c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete sServer;
        sServer = nullptr;
    }
    void SetUp() override
    {
        if (!sSkip.empty()) GTEST_SKIP() << sSkip;
        mDisplay = XOpenDisplay(sServer->display().c_str());
        ASSERT_TRUE(mDisplay != nullptr);
        XSetWindowAttributes attributes;
        attributes.background_pixel = 0x203040;
        mHost = XCreateWindow(mDisplay, DefaultRootWindow(mDisplay), mHostX, mHostY, 800, 480, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWBackPixel, &attributes);
        XMapWindow(mDisplay, mHost);
        // The plug-in uses a connection of its own, so the window must have reached the server
        // before its id is passed on.
        XSync(mDisplay, False);
    }
    void TearDown() override
    {
        // Also reached after a skip, when no display was opened.
        if (mDisplay != nullptr) {
            if (mHost != 0) XDestroyWindow(mDisplay, mHost);
            XCloseDisplay(mDisplay);
        }
    }

    std::vector<unsigned long> picture(int x, int y, int w, int h)
    {
        std::vector<unsigned long> pixels;
        XImage* image = XGetImage(mDisplay, mHost, x, y, w, h, AllPlanes, ZPixmap);
        // No picture, for example because the window is not visible: the empty vector makes
        // colours() 0, so a wait for more than 32 goes on.
        if (image == nullptr) return pixels;
        for (int row = 0; row < h; ++row)
            for (int column = 0; column < w; ++column) pixels.push_back(XGetPixel(image, column, row) & 0xffffff);
        XDestroyImage(image);
        return pixels;
    }
    size_t colours()
    {
        std::vector<unsigned long> pixels = picture(0, 0, kEditorWidth, kEditorHeight);
        return std::set<unsigned long>(pixels.begin(), pixels.end()).size();
    }
    std::vector<unsigned long> feedbackSlider()
    {
        return picture(kFeedbackLeft - 10, kFeedbackY - 10, kFeedbackWidth + 20, 20);
    }
    void drag(int from, int to)
    {
        // Screen coordinates, as xdotool wants them: the window's place plus the place in the
        // window.
        int y = mHostY + kFeedbackY;
        ASSERT_TRUE(Xdotool({"mousemove",
                             std::to_string(mHostX + from),
                             std::to_string(y),
                             "sleep",
                             "0.1",
                             "mousedown",
                             "1",
                             "sleep",
                             "0.1",
                             "mousemove",
                             std::to_string(mHostX + (from + to) / 2),
                             std::to_string(y),
                             "sleep",
                             "0.1",
                             "mousemove",
                             std::to_string(mHostX + to),
                             std::to_string(y),
                             "sleep",
                             "0.1",
                             "mouseup",
                             "1"}))
            << "xdotool failed (tools/install-deps installs it)";
    }
    void moveHost(int x, int y)
    {
        // Kept in step with the window, or the next drag would press where it used to be.
        mHostX = x;
        mHostY = y;
        XMoveWindow(mDisplay, mHost, x, y);
        XSync(mDisplay, False);
    }
    // The one child of the host window: the plug-in's own window.
    Window pluginWindow()
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        // Anything but exactly one child gives 0, so a plug-in that makes a second window in the
        // host is noticed.
        if (XQueryTree(mDisplay, mHost, &root, &parent, &children, &count) && count == 1) found = children[0];
        if (children != nullptr) XFree(children);
        return found;
    }
    // True when a visible top-level window has exactly this title. An unmapped window with the
    // title does not count, so a window made but not shown is not taken for a floating editor.
    bool windowTitled(const std::string& title)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        bool found = false;
        XQueryTree(mDisplay, DefaultRootWindow(mDisplay), &root, &parent, &children, &count);
        for (unsigned i = 0; i < count && !found; ++i) {
            // GNUstep names its windows in UTF-8 text, which XFetchName skips.
            XTextProperty name;
            XWindowAttributes a;
            if (XGetWMName(mDisplay, children[i], &name) && name.value != nullptr) {
                // The property's length is used rather than a terminator. The attributes are asked
                // for last, and a window that has gone meanwhile fails there.
                found = title == std::string(reinterpret_cast<char*>(name.value), name.nitems) &&
                        XGetWindowAttributes(mDisplay, children[i], &a) && a.map_state == IsViewable;
                XFree(name.value);
            }
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    static XvfbServer* sServer;
    static std::string sSkip;
    Display* mDisplay = nullptr;
    Window mHost = 0;
    int mHostX = 40, mHostY = 30;
};

XvfbServer* PluginGui::sServer = nullptr;
std::string PluginGui::sSkip;

// ---- LV2: the UI module as a host loads it ----

struct PortWrite {
    uint32_t port;
    // In writes the port's value; in touches 1 for a grab and 0 for a release.
    float value;
};

// The LV2 host's side for one UI. A constructor cannot return an error, so each failure is
// recorded as a test failure and leaves a handle null; a test has to ask valid() before it goes
// on. The plug-in keeps pointers to this object, so it must stay where it is.
class Lv2Ui {
public:
    explicit Lv2Ui(unsigned long parent)
    {
        std::string bundle = TARNBY_TEST_LV2_BUNDLE;
        mModule = dlopen((bundle + "/Tarnby_ui.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (mModule == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(mModule, "lv2ui_descriptor"));
        // Index 0 is the first UI the module offers.
        if (entry == nullptr || (mDescriptor = entry(0)) == nullptr) {
            ADD_FAILURE() << "no UI descriptor";
            return;
        }
        mMap.handle = this;
        // The callback is a plain C function pointer, so the lambda captures nothing and finds its
        // object through the handle.
        mMap.map = [](LV2_URID_Map_Handle h, const char* uri) -> LV2_URID {
            auto* self = static_cast<Lv2Ui*>(h);
            auto it = self->mUrids.find(uri);
            if (it != self->mUrids.end()) return it->second;
            // Ids start at 1, as LV2 keeps 0 for "no URID". The same URI gives the same id again
            // from the map.
            LV2_URID id = static_cast<LV2_URID>(self->mUrids.size() + 1);
            self->mUrids[uri] = id;
            return id;
        };
        mTouch.handle = this;
        // Recorded in the order of the calls, so a test can see that a grab came before its
        // release.
        mTouch.touch = [](LV2UI_Feature_Handle h, uint32_t port, bool grabbed) {
            static_cast<Lv2Ui*>(h)->touches.push_back({port, grabbed ? 1.0f : 0.0f});
        };
        // An all-zero entry ends an LV2 options list, so this is a list without options.
        std::memset(mOptions, 0, sizeof mOptions);
        mFeatureList[0] = {LV2_URID__map, &mMap};
        mFeatureList[1] = {LV2_OPTIONS__options, mOptions};
        mFeatureList[2] = {LV2_UI__idleInterface, nullptr};
        // The X window id itself travels in the data pointer; there is nothing to dereference.
        mFeatureList[3] = {LV2_UI__parent, reinterpret_cast<void*>(parent)};
        mFeatureList[4] = {LV2_UI__touch, &mTouch};
        for (int i = 0; i < 5; ++i) mFeatures[i] = &mFeatureList[i];
        // The list of features ends with a null pointer.
        mFeatures[5] = nullptr;
        // this comes back as the controller in each call of write. The bundle path is given with a
        // trailing slash, as LV2 asks.
        mHandle = mDescriptor->instantiate(mDescriptor, "urn:tarnby:Tarnby", (bundle + "/").c_str(), write, this,
                                           &mWidget, mFeatures);
        if (mHandle == nullptr) {
            ADD_FAILURE() << "the UI does not instantiate";
            return;
        }
        mIdle = static_cast<const LV2UI_Idle_Interface*>(mDescriptor->extension_data(LV2_UI__idleInterface));
        EXPECT_NE(nullptr, mIdle);
        // A host tells the UI every port's value at the start.
        const float defaults[] = {127, 127, 50, -50, -70, 6, 127, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
        // Parameters 0 to 18 are ports 6 to 24. The first five cross the port as 128ths: Feedback,
        // number 4, is -70 and goes to port 10 as -0.546875. The others are sent as they stand.
        for (uint32_t p = 0; p < 19; ++p) portEvent(6 + p, p <= 4 ? defaults[p] / 128.0f : defaults[p]);
    }
    ~Lv2Ui() { cleanup(); }

    bool valid() const { return mHandle != nullptr && mIdle != nullptr; }
    // For an X11 UI the widget is the window id, stored in a pointer.
    unsigned long widget() const { return reinterpret_cast<uintptr_t>(mWidget); }
    // Protocol 0 means a plain float, so the size has to be that of a float.
    void portEvent(uint32_t port, float value) { mDescriptor->port_event(mHandle, port, sizeof value, 0, &value); }
    // Runs the UI's idle as a host does, for this long; returns the longest
    // single call.
    double idleFor(double seconds)
    {
        double longest = 0;
        auto start = Clock::now();
        // After cleanup() valid() is false, so the interface, which lies in the unloaded module,
        // is no longer called.
        while (valid() && Seconds(start) < seconds) {
            auto before = Clock::now();
            mIdle->idle(mHandle);
            // The time is taken before the pause below, so it covers the UI's own work and not the
            // wait.
            longest = std::max(longest, Seconds(before));
            Sleep(0.02);
        }
        return longest;
    }
    // Keeps calling idle while it waits. The condition is asked once more at the end, so the
    // result is its state on return.
    bool idleUntil(const std::function<bool()>& done, double seconds = 10)
    {
        auto start = Clock::now();
        while (!done() && Seconds(start) < seconds) idleFor(0.02);
        return done();
    }
    // The UI goes before the module, whose code its cleanup runs. The nulls make a second call
    // harmless, as when the destructor follows a test that has closed the UI itself.
    void cleanup()
    {
        if (mHandle != nullptr) mDescriptor->cleanup(mHandle);
        mHandle = nullptr;
        if (mModule != nullptr) dlclose(mModule);
        mModule = nullptr;
    }
    float lastWrite(uint32_t port) const
    {
        // NAN for a port without a write, so that comparisons with it fail.
        float v = NAN;
        for (const PortWrite& w : writes)
            if (w.port == port) v = w.value;
        return v;
    }

    std::vector<PortWrite> writes, touches;

private:
    static void write(LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer)
    {
        // Other protocols carry something other than a single float and are not recorded.
        if (protocol != 0 || size != sizeof(float)) return;
        float value;
        // Copied, because the buffer comes as an untyped pointer with no promise about its
        // alignment.
        std::memcpy(&value, buffer, sizeof value);
        static_cast<Lv2Ui*>(controller)->writes.push_back({port, value});
    }

    void* mModule = nullptr;
    const LV2UI_Descriptor* mDescriptor = nullptr;
    LV2UI_Handle mHandle = nullptr;
    LV2UI_Widget mWidget = nullptr;
    const LV2UI_Idle_Interface* mIdle = nullptr;
    std::map<std::string, LV2_URID> mUrids;
    LV2_URID_Map mMap;
    LV2UI_Touch mTouch;
    LV2_Options_Option mOptions[1];
    LV2_Feature mFeatureList[5];
    const LV2_Feature* mFeatures[6];
};

TEST_F(PluginGui, Lv2EditorIsDrawnInsideTheHostAndItsDragsAreThePluginsPortWrites)
{
    // Made before the UI, so that the descriptors are open when the plug-in starts its editor.
    Canaries canaries;
    Lv2Ui ui(mHost);
    ASSERT_TRUE(ui.valid());
    // The plug-in's window, the editor's size, is the host's handle.
    Window own = pluginWindow();
    ASSERT_NE(0u, own);
    EXPECT_EQ(own, ui.widget());
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(mDisplay, own, &attributes));
    EXPECT_EQ(kEditorWidth, attributes.width);
    EXPECT_EQ(kEditorHeight, attributes.height);

    pid_t editor = WaitForEditor();
    ASSERT_GT(editor, 0);
    // Idle runs meanwhile, as a host would do it while the editor starts.
    ASSERT_TRUE(ui.idleUntil([&] { return colours() > 32; })) << "the host window shows no editor";
    ExpectNothingInherited(editor, canaries);

    // The host's value moves the editor's slider.
    std::vector<unsigned long> before = feedbackSlider();
    // -1 is the bottom of the range, -128 / 128, far enough from the default -0.546875 for the
    // strip to change.
    ui.portEvent(kFeedbackPort, -1.0f);
    ui.idleFor(0.5);
    EXPECT_NE(before, feedbackSlider()) << "the host's Feedback value did not reach the editor";
    EXPECT_TRUE(ui.writes.empty()) << "a host value came back as a write to port " << ui.writes[0].port;

    // A drag to the right end: the port gets the maximum, inside a touch.
    drag(kFeedbackLeft + 20, kFeedbackLeft + kFeedbackWidth + 40);
    ASSERT_TRUE(ui.idleUntil([&] { return ui.touches.size() >= 2; }, 5));
    // 127 / 128 is 0.9921875, which a float holds exactly, so equality is right here.
    EXPECT_EQ(127.0f / 128.0f, ui.lastWrite(kFeedbackPort));
    // One grab and one release for the whole drag, not a pair for each value.
    ASSERT_EQ(2u, ui.touches.size());
    EXPECT_EQ(kFeedbackPort, ui.touches[0].port);
    EXPECT_EQ(1.0f, ui.touches[0].value);
    EXPECT_EQ(0.0f, ui.touches[1].value);
    for (const PortWrite& w : ui.writes) EXPECT_EQ(kFeedbackPort, w.port);

    // After the host window moved, the middle of the track is the middle.
    moveHost(300, 250);
    ui.idleFor(0.4);
    drag(kFeedbackLeft + kFeedbackWidth / 2, kFeedbackLeft + kFeedbackWidth / 2);
    ASSERT_TRUE(ui.idleUntil([&] { return ui.touches.size() >= 4; }, 5));
    // The middle of the range, -0.5, in port units; the allowance of 8 steps becomes 0.0625.
    EXPECT_NEAR(-0.5f / 128.0f, ui.lastWrite(kFeedbackPort), 8.0f / 128.0f);

    // Closing the UI ends the editor.
    auto start = Clock::now();
    ui.cleanup();
    EXPECT_LT(Seconds(start), 1.0);
    // The editor must be gone by the time cleanup returns, not some time later.
    EXPECT_FALSE(Alive(editor));
}

TEST_F(PluginGui, Lv2UiThatHangsIsKilledWithoutHoldingTheHostsThread)
{
    Lv2Ui ui(mHost);
    ASSERT_TRUE(ui.valid());
    pid_t editor = WaitForEditor();
    ASSERT_GT(editor, 0);
    ui.idleUntil([&] { return colours() > 32; });
    // A stopped editor reads nothing and ignores SIGTERM: the host keeps
    // sending, idle stays short, closing kills it.
    kill(editor, SIGSTOP);
    double longest = 0;
    for (int round = 0; round < 40; ++round) {
        // The values change from round to round, so there is something new to send each time: 40
        // rounds of 19 ports are 760 events for a process that reads none of them.
        for (uint32_t p = 0; p < 19; ++p) ui.portEvent(6 + p, (round % 2) ? 0.25f : 0.5f);
        longest = std::max(longest, ui.idleFor(0.02));
    }
    // The longest single idle call of all rounds; a write that waited for the stopped editor would
    // show here.
    EXPECT_LT(longest, 0.5);
    auto start = Clock::now();
    ui.cleanup();
    double took = Seconds(start);
    EXPECT_LT(took, 1.0);
    // The lower bound shows that the editor is given time to end by itself before it is killed;
    // 0.4 leaves some slack below the half second.
    EXPECT_GE(took, 0.4) << "killed before its half second";
    EXPECT_FALSE(Alive(editor));
}

// ---- CLAP: the GUI and timer extensions ----

class ClapGui {
public:
    // The host tables are filled before the module is loaded, since the plug-in may ask for host
    // extensions from create_plugin or init on. As with Lv2Ui, a failure is recorded and valid()
    // tells whether the rest can be used.
    ClapGui()
    {
        std::memset(&mHost, 0, sizeof mHost);
        mHost.clap_version = CLAP_VERSION;
        mHost.host_data = this;
        mHost.name = "tarnby gui test";
        mHost.vendor = "tarnby";
        mHost.url = "";
        mHost.version = "1";
        // The tables handed out are members of this object, so it must stay in place while the
        // plug-in lives. An unknown extension gives null, which CLAP takes as "not supported".
        mHost.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            auto* self = static_cast<ClapGui*>(h->host_data);
            if (std::strcmp(id, CLAP_EXT_GUI) == 0) return &self->mHostGui;
            if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &self->mHostTimer;
            return nullptr;
        };
        // The requests are ignored: the tests decide themselves when to process and when to run
        // timers.
        mHost.request_restart = [](const clap_host_t*) {};
        mHost.request_process = [](const clap_host_t*) {};
        mHost.request_callback = [](const clap_host_t*) {};
        mHostGui.resize_hints_changed = [](const clap_host_t*) {};
        mHostGui.request_resize = [](const clap_host_t*, uint32_t, uint32_t) { return false; };
        mHostGui.request_show = [](const clap_host_t*) { return false; };
        mHostGui.request_hide = [](const clap_host_t*) { return false; };
        mHostGui.closed = [](const clap_host_t*, bool) {};
        // Ids count up from 1 and are not used again after a timer is removed. The period is not
        // kept; timersFor() calls every registered timer in each round.
        mHostTimer.register_timer = [](const clap_host_t* h, uint32_t, clap_id* id) {
            auto* self = static_cast<ClapGui*>(h->host_data);
            *id = ++self->mLastTimer;
            self->mTimers.insert(*id);
            return true;
        };
        // erase gives 1 for a timer that was registered, so an unknown id is answered with false.
        mHostTimer.unregister_timer = [](const clap_host_t* h, clap_id id) {
            return static_cast<ClapGui*>(h->host_data)->mTimers.erase(id) == 1;
        };

        mModule = dlopen(TARNBY_TEST_CLAP_FILE, RTLD_NOW | RTLD_LOCAL);
        if (mModule == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        mEntry = static_cast<const clap_plugin_entry_t*>(dlsym(mModule, "clap_entry"));
        if (mEntry == nullptr || !mEntry->init(TARNBY_TEST_CLAP_FILE)) {
            ADD_FAILURE() << "no CLAP entry";
            // Reset so that the destructor does not call deinit on an entry whose init has failed.
            mEntry = nullptr;
            return;
        }
        auto* factory = static_cast<const clap_plugin_factory_t*>(mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        mPlugin = factory->create_plugin(factory, &mHost, factory->get_plugin_descriptor(factory, 0)->id);
        if (mPlugin == nullptr || !mPlugin->init(mPlugin)) {
            ADD_FAILURE() << "the plug-in does not initialize";
            mPlugin = nullptr;
            return;
        }
        // Asked for after init, as CLAP forbids get_extension before it. A plug-in without one of
        // these gives null, and valid() is then false.
        mGui = static_cast<const clap_plugin_gui_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_GUI));
        mTimer =
            static_cast<const clap_plugin_timer_support_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_TIMER_SUPPORT));
        mParams = static_cast<const clap_plugin_params_t*>(mPlugin->get_extension(mPlugin, CLAP_EXT_PARAMS));
    }
    // Takes things down in the reverse order: GUI, processing, activation, plug-in, entry, module.
    // Each step runs code that the next one would take away.
    ~ClapGui()
    {
        if (mPlugin != nullptr) {
            destroyGui();
            if (mActive) {
                mPlugin->stop_processing(mPlugin);
                mPlugin->deactivate(mPlugin);
            }
            mPlugin->destroy(mPlugin);
        }
        if (mEntry != nullptr) mEntry->deinit();
        if (mModule != nullptr) dlclose(mModule);
    }

    bool valid() const { return mPlugin != nullptr && mGui != nullptr && mTimer != nullptr && mParams != nullptr; }

    // Embedded in parent, or floating when parent is 0.
    bool open(unsigned long parent)
    {
        bool floating = parent == 0;
        // Support is asked for separately for embedded and floating windows, before anything is
        // created.
        if (!mGui->is_api_supported(mPlugin, CLAP_WINDOW_API_X11, floating)) return false;
        if (!mGui->create(mPlugin, CLAP_WINDOW_API_X11, floating)) return false;
        // Set at once, so that a failure in set_parent or show still leads to the GUI's destroy.
        mCreated = true;
        uint32_t w = 0, h = 0;
        EXPECT_TRUE(mGui->get_size(mPlugin, &w, &h));
        EXPECT_EQ(static_cast<uint32_t>(kEditorWidth), w);
        EXPECT_EQ(static_cast<uint32_t>(kEditorHeight), h);
        EXPECT_FALSE(mGui->can_resize(mPlugin));
        // A floating window has no parent to be given; an embedded one must have it before show.
        if (!floating) {
            clap_window_t window;
            window.api = CLAP_WINDOW_API_X11;
            window.x11 = parent;
            if (!mGui->set_parent(mPlugin, &window)) return false;
        }
        return mGui->show(mPlugin);
    }
    // The host's own change of a parameter, outside processing.
    void hostSets(clap_id id, double value)
    {
        clap_event_param_value_t event;
        std::memset(&event, 0, sizeof event);
        event.header.size = sizeof event;
        event.header.type = CLAP_EVENT_PARAM_VALUE;
        event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        event.param_id = id;
        // -1 for note, port, channel and key means that the change is for the parameter as a whole
        // and not for one note.
        event.note_id = -1;
        event.port_index = -1;
        event.channel = -1;
        event.key = -1;
        event.value = value;
        clap_input_events_t in;
        // Points to a local variable, which is enough because the list is used within the flush
        // call alone.
        in.ctx = &event;
        in.size = [](const clap_input_events_t*) -> uint32_t { return 1; };
        in.get = [](const clap_input_events_t* list, uint32_t) -> const clap_event_header_t* {
            return &static_cast<const clap_event_param_value_t*>(list->ctx)->header;
        };
        clap_output_events_t out;
        out.ctx = nullptr;
        // Says that the event was taken and drops it; what the plug-in reports in return is of no
        // interest here.
        out.try_push = [](const clap_output_events_t*, const clap_event_header_t*) { return true; };
        mParams->flush(mPlugin, &in, &out);
    }
    bool hide() { return mGui->hide(mPlugin); }
    bool show() { return mGui->show(mPlugin); }
    // Processes one block and gives its status; the events of that block are dropped.
    clap_process_status processStatus()
    {
        process();
        return mStatus;
    }
    // mCreated makes a second call do nothing, so a test may close the GUI and leave the rest to
    // the destructor.
    void destroyGui()
    {
        if (mCreated) mGui->destroy(mPlugin);
        mCreated = false;
    }
    // Plays the host's timer for this long and returns the longest round, which covers all timers
    // together rather than one call.
    double timersFor(double seconds)
    {
        double longest = 0;
        auto start = Clock::now();
        while (Seconds(start) < seconds) {
            // A copy, because a timer call may register or remove timers and so change the set
            // during the loop.
            std::set<clap_id> timers = mTimers;
            auto before = Clock::now();
            for (clap_id id : timers) mTimer->on_timer(mPlugin, id);
            longest = std::max(longest, Seconds(before));
            Sleep(0.016);
        }
        return longest;
    }
    // Runs the timers until the condition holds or the time is up, and returns the condition's
    // state at the end.
    bool timersUntil(const std::function<bool()>& done, double seconds = 10)
    {
        auto start = Clock::now();
        while (!done() && Seconds(start) < seconds) timersFor(0.02);
        return done();
    }
    // The events the plug-in hands the host from one block: DPF passes the
    // GUI's edits on from the audio thread.
    // With counter, only the plug-in's process call is counted.
    std::vector<std::pair<uint16_t, std::pair<clap_id, double>>> process(ScopedCallCounter* counter = nullptr)
    {
        std::vector<std::pair<uint16_t, std::pair<clap_id, double>>> got;
        // Room made in advance: push_back inside the plug-in's process call must not allocate, or
        // the allocation would be counted as the plug-in's.
        got.reserve(1024);
        clap_input_events_t in;
        in.ctx = nullptr;
        in.size = [](const clap_input_events_t*) -> uint32_t { return 0; };
        in.get = [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* { return nullptr; };
        clap_output_events_t out;
        out.ctx = &got;
        out.try_push = [](const clap_output_events_t* o, const clap_event_header_t* e) {
            auto* list = static_cast<std::vector<std::pair<uint16_t, std::pair<clap_id, double>>>*>(o->ctx);
            // Refuses the event when the reserved room is used up instead of letting the vector
            // grow.
            if (list->size() == list->capacity()) return false;
            // Values and gestures are kept, gestures with 0.0 in the value's place; events of
            // other types are accepted and dropped.
            if (e->type == CLAP_EVENT_PARAM_VALUE) {
                auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
                list->push_back({e->type, {v->param_id, v->value}});
            } else if (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) {
                auto* g = reinterpret_cast<const clap_event_param_gesture_t*>(e);
                list->push_back({e->type, {g->param_id, 0.0}});
            }
            return true;
        };
        // The first block activates the plug-in at 48000 Hz for blocks of 1 to 512 frames; later
        // calls find it running.
        if (!mActive) {
            EXPECT_TRUE(mPlugin->activate(mPlugin, 48000, 1, 512));
            EXPECT_TRUE(mPlugin->start_processing(mPlugin));
            mActive = true;
        }
        float inL[64] = {}, inR[64] = {}, outL[64] = {}, outR[64] = {};
        float* ins[2] = {inL, inR};
        float* outs[2] = {outL, outR};
        // Two channels of 32-bit samples; the null stands where 64-bit buffers would go.
        clap_audio_buffer_t input = {ins, nullptr, 2, 0, 0};
        clap_audio_buffer_t output = {outs, nullptr, 2, 0, 0};
        clap_process_t block;
        std::memset(&block, 0, sizeof block);
        // -1 tells the plug-in that the host has no steady clock to offer.
        block.steady_time = -1;
        block.frames_count = 64;
        block.audio_inputs = &input;
        block.audio_outputs = &output;
        block.audio_inputs_count = 1;
        block.audio_outputs_count = 1;
        block.in_events = &in;
        block.out_events = &out;
        // The count covers the process call alone, not the preparation above or the expectation
        // below.
        if (counter != nullptr) counter->Resume();
        mStatus = mPlugin->process(mPlugin, &block);
        if (counter != nullptr) counter->Pause();
        EXPECT_EQ(CLAP_PROCESS_CONTINUE, mStatus);
        return got;
    }

private:
    clap_host_t mHost;
    clap_host_gui_t mHostGui;
    clap_host_timer_support_t mHostTimer;
    std::set<clap_id> mTimers;
    clap_id mLastTimer = 0;
    void* mModule = nullptr;
    const clap_plugin_entry_t* mEntry = nullptr;
    const clap_plugin_t* mPlugin = nullptr;
    const clap_plugin_gui_t* mGui = nullptr;
    const clap_plugin_timer_support_t* mTimer = nullptr;
    const clap_plugin_params_t* mParams = nullptr;
    bool mCreated = false;
    bool mActive = false;
    clap_process_status mStatus = CLAP_PROCESS_ERROR;
};

TEST_F(PluginGui, ClapEditorEmbeddedAndFloatingInheritsNothingAndGoesWithTheGui)
{
    // Open during both rounds, so each editor started below could inherit them.
    Canaries canaries;
    for (bool floating : {false, true}) {
        SCOPED_TRACE(floating ? "floating" : "embedded");
        ClapGui clap;
        ASSERT_TRUE(clap.valid());
        ASSERT_TRUE(clap.open(floating ? 0 : mHost));
        pid_t editor = WaitForEditor();
        ASSERT_GT(editor, 0);
        if (floating) {
            // The title is looked for among the top-level windows, since a floating editor is no
            // child of the host window.
            EXPECT_TRUE(clap.timersUntil([&] { return windowTitled("Tarnby: Stereo Echo"); }))
                << "no window of its own";
        } else {
            EXPECT_TRUE(clap.timersUntil([&] { return colours() > 32; })) << "the host window shows no editor";
            // The host's value moves the editor's slider.
            std::vector<unsigned long> before = feedbackSlider();
            // Compared with a picture taken just before, the strip has to change within 3 seconds.
            clap.hostSets(kFeedbackParam, -1.0);
            EXPECT_TRUE(clap.timersUntil([&] { return feedbackSlider() != before; }, 3))
                << "the host's Feedback value did not reach the editor";
        }
        ExpectNothingInherited(editor, canaries);
        if (floating) {
            // Hidden, the editor's own window goes with the editor; shown
            // again, a new one comes.
            ASSERT_TRUE(clap.hide());
            // hide() must not return before the editor has ended.
            EXPECT_FALSE(Alive(editor));
            ASSERT_TRUE(clap.show());
            // Another process, so the pid is fetched again for the checks below.
            editor = WaitForEditor();
            ASSERT_GT(editor, 0);
            EXPECT_TRUE(clap.timersUntil([&] { return windowTitled("Tarnby: Stereo Echo"); }));
        }
        auto start = Clock::now();
        clap.destroyGui();
        // The time limit includes the end of the process that the next line checks.
        EXPECT_LT(Seconds(start), 1.0);
        EXPECT_FALSE(Alive(editor));
    }
}

// A stand-in editor that speaks badly, then hangs with SIGTERM ignored.
std::string WriteBadEditor(const std::string& lines)
{
    std::string path = "/tmp/tarnby-bad-editor-" + std::to_string(getpid()) + ".sh";
    std::ofstream out(path);
    // An ignored signal stays ignored across exec, so sleep does not react to SIGTERM either, and
    // it keeps descriptor 3 open. The lines stand inside single quotes as printf's format, so they
    // may contain neither a quote nor a percent sign; printf turns their \n into line ends.
    out << "#!/bin/sh\ntrap '' TERM\nprintf '" << lines << "' >&3\nexec sleep 1000\n";
    // Closed before it is run, so that the text is in the file and it is no longer open for
    // writing.
    out.close();
    chmod(path.c_str(), 0755);
    return path;
}

TEST_F(PluginGui, ClapRefusesMalformedLinesTakesGesturesAndKillsAHangingEditor)
{
    // Three bad lines among good ones. The doubled backslashes leave \n for the shell's printf to
    // turn into line ends.
    std::string script = WriteBadEditor("hello 1\\nready\\nset 99 1\\nwobble\\nset 4 nan\\nbegin 4\\nset 4 -64\\n"
                                        "end 4\\nband 2 0.5\\n");
    // The plug-in reads this when it starts its editor, so it has to be set before open().
    setenv("TARNBY_EDIT", script.c_str(), 1);
    {
        ClapGui clap;
        ASSERT_TRUE(clap.valid());
        // The plug-in runs in this process, so its complaints about bad lines go to this program's
        // own stderr.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(clap.open(mHost));
        // The script bears the name "sleep" after its printf, so the lines are all written when it
        // is found.
        pid_t editor = WaitForEditor();
        ASSERT_GT(editor, 0);
        // Half a second of timers, in which the plug-in reads the lines; they must be read before
        // the captured text is fetched.
        double longest = clap.timersFor(0.5);
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_LT(longest, 0.5);
        EXPECT_NE(std::string::npos, errors.find("'set 99 1'")) << errors;
        EXPECT_NE(std::string::npos, errors.find("'wobble'")) << errors;
        EXPECT_NE(std::string::npos, errors.find("'set 4 nan'")) << errors;

        // The good lines reach the host as its own edits would: a gesture
        // around the value, the band as a value of its own.
        auto events = clap.process();
        // -64 on the socket becomes -64 / 128 = -0.5 for the host. Band 2 arrives as parameter 16
        // with its value unchanged, and with a gesture around it that the editor did not send.
        std::vector<std::pair<uint16_t, std::pair<clap_id, double>>> expected = {
            {CLAP_EVENT_PARAM_GESTURE_BEGIN, {kFeedbackParam, 0.0}},
            {CLAP_EVENT_PARAM_VALUE, {kFeedbackParam, -0.5}},
            {CLAP_EVENT_PARAM_GESTURE_END, {kFeedbackParam, 0.0}},
            {CLAP_EVENT_PARAM_GESTURE_BEGIN, {16, 0.0}},
            {CLAP_EVENT_PARAM_VALUE, {16, 0.5}},
            {CLAP_EVENT_PARAM_GESTURE_END, {16, 0.0}}};
        // An ASSERT, since the next line takes that many events from the start.
        ASSERT_GE(events.size(), expected.size());
        EXPECT_EQ(expected, decltype(events)(events.begin(), events.begin() + expected.size()));
        // After them only the taps the band move rewrote, as the plug-in
        // tells them: each inside a gesture of its own, and the read-only
        // taps in use (20..27) as plain values.
        for (size_t i = expected.size(), k = 0; i < events.size(); ++i) {
            const clap_id id = events[i].second.first;
            // These plain values may stand between the others, so they do not move k on.
            if (id >= 20 && id <= 27) {
                EXPECT_EQ(CLAP_EVENT_PARAM_VALUE, events[i].first);
                continue;
            }
            // k counts the remaining events, which come in threes: 0 is a begin, 1 a value, 2 an
            // end, 3 the next begin.
            const uint16_t want = k % 3 == 0   ? CLAP_EVENT_PARAM_GESTURE_BEGIN
                                  : k % 3 == 1 ? CLAP_EVENT_PARAM_VALUE
                                               : CLAP_EVENT_PARAM_GESTURE_END;
            ++k;
            EXPECT_EQ(want, events[i].first);
            EXPECT_GE(id, 6u);
            EXPECT_LE(id, 13u);
        }

        auto start = Clock::now();
        clap.destroyGui();
        double took = Seconds(start);
        EXPECT_LT(took, 1.0);
        EXPECT_FALSE(Alive(editor));
    }
    // Back to the real editor for the tests that follow.
    unsetenv("TARNBY_EDIT");
    unlink(script.c_str());
}

TEST_F(PluginGui, ClapAudioThreadAllocatesAndLocksNothingWithTheGuiOpenAndBusy)
{
    // A stand-in editor that moves Feedback and a band all the time.
    std::string script = "/tmp/tarnby-busy-editor-" + std::to_string(getpid()) + ".sh";
    {
        std::ofstream out(script);
        // Says hello and ready once, then repeats two different values for each control, so that
        // each line is a change. The loop ends when the script can no longer write to the socket.
        out << "#!/bin/sh\nprintf 'hello 1\\nready\\n' >&3\n"
               "while :; do printf 'set 4 -64\\nset 4 -60\\nband 1 0.5\\nband 1 0.75\\n' >&3 || exit 0; "
               "sleep 0.005; done\n";
    }
    chmod(script.c_str(), 0755);
    setenv("TARNBY_EDIT", script.c_str(), 1);
    {
        ClapGui clap;
        ASSERT_TRUE(clap.valid());
        ASSERT_TRUE(clap.open(mHost));
        // Activates the plug-in and runs a first block ahead of the counting, so that one-time
        // work does not show in it.
        clap.process();
        HookCounts counts;
        size_t delivered = 0;
        {
            ScopedCallCounter counter;
            // Paused from the start: process() resumes it around the plug-in's call, and the
            // timers and the test's own vectors stay out of the count.
            counter.Pause();
            for (int block = 0; block < 100; ++block) {
                // One round of timers takes in what the editor has sent; with its pause of 16 ms
                // the 100 blocks last at least 1.6 seconds.
                clap.timersFor(0.005);
                delivered += clap.process(&counter).size();
            }
            counts = counter.Counts();
        }
        // More than one event per block on average; without this an idle GUI would pass the checks
        // below.
        EXPECT_GT(delivered, 100u) << "the editor's changes did not come through";
        // DPF passes the GUI's edits on under a try-lock of its queue, once a
        // block; it never waits.
        EXPECT_EQ(counts.Total() - counts.mutexTryLocks, 0)
            << "mallocs " << counts.mallocs << ", frees " << counts.frees << ", news " << counts.news << ", locks "
            << counts.mutexLocks;
        // At most one for each of the 100 blocks.
        EXPECT_LE(counts.mutexTryLocks, 100);
        // ... and that try-lock shows that the counter sees the module's calls.
        EXPECT_GT(counts.mutexTryLocks, 0);
    }
    unsetenv("TARNBY_EDIT");
    unlink(script.c_str());
}

TEST_F(PluginGui, ClapWithoutTheEditorRefusesTheGuiAndSaysWhere)
{
    setenv("TARNBY_EDIT", "/nonexistent/tarnby-edit", 1);
    {
        ClapGui clap;
        ASSERT_TRUE(clap.valid());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(clap.open(mHost));
        // Fetched right after open(), which is where the message has to be written.
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, errors.find("the editor is not installed")) << errors;
        EXPECT_NE(std::string::npos, errors.find("/nonexistent/tarnby-edit")) << errors;
        // No process may be left over from the failed start.
        EXPECT_TRUE(EditorChildren().empty());
        // The plug-in itself goes on.
        EXPECT_EQ(CLAP_PROCESS_CONTINUE, clap.processStatus());
    }
    unsetenv("TARNBY_EDIT");
}

// ---- VST3: the edit controller's view, with a host frame and run loop ----

// The host's plug frame, which also answers for the run loop the view's
// timer needs; each is an object as the VST3 ABI lays one out: a pointer
// to its function table first.
class Vst3Frame {
public:
    Vst3Frame()
    {
        // Both tables share this function, so the view can get from the frame to the run loop and
        // back.
        mFrameTable.query_interface = query;
        // The count is not kept: the object belongs to the test, which has to let it outlive the
        // view.
        mFrameTable.ref = [](void*) -> uint32_t { return 1; };
        mFrameTable.unref = [](void*) -> uint32_t { return 1; };
        mFrameTable.frame.resize_view = [](void*, v3_plugin_view**, v3_view_rect*) -> v3_result { return V3_OK; };
        mLoopTable.query_interface = query;
        mLoopTable.ref = [](void*) -> uint32_t { return 1; };
        mLoopTable.unref = [](void*) -> uint32_t { return 1; };
        mLoopTable.loop.register_event_handler = [](void*, v3_event_handler**, int) -> v3_result { return V3_OK; };
        mLoopTable.loop.unregister_event_handler = [](void*, v3_event_handler**) -> v3_result { return V3_OK; };
        // The interval is not kept; a timer fires when the test calls runTimers().
        mLoopTable.loop.register_timer = [](void* self, v3_timer_handler** h, uint64_t) -> v3_result {
            static_cast<Object*>(self)->owner->mTimers.push_back(h);
            return V3_OK;
        };
        mLoopTable.loop.unregister_timer = [](void* self, v3_timer_handler** h) -> v3_result {
            auto& timers = static_cast<Object*>(self)->owner->mTimers;
            for (size_t i = 0; i < timers.size(); ++i)
                if (timers[i] == h) timers.erase(timers.begin() + static_cast<long>(i));
            return V3_OK;
        };
        // The plug-in gets pointers to these two members, so the frame must not be copied or moved
        // afterwards.
        mFrame = {&mFrameTable, this};
        mLoop = {&mLoopTable, this};
    }
    // The cast holds because the first word of the object is the pointer to its table, which is
    // all the plug-in looks at.
    v3_plugin_frame** frame() { return reinterpret_cast<v3_plugin_frame**>(&mFrame); }
    size_t timers() const { return mTimers.size(); }
    void runTimers()
    {
        // A copy, as a handler may remove its timer while it runs.
        std::vector<v3_timer_handler**> timers = mTimers;
        for (v3_timer_handler** h : timers) v3_cpp_obj(h)->on_timer(h);
    }

private:
    struct Object {
        // Has to stay first: the plug-in takes the object's first word for the table. The owner
        // behind it is how the callbacks find their frame.
        const void* table;
        Vst3Frame* owner;
    };
    // self may be either of the two objects; both lead to the same owner. No reference is added,
    // in keeping with the fixed count above.
    static v3_result V3_API query(void* self, const v3_tuid iid, void** out)
    {
        Vst3Frame* owner = static_cast<Object*>(self)->owner;
        if (v3_tuid_match(iid, v3_run_loop_iid)) {
            *out = &owner->mLoop;
            return V3_OK;
        }
        if (v3_tuid_match(iid, v3_plugin_frame_iid) || v3_tuid_match(iid, v3_funknown_iid)) {
            *out = &owner->mFrame;
            return V3_OK;
        }
        *out = nullptr;
        return V3_NO_INTERFACE;
    }
    v3_plugin_frame_cpp mFrameTable;
    v3_run_loop_cpp mLoopTable;
    Object mFrame, mLoop;
    std::vector<v3_timer_handler**> mTimers;
};

// A message as a VST3 host makes them for a plug-in (its view and its
// controller talk through them): an ID and an attribute list, counted.
class Vst3Message {
public:
    // Gives the message with one reference, which is the caller's; the last unref deletes it.
    static void* make() { return &(new Vst3Message)->mSelf; }

private:
    struct Self {
        const v3_message_cpp* table;
        Vst3Message* owner;
    };
    // A second interface on the same message, laid out like Self, with the table first.
    struct Attributes {
        const v3_attribute_list_cpp* table;
        Vst3Message* owner;
    };
    static Vst3Message* of(void* self) { return static_cast<Self*>(self)->owner; }
    static Vst3Message* ofList(void* self) { return static_cast<Attributes*>(self)->owner; }

    Vst3Message()
    {
        // Built once at the first message and shared by all of them; what belongs to one message
        // is reached through self.
        static const v3_message_cpp message = [] {
            v3_message_cpp t;
            t.query_interface = [](void* self, const v3_tuid iid, void** out) -> v3_result {
                if (v3_tuid_match(iid, v3_message_iid) || v3_tuid_match(iid, v3_funknown_iid)) {
                    // A successful query hands out a reference that the caller has to give back.
                    ++of(self)->mRefs;
                    *out = self;
                    return V3_OK;
                }
                *out = nullptr;
                return V3_NO_INTERFACE;
            };
            t.ref = [](void* self) -> uint32_t { return ++of(self)->mRefs; };
            t.unref = [](void* self) -> uint32_t {
                Vst3Message* m = of(self);
                // Taken before the delete, since the counter goes with the message.
                uint32_t left = --m->mRefs;
                if (left == 0) delete m;
                return left;
            };
            t.msg.get_message_id = [](void* self) -> const char* { return of(self)->mId.c_str(); };
            // A null id is stored as an empty one, as a string cannot be made from a null pointer.
            t.msg.set_message_id = [](void* self, const char* id) { of(self)->mId = id != nullptr ? id : ""; };
            // The list is a part of the message and is given out without a new reference, so it is
            // good for as long as the message is.
            t.msg.get_attributes = [](void* self) -> v3_attribute_list** {
                return reinterpret_cast<v3_attribute_list**>(&of(self)->mAttributes);
            };
            return t;
        }();
        static const v3_attribute_list_cpp list = [] {
            v3_attribute_list_cpp t;
            t.query_interface = [](void* self, const v3_tuid iid, void** out) -> v3_result {
                if (v3_tuid_match(iid, v3_attribute_list_iid) || v3_tuid_match(iid, v3_funknown_iid)) {
                    ++ofList(self)->mRefs;
                    *out = self;
                    return V3_OK;
                }
                *out = nullptr;
                return V3_NO_INTERFACE;
            };
            // The list has no counter of its own: a reference to it keeps the whole message.
            t.ref = [](void* self) -> uint32_t { return ++ofList(self)->mRefs; };
            t.unref = [](void* self) -> uint32_t {
                Vst3Message* m = ofList(self);
                uint32_t left = --m->mRefs;
                if (left == 0) delete m;
                return left;
            };
            t.attrlist.set_int = [](void* self, const char* id, int64_t v) -> v3_result {
                ofList(self)->mInts[id] = v;
                return V3_OK;
            };
            t.attrlist.get_int = [](void* self, const char* id, int64_t* v) -> v3_result {
                auto& ints = ofList(self)->mInts;
                // A missing attribute is an error and leaves the caller's variable untouched; the
                // count also keeps the lookup below from creating an entry.
                if (ints.count(id) == 0) return V3_INVALID_ARG;
                *v = ints[id];
                return V3_OK;
            };
            t.attrlist.set_float = [](void* self, const char* id, double v) -> v3_result {
                ofList(self)->mFloats[id] = v;
                return V3_OK;
            };
            t.attrlist.get_float = [](void* self, const char* id, double* v) -> v3_result {
                auto& floats = ofList(self)->mFloats;
                if (floats.count(id) == 0) return V3_INVALID_ARG;
                *v = floats[id];
                return V3_OK;
            };
            t.attrlist.set_string = [](void* self, const char* id, const int16_t* text) -> v3_result {
                std::vector<int16_t> v;
                // Stored with its terminator, so even an empty or null text has one element.
                for (; text != nullptr && *text != 0; ++text) v.push_back(*text);
                v.push_back(0);
                ofList(self)->mStrings[id] = v;
                return V3_OK;
            };
            t.attrlist.get_string = [](void* self, const char* id, int16_t* text, uint32_t bytes) -> v3_result {
                auto& strings = ofList(self)->mStrings;
                if (strings.count(id) == 0 || bytes < sizeof(int16_t)) return V3_INVALID_ARG;
                const std::vector<int16_t>& v = strings[id];
                // bytes is a size in bytes and v.size() a number of 16-bit units. For "abc", four
                // units with the terminator, and a buffer of 6 bytes, n is 3 and the caller gets
                // "ab" and a terminator. The check above makes n at least 1, so text[n - 1]
                // exists.
                size_t n = std::min<size_t>(v.size(), bytes / sizeof(int16_t));
                std::memcpy(text, v.data(), n * sizeof(int16_t));
                text[n - 1] = 0;
                return V3_OK;
            };
            t.attrlist.set_binary = [](void* self, const char* id, const void* data, uint32_t size) -> v3_result {
                const auto* bytes = static_cast<const uint8_t*>(data);
                // Copied, as the sender's buffer need not last beyond the call.
                ofList(self)->mBinaries[id] = std::vector<uint8_t>(bytes, bytes + size);
                return V3_OK;
            };
            // Hands out a pointer into the message's own storage, valid until the attribute is set
            // again or the message is deleted.
            t.attrlist.get_binary = [](void* self, const char* id, const void** data, uint32_t* size) -> v3_result {
                auto& binaries = ofList(self)->mBinaries;
                if (binaries.count(id) == 0) return V3_INVALID_ARG;
                *data = binaries[id].data();
                *size = static_cast<uint32_t>(binaries[id].size());
                return V3_OK;
            };
            return t;
        }();
        mSelf = {&message, this};
        mAttributes = {&list, this};
    }

    Self mSelf;
    Attributes mAttributes;
    // The reference that make() passes to its caller.
    uint32_t mRefs = 1;
    std::string mId;
    std::map<std::string, int64_t> mInts;
    std::map<std::string, double> mFloats;
    std::map<std::string, std::vector<int16_t>> mStrings;
    std::map<std::string, std::vector<uint8_t>> mBinaries;
};

// The host application a VST3 plug-in gets at its start; it makes messages.
struct Vst3HostApplication {
    Vst3HostApplication()
    {
        table.query_interface = [](void* self, const v3_tuid iid, void** out) -> v3_result {
            if (v3_tuid_match(iid, v3_host_application_iid) || v3_tuid_match(iid, v3_funknown_iid)) {
                *out = self;
                return V3_OK;
            }
            *out = nullptr;
            return V3_NO_INTERFACE;
        };
        // The object lives in the test function, so references are not counted and nothing is
        // deleted.
        table.ref = [](void*) -> uint32_t { return 1; };
        table.unref = [](void*) -> uint32_t { return 1; };
        table.app.get_name = [](void*, v3_str_128 name) -> v3_result {
            const char* text = "tarnby gui test";
            // The name has 15 characters; the rest of the 128 is filled with zeros, which also
            // ends it.
            for (int i = 0; i < 128; ++i) name[i] = static_cast<int16_t>(i < 15 ? text[i] : 0);
            return V3_OK;
        };
        table.app.create_instance = [](void*, v3_tuid cid, v3_tuid iid, void** out) -> v3_result {
            // Messages are the one thing this host can make; a request for anything else is
            // refused with a null pointer.
            if (v3_tuid_match(cid, v3_message_iid) && v3_tuid_match(iid, v3_message_iid)) {
                *out = Vst3Message::make();
                return V3_OK;
            }
            *out = nullptr;
            return V3_NO_INTERFACE;
        };
        // object stands in the place of a VST3 object's first word. It points into this very
        // struct, so a copy would still lead to the old one's table.
        object = &table;
    }
    v3_funknown** context() { return reinterpret_cast<v3_funknown**>(&object); }
    v3_host_application_cpp table;
    void* object;
};

TEST_F(PluginGui, Vst3ViewAttachesDrawsTheEditorAndDetaches)
{
    // Declared first, since the plug-in gets a pointer to it at initialize and may ask it for
    // messages up to the end of the test.
    Vst3HostApplication host;
    Canaries canaries;
    void* module = dlopen(TARNBY_TEST_VST3_BUNDLE "/Contents/x86_64-linux/Tarnby.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(module != nullptr) << dlerror();
    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(module, "ModuleEntry"));
    auto getFactory = reinterpret_cast<v3_plugin_factory** (*)()>(dlsym(module, "GetPluginFactory"));
    // The module's entry has to run before its factory is asked for.
    ASSERT_TRUE(entry != nullptr && getFactory != nullptr && entry(module));
    v3_plugin_factory** factory = getFactory();
    v3_class_info info;
    std::memset(&info, 0, sizeof info);
    // Class 0 supplies the id from which the component is made.
    ASSERT_EQ(V3_OK, v3_cpp_obj(factory)->get_class_info(factory, 0, &info));
    void* instance = nullptr;
    ASSERT_EQ(V3_OK, v3_cpp_obj(factory)->create_instance(factory, info.class_id, v3_component_iid, &instance));
    auto component = static_cast<v3_component**>(instance);
    ASSERT_EQ(V3_OK, v3_cpp_obj_initialize(component, host.context()));
    v3_edit_controller** controller = nullptr;
    // The controller is asked of the component itself, not created as a second class. A failed
    // query leaves the null, which the next line catches.
    v3_cpp_obj_query_interface(component, v3_edit_controller_iid, &controller);
    ASSERT_TRUE(controller != nullptr);

    v3_plugin_view** view = v3_cpp_obj(controller)->create_view(controller, "editor");
    ASSERT_TRUE(view != nullptr);
    EXPECT_EQ(V3_OK, v3_cpp_obj(view)->is_platform_type_supported(view, "X11EmbedWindowID"));
    v3_view_rect size;
    // Cleared first, so that a get_size that fills in nothing gives 0 and fails the checks on the
    // size.
    std::memset(&size, 0, sizeof size);
    EXPECT_EQ(V3_OK, v3_cpp_obj(view)->get_size(view, &size));
    EXPECT_EQ(kEditorWidth, size.right - size.left);
    EXPECT_EQ(kEditorHeight, size.bottom - size.top);
    EXPECT_NE(V3_OK, v3_cpp_obj(view)->can_resize(view));

    Vst3Frame frame;
    // Set before the view is attached, because the view's timer needs the run loop, which it
    // reaches through the frame.
    ASSERT_EQ(V3_OK, v3_cpp_obj(view)->set_frame(view, frame.frame()));
    ASSERT_EQ(V3_OK, v3_cpp_obj(view)->attached(view, reinterpret_cast<void*>(mHost), "X11EmbedWindowID"));
    EXPECT_GT(frame.timers(), 0u) << "the view runs on no timer of the host's";
    pid_t editor = WaitForEditor();
    ASSERT_GT(editor, 0);
    auto start = Clock::now();
    // The view gets its turns from runTimers(), so the loop has to call it while it waits for the
    // picture.
    while (colours() <= 32 && Seconds(start) < 10) {
        frame.runTimers();
        Sleep(0.02);
    }
    EXPECT_GT(colours(), 32u) << "the host window shows no editor";
    ExpectNothingInherited(editor, canaries);

    start = Clock::now();
    // Must end the editor and give back the timer before it returns, as the lines below check; the
    // view itself still exists then.
    EXPECT_EQ(V3_OK, v3_cpp_obj(view)->removed(view));
    EXPECT_LT(Seconds(start), 1.0);
    EXPECT_FALSE(Alive(editor));
    EXPECT_EQ(0u, frame.timers());
    // Released from the outside in: the view, the controller, then the component, which is
    // terminated while a reference to it is still held, and the factory last.
    v3_cpp_obj_unref(view);
    v3_cpp_obj_unref(controller);
    v3_cpp_obj_terminate(component);
    v3_cpp_obj_unref(component);
    v3_cpp_obj_unref(factory);
    // Left loaded: DPF keeps static objects whose destructors run at exit.
}

} // namespace
