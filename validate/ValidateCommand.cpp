// tarnby validate: runs every check of Validate*.cpp on a component, each in a
// child process, and prints PASS or FAIL per check with its reasons and a
// summary line last. Exit 1 when any check fails.
#include "Host.h"
#include "Json.h"
#include "Options.h"
#include "Validate.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Set only when the compiler announces AddressSanitizer with __SANITIZE_ADDRESS__, because
// runChild's leak check needs the sanitizer's runtime to link.
#define TARNBY_VALIDATE_LEAK_CHECK 1
#endif

namespace host {
namespace validate {

// Writes one record: a kind letter, the text and a newline. readReports splits on newlines, so
// line breaks inside the text become spaces; send('F', "a\nb") writes "Fa b" and one newline.
void Report::send(char kind, const std::string& text) {
    std::string line(1, kind);
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    // write() may take only part of the record, so the loop goes on from where it stopped. An
    // interrupted call is tried again; on another error the rest of the record is dropped and the
    // caller isn't told.
    while (left > 0) {
        ssize_t n = write(mFd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void Report::step(const std::string& what) { send('S', what); }

void Report::fail(const std::string& reason) {
    // Counted before sending, so failed() is right even if the record can't be written.
    ++mFailures;
    send('F', reason);
}

bool Report::ok(OSStatus status, const std::string& what) {
    if (status == noErr) return true;
    fail(what + ": " + statusText(status));
    return false;
}

// 'D' has to be the last record: outcomeOf treats a child that never sent it as one that ended
// early. The note goes before it, and only when it has text.
void Report::finish() {
    if (!mNote.empty()) send('N', mNote);
    send('D', "");
}

} // namespace validate

namespace {

using namespace validate;

// One check's line in the results. reason holds the joined failures after Fail, the check's note
// (possibly empty) after Pass, and a fixed text after Skip.
struct Outcome {
    std::string name;
    enum {
        Pass,
        Fail,
        Skip
    } result = Pass;
    std::string reason;
};

// sigabbrev_np gives the name without its prefix, "SEGV" for SIGSEGV, and null for a number it has
// no name for, which then shows as "signal" and the number.
std::string signalName(int sig) {
    const char* d = sigabbrev_np(sig);
    return d ? std::string("SIG") + d : "signal " + std::to_string(sig);
}

// In the child: runs the check, reporting into fd, and leaves.
[[noreturn]] void runChild(const Check& check, const Context& ctx, int fd) {
    // The child is a copy of the parent, stopped in the middle of runChecks. An exception that got
    // out of here would unwind into that copied code, so both handlers turn it into a recorded
    // failure.
    Report report(fd);
    try {
        check.run(ctx, report);
    } catch (const std::exception& e) {
        report.fail(std::string("the check stopped: ") + e.what());
    } catch (...) {
        report.fail("the check stopped on an unknown exception");
    }
#ifdef TARNBY_VALIDATE_LEAK_CHECK
    // In a sanitizer build, what a check leaves allocated once its
    // instances are closed is a leak of the unit or of the platform.
    if (__lsan_do_recoverable_leak_check() != 0) report.fail("memory leaked (LeakSanitizer's report is on stderr)");
#endif
    // Comes after the last possible fail(), so that every failure is sent ahead of the closing 'D'
    // record.
    report.finish();
    close(fd);
    // Leave without running the process's exit handlers: they belong to
    // the parent, which goes on with the next check.
    _exit(0);
}

// What a child reported, line by line: its last step, its failures, its note.
struct Reported {
    // failures collects every 'F' record in order, while step and note hold only the latest text.
    // done means that 'D' arrived, and timedOut that the deadline passed first.
    std::vector<std::string> failures;
    std::string step, note;
    bool done = false, timedOut = false;
};

// Reads until end of file, a read error or the deadline. A 'D' record is noted but doesn't end the
// loop; the pipe closing does.
Reported readReports(int fd, double timeoutSeconds) {
    Reported got;
    std::string pending;
    // One deadline for the whole check, not for each record: a check that keeps reporting steps
    // still runs out of time. The steady clock keeps changes to the system time out of it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            got.timedOut = true;
            return got;
        }
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        // Waits at most a second at a time, which also keeps the count within poll's int. When
        // nothing arrives, the loop goes round and works out the remaining time again.
        int r = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file: the child closed its end or died. A crash arrives here too, and
        // only the wait status tells the two apart.
        if (n <= 0) return got;
        // A read can stop in the middle of a record, so the unfinished part waits in pending.
        // After "Sopen\nFba" the step is "open" and "Fba" stays until its newline comes; a part
        // still unfinished at end of file is dropped.
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.empty()) continue;
            std::string text = line.substr(1);
            switch (line[0]) {
            case 'S': got.step = text; break;
            case 'F': got.failures.push_back(text); break;
            case 'N': got.note = text; break;
            case 'D': got.done = true; break;
            }
        }
    }
}

// The check's outcome from what it reported and how its process ended.
Outcome outcomeOf(const std::string& name, Reported got, int wstatus, double timeoutSeconds) {
    Outcome o;
    o.name = name;
    std::vector<std::string>& failures = got.failures;
    std::string during = got.step.empty() ? "" : " (during: " + got.step + ")";
    // The timeout has to be tested first: runIsolated kills a child that ran out of time, so its
    // wait status would otherwise read as a crash with SIGKILL.
    if (got.timedOut) {
        char text[64];
        std::snprintf(text, sizeof text, "no answer within %g s", timeoutSeconds);
        failures.push_back(text + during);
    } else if (WIFSIGNALED(wstatus)) {
        failures.push_back("crashed with " + signalName(WTERMSIG(wstatus)) + during);
    } else if (!got.done || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        failures.push_back("the check ended early (exit status " +
                           std::to_string(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1) + ")" + during);
    }
    // Both the failures a check recorded and the abnormal endings added above count, so a check
    // that recorded nothing but crashed still fails. The note is shown only on a pass.
    if (failures.empty()) {
        o.result = Outcome::Pass;
        o.reason = got.note;
        return o;
    }
    o.result = Outcome::Fail;
    // With eight failures the reason lists six, joined by "; ", and ends in "; and 2 more".
    const size_t shown = 6;
    for (size_t i = 0; i < failures.size() && i < shown; ++i) o.reason += (i ? "; " : "") + failures[i];
    if (failures.size() > shown) o.reason += "; and " + std::to_string(failures.size() - shown) + " more";
    return o;
}

// Runs one check in a child process and reads what it reports.
Outcome runIsolated(const Check& check, const Context& ctx, double timeoutSeconds) {
    int fds[2];
    if (pipe(fds) != 0) throw Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    // Text still in the stdio buffers would be copied into the child by fork and could then be
    // printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw Error(std::string("cannot start a check: ") + std::strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        runChild(check, ctx, fds[1]);
    }
    // The parent has to give up its own write end before it reads. While that stayed open,
    // readReports would never see end of file, and every check would last until its deadline.
    close(fds[1]);
    Reported got = readReports(fds[0], timeoutSeconds);
    close(fds[0]);
    // Without this, the waitpid below would block for as long as the hung child lives.
    if (got.timedOut) kill(pid, SIGKILL);
    int wstatus = 0;
    // Collects the child, so that no zombie is left, and fetches the status outcomeOf needs; a
    // wait broken by a signal is repeated.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return outcomeOf(check.name, std::move(got), wstatus, timeoutSeconds);
}

// Splits at commas and drops empty pieces: "a,,b," gives "a" and "b". Spaces aren't trimmed and
// stay part of the name.
std::vector<std::string> splitNames(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string name = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty()) names.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

// Matches the whole name, case included. The pointer leads into the list that checks() returns;
// null means there is no such check.
const Check* findCheck(const std::string& name) {
    for (const Check& c : checks())
        if (name == c.name) return &c;
    return nullptr;
}

std::string checkNames() {
    std::string list;
    for (const Check& c : checks()) list += (list.empty() ? "" : ", ") + std::string(c.name);
    return list;
}

// Unpacks the major number from the upper 16 bits and the other two from a byte each: 0x00010203
// gives "1.2.3".
std::string versionString(UInt32 v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// The checks see only options, through the reference in Context; the other fields steer the
// command itself.
struct ValidateOptions {
    std::string bundle;
    Options options;
    bool json = false, list = false;
    std::vector<std::string> skip, only;
};

ValidateOptions parseValidateOptions(const std::vector<std::string>& args) {
    ValidateOptions v;
    OptionWalker walk(args, "validate");
    while (walk.next()) {
        if (walk.isPositional()) {
            // The bare argument and --component fill the same field, so giving both is refused
            // just like giving two bundles.
            if (!v.bundle.empty()) throw UsageError("validate takes one bundle");
            v.bundle = walk.positional();
        } else if (walk.is("--component")) {
            if (!v.bundle.empty()) throw UsageError("validate takes one bundle");
            v.bundle = walk.value();
        } else if (walk.is("--seconds")) {
            v.options.seconds = parseFloat("--seconds", walk.value());
            // Written as a negated comparison so that NaN is refused too: NaN > 0 is false.
            if (!(v.options.seconds > 0) || v.options.seconds > 3600)
                throw UsageError("--seconds wants a time above 0 and at most 3600");
        } else if (walk.is("--skip")) {
            for (const std::string& n : splitNames(walk.value())) v.skip.push_back(n);
        } else if (walk.is("--only")) {
            for (const std::string& n : splitNames(walk.value())) v.only.push_back(n);
        } else if (walk.flag("--json")) {
            v.json = true;
        } else if (walk.flag("--list")) {
            v.list = true;
        } else {
            walk.unknown();
        }
    }
    // Runs after the whole command line is read. A misspelt --only name would otherwise match
    // nothing, and the command would run no checks and exit with 0.
    for (const std::vector<std::string>* names : {&v.skip, &v.only})
        for (const std::string& n : *names)
            if (!findCheck(n)) throw UsageError("no check named '" + n + "'; the checks: " + checkNames());
    return v;
}

// The checks asked for, each run isolated (or skipped), each shown as it ends
// unless the answer is JSON.
std::vector<Outcome> runChecks(const ValidateOptions& v, const Context& ctx) {
    std::vector<Outcome> outcomes;
    for (const Check& check : checks()) {
        Outcome o;
        o.name = check.name;
        // The order is that of checks(), whatever order --only gives. A check left out by --only
        // has no outcome and isn't counted; one named by both options is skipped and counted as
        // such.
        bool wanted = v.only.empty() || std::find(v.only.begin(), v.only.end(), check.name) != v.only.end();
        if (!wanted) continue;
        if (std::find(v.skip.begin(), v.skip.end(), check.name) != v.skip.end()) {
            o.result = Outcome::Skip;
            o.reason = "skipped by --skip";
        } else {
            // Every check but the stress runs for a few seconds at most; the
            // bound is there for a unit that hangs.
            double timeout = 120 + 2 * v.options.seconds;
            o = runIsolated(check, ctx, timeout);
        }
        if (!v.json) {
            const char* word = o.result == Outcome::Pass ? "PASS" : o.result == Outcome::Fail ? "FAIL" : "SKIP";
            std::printf("%s %s%s%s\n", word, o.name.c_str(), o.reason.empty() ? "" : ": ", o.reason.c_str());
            // Shows each result before the next check starts, even when stdout is a pipe or a
            // file.
            std::fflush(stdout);
        }
        outcomes.push_back(o);
    }
    return outcomes;
}

struct Tally {
    size_t passed = 0, failed = 0, skipped = 0;
    std::string failedNames;
};

// Each outcome falls under exactly one of the three results, so the counts add up to
// outcomes.size().
Tally tally(const std::vector<Outcome>& outcomes) {
    Tally t;
    for (const Outcome& o : outcomes) {
        if (o.result == Outcome::Pass) ++t.passed;
        if (o.result == Outcome::Skip) ++t.skipped;
        if (o.result == Outcome::Fail) {
            ++t.failed;
            t.failedNames += (t.failedNames.empty() ? "" : ", ") + o.name;
        }
    }
    return t;
}

void printJson(const Component& component, const std::vector<Outcome>& outcomes, const Tally& t) {
    const AudioComponentDescription& d = component.description;
    JsonWriter j;
    j.beginObject();
    j.key("name").string(component.name);
    j.key("type").string(fourCC(d.componentType));
    j.key("subtype").string(fourCC(d.componentSubType));
    j.key("manufacturer").string(fourCC(d.componentManufacturer));
    // The packed number as it stands, not the dotted text of the plain output: 0x00010203 is
    // written as 66051.
    j.key("version").integer(component.version);
    j.key("bundle").string(component.bundlePath);
    j.key("checks").beginArray();
    for (const Outcome& o : outcomes) {
        j.beginObject();
        j.key("name").string(o.name);
        j.key("result").string(o.result == Outcome::Pass ? "pass" : o.result == Outcome::Fail ? "fail" : "skip");
        j.key("reason").string(o.reason);
        j.endObject();
    }
    j.endArray();
    j.key("passed").integer(static_cast<long long>(t.passed));
    j.key("failed").integer(static_cast<long long>(t.failed));
    j.key("skipped").integer(static_cast<long long>(t.skipped));
    j.endObject();
    std::printf("%s\n", j.text().c_str());
}

} // namespace

int validateCommand(const std::vector<std::string>& args) {
    const ValidateOptions v = parseValidateOptions(args);
    // Answered before a component is looked for, so the list can be had without a bundle.
    if (v.list) {
        for (const Check& c : checks()) std::printf("%-18s %s\n", c.name, c.what);
        return 0;
    }

    Component component = locateComponent(v.bundle);
    const AudioComponentDescription& d = component.description;
    std::string codes =
        fourCC(d.componentType) + "/" + fourCC(d.componentSubType) + "/" + fourCC(d.componentManufacturer);
    if (!v.json)
        std::printf("validating %s (%s), version %s, from %s\n", component.name.c_str(), codes.c_str(),
                    versionString(component.version).c_str(),
                    component.bundlePath.empty() ? "the search path" : component.bundlePath.c_str());

    // Context holds references only, so component and v have to outlive runChecks.
    Context ctx{component, v.options};
    const std::vector<Outcome> outcomes = runChecks(v, ctx);
    const Tally t = tally(outcomes);
    if (v.json)
        printJson(component, outcomes, t);
    else
        std::printf("%zu check%s: %zu passed, %zu failed, %zu skipped%s%s\n", outcomes.size(),
                    outcomes.size() == 1 ? "" : "s", t.passed, t.failed, t.skipped, t.failed ? "; failed: " : "",
                    t.failedNames.c_str());
    // Skipped checks don't affect the exit code.
    return t.failed ? 1 : 0;
}

} // namespace host
