// tarnby-edit --embed as a plug-in runs it: a host window of the test's own
// on a private Xvfb, the test playing the plug-in's end of the socket, and
// the pointer driven by xdotool the way a user would drive it.
#include "EditorProtocol.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// After everything else: Xlib's macros (None, Bool, Status) clash with names
// in other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None

// Runs the real tarnby-edit as a child process inside a window the test owns and checks it by
// three routes: the messages on the socket, the pixels read back from the host window, and the
// child's exit status and stderr. The usual path is open, which spawns the editor, sends the
// hello, waits for Ready and then for a picture; after that a test drags the slider or sends
// values. No thread reads the socket: messages arrive while waitFor, collect or ended runs, so one
// of these must come before a look at the message list. The X server is shared by the suite, while
// each test gets its own display connection and host window.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using editorlink::Kind;
using editorlink::Message;

// The size the editor's window must have. The host window is 800 by 480, so a picture of this area
// stays inside it; XGetImage fails for a rectangle that reaches outside the window.
constexpr int kEditorWidth = 760;
constexpr int kEditorHeight = 440;
// The id that stands for Feedback in protocol lines, as in "set 4 1e40".
constexpr unsigned kFeedback = 4;

// The Feedback slider in the editor's window, in X coordinates (from the top
// left): the layout puts its 220-pixel track at x 102 and its middle 165
// from the top.
constexpr int kFeedbackLeft = 102;
// With the left end at 102 the track ends at x 322 and its middle is at 212; the drags below are
// reckoned from these.
constexpr int kFeedbackWidth = 220;
constexpr int kFeedbackY = 165;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The child's environment is this process's own with DISPLAY replaced. The result holds the
// strings that Pointers refers to, so the caller has to keep it until the spawn call has returned.
std::vector<std::string> Environment(const std::string& display)
{
    std::vector<std::string> environment;
    bool haveLeakOptions = false;
    for (char** e = environ; *e != nullptr; ++e) {
        // Dropped rather than left beside the new entry: with two DISPLAY entries the child could
        // find the inherited one first and draw on the user's screen.
        if (strncmp(*e, "DISPLAY=", 8) == 0) continue;
        // LSAN_OPTIONS given from outside is kept as it is; the default below is added when there
        // is none.
        haveLeakOptions = haveLeakOptions || strncmp(*e, "LSAN_OPTIONS=", 13) == 0;
        environment.push_back(*e);
    }
    environment.push_back("DISPLAY=" + display);
    // In the sanitizer build the program leaks what GNUstep leaks.
    if (!haveLeakOptions)
        environment.push_back(std::string("LSAN_OPTIONS=print_suppressions=0:suppressions=") +
                              TARNBY_TEST_LSAN_SUPPRESSIONS);
    return environment;
}

// Builds the null-terminated array that posix_spawn wants for arguments and environment. The
// pointers lead into the given strings, which must neither change nor go away while the array is
// in use.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The plug-in's end: spawns tarnby-edit on a socket and reads what it sends.
class EditorPeer {
public:
    // mPid is -1 once ended() has reaped the child. The test for > 0 matters, because kill(-1,
    // ...) would signal every process the user may signal. The waitpid after the kill leaves no
    // zombie behind.
    ~EditorPeer()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mFd >= 0) close(mFd);
        if (!mErrorsPath.empty()) unlink(mErrorsPath.c_str());
    }

    // Starts the editor with its end of the socket as descriptor 3, the number given to --ipc. On
    // failure it returns false with the reason in why; whatever was opened by then is left to the
    // destructor.
    bool spawn(const std::string& display, const std::string& window, std::string& why)
    {
        int sv[2];
        // Close-on-exec keeps the test's end out of other programs it starts. A copy held
        // elsewhere would keep the connection open after closeConnection().
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
            why = strerror(errno);
            return false;
        }
        mFd = sv[0];
        // Non-blocking, so that pump() can read until nothing is left and send() can give up after
        // its time limit.
        fcntl(mFd, F_SETFL, fcntl(mFd, F_GETFL) | O_NONBLOCK);
        // Moved out of the way, so that the dup to 3 never lands on itself.
        int child = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        close(sv[1]);
        // The process id in the name keeps test programs that run at the same time from writing to
        // one file.
        mErrorsPath = "/tmp/tarnby-embed-test-" + std::to_string(getpid()) + "-" + std::to_string(child) + ".txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, mErrorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // dup2 clears close-on-exec on the new descriptor, so 3 survives the exec.
        posix_spawn_file_actions_adddup2(&actions, child, 3);
        // Must come after the dup2: the source descriptor is 10 or higher and would be closed here
        // before it was copied.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        std::vector<std::string> args = {
            TARNBY_TEST_STAGE_BIN "/tarnby-edit", "--embed", window, "--ipc", "3", "--component",
            TARNBY_TEST_COMPONENT_BUNDLE};
        std::vector<std::string> environment = Environment(display);
        std::vector<char*> argv = Pointers(args), envp = Pointers(environment);
        int spawned = posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // Now the editor alone holds its end, so its death shows as the end of the stream on the
        // test's end.
        close(child);
        // posix_spawn returns the error number instead of setting errno. What it leaves in mPid
        // after a failure is unspecified, hence the reset that keeps the destructor from
        // signalling a stray process.
        if (spawned != 0) {
            mPid = -1;
            why = std::string("cannot run tarnby-edit: ") + strerror(spawned);
            return false;
        }
        return true;
    }

    // Writes the whole text, in pieces when the socket is full, for at most 5 seconds. The ASSERT
    // leaves this function alone; the calling test goes on with the failure recorded.
    void send(const std::string& text)
    {
        size_t done = 0;
        auto start = Clock::now();
        while (done < text.size() && Seconds(start) < 5) {
            // Without MSG_NOSIGNAL a write to an editor that has ended would raise SIGPIPE and
            // take the test program down.
            ssize_t n = ::send(mFd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                // Waits for room for at most 50 ms, so that the time limit in the loop condition
                // is looked at again.
                pollfd p = {mFd, POLLOUT, 0};
                poll(&p, 1, 50);
            }
        }
        ASSERT_EQ(text.size(), done) << "the editor does not read";
    }

    // Reads until done() holds or the time is up; returns done().
    bool waitFor(const std::function<bool()>& done, double seconds = 20)
    {
        auto start = Clock::now();
        for (;;) {
            // Reading comes before the check, and the check before the clock, so a message that
            // arrives in the last round still counts.
            pump(20);
            if (done()) return true;
            if (Seconds(start) > seconds) return false;
        }
    }
    // Reads for this long, whatever comes.
    void collect(double seconds)
    {
        // A condition that never holds makes waitFor use up its whole time.
        waitFor([] { return false; }, seconds);
    }

    bool has(Kind kind) const
    {
        for (const Message& m : messages)
            if (m.kind == kind) return true;
        return false;
    }
    // The value of the last `set id` (NAN when none came).
    float lastSet(unsigned id) const
    {
        // NAN compares unequal to everything, so an expectation on the value fails when no such
        // message came.
        float value = NAN;
        for (const Message& m : messages)
            if (m.kind == Kind::Set && m.id == id) value = m.value;
        return value;
    }
    size_t count(Kind kind, unsigned id) const
    {
        size_t n = 0;
        for (const Message& m : messages) n += m.kind == kind && m.id == id;
        return n;
    }

    // Waits for the child to end; true with its exit status when it did.
    bool ended(double seconds, int& exitCode)
    {
        auto start = Clock::now();
        while (Seconds(start) < seconds) {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                // Reaped: the pid may now be given to another process, so the destructor must not
                // signal it.
                mPid = -1;
                // A death by signal is told apart from an exit as in a shell: signal 11 gives 139,
                // which cannot pass for exit code 0.
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            // Reading goes on while waiting, so a child that still writes does not block on a full
            // socket, and its last messages are kept.
            pump(10);
        }
        return false;
    }

    // The -1 makes pump() sleep instead of polling and keeps the destructor from closing the
    // descriptor twice. Nothing can be sent after this.
    void closeConnection()
    {
        close(mFd);
        mFd = -1;
    }

    // Reads the file afresh on each call, so it gives what the child has written to stderr so far.
    // The file goes with this object.
    std::string errors() const
    {
        std::ifstream in(mErrorsPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    pid_t pid() const { return mPid; }

    // In the order of arrival and not cleared between steps: after a second drag the count of End
    // messages is 2, not 1.
    std::vector<Message> messages;
    std::vector<std::string> refusals; // lines that did not parse

private:
    // Waits for input for up to the given time, then takes all that is there and sorts each
    // complete line into messages or refusals.
    void pump(int milliseconds)
    {
        if (mFd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            return;
        }
        pollfd p = {mFd, POLLIN, 0};
        // 0 is a timeout and a negative result an error such as an interrupting signal; the
        // callers' loops come back in either case.
        if (poll(&p, 1, milliseconds) <= 0) return;
        char bytes[4096];
        // The read loop ends on 0, the end of the stream, as well as on -1, which a non-blocking
        // socket gives when it is empty.
        ssize_t n;
        while ((n = read(mFd, bytes, sizeof bytes)) > 0) mReader.append(bytes, static_cast<size_t>(n));
        std::string line, why;
        editorlink::LineReader::Result r;
        while ((r = mReader.next(line, why)) != editorlink::LineReader::Result::None) {
            Message m;
            // When the reader reports something other than a line, parse is not called and why
            // stays as the reader left it for the refusal text.
            if (r == editorlink::LineReader::Result::Line &&
                editorlink::parse(line, editorlink::Sender::Editor, m, why)) {
                messages.push_back(m);
            } else {
                refusals.push_back(line + ": " + why);
            }
        }
    }

    pid_t mPid = -1;
    int mFd = -1;
    std::string mErrorsPath;
    // Lives as long as the connection, because one read may end in the middle of a line and the
    // next bring the rest.
    editorlink::LineReader mReader;
};

// A file that cannot be opened gives an empty string, so callers have to check for that.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs xdotool with these arguments on the display; true when it succeeded.
bool Xdotool(const std::string& display, const std::vector<std::string>& arguments)
{
    std::vector<std::string> args = {"xdotool"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = Environment(display);
    std::vector<char*> argv = Pointers(args), envp = Pointers(environment);
    pid_t child = -1;
    if (posix_spawnp(&child, "xdotool", nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    int status = 0;
    // Blocks until xdotool has ended, its own sleeps included, so a drag is over when the call
    // returns.
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class EmbeddedEditor : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sServer = new XvfbServer;
        if (!sServer->start()) {
            // Kept as text rather than reported here: SetUp skips each test with this reason when
            // there is no server.
            sSkip = "no X server: " + sServer->error();
            return;
        }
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
        // A plain background: a host window without an editor shows a single colour, which is what
        // makes the colour count a sign of the editor.
        attributes.background_pixel = 0x203040;
        mHost = XCreateWindow(mDisplay, DefaultRootWindow(mDisplay), mHostX, mHostY, 800, 480, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWBackPixel, &attributes);
        XStoreName(mDisplay, mHost, "test host");
        XMapWindow(mDisplay, mHost);
        // The editor connects to the server by itself. The sync makes sure that the window exists
        // before its id is handed over.
        XSync(mDisplay, False);
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed SetUp, when there may be no display. mHost
        // is 0 when a test has destroyed the window itself.
        if (mDisplay != nullptr) {
            if (mHost != 0) XDestroyWindow(mDisplay, mHost);
            XCloseDisplay(mDisplay);
        }
    }

    // Spawns the editor into the host window and waits for it to be up.
    void open(EditorPeer& peer)
    {
        std::string why;
        ASSERT_TRUE(peer.spawn(sServer->display(), std::to_string(mHost), why)) << why;
        peer.send(editorlink::hello());
        ASSERT_TRUE(peer.waitFor([&] { return peer.has(Kind::Ready); })) << peer.errors();
        // The size is checked first so that the elements can be read; the hello has to come ahead
        // of everything else.
        ASSERT_TRUE(peer.messages.size() >= 2 && peer.messages[0].kind == Kind::Hello &&
                    peer.messages[0].version == editorlink::kVersion);
        // The first picture takes a moment after the window is mapped.
        waitForPicture();
    }

    // Polls until 32 colours are seen or 10 seconds are over. It reports no failure itself; a test
    // that needs the picture checks for it.
    void waitForPicture()
    {
        auto start = Clock::now();
        while (colours() < 32 && Seconds(start) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The host window's pixels in the editor's area, 0xRRGGBB row by row.
    std::vector<unsigned long> picture(int x = 0, int y = 0, int w = kEditorWidth, int h = kEditorHeight)
    {
        std::vector<unsigned long> pixels;
        // The image includes what child windows show inside the rectangle, and so the editor's
        // drawing. A failure gives an empty vector, which colours() counts as 0.
        XImage* image = XGetImage(mDisplay, mHost, x, y, w, h, AllPlanes, ZPixmap);
        if (image == nullptr) return pixels;
        // The mask drops whatever stands above the 24 colour bits, so equal colours compare equal.
        for (int row = 0; row < h; ++row)
            for (int column = 0; column < w; ++column) pixels.push_back(XGetPixel(image, column, row) & 0xffffff);
        XDestroyImage(image);
        return pixels;
    }
    size_t colours()
    {
        std::vector<unsigned long> pixels = picture();
        return std::set<unsigned long>(pixels.begin(), pixels.end()).size();
    }
    // The Feedback slider's strip.
    std::vector<unsigned long> feedbackSlider()
    {
        // The track with 10 pixels to spare on each side: x 92 to 331, y 155 to 174.
        return picture(kFeedbackLeft - 10, kFeedbackY - 10, kFeedbackWidth + 20, 20);
    }

    // A press at from, a move to `to` and a release, in the host window's
    // coordinates (x only: along the Feedback slider).
    void drag(int from, int to)
    {
        // xdotool takes coordinates on the screen, so the window's place is added: with the host
        // at (40, 30) the slider's middle height is 195.
        int y = mHostY + kFeedbackY;
        // The stop halfway gives a movement with the button held: drag(122, 362) passes 242. With
        // from equal to to, the whole is a click.
        ASSERT_TRUE(Xdotool(sServer->display(), {"mousemove",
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
        // drag() reckons from these, so they have to follow the window.
        mHostX = x;
        mHostY = y;
        XMoveWindow(mDisplay, mHost, x, y);
        XSync(mDisplay, False);
    }

    static XvfbServer* sServer;
    static std::string sSkip;
    Display* mDisplay = nullptr;
    Window mHost = 0;
    int mHostX = 40, mHostY = 30;
};

XvfbServer* EmbeddedEditor::sServer = nullptr;
std::string EmbeddedEditor::sSkip;

TEST_F(EmbeddedEditor, DrawsInsideTheHostWindowAndShowsNoOtherWindow)
{
    EditorPeer peer;
    open(peer);
    EXPECT_GT(colours(), 32u) << "the host window shows no editor";

    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(mDisplay, mHost, &root, &parent, &children, &count));
    // The editor must have made exactly one window in the host; children[0] below rests on this.
    ASSERT_EQ(1u, count);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(mDisplay, children[0], &attributes));
    XFree(children);
    EXPECT_EQ(0, attributes.x);
    EXPECT_EQ(0, attributes.y);
    EXPECT_EQ(kEditorWidth, attributes.width);
    EXPECT_EQ(kEditorHeight, attributes.height);
    EXPECT_EQ(IsViewable, attributes.map_state);

    // No menu, no application icon: the host's is the only window shown.
    ASSERT_TRUE(XQueryTree(mDisplay, DefaultRootWindow(mDisplay), &root, &parent, &children, &count));
    // The children of the root window are the top-level windows. Unmapped ones are left out, since
    // a toolkit may keep windows it does not show.
    std::vector<Window> shown;
    for (unsigned i = 0; i < count; ++i)
        if (XGetWindowAttributes(mDisplay, children[i], &attributes) && attributes.map_state == IsViewable)
            shown.push_back(children[i]);
    XFree(children);
    EXPECT_EQ(std::vector<Window>{mHost}, shown);
    // The text after << is evaluated when the check fails, that is, when there is a first refusal
    // to show.
    EXPECT_TRUE(peer.refusals.empty()) << peer.refusals[0];
}

TEST_F(EmbeddedEditor, DragSendsAGestureAndTheValueUnderThePointerAlsoAfterTheHostWindowMoved)
{
    EditorPeer peer;
    open(peer);
    // To the right end and beyond: the maximum.
    drag(kFeedbackLeft + 20, kFeedbackLeft + kFeedbackWidth + 40);
    ASSERT_TRUE(peer.waitFor([&] { return peer.count(Kind::End, kFeedback) == 1; }, 5)) << peer.errors();
    // The pointer went to x 362, 40 beyond the track's end, so the value has to be held at the
    // maximum exactly.
    EXPECT_EQ(127.0f, peer.lastSet(kFeedback));
    // begin, the values, end: in that order, and nothing of it for others.
    size_t begin = 0, end = 0, firstSet = 0, lastSet = 0;
    for (size_t i = 0; i < peer.messages.size(); ++i) {
        const Message& m = peer.messages[i];
        if (m.kind == Kind::Begin && m.id == kFeedback) begin = i;
        if (m.kind == Kind::End && m.id == kFeedback) end = i;
        if (m.kind == Kind::Set && m.id == kFeedback) {
            // 0 can stand for "none yet" because open() has checked that message 0 is the hello.
            // Without any set, firstSet stays 0 and the comparison with begin fails.
            if (firstSet == 0) firstSet = i;
            lastSet = i;
        }
        if (m.kind == Kind::Set) {
            EXPECT_EQ(kFeedback, m.id);
        }
    }
    EXPECT_LT(begin, firstSet);
    EXPECT_LT(lastSet, end);

    // The host moves its window; a click in the middle of the track then
    // sets the middle value, not one off by how far the window went.
    moveHost(310, 260);
    // Time for the editor to learn of the move before the pointer goes to the new place.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    drag(kFeedbackLeft + kFeedbackWidth / 2, kFeedbackLeft + kFeedbackWidth / 2);
    ASSERT_TRUE(peer.waitFor([&] { return peer.count(Kind::End, kFeedback) == 2; }, 5)) << peer.errors();
    // The middle of -128 to 127 is -0.5. One pixel is 255 / 220, about 1.16, so 8 allows about 7
    // pixels, while the window has gone 270 to the right.
    EXPECT_NEAR(-0.5f, peer.lastSet(kFeedback), 8.0f);
    EXPECT_TRUE(peer.refusals.empty()) << peer.refusals[0];
}

TEST_F(EmbeddedEditor, ValuesFromThePluginMoveTheControlsAndAreNotSentBack)
{
    EditorPeer peer;
    open(peer);
    peer.send(editorlink::set(kFeedback, -128));
    // Nothing is expected back. The wait lets the slider be drawn and would also catch a value
    // that is echoed.
    peer.collect(0.5);
    std::vector<unsigned long> left = feedbackSlider();
    peer.send(editorlink::set(kFeedback, 127));
    peer.collect(0.5);
    std::vector<unsigned long> right = feedbackSlider();
    EXPECT_NE(left, right) << "the slider did not move";

    // A saved state and a band move: shown, not sent back.
    std::string xml = ReadFile(TARNBY_TEST_PRESETS_DIR "/dub-loop.aupreset");
    ASSERT_FALSE(xml.empty());
    std::vector<unsigned long> before = picture();
    peer.send(editorlink::state(xml));
    peer.send(editorlink::band(2, 0.25f));
    peer.collect(0.7);
    EXPECT_NE(before, picture()) << "the state changed nothing shown";
    // Goes through everything since the start, so an echo of the two values sent earlier would be
    // found too.
    for (const Message& m : peer.messages) {
        EXPECT_NE(Kind::Set, m.kind) << "set " << m.id << " " << m.value;
        EXPECT_NE(Kind::Band, m.kind) << "band " << m.id << " " << m.value;
    }
    EXPECT_EQ(std::string::npos, peer.errors().find("refused")) << peer.errors();
}

TEST_F(EmbeddedEditor, MalformedLinesAreRefusedAndTheEditorGoesOn)
{
    EditorPeer peer;
    open(peer);
    peer.send(editorlink::set(kFeedback, -128));
    peer.collect(0.3);
    std::vector<unsigned long> left = feedbackSlider();
    // Each is wrong in its own way, among them an unknown id, an unfinished property list, a
    // missing argument and a number too large for a float.
    const char* bad[] = {"set 4 nan", "set 99 1", "ready", "state <plist", "wobble", "band 2", "set 4 1e40"};
    for (const char* line : bad) peer.send(std::string(line) + "\n");
    // One line of 300 KiB; it must count as one refusal, not as one for each piece that is read.
    peer.send(std::string(300 * 1024, 'z') + "\n");
    peer.send(editorlink::set(kFeedback, 127));
    peer.collect(0.5);
    EXPECT_NE(left, feedbackSlider()) << "a good line after the bad ones was not applied";
    std::string errors = peer.errors();
    size_t refused = 0;
    for (size_t at = errors.find("refused a line"); at != std::string::npos; at = errors.find("refused a line", at + 1))
        ++refused;
    // Seven short lines and the long one make 8.
    EXPECT_EQ(std::size(bad) + 1, refused) << errors;
    EXPECT_NE(std::string::npos, errors.find("'wobble'")) << errors;
    EXPECT_NE(std::string::npos, errors.find("not a property list")) << errors;
    int exitCode = -1;
    // Here false is the good result: the editor is still running.
    EXPECT_FALSE(peer.ended(0.1, exitCode));
}

TEST_F(EmbeddedEditor, EndsWhenTheConnectionClosesOrTheHostWindowGoes)
{
    // The closed connection comes first, as the other round leaves no host window to open an
    // editor in.
    for (bool destroyWindow : {false, true}) {
        SCOPED_TRACE(destroyWindow ? "host window destroyed" : "connection closed");
        EditorPeer peer;
        open(peer);
        if (destroyWindow) {
            XDestroyWindow(mDisplay, mHost);
            XSync(mDisplay, False);
            // Keeps TearDown from destroying the window again.
            mHost = 0;
        } else {
            peer.closeConnection();
        }
        int exitCode = -1;
        // The socket is still open when the window is destroyed, so in that round the loss of the
        // window alone has to end the editor.
        ASSERT_TRUE(peer.ended(1.0, exitCode)) << "still running after 1 s";
        EXPECT_EQ(0, exitCode) << peer.errors();
    }
}

TEST_F(EmbeddedEditor, RefusesAnotherProtocolVersionAndBadArguments)
{
    {
        EditorPeer peer;
        std::string why;
        ASSERT_TRUE(peer.spawn(sServer->display(), std::to_string(mHost), why)) << why;
        // Sent by hand instead of through open(), which would wait for a Ready.
        peer.send("hello 2\n");
        int exitCode = -1;
        ASSERT_TRUE(peer.ended(20, exitCode));
        EXPECT_NE(std::string::npos, peer.errors().find("version 2 of the editor protocol")) << peer.errors();
    }
    struct Case {
        std::string window;
        int exitCode;
        const char* message;
    };
    // 12345678 reads as a window id but names no window, exit code 1; "window" is no number at
    // all, exit code 2. No hello is sent, so the editor has to end without one.
    for (const Case& c : {Case{"12345678", 1, "does not exist"}, Case{"window", 2, "X window id"}}) {
        EditorPeer peer;
        std::string why;
        ASSERT_TRUE(peer.spawn(sServer->display(), c.window, why)) << why;
        int exitCode = -1;
        ASSERT_TRUE(peer.ended(20, exitCode)) << c.window;
        EXPECT_EQ(c.exitCode, exitCode) << c.window;
        EXPECT_NE(std::string::npos, peer.errors().find(c.message)) << peer.errors();
    }
}

} // namespace
