// Writing files without ever leaving a half-written one: the data goes to a
// temporary file beside the target, which replaces it only when complete.
#ifndef TARNBY_HOST_OUTPUTFILE_H
#define TARNBY_HOST_OUTPUTFILE_H

#include <cstddef>
#include <string>

namespace host {

// A file made beside its final path under a unique name and renamed over that
// path by commit(); removed on destruction otherwise, and on SIGINT, SIGTERM or
// SIGHUP while it exists. One at a time per process.
class TempFile {
public:
    explicit TempFile(const std::string& finalPath);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return mFd; }
    const std::string& path() const { return mPath; }
    void commit();

private:
    std::string mFinalPath, mPath;
    int mFd = -1;
    bool mCommitted = false;
};

// Refuses, before any work is done, a path that cannot become the output:
// a directory, or a folder that does not exist or cannot be written.
// Throws Error("cannot write to PATH: why").
void checkOutputTarget(const std::string& path);

// Writes bytes to path through a TempFile.
void writeFileAtomically(const std::string& path, const void* bytes, size_t size);

} // namespace host

#endif
