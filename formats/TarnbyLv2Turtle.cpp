// Writes the LV2 bundle's Turtle (manifest.ttl, Tarnby.ttl, presets.ttl)
// into the current folder with DPF's own writer, for the module named by the
// argument (its file name without .so). DPF's writer is linked into this
// program rather than exported from the module, so that the module exports
// lv2_descriptor alone.
#include <cstdio>

extern "C" void lv2_generate_ttl(const char* basename);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE-NAME-WITHOUT-SUFFIX\n", argc > 0 ? argv[0] : "tarnby_lv2_turtle");
        return 2;
    }
    lv2_generate_ttl(argv[1]);
    return std::ferror(stdout) ? 1 : 0;
}
