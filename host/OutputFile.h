// Writing files without ever destroying what is not ours. A regular file is
// written as a new file beside its target that replaces it only when complete
// (never leaving a half-written one); devices and FIFOs are written straight
// into, never replaced; "-" is standard output.
#ifndef TARNBY_HOST_OUTPUTFILE_H
#define TARNBY_HOST_OUTPUTFILE_H

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace host {

struct OutputRules {
    bool force = false;              // replace a read-only file
    std::vector<std::string> inputs; // files the output must not be
    bool binary = false;             // audio and the like: never onto a terminal
};

// What an output path turns out to be, checked before any work is done.
struct OutputTarget {
    std::string given;     // as the user wrote it
    std::string finalPath; // the file replaced: a symbolic link's target
    bool standardOutput = false;
    bool direct = false;    // written straight into: a device, a FIFO, standard output
    bool seekable = true;   // false for pipes and devices: streaming containers only
    bool replacing = false; // an existing regular file
    mode_t mode = 0;        // the replaced file's permissions
    uid_t owner = 0;
    gid_t group = 0;
};

// "-", or a name of standard output such as /dev/stdout.
bool namesStandardOutput(const std::string& path);

// Refuses what may not be written: a directory, a block device or socket, one
// of the inputs (through links), a read-only file without force, a folder that
// does not exist or cannot be written. Throws Error("cannot write to PATH: why").
OutputTarget inspectOutput(const std::string& path, const OutputRules& rules = {});
// inspectOutput, for callers that only want the refusal.
void checkOutputTarget(const std::string& path, const OutputRules& rules = {});

// The output being written. For a regular file: an unnamed file in the
// target's folder (O_TMPFILE) linked in by commit(), or, where the file system
// cannot, a hidden temporary beside it renamed over the target, removed on
// destruction and on SIGINT, SIGTERM or SIGHUP. A replaced file keeps its
// permissions (and owner, where allowed); a symbolic link stays a link to the
// new file. For a direct target the data goes straight there.
class TempFile {
public:
    explicit TempFile(const std::string& path, const OutputRules& rules = {});
    explicit TempFile(const OutputTarget& target);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return mFd; }
    const OutputTarget& target() const { return mTarget; }
    bool direct() const { return mTarget.direct; }
    bool seekable() const { return mTarget.seekable; }
    // The name for messages: "standard output" or the path as given.
    std::string displayName() const;
    // The hidden temporary's path while one exists; empty otherwise.
    const std::string& path() const { return mPath; }
    void commit();

private:
    void open();
    // False when the name is taken.
    bool linkInto(const std::string& name);
    OutputTarget mTarget;
    std::string mPath;
    int mFd = -1;
    bool mUnnamed = false, mCommitted = false;
};

// Writes bytes to path through a TempFile, all or nothing.
void writeFileAtomically(const std::string& path, const void* bytes, size_t size, const OutputRules& rules = {});

} // namespace host

#endif
