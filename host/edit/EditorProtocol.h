// The line protocol between a plug-in and the tarnby-edit it runs as its
// editor (tarnby-edit --embed WINDOW --ipc FD). Plain C++ without
// dependencies: the plug-in's GUI side and tarnby-edit both compile it.
//
// One message per line (UTF-8 only inside a state), fields separated by one space, '\n' at the
// end. Numbers are read and written without the locale (hosts set theirs):
// IDs in plain decimal, values as the shortest text that reads back exactly.
// Both sides open with "hello 1" and close the connection when the other
// side speaks another version. A line that does not parse is refused with a
// message and changes nothing; the connection goes on.
//
//   plug-in -> editor                 editor -> plug-in
//   hello 1                           hello 1
//   state XML   (class-info plist,    ready       (the window is up)
//               escaped: \\ \n \r \t) begin ID    (a slider is grabbed)
//   set ID VALUE                      set ID VALUE
//   band B VALUE                      end ID      (... and let go)
//                                     band B VALUE
//                                     bandbegin B / bandend B
//
// ID is a unit parameter (0..13) and VALUE the unit's own value, not a
// format's normalized one. B is a band (0..4). A band line from the editor
// means that the taps follow as the unit's band rule says: the editor does
// not send them, the plug-in sends back whatever its own taps became. A band
// line from the plug-in leaves the editor's taps alone; the plug-in sends
// every tap that changes.
#ifndef TARNBY_HOST_EDIT_EDITOR_PROTOCOL_H
#define TARNBY_HOST_EDIT_EDITOR_PROTOCOL_H

#include <cstddef>
#include <string>

namespace editorlink {

constexpr int kVersion = 1;
constexpr unsigned kParameters = 14;
constexpr unsigned kBands = 5;
// A class-info plist is a few KiB; a line longer than this is refused.
constexpr size_t kMaxLine = 256 * 1024;

enum class Kind {
    Hello,
    Ready,
    State,
    Set,
    Begin,
    End,
    Band,
    BandBegin,
    BandEnd
};

struct Message {
    Kind kind = Kind::Ready;
    int version = 0;   // Hello
    unsigned id = 0;   // Set, Begin, End: the parameter; Band, BandBegin, BandEnd: the band
    float value = 0;   // Set, Band
    std::string state; // State: the XML as it is, unescaped
};

enum class Sender {
    Plugin,
    Editor
};

// Parses one line without its '\n' as sent by `from`. False with a sentence
// in why when the line is malformed or not one that side sends.
bool parse(const std::string& line, Sender from, Message& out, std::string& why);

// The line for a message, '\n' included.
std::string format(const Message& message);

std::string hello();
std::string ready();
std::string state(const std::string& xml);
std::string set(unsigned id, float value);
std::string begin(unsigned id);
std::string end(unsigned id);
std::string band(unsigned b, float value);
std::string bandBegin(unsigned b);
std::string bandEnd(unsigned b);

// Cuts a byte stream into lines. A line longer than kMaxLine is dropped up to
// its end and reported once, as is a NUL byte inside a line.
class LineReader {
public:
    void append(const char* bytes, size_t count);
    enum class Result {
        None,
        Line,
        Refused
    };
    // Line: the next complete line in line. Refused: a line was dropped, why
    // says so. None: nothing complete yet.
    Result next(std::string& line, std::string& why);

private:
    std::string mBuffer;
    size_t mStart = 0;
    bool mDropping = false; // inside a line too long to keep
    bool mReportDrop = false;
};

// A line quoted for a message: control bytes escaped, cut after 80 bytes.
std::string quoted(const std::string& line);

} // namespace editorlink

#endif
