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

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define TARNBY_VALIDATE_LEAK_CHECK 1
#endif

namespace host {
namespace validate {

void Report::send(char kind, const std::string& text) {
    std::string line(1, kind);
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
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
    ++mFailures;
    send('F', reason);
}

bool Report::ok(OSStatus status, const std::string& what) {
    if (status == noErr) return true;
    fail(what + ": " + statusText(status));
    return false;
}

void Report::finish() {
    if (!mNote.empty()) send('N', mNote);
    send('D', "");
}

} // namespace validate

namespace {

using namespace validate;

struct Outcome {
    std::string name;
    enum {
        Pass,
        Fail,
        Skip
    } result = Pass;
    std::string reason;
};

std::string signalName(int sig) {
    const char* d = sigabbrev_np(sig);
    return d ? std::string("SIG") + d : "signal " + std::to_string(sig);
}

// Runs one check in a child process and reads what it reports.
Outcome runIsolated(const Check& check, const Context& ctx, double timeoutSeconds) {
    Outcome o;
    o.name = check.name;
    int fds[2];
    if (pipe(fds) != 0) throw Error(std::string("cannot make a pipe: ") + std::strerror(errno));
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw Error(std::string("cannot start a check: ") + std::strerror(errno));
    if (pid == 0) {
        close(fds[0]);
        Report report(fds[1]);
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
        report.finish();
        close(fds[1]);
        // Leave without running the process's exit handlers: they belong to
        // the parent, which goes on with the next check.
        _exit(0);
    }
    close(fds[1]);

    std::vector<std::string> failures;
    std::string step, note, pending;
    bool done = false, timedOut = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd pfd {
            fds[0], POLLIN, 0
        };
        int r = poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.empty()) continue;
            std::string text = line.substr(1);
            switch (line[0]) {
            case 'S': step = text; break;
            case 'F': failures.push_back(text); break;
            case 'N': note = text; break;
            case 'D': done = true; break;
            }
        }
    }
    close(fds[0]);
    if (timedOut) kill(pid, SIGKILL);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    std::string during = step.empty() ? "" : " (during: " + step + ")";
    if (timedOut) {
        char text[64];
        std::snprintf(text, sizeof text, "no answer within %g s", timeoutSeconds);
        failures.push_back(text + during);
    } else if (WIFSIGNALED(wstatus)) {
        failures.push_back("crashed with " + signalName(WTERMSIG(wstatus)) + during);
    } else if (!done || !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        failures.push_back("the check ended early (exit status " +
                           std::to_string(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1) + ")" + during);
    }
    if (failures.empty()) {
        o.result = Outcome::Pass;
        o.reason = note;
        return o;
    }
    o.result = Outcome::Fail;
    const size_t shown = 6;
    for (size_t i = 0; i < failures.size() && i < shown; ++i) o.reason += (i ? "; " : "") + failures[i];
    if (failures.size() > shown) o.reason += "; and " + std::to_string(failures.size() - shown) + " more";
    return o;
}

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

std::string versionString(UInt32 v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

} // namespace

int validateCommand(const std::vector<std::string>& args) {
    std::string bundle;
    Options options;
    bool json = false, list = false;
    std::vector<std::string> skip, only;
    OptionWalker walk(args, "validate");
    while (walk.next()) {
        if (walk.isPositional()) {
            if (!bundle.empty()) throw UsageError("validate takes one bundle");
            bundle = walk.positional();
        } else if (walk.is("--component")) {
            if (!bundle.empty()) throw UsageError("validate takes one bundle");
            bundle = walk.value();
        } else if (walk.is("--seconds")) {
            options.seconds = parseFloat("--seconds", walk.value());
            if (!(options.seconds > 0) || options.seconds > 3600)
                throw UsageError("--seconds wants a time above 0 and at most 3600");
        } else if (walk.is("--skip")) {
            for (const std::string& n : splitNames(walk.value())) skip.push_back(n);
        } else if (walk.is("--only")) {
            for (const std::string& n : splitNames(walk.value())) only.push_back(n);
        } else if (walk.flag("--json")) {
            json = true;
        } else if (walk.flag("--list")) {
            list = true;
        } else {
            walk.unknown();
        }
    }
    for (const std::vector<std::string>* names : {&skip, &only})
        for (const std::string& n : *names)
            if (!findCheck(n)) throw UsageError("no check named '" + n + "'; the checks: " + checkNames());
    if (list) {
        for (const Check& c : checks()) std::printf("%-18s %s\n", c.name, c.what);
        return 0;
    }

    Component component = locateComponent(bundle);
    const AudioComponentDescription& d = component.description;
    std::string codes =
        fourCC(d.componentType) + "/" + fourCC(d.componentSubType) + "/" + fourCC(d.componentManufacturer);
    if (!json)
        std::printf("validating %s (%s), version %s, from %s\n", component.name.c_str(), codes.c_str(),
                    versionString(component.version).c_str(),
                    component.bundlePath.empty() ? "the search path" : component.bundlePath.c_str());

    Context ctx{component, options};
    std::vector<Outcome> outcomes;
    for (const Check& check : checks()) {
        Outcome o;
        o.name = check.name;
        bool wanted = only.empty() || std::find(only.begin(), only.end(), check.name) != only.end();
        if (!wanted) continue;
        if (std::find(skip.begin(), skip.end(), check.name) != skip.end()) {
            o.result = Outcome::Skip;
            o.reason = "skipped by --skip";
        } else {
            // Every check but the stress runs for a few seconds at most; the
            // bound is there for a unit that hangs.
            double timeout = 120 + 2 * options.seconds;
            o = runIsolated(check, ctx, timeout);
        }
        if (!json) {
            const char* word = o.result == Outcome::Pass ? "PASS" : o.result == Outcome::Fail ? "FAIL" : "SKIP";
            std::printf("%s %s%s%s\n", word, o.name.c_str(), o.reason.empty() ? "" : ": ", o.reason.c_str());
            std::fflush(stdout);
        }
        outcomes.push_back(o);
    }

    size_t passed = 0, failed = 0, skipped = 0;
    std::string failedNames;
    for (const Outcome& o : outcomes) {
        if (o.result == Outcome::Pass) ++passed;
        if (o.result == Outcome::Skip) ++skipped;
        if (o.result == Outcome::Fail) {
            ++failed;
            failedNames += (failedNames.empty() ? "" : ", ") + o.name;
        }
    }
    if (json) {
        JsonWriter j;
        j.beginObject();
        j.key("name").string(component.name);
        j.key("type").string(fourCC(d.componentType));
        j.key("subtype").string(fourCC(d.componentSubType));
        j.key("manufacturer").string(fourCC(d.componentManufacturer));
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
        j.key("passed").integer(static_cast<long long>(passed));
        j.key("failed").integer(static_cast<long long>(failed));
        j.key("skipped").integer(static_cast<long long>(skipped));
        j.endObject();
        std::printf("%s\n", j.text().c_str());
    } else {
        std::printf("%zu check%s: %zu passed, %zu failed, %zu skipped%s%s\n", outcomes.size(),
                    outcomes.size() == 1 ? "" : "s", passed, failed, skipped, failed ? "; failed: " : "",
                    failedNames.c_str());
    }
    return failed ? 1 : 0;
}

} // namespace host
