// Makes examples/plucks.flac: a few seconds of plucked-string notes
// (Karplus-Strong), panned across the stereo field with gaps between them so
// that the echoes can be heard. Deterministic: the same file every run.
//
//   cmake --build build --target tarnby-make-example
//   build/stage/bin/tarnby-make-example examples/plucks.flac
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 4.5;

struct Note {
    double start;     // seconds
    double frequency; // Hz
    double pan;       // -1 left .. +1 right
    double level;
};

// A short phrase in A minor pentatonic; the last note rings out.
const Note kNotes[] = {
    {0.00, 220.00, -0.6, 0.75}, {0.45, 261.63, 0.5, 0.63}, {0.90, 329.63, -0.2, 0.60}, {1.35, 392.00, 0.7, 0.54},
    {1.80, 440.00, -0.7, 0.57}, {2.40, 329.63, 0.3, 0.60}, {2.85, 293.66, -0.4, 0.60}, {3.30, 220.00, 0.0, 0.75},
};

uint32_t gSeed = 0x2545F491u;
double noise() {
    gSeed ^= gSeed << 13;
    gSeed ^= gSeed >> 17;
    gSeed ^= gSeed << 5;
    return static_cast<double>(gSeed) / 2147483648.0 - 1.0;
}

void pluck(std::vector<float>& left, std::vector<float>& right, const Note& note) {
    const size_t period = static_cast<size_t>(std::lround(kRate / note.frequency));
    std::vector<double> line(period);
    // A softened noise burst: the pick.
    double previous = 0;
    double mean = 0;
    for (double& v : line) {
        previous = 0.6 * noise() + 0.4 * previous;
        v = previous;
        mean += v;
    }
    mean /= static_cast<double>(period);
    for (double& v : line) v -= mean; // no offset left to ring on
    const double gainL = note.level * std::sqrt(0.5 * (1.0 - note.pan));
    const double gainR = note.level * std::sqrt(0.5 * (1.0 + note.pan));
    const size_t first = static_cast<size_t>(note.start * kRate);
    const double decay = 0.98;
    size_t at = 0;
    for (size_t n = first; n < left.size(); ++n) {
        size_t next = (at + 1) % period;
        double out = line[at];
        line[at] = decay * 0.5 * (line[at] + line[next]);
        at = next;
        left[n] += static_cast<float>(gainL * out);
        right[n] += static_cast<float>(gainR * out);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.flac\n", argv[0]);
        return 2;
    }
    const size_t frames = static_cast<size_t>(kSeconds * kRate);
    std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
    for (const Note& note : kNotes) pluck(left, right, note);

    // A short fade so that the file ends in silence.
    const size_t fade = kRate / 4;
    for (size_t i = 0; i < fade; ++i) {
        float g = static_cast<float>(fade - i) / static_cast<float>(fade);
        left[frames - fade + i] *= g;
        right[frames - fade + i] *= g;
    }

    std::vector<float> interleaved(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    sf_count_t written = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(frames));
    int status = sf_close(file);
    if (written != static_cast<sf_count_t>(frames) || status != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
