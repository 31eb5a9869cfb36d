// A file descriptor behind libsndfile's virtual I/O, with a large buffer.
// Left to itself libsndfile moves a file 2048 bytes at a time, one system call
// each: for a 10-minute stereo file that is over 50000 reads and as many
// writes, and the kernel's per-call and per-page costs were the largest part
// of a render. Large calls also let the page cache use large folios.
#ifndef TARNBY_HOST_BUFFEREDFILE_H
#define TARNBY_HOST_BUFFEREDFILE_H

#include <sndfile.h>

#include <cstddef>
#include <vector>

namespace host {

class BufferedFile {
public:
    static constexpr size_t kDefaultBufferBytes = size_t(1) << 20;

    // fd stays the caller's: it is neither closed nor used after flush().
    // Reads and writes go through pread and pwrite, so the descriptor's own
    // offset does not matter. libsndfile sees the file from byte offset on
    // (a WAV file's audio data read as raw samples, say).
    explicit BufferedFile(int fd, size_t bufferBytes = kDefaultBufferBytes, sf_count_t offset = 0);
    ~BufferedFile() = default;
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // sf_open_virtual over this file; nullptr as sf_open_virtual answers.
    SNDFILE* open(int mode, SF_INFO* info);

    // Writes out what is buffered; false on failure (see error()).
    bool flush();
    // errno of the first failed system call, or 0. Once set, reads and writes
    // answer 0 bytes, so that libsndfile sees the failure at once.
    int error() const { return mError; }

    // What libsndfile calls.
    sf_count_t length();
    sf_count_t seek(sf_count_t offset, int whence);
    sf_count_t read(void* to, sf_count_t bytes);
    sf_count_t write(const void* from, sf_count_t bytes);
    sf_count_t tell() const { return mPosition; }

private:
    bool fill(sf_count_t at);
    bool writeAll(const char* from, size_t bytes, sf_count_t at);
    void fail(int error);

    int mFd;
    std::vector<char> mBuffer;
    // The buffer holds the file's bytes [mStart, mStart + mFilled) when
    // reading, or bytes still to be written there when mDirty.
    sf_count_t mStart = 0;
    size_t mFilled = 0;
    bool mDirty = false;
    sf_count_t mPosition = 0;
    sf_count_t mOffset;
    int mError = 0;
};

} // namespace host

#endif
