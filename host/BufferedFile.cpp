/*
 * Gives libsndfile a seekable view of a file descriptor through one buffer that serves both
 * reading and writing. The callbacks recover the object from their user pointer and forward to it.
 * A dirty buffer holds one contiguous run of unsaved bytes ending at the current position; a clean
 * one holds bytes already read from the file. Reading, measuring the length or moving away
 * therefore flushes first. The first error sticks, and later reads and writes then return 0.
 */
#include "BufferedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

BufferedFile& self(void* user) { return *static_cast<BufferedFile*>(user); }

sf_count_t vioLength(void* user) { return self(user).length(); }
sf_count_t vioSeek(sf_count_t offset, int whence, void* user) { return self(user).seek(offset, whence); }
sf_count_t vioRead(void* to, sf_count_t bytes, void* user) { return self(user).read(to, bytes); }
sf_count_t vioWrite(const void* from, sf_count_t bytes, void* user) { return self(user).write(from, bytes); }
sf_count_t vioTell(void* user) { return self(user).tell(); }

SF_VIRTUAL_IO gCallbacks = {vioLength, vioSeek, vioRead, vioWrite, vioTell};

} // namespace

BufferedFile::BufferedFile(int fd, size_t bufferBytes, sf_count_t offset)
    : mFd(fd), mBuffer(std::max<size_t>(bufferBytes, 4096)), mOffset(offset) {}

// The object's own address becomes the user pointer, so it must stay in place until the returned
// handle is closed.
SNDFILE* BufferedFile::open(int mode, SF_INFO* info) { return sf_open_virtual(&gCallbacks, mode, info, this); }

// Keeps the first cause; a zero code becomes EIO so that mError cannot stay clear after a failure.
void BufferedFile::fail(int error) {
    if (mError == 0) mError = error ? error : EIO;
}

bool BufferedFile::writeAll(const char* from, size_t bytes, sf_count_t at) {
    while (bytes > 0) {
        ssize_t n = pwrite(mFd, from, bytes, static_cast<off_t>(mOffset + at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that makes no progress sets no errno, so it is reported as a full disk
            // instead of looping forever.
            fail(n < 0 ? errno : ENOSPC);
            return false;
        }
        from += n;
        bytes -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

bool BufferedFile::flush() {
    if (!mDirty) return mError == 0;
    // The run is dropped even when the write fails; the recorded error is what tells callers of
    // the loss.
    bool ok = writeAll(mBuffer.data(), mFilled, mStart);
    mDirty = false;
    mStart += static_cast<sf_count_t>(mFilled);
    mFilled = 0;
    return ok && mError == 0;
}

sf_count_t BufferedFile::length() {
    if (!flush()) return -1;
    struct stat st;
    if (fstat(mFd, &st) != 0) {
        fail(errno);
        return -1;
    }
    // Positions count from mOffset: a 1000-byte file with offset 44 has length 956.
    return std::max<sf_count_t>(0, static_cast<sf_count_t>(st.st_size) - mOffset);
}

sf_count_t BufferedFile::seek(sf_count_t offset, int whence) {
    sf_count_t base = 0;
    switch (whence) {
    case SEEK_SET: break;
    case SEEK_CUR: base = mPosition; break;
    case SEEK_END:
        base = length();
        if (base < 0) return -1;
        break;
    default: return -1;
    }
    sf_count_t to = base + offset;
    if (to < 0) return -1;
    // Seeking to the current position keeps the run going, since the next write still joins on.
    if (mDirty && to != mPosition && !flush()) return -1;
    mPosition = to;
    return mPosition;
}

bool BufferedFile::fill(sf_count_t at) {
    mStart = at;
    mFilled = 0;
    // pread may return less than asked, so it repeats until the buffer is full or the file ends.
    while (mFilled < mBuffer.size()) {
        ssize_t n = pread(mFd, mBuffer.data() + mFilled, mBuffer.size() - mFilled,
                          static_cast<off_t>(mOffset + at) + static_cast<off_t>(mFilled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail(errno);
            return false;
        }
        if (n == 0) break;
        mFilled += static_cast<size_t>(n);
    }
    return true;
}

sf_count_t BufferedFile::read(void* to, sf_count_t bytes) {
    if (mError || bytes <= 0) return 0;
    if (mDirty && !flush()) return 0;
    char* out = static_cast<char*>(to);
    sf_count_t done = 0;
    while (done < bytes) {
        sf_count_t end = mStart + static_cast<sf_count_t>(mFilled);
        if (mPosition >= mStart && mPosition < end) {
            size_t n = static_cast<size_t>(std::min(bytes - done, end - mPosition));
            std::memcpy(out + done, mBuffer.data() + (mPosition - mStart), n);
            done += static_cast<sf_count_t>(n);
            mPosition += static_cast<sf_count_t>(n);
            continue;
        }
        // An empty fill means end of file, giving a short count.
        if (!fill(mPosition) || mFilled == 0) break;
    }
    return done;
}

sf_count_t BufferedFile::write(const void* from, sf_count_t bytes) {
    if (mError || bytes <= 0) return 0;
    if (!mDirty) {
        // Whatever was read ahead may be about to change; start a write run here.
        mStart = mPosition;
        mFilled = 0;
        mDirty = true;
    }
    const char* in = static_cast<const char*>(from);
    sf_count_t done = 0;
    while (done < bytes) {
        if (mFilled == mBuffer.size() && !flush()) break;
        // A flush in mid-call clears mDirty. With a 4096-byte buffer, writing 5000 bytes at 0
        // flushes 4096, then starts a new run of 904 at 4096.
        if (!mDirty) {
            mStart = mPosition;
            mDirty = true;
        }
        size_t n = std::min(static_cast<size_t>(bytes - done), mBuffer.size() - mFilled);
        std::memcpy(mBuffer.data() + mFilled, in + done, n);
        mFilled += n;
        done += static_cast<sf_count_t>(n);
        mPosition += static_cast<sf_count_t>(n);
    }
    return done;
}

} // namespace host
