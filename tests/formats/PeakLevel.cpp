// Prints the largest absolute sample of a sound file, and of its first channel
// and second channel: `formats_peak FILE` -> "peak P L R". For the shell tests.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: formats_peak FILE\n");
        return 2;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
    if (!f) {
        std::fprintf(stderr, "formats_peak: %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    std::vector<float> frame(static_cast<size_t>(info.channels));
    double peak[2] = {0, 0};
    while (sf_readf_float(f, frame.data(), 1) == 1)
        for (int c = 0; c < info.channels && c < 2; ++c) peak[c] = std::fmax(peak[c], std::fabs(frame[c]));
    sf_close(f);
    std::printf("peak %.6f %.6f %.6f frames %lld\n", std::fmax(peak[0], peak[1]), peak[0], peak[1],
                static_cast<long long>(info.frames));
    return 0;
}
