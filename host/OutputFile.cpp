#include "OutputFile.h"
#include "Signals.h"
#include "Status.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string baseOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISFIFO(mode)) return "a FIFO";
    return "not a regular file";
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw Error("cannot write to " + path + ": " + why);
}

// Random hidden names beside the target; mkstemp's pattern, but also usable
// for a link, which mkstemp cannot make.
std::string hiddenName(const std::string& finalPath, std::mt19937_64& random) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = directoryOf(finalPath) + "/." + baseOf(finalPath) + ".tarnby-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    return name;
}

std::mt19937_64 seededRandom() {
    std::random_device device;
    return std::mt19937_64((static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(getpid()));
}

} // namespace

bool namesStandardOutput(const std::string& path) {
    return path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1";
}

OutputTarget inspectOutput(const std::string& path, const OutputRules& rules) {
    OutputTarget t;
    t.given = path;
    if (namesStandardOutput(path)) {
        // Samples on a terminal are noise and can leave it in a strange state.
        if (rules.binary && isatty(STDOUT_FILENO))
            throw Error("cannot write to standard output: it is a terminal; send it to a file or a program");
        t.standardOutput = t.direct = true;
        // A file opened by the shell is written as a file, from its start:
        // unless it is appended to or already written into, where only a
        // stream's container can go.
        struct stat st;
        const int flags = fcntl(STDOUT_FILENO, F_GETFL);
        t.seekable = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && !(flags & O_APPEND) &&
                     lseek(STDOUT_FILENO, 0, SEEK_CUR) == 0;
        return t;
    }
    if (path.empty()) refuse("''", "no file name");
    if (path.back() == '/') refuse(path, "it names a directory, not a file");

    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
            // Never replaced: a device or FIFO is written into, as a shell's > would.
            t.direct = true;
            t.seekable = false;
            t.finalPath = path;
            return t;
        }
        if (!S_ISREG(st.st_mode)) refuse(path, std::string("it is ") + kindOf(st.st_mode));
        for (const std::string& input : rules.inputs) {
            struct stat in;
            if (input != "-" && stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
                refuse(path, "it is the input file " + input);
        }
        if (!rules.force && (access(path.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0))
            refuse(path, "the file is read-only (--force replaces it)");
        t.replacing = true;
        t.mode = st.st_mode & 07777;
        t.owner = st.st_uid;
        t.group = st.st_gid;
        char resolved[PATH_MAX];
        struct stat link;
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            if (!realpath(path.c_str(), resolved)) refuse(path, std::strerror(errno));
            t.finalPath = resolved;
        } else {
            t.finalPath = path;
        }
    } else if (errno == ENOENT) {
        // A link to a file not there yet: the file is made where it points,
        // and the link stays (as a shell's > would do).
        t.finalPath = path;
        struct stat link;
        for (int hops = 0; lstat(t.finalPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode); ++hops) {
            char target[PATH_MAX];
            ssize_t n = readlink(t.finalPath.c_str(), target, sizeof target - 1);
            if (n <= 0 || hops == 40) refuse(path, n <= 0 ? std::strerror(errno) : std::strerror(ELOOP));
            std::string to(target, static_cast<size_t>(n));
            t.finalPath = to[0] == '/' ? to : directoryOf(t.finalPath) + "/" + to;
        }
    } else {
        refuse(path, std::strerror(errno));
    }
    std::string dir = directoryOf(t.finalPath);
    struct stat ds;
    if (stat(dir.c_str(), &ds) != 0) refuse(path, "the folder " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(ds.st_mode)) refuse(path, dir + " is not a folder");
    if (access(dir.c_str(), W_OK) != 0)
        refuse(path, "the folder " + dir + " is not writable (" + std::strerror(errno) + ")");
    return t;
}

void checkOutputTarget(const std::string& path, const OutputRules& rules) { (void)inspectOutput(path, rules); }

TempFile::TempFile(const std::string& path, const OutputRules& rules) : mTarget(inspectOutput(path, rules)) { open(); }

TempFile::TempFile(const OutputTarget& target) : mTarget(target) { open(); }

std::string TempFile::displayName() const { return mTarget.standardOutput ? "standard output" : mTarget.given; }

void TempFile::open() {
    const std::string& finalPath = mTarget.finalPath;
    if (mTarget.standardOutput) {
        mFd = STDOUT_FILENO;
        return;
    }
    if (mTarget.direct) {
        mFd = ::open(finalPath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (mFd < 0) refuse(mTarget.given, std::strerror(errno));
        struct stat st;
        // The name may have changed between the look and the open.
        if (fstat(mFd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
            ::close(mFd);
            mFd = -1;
            refuse(mTarget.given, "it changed while being opened");
        }
        return;
    }

    installSignalHandlers();
    std::string dir = directoryOf(finalPath);
    // Unnamed until complete: not even a SIGKILL leaves anything behind.
    // Linking it in goes through /proc/self/fd.
    if (access("/proc/self/fd", X_OK) == 0) {
        mFd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (mFd >= 0) mUnnamed = true;
    }
    if (mFd < 0) {
        if (haveTemporaryPath()) throw Error("internal: a second temporary output");
        std::string pattern = dir + "/." + baseOf(finalPath) + ".tarnby-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int saved = 0;
        {
            // Signals are held while the name exists but the handler cannot know it yet.
            SignalBlock hold;
            mFd = mkostemp(name.data(), O_CLOEXEC);
            saved = errno;
            if (mFd >= 0 && !setTemporaryPath(name.data())) {
                unlink(name.data());
                ::close(mFd);
                mFd = -1;
                saved = ENAMETOOLONG;
            }
        }
        if (mFd < 0) refuse(mTarget.given, std::strerror(saved));
        mPath = name.data();
        // mkstemp makes the file private; a new file should look like any other.
        mode_t mask = umask(0);
        umask(mask);
        if (!mTarget.replacing) fchmod(mFd, 0666 & ~mask);
    }
    if (mTarget.replacing) {
        // The replacement looks like what it replaces. Only root may give a
        // file away; for others the owner stays the writer.
        if (mTarget.owner != geteuid() || mTarget.group != getegid()) {
            int ignored = fchown(mFd, mTarget.owner, mTarget.group);
            (void)ignored;
        }
        fchmod(mFd, mTarget.mode);
    }
}

bool TempFile::linkInto(const std::string& name) {
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", mFd);
    if (linkat(AT_FDCWD, procPath, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    int saved = errno;
    if (saved == EEXIST) return false;
    refuse(mTarget.given, std::strerror(saved));
}

void TempFile::commit() {
    if (mCommitted) return;
    const std::string& finalPath = mTarget.finalPath;
    if (mTarget.direct) {
        if (!mTarget.standardOutput && mFd >= 0) {
            int fd = mFd;
            mFd = -1;
            if (::close(fd) != 0) refuse(mTarget.given, std::strerror(errno));
        }
        mCommitted = true;
        return;
    }
    if (mUnnamed) {
        // A new file goes straight to its name; anything else through a
        // hidden name renamed over the target, which is atomic.
        bool done = false;
        // When someone made the file meanwhile, it is replaced like any other.
        if (!mTarget.replacing) done = linkInto(finalPath);
        if (!done) {
            std::mt19937_64 random = seededRandom();
            for (int attempt = 0; attempt < 100 && mPath.empty(); ++attempt) {
                std::string name = hiddenName(finalPath, random);
                SignalBlock hold;
                if (!linkInto(name)) continue;
                mPath = name;
                if (!setTemporaryPath(name.c_str())) {
                    unlink(name.c_str());
                    mPath.clear();
                    refuse(mTarget.given, std::strerror(ENAMETOOLONG));
                }
            }
            if (mPath.empty()) refuse(mTarget.given, "no free temporary name beside it");
        }
        int fd = mFd;
        mFd = -1;
        if (::close(fd) != 0) refuse(mTarget.given, std::strerror(errno));
        if (done) {
            mCommitted = true;
            return;
        }
    } else if (mFd >= 0) {
        int fd = mFd;
        mFd = -1;
        if (::close(fd) != 0) refuse(mTarget.given, std::strerror(errno));
    }
    if (rename(mPath.c_str(), finalPath.c_str()) != 0) refuse(mTarget.given, std::strerror(errno));
    mCommitted = true;
    clearTemporaryPath();
    mPath.clear();
}

TempFile::~TempFile() {
    if (mFd >= 0 && mFd != STDOUT_FILENO) ::close(mFd);
    if (!mCommitted && !mPath.empty()) {
        clearTemporaryPath();
        unlink(mPath.c_str());
    }
}

void writeFileAtomically(const std::string& path, const void* bytes, size_t size, const OutputRules& rules) {
    TempFile out(path, rules);
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t n = write(out.fd(), p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) refuse(out.displayName(), std::strerror(n < 0 ? errno : EIO));
        p += n;
        size -= static_cast<size_t>(n);
    }
    out.commit();
}

} // namespace host
