#include "OutputFile.h"
#include "Signals.h"
#include "Status.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace host {

TempFile::TempFile(const std::string& finalPath) : mFinalPath(finalPath) {
    if (haveTemporaryPath()) throw Error("internal: a second temporary output");
    size_t slash = finalPath.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : finalPath.substr(0, slash));
    std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    if (base.empty()) throw Error("output " + finalPath + " names a directory, not a file");
    struct stat st;
    if (stat(finalPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Error("output " + finalPath + " is a directory");
    std::string pattern = dir + "/." + base + ".tarnby-XXXXXX";

    installSignalHandlers();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int saved = 0;
    {
        // Signals are held while the name exists but the handler cannot know it yet.
        SignalBlock hold;
        mFd = mkstemp(name.data());
        saved = errno;
        if (mFd >= 0 && !setTemporaryPath(name.data())) {
            unlink(name.data());
            close(mFd);
            mFd = -1;
            saved = ENAMETOOLONG;
        }
    }
    if (mFd < 0) throw Error("cannot create " + finalPath + ": " + std::strerror(saved));
    mPath = name.data();

    // mkstemp makes the file private; the result should look like any new file.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(mFd, 0666 & ~mask);
}

void TempFile::commit() {
    if (mFd >= 0) {
        if (close(mFd) != 0) throw Error("cannot write " + mFinalPath + ": " + std::strerror(errno));
        mFd = -1;
    }
    if (rename(mPath.c_str(), mFinalPath.c_str()) != 0)
        throw Error("cannot write " + mFinalPath + ": " + std::strerror(errno));
    mCommitted = true;
    clearTemporaryPath();
}

TempFile::~TempFile() {
    if (mFd >= 0) close(mFd);
    if (!mCommitted && !mPath.empty()) {
        clearTemporaryPath();
        unlink(mPath.c_str());
    }
}

void checkOutputTarget(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (slash != std::string::npos && slash + 1 == path.size())
        throw Error("cannot write to " + path + ": it names a directory, not a file");
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Error("cannot write to " + path + ": it is a directory");
    if (access(dir.c_str(), W_OK) != 0) throw Error("cannot write to " + path + ": " + std::strerror(errno));
}

void writeFileAtomically(const std::string& path, const void* bytes, size_t size) {
    TempFile temp(path);
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t n = write(temp.fd(), p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("cannot write " + path + ": " + std::strerror(errno));
        p += n;
        size -= static_cast<size_t>(n);
    }
    temp.commit();
}

} // namespace host
