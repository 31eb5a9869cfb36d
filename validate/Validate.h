// tarnby validate: a conformance run of an effect component through the
// platform's C calls only, as a host's validator makes it. Each check runs in
// a child process of its own, so that a check that crashes or hangs the unit
// is reported as that check's failure and the run goes on.
#ifndef TARNBY_VALIDATE_VALIDATE_H
#define TARNBY_VALIDATE_VALIDATE_H

#include "Component.h"

#include <string>
#include <vector>

namespace host {
namespace validate {

struct Options {
    double seconds = 10; // length of the concurrency stress
};

// What a check reports while it runs. step() names what it is doing, so that a
// crash or a hang can be told apart; fail() records a reason and the check
// goes on where it can, so that one run lists every fault it saw.
class Report {
public:
    explicit Report(int fd) : mFd(fd) {}
    void step(const std::string& what);
    void fail(const std::string& reason);
    // True when cond holds; otherwise records reason.
    bool expect(bool cond, const std::string& reason) {
        if (!cond) fail(reason);
        return cond;
    }
    // True for noErr; otherwise records "<what>: <status>".
    bool ok(OSStatus status, const std::string& what);
    // The summary shown after PASS.
    void note(const std::string& text) { mNote = text; }
    void finish();
    bool failed() const { return mFailures > 0; }

private:
    void send(char kind, const std::string& text);
    int mFd;
    int mFailures = 0;
    std::string mNote;
};

struct Context {
    const Component& component;
    const Options& options;
};

struct Check {
    const char* name;
    const char* what; // one line, for --list
    void (*run)(const Context&, Report&);
};

// Every check, in the order they run.
const std::vector<Check>& checks();

} // namespace validate

int validateCommand(const std::vector<std::string>& args);

} // namespace host

#endif
