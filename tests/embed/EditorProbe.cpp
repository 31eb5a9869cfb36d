// For the tests that run a real host: finds the editor's window inside the
// host's on the display and prints, as NAME=VALUE lines a shell can read,
// where it is on the screen, how many colours it shows, and the value the
// Feedback slider's knob stands at (read from the pixels).
//   editor-probe [--png FILE]   exit 1 when no editor window is shown
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kWidth = 760, kHeight = 440;
// The Feedback slider: its track from x 102, 220 wide, 165 from the top; a
// values -128..127.
constexpr int kTrackLeft = 102, kTrackWidth = 220, kRow = 165;

// A shown window of tarnby-edit's of the editor's size that is not a
// top-level one: the editor inside a host.
Window Find(Display* d, Window w, int depth)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XWindowAttributes a;
        XClassHint hint = {nullptr, nullptr};
        if (depth > 0 && XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.width == kWidth &&
            a.height == kHeight && XGetClassHint(d, children[i], &hint)) {
            if (hint.res_name != nullptr && std::strcmp(hint.res_name, "tarnby-edit") == 0) found = children[i];
        }
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        if (found == 0) found = Find(d, children[i], depth + 1);
    }
    if (children != nullptr) XFree(children);
    return found;
}

bool WritePng(const char* path, XImage* image);

} // namespace

int main(int argc, char** argv)
{
    const char* png = (argc == 3 && std::strcmp(argv[1], "--png") == 0) ? argv[2] : nullptr;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        fprintf(stderr, "editor-probe: no display\n");
        return 2;
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window editor = Find(d, DefaultRootWindow(d), 0);
    if (editor == 0) return 1;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, editor, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    XImage* image = XGetImage(d, editor, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (image == nullptr) return 1;
    std::set<unsigned long> colours;
    for (int r = 0; r < kHeight; ++r)
        for (int c = 0; c < kWidth; ++c) colours.insert(XGetPixel(image, c, r) & 0xffffff);
    // The knob is what differs from the track's own grey inside its border.
    const unsigned long track = XGetPixel(image, kTrackLeft + 1, kRow) & 0xffffff;
    int first = -1, last = -1;
    for (int c = kTrackLeft + 1; c < kTrackLeft + kTrackWidth - 2; ++c) {
        if ((XGetPixel(image, c, kRow) & 0xffffff) != track) {
            if (first < 0) first = c;
            last = c;
        }
    }
    printf("editor_x=%d\neditor_y=%d\ncolours=%zu\n", x, y, colours.size());
    if (first >= 0) {
        double knob = last - first + 1;
        double centre = (first + last) / 2.0;
        double value = -128.0 + (centre - kTrackLeft - knob / 2.0) / (kTrackWidth - knob) * 255.0;
        printf("feedback=%.0f\n", value);
    }
    if (png != nullptr && !WritePng(png, image)) return 2;
    XDestroyImage(image);
    return 0;
}

namespace {

// An uncompressed PNG (stored deflate blocks): enough for a picture in a log.
unsigned long Crc(const unsigned char* p, size_t n, unsigned long crc = 0xffffffffUL)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320UL & (0 - (crc & 1)));
    }
    return crc;
}

void Chunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data)
{
    size_t n = data.size();
    unsigned char length[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    out.insert(out.end(), length, length + 4);
    std::vector<unsigned char> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    unsigned long crc = Crc(body.data(), body.size()) ^ 0xffffffffUL;
    unsigned char c[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                          static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
    out.insert(out.end(), c, c + 4);
}

bool WritePng(const char* path, XImage* image)
{
    std::vector<unsigned char> raw;
    for (int r = 0; r < kHeight; ++r) {
        raw.push_back(0);
        for (int c = 0; c < kWidth; ++c) {
            unsigned long p = XGetPixel(image, c, r);
            raw.push_back(static_cast<unsigned char>(p >> 16));
            raw.push_back(static_cast<unsigned char>(p >> 8));
            raw.push_back(static_cast<unsigned char>(p));
        }
    }
    std::vector<unsigned char> z = {0x78, 0x01};
    unsigned long a = 1, b = 0;
    for (size_t at = 0; at < raw.size();) {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<unsigned char>(n));
        z.push_back(static_cast<unsigned char>(n >> 8));
        z.push_back(static_cast<unsigned char>(~n));
        z.push_back(static_cast<unsigned char>(~n >> 8));
        for (size_t i = 0; i < n; ++i) {
            a = (a + raw[at + i]) % 65521;
            b = (b + a) % 65521;
        }
        z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
        at += n;
    }
    unsigned long adler = (b << 16) | a;
    for (int s = 24; s >= 0; s -= 8) z.push_back(static_cast<unsigned char>(adler >> s));
    std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<unsigned char> header = {0, 0, kWidth >> 8, kWidth & 0xff, 0, 0, kHeight >> 8, kHeight & 0xff, 8, 2, 0,
                                         0, 0};
    Chunk(out, "IHDR", header);
    Chunk(out, "IDAT", z);
    Chunk(out, "IEND", {});
    FILE* f = fopen(path, "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    return fclose(f) == 0 && ok;
}

} // namespace
