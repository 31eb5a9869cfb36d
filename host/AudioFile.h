// Audio files through libsndfile: reading any format it knows as floats, and
// writing in a chosen container and sample format with exact quantization.
#ifndef TARNBY_HOST_AUDIOFILE_H
#define TARNBY_HOST_AUDIOFILE_H

#include "BufferedFile.h"

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {

class TempFile;
class StreamSink;
class StreamSource;

// Human-readable "WAV 16-bit PCM" for a libsndfile format word.
std::string describeFormat(int format);

class AudioReader {
public:
    // "-" reads standard input (containers that need no seeking only). A WAV
    // stream is read to its end whatever its header says; a WAV file whose
    // header gives less audio than follows it is warned about, and with
    // ignoreLength read to the end of the file.
    explicit AudioReader(const std::string& path, bool ignoreLength = false);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    const SF_INFO& info() const { return mInfo; }
    // Reads up to frames frames as two channel buffers (mono duplicated);
    // returns the frames read, 0 at the end. Throws Error on a read failure.
    size_t read(float* left, float* right, size_t frames);

    // The frames the header promises (-1: unknown, as on a pipe) and those
    // read so far; after the end, fewer read than promised means the file
    // was cut short.
    int64_t promisedFrames() const { return mPromised; }
    uint64_t framesRead() const { return mRead; }
    const std::string& displayName() const { return mPath; }
    // Standard input or a FIFO, whose length no header can be trusted for.
    bool isStream() const { return mStream != nullptr; }
    // The text fields libsndfile read (title, artist, comment, ...): type, text.
    const std::vector<std::pair<int, std::string>>& strings() const { return mStrings; }

private:
    void openBuffered(const std::string& path, bool ignoreLength);
    void openStream(int fd);
    // A damaged file fails; one cut short gives what is there.
    bool endsWhereTheFileDoes() const;
    [[noreturn]] void failRead();

    std::string mPath;
    std::vector<std::pair<int, std::string>> mStrings;
    int mFd = -1;
    std::unique_ptr<BufferedFile> mIO; // null when libsndfile reads the path itself
    std::unique_ptr<StreamSource> mStream;
    bool mRawData = false; // WAV audio read as raw samples, its header's size aside
    bool mEnded = false;
    int64_t mPromised = -1;
    uint64_t mRead = 0;
    SNDFILE* mFile = nullptr;
    SF_INFO mInfo{};
    std::vector<float> mInterleaved;
    std::vector<int16_t> mShorts;
};

// Chooses the output format word. The container: type when given, else OUT's
// extension; with neither, the input's container for a stream (device, FIFO,
// standard output) and an error for a file. A stream takes only containers
// that need no seeking (WAV, AU, RAW, FLAC). The sample format is the input's
// (or 32-bit float with floatOutput) when the container can hold it, else the
// nearest one it can. Throws Error when nothing fits.
int chooseOutputFormat(int inputFormat, int sampleRate, const std::string& outPath, bool floatOutput,
                       const std::string& type = {}, bool streaming = false);

// Stereo writer into a TempFile. A WAV stream that cannot seek gets a header
// without sizes (what streaming readers expect) written here, since libsndfile
// writes WAV only where it can go back to fill them in. Integer PCM is quantized here (rounded to
// nearest, clipped and counted) so that the file holds exactly what was asked.
class AudioWriter {
public:
    AudioWriter(TempFile& temp, const std::string& displayPath, int format, int sampleRate);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    // Text fields for the container to carry where it can hold them; before
    // the first write (some containers put them in the header). Returns the
    // count the container took.
    size_t setStrings(const std::vector<std::pair<int, std::string>>& strings);

    void write(const float* left, const float* right, size_t frames);
    // Flushes and closes the file; errors surface here for encoders that buffer.
    void close();

    uint64_t clippedSamples() const { return mClipped; }
    uint64_t framesWritten() const { return mFrames; }
    // First frame holding a NaN or an infinity, or -1.
    int64_t firstNonFiniteFrame() const { return mFirstNonFinite; }

private:
    // libsndfile's lossy encoders (Vorbis) answer differently for the same
    // samples handed over in calls of other sizes: the samples go to it in
    // pieces of this many frames whatever the callers' blocks, so that the
    // file does not depend on --block or on how the render was cut up.
    static constexpr size_t kPieceFrames = 4096;

    void submit(size_t from, size_t frames);
    [[noreturn]] void failWrite();

    std::string mPath;
    std::unique_ptr<BufferedFile> mIO;
    std::unique_ptr<StreamSink> mSink; // FLAC into a pipe or device
    SNDFILE* mFile = nullptr;
    int mIntegerBits = 0;       // 8, 16, 24, 32 for integer PCM; 0 otherwise
    bool mClipToUnit = false;   // other fixed-range encodings
    bool mStreamHeader = false; // a WAV stream whose header we wrote
    std::vector<float> mFloats;
    std::vector<int32_t> mInts;
    std::vector<int16_t> mShorts;
    size_t mPending = 0; // frames converted, not yet handed to libsndfile
    uint64_t mClipped = 0;
    uint64_t mFrames = 0;
    int64_t mFirstNonFinite = -1;
};

} // namespace host

#endif
