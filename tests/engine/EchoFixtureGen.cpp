// Writes the echo fixture. Run once when the kernel's output is meant to
// change, then check the new file as EchoFixtureTest describes.
#include "EchoFixture.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT RATE...\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "w");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fputs("# Echo kernel output, left and right, as hexadecimal floats.\n", f);
    for (int i = 2; i < argc; ++i) {
        const double rate = std::strtod(argv[i], nullptr);
        std::fputs(echofixture::Format(rate, echofixture::Render(rate)).c_str(), f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
