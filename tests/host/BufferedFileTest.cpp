// The buffer under libsndfile: any mix of seeks, reads and writes leaves the
// file as plain unbuffered calls would, and a failing system call is kept and
// reported instead of being taken for the end of the file.
#include "BufferedFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace host {
namespace {

class TempPath {
public:
    TempPath() {
        char pattern[] = "/tmp/tarnby-buffered-XXXXXX";
        int fd = mkstemp(pattern);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        mPath = pattern;
    }
    ~TempPath() { unlink(mPath.c_str()); }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

std::string contents(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

TEST(BufferedFile, AnyMixOfCallsLeavesWhatUnbufferedCallsWould) {
    // The model is a string with a position; small buffers make every call
    // cross buffer edges, large ones hold everything.
    for (size_t bufferBytes : {size_t(4096), size_t(5000), BufferedFile::kDefaultBufferBytes}) {
        for (unsigned seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE("buffer " + std::to_string(bufferBytes) + ", seed " + std::to_string(seed));
            TempPath temp;
            int fd = open(temp.path().c_str(), O_RDWR | O_TRUNC);
            ASSERT_GE(fd, 0);
            std::string model;
            sf_count_t position = 0;
            std::mt19937 random(seed);
            {
                BufferedFile file(fd, bufferBytes);
                for (int step = 0; step < 400; ++step) {
                    unsigned what = random() % 8;
                    size_t size = random() % 3 == 0 ? random() % 20000 : random() % 300;
                    if (what < 4) {
                        std::string bytes(size, '\0');
                        for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
                        ASSERT_EQ(file.write(bytes.data(), static_cast<sf_count_t>(size)),
                                  static_cast<sf_count_t>(size));
                        if (model.size() < static_cast<size_t>(position) + size)
                            model.resize(static_cast<size_t>(position) + size, '\0');
                        model.replace(static_cast<size_t>(position), size, bytes);
                        position += static_cast<sf_count_t>(size);
                    } else if (what < 6) {
                        std::string got(size, '?');
                        sf_count_t n = file.read(got.data(), static_cast<sf_count_t>(size));
                        size_t want = position < static_cast<sf_count_t>(model.size())
                                          ? std::min(size, model.size() - static_cast<size_t>(position))
                                          : 0;
                        ASSERT_EQ(n, static_cast<sf_count_t>(want)) << "step " << step;
                        if (want > 0) {
                            ASSERT_EQ(got.substr(0, want), model.substr(static_cast<size_t>(position), want));
                        }
                        position += n;
                    } else if (what == 6) {
                        sf_count_t to = static_cast<sf_count_t>(random() % (model.size() + 100));
                        int whence = static_cast<int>(random() % 3);
                        sf_count_t offset = whence == SEEK_SET   ? to
                                            : whence == SEEK_CUR ? to - position
                                                                 : to - static_cast<sf_count_t>(model.size());
                        ASSERT_EQ(file.seek(offset, whence), to);
                        position = to;
                    } else {
                        ASSERT_EQ(file.length(), static_cast<sf_count_t>(model.size()));
                    }
                    ASSERT_EQ(file.tell(), position);
                }
                ASSERT_TRUE(file.flush());
                EXPECT_EQ(file.error(), 0);
            }
            close(fd);
            EXPECT_EQ(contents(temp.path()), model);
        }
    }
}

TEST(BufferedFile, AFailedWriteIsKeptAndEndsFurtherWrites) {
    // Every write to /dev/full fails with ENOSPC: at the latest when the
    // buffer is flushed, and from then on nothing more is taken.
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full here";
    BufferedFile file(fd, 4096);
    std::vector<char> bytes(10000, 'x');
    sf_count_t taken = file.write(bytes.data(), static_cast<sf_count_t>(bytes.size()));
    EXPECT_LT(taken, static_cast<sf_count_t>(bytes.size()));
    EXPECT_EQ(file.error(), ENOSPC);
    EXPECT_EQ(file.write(bytes.data(), 10), 0);
    EXPECT_FALSE(file.flush());
    close(fd);
}

TEST(BufferedFile, AFailedReadIsKeptRatherThanTakenForTheEnd) {
    // A directory opens but does not read: EISDIR, not an empty file.
    int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    BufferedFile file(fd, 4096);
    char buf[16];
    EXPECT_EQ(file.read(buf, sizeof buf), 0);
    EXPECT_EQ(file.error(), EISDIR);
    close(fd);
}

} // namespace
} // namespace host
