// The plug-in's GUI: Tarnby's own editor, run as `tarnby-edit --embed WINDOW
// --ipc FD` in a process of its own (GNUstep cannot live inside a host) and
// put into an X window of ours inside the host's. Everything here runs on the
// host's GUI thread, from DPF's UI calls and its idle, and never blocks: the
// socket is non-blocking, what the editor cannot take at once waits as the
// latest value per parameter, and ending the editor waits at most half a
// second before it is killed. The editor's changes reach the audio side the
// way the host's own do (DPF's editParameter/setParameterValue: LV2 port
// writes, CLAP parameter events, VST3 performEdit), so automation recording
// and the host's own controls see them. The line protocol is
// host/edit/EditorProtocol.h.
#include "DistrhoUI.hpp"

#include "EditorProtocol.h"
#include "TarnbyEditorLocation.h"
#include "TarnbyParameterLayout.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

bool executable(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string moduleDirectory() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&moduleDirectory), &info) == 0 || info.dli_fname == nullptr) return {};
    char real[PATH_MAX];
    if (realpath(info.dli_fname, real) == nullptr) return {};
    std::string path = real;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

} // namespace

std::string TarnbyFindEditor(std::string& why) {
    std::string dir = moduleDirectory();
#ifdef TARNBY_EDITOR_RELATIVE_PATH
    // A bundle carries its editor.
    std::string path = dir + "/" TARNBY_EDITOR_RELATIVE_PATH;
    if (executable(path)) return path;
    why = path;
    return {};
#else
    // The one-file CLAP: $TARNBY_EDIT names the program, else the Tarnby
    // installed with it (PREFIX/lib/clap/Tarnby.clap, PREFIX/bin/tarnby-edit).
    const char* named = getenv("TARNBY_EDIT");
    if (named != nullptr && *named != '\0') {
        if (executable(named)) return named;
        why = std::string(named) + " (TARNBY_EDIT)";
        return {};
    }
    std::string path = dir + "/../../bin/tarnby-edit";
    if (executable(path)) return path;
    why = path + " (or set TARNBY_EDIT)";
    return {};
#endif
}

START_NAMESPACE_DISTRHO

namespace {

// Levels and feedback (unit IDs 0..4) are value/128 on the host's side.
constexpr uint32_t kLastScaled = 4;
constexpr float kLevelScale = 128.0f;
constexpr uint32_t kValues = kTarnbyFirstBand + kTarnbyBandCount; // unit parameters, then bands
// Per idle call: what is read at most, and what may wait for the editor
// before the values wait in place instead.
constexpr size_t kReadPerIdle = 64 * 1024;
constexpr size_t kMaxPendingOutput = 64 * 1024;
constexpr unsigned kReportedRefusals = 20;
constexpr auto kTerminateWait = std::chrono::milliseconds(500);

float hostValue(uint32_t index, float unitValue) { return index <= kLastScaled ? unitValue / kLevelScale : unitValue; }
float unitValue(uint32_t index, float hostValue) { return index <= kLastScaled ? hostValue * kLevelScale : hostValue; }

} // namespace

class TarnbyUI : public UI {
public:
    TarnbyUI() : UI(DISTRHO_UI_DEFAULT_WIDTH, DISTRHO_UI_DEFAULT_HEIGHT) {
        for (uint32_t i = 0; i < kValues; ++i) mKnown[i] = NAN;
        // The values come in before the editor says it is ready: all of
        // them go out once it has.
        if (isEmbed() && !makeWindow()) return;
        std::string why;
        std::string program = TarnbyFindEditor(why);
        if (program.empty()) {
            d_stderr2("Tarnby: the editor is not installed (looked for %s)", why.c_str());
            showMessage("Tarnby's editor is not installed.");
            return;
        }
        mProgram = program;
        spawnEditor(program);
    }

    ~TarnbyUI() override { endEditor(); }

    uintptr_t getNativeWindowHandle() const noexcept override { return mWindow; }

protected:
    void parameterChanged(uint32_t index, float value) override {
        if (index >= kValues || !std::isfinite(value)) return;
        // What the editor itself set comes back from the host unchanged.
        if (value == mKnown[index]) return;
        mKnown[index] = value;
        mDirty[index] = true;
    }

    void programLoaded(uint32_t) override {
        // The host reports the preset's values one by one; nothing else to do.
    }

    void stateChanged(const char*, const char*) override {}

    // A floating editor is a window of the editor's own: hiding it ends the
    // editor, showing it again starts a new one, which gets every value.
    void visibilityChanged(bool visible) override {
        if (isEmbed() || mProgram.empty()) return;
        if (!visible) {
            stopEditor();
        } else if (mChild <= 0) {
            mGreeted = mReady = false;
            mReader = editorlink::LineReader();
            spawnEditor(mProgram);
        }
    }

    void uiIdle() override {
        handleWindowEvents();
        if (mChild <= 0) return;
        if (childEnded()) {
            forgetChild();
            endGestures();
            closeConnection();
            return;
        }
        receive();
        if (mReady) sendChanges();
        write();
    }

private:
    // Our own child of the host's window, the size of the editor, which the
    // editor's window goes into. xcb reports a failed request to the caller
    // instead of to a process-wide handler that belongs to the host.
    bool makeWindow() {
        mConnection = xcb_connect(nullptr, nullptr);
        if (mConnection == nullptr || xcb_connection_has_error(mConnection)) {
            d_stderr2("Tarnby: cannot open the display for the editor");
            return false;
        }
        const xcb_setup_t* setup = xcb_get_setup(mConnection);
        xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
        xcb_window_t window = xcb_generate_id(mConnection);
        uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE};
        xcb_void_cookie_t made = xcb_create_window_checked(
            mConnection, XCB_COPY_FROM_PARENT, window, static_cast<xcb_window_t>(getParentWindowHandle()), 0, 0,
            DISTRHO_UI_DEFAULT_WIDTH, DISTRHO_UI_DEFAULT_HEIGHT, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
            XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        if (xcb_generic_error_t* error = xcb_request_check(mConnection, made)) {
            free(error);
            d_stderr2("Tarnby: cannot make the editor's window inside the host's");
            return false;
        }
        xcb_map_window(mConnection, window);
        xcb_flush(mConnection);
        mWindow = window;
        return true;
    }

    // A line of text in our window where the editor would be.
    void showMessage(const char* text) {
        if (mConnection == nullptr || mWindow == 0) return;
        xcb_font_t font = xcb_generate_id(mConnection);
        xcb_open_font(mConnection, font, 5, "fixed");
        const xcb_setup_t* setup = xcb_get_setup(mConnection);
        xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
        xcb_gcontext_t gc = xcb_generate_id(mConnection);
        uint32_t values[] = {screen->white_pixel, screen->black_pixel, font};
        xcb_create_gc(mConnection, gc, static_cast<xcb_window_t>(mWindow),
                      XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, values);
        mMessage = text;
        mMessageGc = gc;
        xcb_close_font(mConnection, font);
        drawMessage();
    }
    void drawMessage() {
        if (mMessage.empty()) return;
        xcb_image_text_8(mConnection, static_cast<uint8_t>(mMessage.size()), static_cast<xcb_window_t>(mWindow),
                         mMessageGc, 20, 30, mMessage.c_str());
        xcb_flush(mConnection);
    }

    void spawnEditor(const std::string& program) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
            d_stderr2("Tarnby: cannot connect to the editor: %s", strerror(errno));
            return;
        }
        // The editor's end away from 3, so that its dup to 3 is never onto
        // itself (a dup onto itself would keep close-on-exec set).
        int child = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        ::close(sv[1]);
        if (child < 0) {
            ::close(sv[0]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, child, 3);
        // Nothing of the host's: its sockets, pipes and files stay its own.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        // A host's blocked or ignored signals are not the editor's.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::string window = std::to_string(static_cast<unsigned long>(mWindow));
        const char* argv[] = {program.c_str(), "--embed", window.c_str(), "--ipc", "3", nullptr};
        pid_t pid = -1;
        int spawned =
            posix_spawn(&pid, program.c_str(), &actions, &attributes, const_cast<char* const*>(argv), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(child);
        if (spawned != 0) {
            ::close(sv[0]);
            d_stderr2("Tarnby: cannot run the editor %s: %s", program.c_str(), strerror(spawned));
            showMessage("Tarnby's editor cannot be started.");
            return;
        }
        mChild = pid;
        // A handle on this very process: a host that reaps children of its
        // own (a SIGCHLD handler calling waitpid) frees the number for reuse,
        // and a signal by number could then reach some other process.
        mPidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        mFd = sv[0];
        mOut = editorlink::hello();
    }

    // True once the editor has exited (reaped here, or by the host).
    bool childEnded() {
        if (mChild <= 0) return true;
        int status = 0;
        pid_t got = waitpid(mChild, &status, WNOHANG);
        if (got == mChild || (got < 0 && errno == ECHILD)) {
            mReaped = true;
            return true;
        }
        if (mPidFd >= 0) {
            pollfd p = {mPidFd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                // Gone: reaped now, or by the host already.
                mReaped = true;
                waitpid(mChild, &status, WNOHANG);
                return true;
            }
        }
        return false;
    }

    void signalChild(int signal) {
        if (mReaped) return;
        if (mPidFd >= 0)
            syscall(SYS_pidfd_send_signal, mPidFd, signal, nullptr, 0);
        else
            kill(mChild, signal);
    }

    void forgetChild() {
        if (mPidFd >= 0) ::close(mPidFd);
        mPidFd = -1;
        mChild = -1;
        mReaped = false;
    }

    void closeConnection() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

    // The editor process only: the connection closed first (an editor exits
    // on that by itself), then SIGTERM, and SIGKILL for one that does not go
    // within half a second.
    void stopEditor() {
        endGestures();
        closeConnection();
        if (mChild > 0 && !childEnded()) {
            signalChild(SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + kTerminateWait;
            while (!childEnded() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!childEnded()) {
                signalChild(SIGKILL);
                // Reaped once it is gone; never a wait without an end.
                auto killed = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
                while (!childEnded() && std::chrono::steady_clock::now() < killed)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        forgetChild();
    }

    void endEditor() {
        stopEditor();
        if (mConnection != nullptr) {
            if (mMessageGc != 0) xcb_free_gc(mConnection, mMessageGc);
            // The host may have destroyed its window, and ours with it,
            // already: a checked request keeps the error ours.
            if (mWindow != 0) free(xcb_request_check(mConnection, xcb_destroy_window_checked(mConnection, mWindow)));
            xcb_disconnect(mConnection);
            mConnection = nullptr;
        }
        mWindow = 0;
    }

    // Our window shows the message, when there is one, whenever it is exposed.
    void handleWindowEvents() {
        if (mConnection == nullptr) return;
        while (xcb_generic_event_t* event = xcb_poll_for_event(mConnection)) {
            if ((event->response_type & 0x7f) == XCB_EXPOSE) drawMessage();
            free(event);
        }
    }

    void receive() {
        char bytes[16384];
        size_t total = 0;
        while (mFd >= 0 && total < kReadPerIdle) {
            ssize_t n = read(mFd, bytes, sizeof bytes);
            if (n > 0) {
                total += static_cast<size_t>(n);
                mReader.append(bytes, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                // The editor is going; uiIdle() reaps it.
                endGestures();
                closeConnection();
            }
            break;
        }
        std::string line, why;
        for (;;) {
            editorlink::LineReader::Result r = mReader.next(line, why);
            if (r == editorlink::LineReader::Result::None) break;
            editorlink::Message m;
            if (r == editorlink::LineReader::Result::Refused) {
                refused("", why);
            } else if (!editorlink::parse(line, editorlink::Sender::Editor, m, why)) {
                refused(line, why);
            } else if (!mGreeted && m.kind != editorlink::Kind::Hello) {
                refused(line, "the editor has not said hello yet");
            } else {
                apply(m);
            }
        }
    }

    void apply(const editorlink::Message& m) {
        switch (m.kind) {
        case editorlink::Kind::Hello:
            if (m.version != editorlink::kVersion) {
                d_stderr2("Tarnby: the editor speaks version %d of the editor protocol, the plug-in %d", m.version,
                          editorlink::kVersion);
                closeConnection();
                return;
            }
            mGreeted = true;
            return;
        case editorlink::Kind::Ready:
            // Everything the editor has to show, then changes as they come.
            mReady = true;
            for (uint32_t i = 0; i < kValues; ++i) mDirty[i] = std::isfinite(mKnown[i]);
            return;
        case editorlink::Kind::Set: edit(kTarnbyFirstUnitParameter + m.id, hostValue(m.id, m.value)); return;
        case editorlink::Kind::Band: edit(kTarnbyFirstBand + m.id, m.value); return;
        case editorlink::Kind::Begin: grab(kTarnbyFirstUnitParameter + m.id, true); return;
        case editorlink::Kind::End: grab(kTarnbyFirstUnitParameter + m.id, false); return;
        case editorlink::Kind::BandBegin: grab(kTarnbyFirstBand + m.id, true); return;
        case editorlink::Kind::BandEnd: grab(kTarnbyFirstBand + m.id, false); return;
        case editorlink::Kind::State: return; // parse() lets through only what the editor sends
        }
    }

    // A change from the editor, as the host's own controls would make it;
    // outside a gesture it is one of its own.
    void edit(uint32_t index, float value) {
        if (value == mKnown[index]) return;
        mKnown[index] = value;
        mDirty[index] = false;
        const bool alone = !mGrabbed[index];
        if (alone) editParameter(index, true);
        setParameterValue(index, value);
        if (alone) editParameter(index, false);
    }

    void grab(uint32_t index, bool started) {
        if (mGrabbed[index] == started) return;
        mGrabbed[index] = started;
        editParameter(index, started);
    }

    void endGestures() {
        for (uint32_t i = 0; i < kValues; ++i)
            if (mGrabbed[i]) grab(i, false);
    }

    void sendChanges() {
        for (uint32_t i = 0; i < kValues && mOut.size() < kMaxPendingOutput; ++i) {
            if (!mDirty[i]) continue;
            mDirty[i] = false;
            if (i < kTarnbyFirstBand)
                mOut += editorlink::set(i, unitValue(i, mKnown[i]));
            else
                mOut += editorlink::band(i - kTarnbyFirstBand, mKnown[i]);
        }
    }

    void write() {
        while (mFd >= 0 && !mOut.empty()) {
            ssize_t n = send(mFd, mOut.data(), mOut.size(), MSG_NOSIGNAL);
            if (n > 0) {
                mOut.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            closeConnection();
        }
    }

    void refused(const std::string& line, const std::string& why) {
        ++mRefusals;
        if (mRefusals <= kReportedRefusals)
            d_stderr2("Tarnby: refused a line from the editor (%s)%s%s", why.c_str(), line.empty() ? "" : ": ",
                      line.empty() ? "" : editorlink::quoted(line).c_str());
        else if (mRefusals == kReportedRefusals + 1)
            d_stderr2("Tarnby: refusing more lines from the editor; no longer reporting them");
    }

    xcb_connection_t* mConnection = nullptr;
    uintptr_t mWindow = 0; // ours, inside the host's; 0 when floating
    xcb_gcontext_t mMessageGc = 0;
    std::string mMessage;
    std::string mProgram; // tarnby-edit, once found
    pid_t mChild = -1;
    int mPidFd = -1;
    bool mReaped = false;
    int mFd = -1;
    bool mGreeted = false, mReady = false;
    editorlink::LineReader mReader;
    std::string mOut;
    unsigned mRefusals = 0;
    // Host values by plug-in index: what both sides are known to hold.
    float mKnown[kValues];
    bool mDirty[kValues] = {};
    bool mGrabbed[kValues] = {};

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TarnbyUI)
};

UI* createUI() { return new TarnbyUI(); }

END_NAMESPACE_DISTRHO
