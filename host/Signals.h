// SIGINT, SIGTERM and SIGHUP for the whole host. By default they end the
// program as they would, after removing the temporary file being written (so
// that a stopped render leaves nothing behind). A program with a window or a
// stream to close calls catchStopRequests(): from then on the signals only ask
// it to stop, through a flag and a byte on a pipe that a run loop can watch,
// so that it closes the way the user would and saves what it should.
#ifndef TARNBY_HOST_SIGNALS_H
#define TARNBY_HOST_SIGNALS_H

#include <csignal>

namespace host {

// Puts the handler in place (again: toolkits install their own). Idempotent.
void installSignalHandlers();

// Switches to stop requests and returns the pipe's read end (non-blocking),
// or -1 when no pipe could be made (the flag still works). Call it again after
// a toolkit has put its own handlers in place.
int catchStopRequests();
bool stopRequested();
// The signal that asked to stop (SIGINT, SIGTERM or SIGHUP), 0 for none: a
// program that stops in order still exits 128 + that signal, as a shell expects.
int stopSignal();
// Empties the pipe; the flag stays set.
void drainStopRequests();
// Empties the pipe and clears the flag, for a program that carries on after
// a stop it has dealt with.
void forgetStopRequests();

// Holds the three signals while alive, for code that must not be cut between
// two steps (a file made and its name recorded).
class SignalBlock {
public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t mOld;
};

// For the output writer: the one path a deadly signal removes. The path is
// copied into a fixed buffer, so that the handler needs no allocation; false
// when it is too long. Call with the signals blocked.
bool setTemporaryPath(const char* path);
void clearTemporaryPath();
bool haveTemporaryPath();

} // namespace host

#endif
