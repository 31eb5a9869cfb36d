// What the plug-in format tests share: scratch folders, test signals, files
// through libsndfile, and `tarnby render` as the reference.
#ifndef TARNBY_TESTS_FORMATS_FORMAT_TEST_SUPPORT_H
#define TARNBY_TESTS_FORMATS_FORMAT_TEST_SUPPORT_H

#include <string>
#include <utility>
#include <vector>

namespace formats_test {

struct Stereo {
    std::vector<float> left, right;
    size_t frames() const { return left.size(); }
};

// A folder removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// Plucks and noise bursts with silence between, different on both channels,
// so that the echo and the filter both show.
Stereo testSignal(int rate, double seconds);
void writeFloatWav(const std::string& path, const Stereo& s, int rate);
Stereo readFile(const std::string& path);

// Runs `tarnby render IN OUT --float --tail 0 ARGS...`; fails the test on error.
Stereo tarnbyRender(const std::string& in, const std::vector<std::string>& args, const std::string& scratch);

// Copies a file or folder tree (cp -a).
void copyTree(const std::string& from, const std::string& to);

// Index of the first sample where a and b differ bit for bit, or -1.
long firstDifference(const Stereo& a, const Stereo& b);

// The stage folder of the build and the reference host.
std::string stageDir();

// Paths of the loaded objects whose file name starts with prefix.
std::vector<std::string> loadedObjects(const std::string& prefix);

} // namespace formats_test

#endif
