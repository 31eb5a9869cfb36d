// Writes the echo fixture. Run once when the kernel's output is meant to
// change, then check the new file as EchoFixtureTest describes.
#include "EchoFixture.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "w");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::fputs("# Echo kernel output, left and right, as hexadecimal floats.\n", f);
    for (double rate : echofixture::kRates) std::fputs(echofixture::Format(rate, echofixture::Render(rate)).c_str(), f);
    return std::fclose(f) == 0 ? 0 : 1;
}
