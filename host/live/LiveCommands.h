// The lines `tarnby live` reads on standard input while it plays. Whatever
// arrives there (a script, a pipe, a file of zeros without a newline) is read
// in constant memory and linear time: a line longer than kMaxLine bytes is
// dropped with one short message and never kept.
#ifndef TARNBY_HOST_LIVE_LIVECOMMANDS_H
#define TARNBY_HOST_LIVE_LIVECOMMANDS_H

#include <cstddef>
#include <functional>
#include <string>

namespace host::live {

class CommandLines {
public:
    static constexpr size_t kMaxLine = 4096;

    // Called with each complete line (without its newline), or with
    // tooLong set once for each line that ran past kMaxLine.
    using Handler = std::function<void(const std::string& line, bool tooLong)>;
    explicit CommandLines(Handler handler) : mHandler(std::move(handler)) { mLine.reserve(kMaxLine); }

    void feed(const char* bytes, size_t size);
    // The end of the input: a last line without a newline still counts.
    void finish();

private:
    Handler mHandler;
    std::string mLine;
    bool mDropping = false;
};

// A line as it may be shown: control bytes (a NUL among them) written as
// \xNN, so that a message is never cut short or garbles the terminal.
std::string printableLine(const std::string& line);

} // namespace host::live

#endif
