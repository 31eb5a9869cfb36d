// Arbitrary bytes as the .aupreset file that `tarnby preset show` reads and
// describes: the real host code from the file read on, the property-list
// reader, the preset checks and the walk of the parameter blob. A damaged file
// must end in the host's error, never in a crash, a leak or a read past the
// data.
#include "Host.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
std::string gPath;
void removeFile() { unlink(gPath.c_str()); }
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The description goes to stdout; only what libFuzzer says should show.
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    char pattern[] = "/tmp/tarnby-preset-fuzz-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) return 1;
    close(fd);
    gPath = pattern;
    std::atexit(removeFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(gPath.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
        host::presetCommand({"show", gPath});
    } catch (const host::Error&) {
        // A damaged preset: the line tarnby prints.
    }
    return 0;
}
