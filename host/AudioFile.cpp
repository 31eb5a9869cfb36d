#include "AudioFile.h"
#include "Containers.h"
#include "Host.h"
#include "SampleConversion.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

int integerBits(int subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: return 32;
    default: return 0;
    }
}

// Encodings whose range ends at full scale without being plain integer PCM.
bool fixedRange(int subtype) {
    switch (subtype) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: return false;
    default: return integerBits(subtype) == 0;
    }
}

std::string extensionOf(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return lower(path.substr(dot + 1));
}

// Lossy encodings, which only their own containers hold: decoded, they are
// written as plain samples anywhere else.
bool lossy(int subtype) {
    return subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS || subtype == SF_FORMAT_MPEG_LAYER_I ||
           subtype == SF_FORMAT_MPEG_LAYER_II || subtype == SF_FORMAT_MPEG_LAYER_III;
}

int containerOfLossy(int subtype) {
    return subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS ? SF_FORMAT_OGG : SF_FORMAT_MPEG;
}

// The rates an encoder takes, which libsndfile's format check does not know:
// the list as a user reads it, or nullptr when any rate goes.
const char* encoderRates(int subtype, int sampleRate, std::string& name) {
    static const int kOpus[] = {8000, 12000, 16000, 24000, 48000};
    static const int kMpeg[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    if (subtype == SF_FORMAT_OPUS) {
        name = "Opus";
        return std::find(std::begin(kOpus), std::end(kOpus), sampleRate) != std::end(kOpus)
                   ? nullptr
                   : "8000, 12000, 16000, 24000 or 48000 Hz";
    }
    if (subtype == SF_FORMAT_MPEG_LAYER_I || subtype == SF_FORMAT_MPEG_LAYER_II ||
        subtype == SF_FORMAT_MPEG_LAYER_III) {
        name = "MPEG audio";
        return std::find(std::begin(kMpeg), std::end(kMpeg), sampleRate) != std::end(kMpeg)
                   ? nullptr
                   : "8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz";
    }
    return nullptr;
}

bool formatFits(int format, int sampleRate) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = format;
    return sf_format_check(&info) != 0;
}

bool streamable(int major) {
    return major == SF_FORMAT_WAV || major == SF_FORMAT_AU || major == SF_FORMAT_RAW || major == SF_FORMAT_FLAC;
}

// What a WAV stream header can describe plainly.
bool streamableWavSubtype(int sub) {
    return sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32 ||
           sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

void putLE(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// RIFF and data sizes of 0xFFFFFFFF: "until the stream ends".
std::string wavStreamHeader(int sub, int sampleRate) {
    bool isFloat = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    uint32_t bits = sub == SF_FORMAT_PCM_U8   ? 8
                    : sub == SF_FORMAT_PCM_16 ? 16
                    : sub == SF_FORMAT_PCM_24 ? 24
                    : sub == SF_FORMAT_DOUBLE ? 64
                                              : 32;
    uint32_t blockAlign = 2 * bits / 8;
    std::string h = "RIFF";
    putLE(h, 0xFFFFFFFFu, 4);
    h += "WAVEfmt ";
    putLE(h, 16, 4);
    putLE(h, isFloat ? 3 : 1, 2);
    putLE(h, 2, 2);
    putLE(h, static_cast<uint32_t>(sampleRate), 4);
    putLE(h, static_cast<uint32_t>(sampleRate) * blockAlign, 4);
    putLE(h, blockAlign, 2);
    putLE(h, bits, 2);
    h += "data";
    putLE(h, 0xFFFFFFFFu, 4);
    return h;
}

} // namespace

std::string describeFormat(int format) {
    return formatName(format & SF_FORMAT_TYPEMASK) + ", " + formatName(format & SF_FORMAT_SUBMASK);
}

// ---- reading ----

namespace {

// What a RIFF/WAVE header says its rate is, when libsndfile refuses the file
// for it: -1 when the bytes are not such a header.
long wavHeaderRate(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    unsigned char b[4096];
    size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return -1;
    auto le32 = [&](size_t at) {
        return static_cast<unsigned long>(b[at]) | static_cast<unsigned long>(b[at + 1]) << 8 |
               static_cast<unsigned long>(b[at + 2]) << 16 | static_cast<unsigned long>(b[at + 3]) << 24;
    };
    for (size_t at = 12; at + 8 <= n;) {
        unsigned long size = le32(at + 4);
        if (std::memcmp(b + at, "fmt ", 4) == 0) return at + 16 <= n ? static_cast<long>(le32(at + 12)) : -1;
        if (size > n) return -1;
        at += 8 + size + (size & 1);
    }
    return -1;
}

// Bytes a frame of plain PCM or float takes, or 0 for other encodings.
int bytesPerFrame(const SF_INFO& info) {
    int bytes = 0;
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: bytes = 1; break;
    case SF_FORMAT_PCM_16: bytes = 2; break;
    case SF_FORMAT_PCM_24: bytes = 3; break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: bytes = 4; break;
    case SF_FORMAT_DOUBLE: bytes = 8; break;
    default: return 0;
    }
    return bytes * info.channels;
}

// libsndfile trims a WAV-like file's frame count to what the file holds and
// says so only in its log ("data : 20000 (should be 4000)"): the count the
// header promised, or -1. Also when nothing at all is there.
int64_t promisedByLog(SNDFILE* file, const SF_INFO& info) {
    const int64_t frames = info.frames;
    if (frames < 0) return -1;
    std::vector<char> log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    const char* line = std::strstr(log.data(), "\ndata : ");
    if (!line) return -1;
    long long said = 0, real = 0;
    if (std::sscanf(line, "\ndata : %lld (should be %lld)", &said, &real) != 2) return -1;
    if (said <= real || real < 0) return -1;
    if (int frameBytes = bytesPerFrame(info)) return said / frameBytes;
    if (real == 0 || frames == 0 || real % frames != 0) return -1;
    return said / (real / frames);
}

// A RIFF/WAVE header read by hand, for what libsndfile does not do: read a
// stream past the data size its header gives, or a file to its end.
struct WavLayout {
    bool found = false; // the data chunk's header is within the bytes given
    int subtype = 0;    // plain PCM or float; 0 for anything else
    int channels = 0, rate = 0;
    int64_t dataOffset = 0;
    uint64_t dataSize = 0;
};

WavLayout parseWavHeader(const unsigned char* b, size_t n) {
    WavLayout w;
    if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return w;
    auto le16 = [&](size_t at) { return static_cast<unsigned>(b[at]) | static_cast<unsigned>(b[at + 1]) << 8; };
    auto le32 = [&](size_t at) { return static_cast<uint32_t>(le16(at)) | static_cast<uint32_t>(le16(at + 2)) << 16; };
    for (size_t at = 12; at + 8 <= n;) {
        const uint32_t size = le32(at + 4);
        if (std::memcmp(b + at, "fmt ", 4) == 0 && size >= 16 && at + 8 + 16 <= n) {
            unsigned tag = le16(at + 8);
            w.channels = static_cast<int>(le16(at + 10));
            w.rate = static_cast<int>(le32(at + 12));
            const unsigned bits = le16(at + 22);
            if (tag == 0xFFFE && size >= 40 && at + 8 + 26 <= n) tag = le16(at + 8 + 24); // the sub-format's code
            if (tag == 1)
                w.subtype = bits == 8    ? SF_FORMAT_PCM_U8
                            : bits == 16 ? SF_FORMAT_PCM_16
                            : bits == 24 ? SF_FORMAT_PCM_24
                            : bits == 32 ? SF_FORMAT_PCM_32
                                         : 0;
            else if (tag == 3)
                w.subtype = bits == 32 ? SF_FORMAT_FLOAT : bits == 64 ? SF_FORMAT_DOUBLE : 0;
        } else if (std::memcmp(b + at, "data", 4) == 0) {
            w.found = w.channels > 0;
            w.dataOffset = static_cast<int64_t>(at + 8);
            w.dataSize = size;
            return w;
        }
        at += 8 + static_cast<size_t>(size) + (size & 1);
    }
    return w;
}

// What may follow a WAV file's audio data: a chunk's header, four letters.
// Anything else after the size the header gives is audio the header leaves out.
bool looksLikeChunk(const unsigned char* b) {
    for (int i = 0; i < 4; ++i)
        if (!(std::isalnum(b[i]) || b[i] == ' ' || b[i] == '_')) return false;
    return true;
}

// The chunks writers put after the audio data: on a stream, where no length
// can be trusted, only these end the audio early.
bool knownTrailingChunk(const char* id) {
    static const char* const kIds[] = {"LIST", "id3 ", "ID3 ", "bext", "cue ", "smpl", "inst", "fact",
                                       "PEAK", "JUNK", "junk", "acid", "cart", "_PMX", "iXML", "labl"};
    for (const char* k : kIds)
        if (std::memcmp(id, k, 4) == 0) return true;
    return false;
}

const char* const kPipeRefusal = "not a WAV or AU stream (other containers need a file that can seek: give it by name)";

} // namespace

// Standard input or a FIFO behind libsndfile's virtual I/O. The first bytes
// are kept, so that libsndfile can go back over a header; after them the
// stream is read once, forwards. A WAV stream is read here as raw samples
// after its header, to its end: a header written before the length was known
// gives a size that means nothing (0, 0xFFFFFFFF, or 0x7FFFF000 as one writer
// puts it), and libsndfile would stop there. Only a chunk that writers put
// after the audio ends it at the size given.
class StreamSource {
public:
    static constexpr size_t kHeadBytes = 65536;

    explicit StreamSource(int fd) : mFd(fd) {}

    // Reads until n bytes from the start are held (fewer at the end).
    void fillHead(size_t n) {
        n = std::min(n, kHeadBytes);
        while (mHead.size() < n && !mEnded && !mError) {
            char buffer[4096];
            ssize_t got = ::read(mFd, buffer, std::min(sizeof buffer, n - mHead.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) mError = errno;
            if (got <= 0) {
                mEnded = true;
                break;
            }
            mHead.append(buffer, static_cast<size_t>(got));
            mTaken += got;
        }
    }
    const std::string& head() const { return mHead; }

    // libsndfile's byte 0 is the stream's byte base; a chunk at watch (-1:
    // none) ends what it reads.
    void present(int64_t base, int64_t watch) {
        mBase = mPosition = base;
        mWatch = watch;
    }
    SNDFILE* open(SF_INFO* info) {
        static SF_VIRTUAL_IO callbacks = {
            [](void* u) { return static_cast<StreamSource*>(u)->length(); },
            [](sf_count_t offset, int whence, void* u) { return static_cast<StreamSource*>(u)->seek(offset, whence); },
            [](void* to, sf_count_t bytes, void* u) { return static_cast<StreamSource*>(u)->read(to, bytes); },
            [](const void*, sf_count_t, void*) { return sf_count_t(0); },
            [](void* u) { return static_cast<StreamSource*>(u)->mPosition - static_cast<StreamSource*>(u)->mBase; }};
        return sf_open_virtual(&callbacks, SFM_READ, info, this);
    }
    int error() const { return mError; }

private:
    // A stream has no length; as far as anyone can read, as long as the end
    // is not known.
    sf_count_t length() const { return (mStop >= 0 ? mStop : INT64_MAX / 4) - mBase; }

    sf_count_t seek(sf_count_t offset, int whence) {
        if (whence == SEEK_END) return -1;
        sf_count_t to = (whence == SEEK_CUR ? mPosition : mBase) + offset;
        if (to < mBase) return -1;
        if (to < mTaken && to >= static_cast<sf_count_t>(mHead.size()) && to < mPeekAt) return -1; // gone
        while (to > mTaken && !mEnded && !mError) { // forwards: read past
            char buffer[4096];
            sf_count_t want = std::min<sf_count_t>(sizeof buffer, to - mTaken);
            mPosition = mTaken;
            if (take(buffer, want) == 0) break;
        }
        if (to > mTaken) return -1;
        mPosition = to;
        return mPosition - mBase;
    }

    // From the descriptor at mTaken (== mPosition), kept while in the head.
    sf_count_t take(char* to, sf_count_t bytes) {
        for (;;) {
            ssize_t got = ::read(mFd, to, static_cast<size_t>(bytes));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) mError = errno;
            if (got <= 0) {
                mEnded = true;
                return 0;
            }
            if (mTaken < static_cast<sf_count_t>(kHeadBytes)) {
                size_t keep = std::min(static_cast<size_t>(got), kHeadBytes - static_cast<size_t>(mTaken));
                mHead.append(to, keep);
            }
            mTaken += got;
            mPosition += got;
            return got;
        }
    }

    sf_count_t read(void* to, sf_count_t bytes) {
        char* out = static_cast<char*>(to);
        sf_count_t done = 0;
        while (done < bytes) {
            if (mStop >= 0 && mPosition >= mStop) break;
            sf_count_t limit = bytes - done;
            if (mStop >= 0) limit = std::min(limit, mStop - mPosition);
            if (mPosition < static_cast<sf_count_t>(mHead.size())) {
                sf_count_t n = std::min(limit, static_cast<sf_count_t>(mHead.size()) - mPosition);
                std::memcpy(out + done, mHead.data() + mPosition, static_cast<size_t>(n));
                done += n;
                mPosition += n;
                continue;
            }
            if (mPosition >= mPeekAt && mPosition < mTaken) {
                sf_count_t n = std::min(limit, mTaken - mPosition);
                std::memcpy(out + done, mPeek.data() + (mPosition - mPeekAt), static_cast<size_t>(n));
                done += n;
                mPosition += n;
                continue;
            }
            if (mPosition != mTaken || mEnded || mError) break;
            if (mWatch >= 0 && mPosition == mWatch) {
                // Four bytes ahead: a chunk's name ends the audio here.
                mWatch = -1;
                char id[4];
                sf_count_t got = 0;
                while (got < 4) {
                    sf_count_t n = take(id + got, 4 - got);
                    if (n == 0) break;
                    got += n;
                }
                mPosition -= got;
                if (got == 4 && knownTrailingChunk(id)) {
                    mStop = mPosition;
                    break;
                }
                mPeek.assign(id, static_cast<size_t>(got));
                mPeekAt = mPosition;
                continue;
            }
            if (mWatch > mPosition) limit = std::min(limit, mWatch - mPosition);
            sf_count_t n = take(out + done, limit);
            if (n == 0) break;
            done += n;
        }
        return done;
    }

    int mFd;
    std::string mHead; // the stream's first bytes
    std::string mPeek; // bytes read ahead at mPeekAt
    sf_count_t mPeekAt = INT64_MAX;
    sf_count_t mTaken = 0;    // bytes read from the descriptor
    sf_count_t mPosition = 0; // the stream's position of libsndfile's next byte
    sf_count_t mBase = 0;
    sf_count_t mWatch = -1, mStop = -1;
    bool mEnded = false;
    int mError = 0;
};

AudioReader::AudioReader(const std::string& path, bool ignoreLength) : mPath(path == "-" ? "standard input" : path) {
    struct stat st;
    bool pipe = false;
    int streamFd = -1;
    if (path == "-") {
        pipe = fstat(STDIN_FILENO, &st) == 0 && !S_ISREG(st.st_mode);
        if (pipe)
            streamFd = STDIN_FILENO;
        else
            mFile = sf_open_fd(STDIN_FILENO, SFM_READ, &mInfo, SF_FALSE);
    } else {
        if (stat(path.c_str(), &st) != 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) throw Error("cannot read " + path + ": it is a directory");
        if (access(path.c_str(), R_OK) != 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
        pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
        // A regular file is read through the large buffer. Anything else, or
        // a file that libsndfile recognises only by its name's extension, is
        // left to libsndfile.
        if (S_ISREG(st.st_mode)) openBuffered(path, ignoreLength);
        if (pipe) {
            mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (mFd < 0) throw Error("cannot read " + path + ": " + std::strerror(errno));
            streamFd = mFd;
        } else if (!mFile) {
            mFile = sf_open(path.c_str(), SFM_READ, &mInfo);
        }
    }
    if (streamFd >= 0) openStream(streamFd);
    // libsndfile's own texts ("lost sync", "SF_INFO struct incomplete") do not
    // tell a user what is wrong with the file.
    if (!mFile) {
        long rate = pipe ? -1 : wavHeaderRate(path);
        if (rate == 0) throw Error("cannot read " + mPath + ": the header says 0 Hz");
        throw Error("cannot read " + mPath + ": " + (pipe ? kPipeRefusal : "not an audio file libsndfile can read"));
    }
    if (mInfo.channels < 1 || mInfo.channels > 2) {
        int channels = mInfo.channels;
        sf_close(mFile);
        mFile = nullptr;
        throw Error(mPath + " has " + std::to_string(channels) + " channels; only mono and stereo are supported");
    }
    if (mInfo.samplerate <= 0) {
        int rate = mInfo.samplerate;
        sf_close(mFile);
        mFile = nullptr;
        throw Error("cannot read " + mPath + ": the header says " + std::to_string(rate) + " Hz");
    }
    for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type)
        if (const char* text = sf_get_string(mFile, type); text && *text) mStrings.emplace_back(type, text);
    if (!pipe && !mRawData && mInfo.frames >= 0 && mInfo.frames < SF_COUNT_MAX) {
        mPromised = mInfo.frames;
        int64_t logged = promisedByLog(mFile, mInfo);
        if (logged > mPromised) mPromised = logged;
    }
}

void AudioReader::openStream(int fd) {
    mStream = std::make_unique<StreamSource>(fd);
    mStream->fillHead(12);
    const std::string& head = mStream->head();
    const bool riff = head.size() >= 12 && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 4, "WAVE") == 0;
    const bool au = head.size() >= 4 && (head.compare(0, 4, ".snd") == 0 || head.compare(0, 4, "dns.") == 0);
    if (!riff && !au) return; // refused as no stream tarnby reads
    WavLayout wav;
    if (riff) {
        // The header up to the data chunk, however long it is.
        for (size_t want = 512; !wav.found; want *= 2) {
            mStream->fillHead(want);
            wav = parseWavHeader(reinterpret_cast<const unsigned char*>(head.data()), head.size());
            if (head.size() < want || want >= StreamSource::kHeadBytes) break;
        }
    }
    if (wav.found && wav.subtype != 0) {
        // A size the writer knew (not 0, not one of the "unknown" marks) may be
        // followed by another chunk; nothing else stops the audio before the end.
        const bool sizeKnown = wav.dataSize > 0 && wav.dataSize < 0x7FFFF000u;
        mStream->present(wav.dataOffset,
                         sizeKnown ? wav.dataOffset + static_cast<int64_t>(wav.dataSize + (wav.dataSize & 1)) : -1);
        mInfo = SF_INFO{};
        mInfo.samplerate = wav.rate;
        mInfo.channels = wav.channels;
        mInfo.format = SF_FORMAT_RAW | wav.subtype | (wav.subtype == SF_FORMAT_PCM_U8 ? 0 : SF_ENDIAN_LITTLE);
        mRawData = true;
    }
    mFile = mStream->open(&mInfo);
    if (mFile && mRawData) mInfo.format = SF_FORMAT_WAV | wav.subtype; // what the stream is, for the output
}

void AudioReader::openBuffered(const std::string& path, bool ignoreLength) {
    mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mFd < 0) return;
    mIO = std::make_unique<BufferedFile>(mFd);
    mFile = mIO->open(SFM_READ, &mInfo);
    if (!mFile) {
        mIO.reset();
        ::close(mFd);
        mFd = -1;
        mInfo = SF_INFO{};
        return;
    }
    if ((mInfo.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) return;
    // A WAV file whose header gives less audio than follows it (a recorder
    // that stopped before writing the size: 0): said, and with
    // --ignore-length read to the end of the file.
    std::vector<unsigned char> head(StreamSource::kHeadBytes);
    ssize_t n = pread(mFd, head.data(), head.size(), 0);
    WavLayout wav = parseWavHeader(head.data(), n > 0 ? static_cast<size_t>(n) : 0);
    struct stat st;
    if (!wav.found || fstat(mFd, &st) != 0) return;
    const int64_t declaredEnd = wav.dataOffset + static_cast<int64_t>(wav.dataSize);
    const int64_t after = static_cast<int64_t>(st.st_size) - declaredEnd - static_cast<int64_t>(wav.dataSize & 1);
    if (after <= 0) return;
    unsigned char next[4] = {0, 0, 0, 0};
    bool chunk = after >= 8 && pread(mFd, next, 4, declaredEnd + static_cast<int64_t>(wav.dataSize & 1)) == 4 &&
                 looksLikeChunk(next);
    if (chunk && wav.dataSize > 0) return;
    const int frameBytes = bytesPerFrame(mInfo);
    if (!ignoreLength || wav.subtype == 0 || frameBytes == 0) {
        if (!ignoreLength)
            warn(mPath + "'s header gives its audio as " + std::to_string(wav.dataSize) + " bytes, but " +
                 std::to_string(after) + " more bytes follow; rendered what the header gives (--ignore-length " +
                 "reads to the end of the file)");
        else
            warn(mPath + ": --ignore-length reads plain PCM or float only; rendered what the header gives");
        return;
    }
    sf_close(mFile);
    mFile = nullptr;
    const SF_INFO wavInfo = mInfo;
    mIO = std::make_unique<BufferedFile>(mFd, BufferedFile::kDefaultBufferBytes, wav.dataOffset);
    mInfo = SF_INFO{};
    mInfo.samplerate = wavInfo.samplerate;
    mInfo.channels = wavInfo.channels;
    mInfo.format = SF_FORMAT_RAW | wav.subtype | (wav.subtype == SF_FORMAT_PCM_U8 ? 0 : SF_ENDIAN_LITTLE);
    mFile = mIO->open(SFM_READ, &mInfo);
    if (!mFile) throw Error("cannot read " + mPath + " to its end: " + sf_strerror(nullptr));
    mInfo.format = wavInfo.format;
    mRawData = true;
}

AudioReader::~AudioReader() {
    if (mFile) sf_close(mFile);
    if (mFd >= 0) ::close(mFd);
}

void AudioReader::failRead() {
    std::string where = "at frame " + std::to_string(mRead);
    if (mPromised >= 0) where += " of " + std::to_string(mPromised);
    // The system's own word when reading the file failed, not its contents.
    if (mIO && mIO->error()) throw Error("cannot read " + mPath + " " + where + ": " + std::strerror(mIO->error()));
    if (mStream && mStream->error())
        throw Error("cannot read " + mPath + " " + where + ": " + std::strerror(mStream->error()));
    throw Error("cannot read " + mPath + " " + where + ": the audio data is damaged");
}

bool AudioReader::endsWhereTheFileDoes() const {
    // The decoder gave up having read everything there is: the file was cut
    // short (a copy stopped, a disk filled), not damaged on the way.
    if (!mIO || mIO->error()) return false;
    const sf_count_t length = mIO->length();
    return length >= 0 && mIO->tell() >= length;
}

size_t AudioReader::read(float* left, float* right, size_t frames) {
    if (mEnded) return 0;
    size_t channels = static_cast<size_t>(mInfo.channels);
    const bool shorts = (mInfo.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    sf_count_t got;
    if (shorts) {
        // libsndfile's float conversion one sample at a time was the reading
        // stage's largest cost; the shorts come out of it as they are stored.
        mShorts.resize(frames * channels);
        got = sf_readf_short(mFile, mShorts.data(), static_cast<sf_count_t>(frames));
    } else {
        mInterleaved.resize(frames * channels);
        got = sf_readf_float(mFile, mInterleaved.data(), static_cast<sf_count_t>(frames));
    }
    if (sf_error(mFile) != SF_ERR_NO_ERROR || (mIO && mIO->error()) || (mStream && mStream->error())) {
        // What was decoded before the end of a file cut short is rendered
        // (and the render says how much it found of how much promised).
        if (!endsWhereTheFileDoes()) failRead();
        mEnded = true;
    }
    size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    mRead += n;
    if (shorts) {
        shortsToFloats(mShorts.data(), n, mInfo.channels, left, right);
    } else if (channels == 1) {
        std::copy(mInterleaved.begin(), mInterleaved.begin() + static_cast<std::ptrdiff_t>(n), left);
        std::copy(mInterleaved.begin(), mInterleaved.begin() + static_cast<std::ptrdiff_t>(n), right);
    } else {
        for (size_t i = 0; i < n; ++i) {
            left[i] = mInterleaved[2 * i];
            right[i] = mInterleaved[2 * i + 1];
        }
    }
    return n;
}

// ---- choosing the output format ----

int chooseOutputFormat(int inputFormat, int sampleRate, const std::string& outPath, bool floatOutput,
                       const std::string& type, bool streaming) {
    int inMajor = inputFormat & SF_FORMAT_TYPEMASK;
    int inSub = inputFormat & SF_FORMAT_SUBMASK;
    const std::string shown = outPath == "-" ? "standard output" : outPath;
    bool preferOpus = false;
    int major = 0;
    if (!type.empty()) {
        major = majorForName(type, preferOpus);
        if (major == 0) throw UsageError("--type: unknown container '" + type + "'; known: " + knownContainers());
    } else if (std::string ext = outPath == "-" ? std::string() : extensionOf(outPath); !ext.empty()) {
        major = majorForName(ext, preferOpus);
        if (major == 0 && !streaming)
            throw Error("cannot write " + shown + ": unknown extension '." + ext + "'; known: " + knownContainers() +
                        " (or --type NAME)");
    } else if (!streaming && outPath != "-") {
        throw Error("cannot write " + shown + ": no extension to choose the container by; known: " + knownContainers() +
                    " (or --type NAME)");
    }
    // Standard output has no name to go by, whatever it is: the input's container.
    if (major == 0) major = inMajor;
    if (const char* why = notOffered(major))
        throw Error("cannot write " + shown + ": " + formatName(major) + " " + why + "; known: " + knownContainers());
    if (streaming && !streamable(major))
        throw Error("cannot write " + shown + ": " + formatName(major) +
                    " needs a file it can seek in; a device, FIFO or pipe takes WAV, AU, RAW or FLAC (--type)");
    if (streaming && major == SF_FORMAT_WAV) {
        // Only what a plain stream header describes.
        if (floatOutput) return major | SF_FORMAT_FLOAT;
        if (streamableWavSubtype(inSub)) return major | inSub;
        return major | (inSub == SF_FORMAT_DOUBLE ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    }

    if (floatOutput) {
        if (formatFits(major | SF_FORMAT_FLOAT, sampleRate)) return major | SF_FORMAT_FLOAT;
        throw Error("--float: " + formatName(major) + " files cannot hold 32-bit float samples");
    }
    const bool keepsEncoding = !lossy(inSub) || containerOfLossy(inSub) == major;
    auto rateChecked = [&](int format) {
        std::string encoder;
        if (const char* rates = encoderRates(format & SF_FORMAT_SUBMASK, sampleRate, encoder))
            throw Error("cannot write " + shown + ": " + encoder + " takes " + rates + ", not " +
                        std::to_string(sampleRate) + " Hz; choose another container (.flac, .wav, .ogg)");
        return format;
    };
    if (!preferOpus && keepsEncoding && formatFits(major | inSub, sampleRate)) return rateChecked(major | inSub);

    // The container cannot hold the input's sample format: the nearest one it
    // can, in order of preference (0: none of them).
    auto firstThatFits = [&](std::initializer_list<int> subs) {
        for (int sub : subs)
            if (formatFits(major | sub, sampleRate)) return major | sub;
        return 0;
    };
    const int bits = integerBits(inSub);
    int found = preferOpus ? firstThatFits({SF_FORMAT_OPUS}) : 0;
    if (found == 0) {
        if (inSub == SF_FORMAT_FLOAT || inSub == SF_FORMAT_DOUBLE)
            found = firstThatFits({SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16});
        else if (bits > 16)
            found = firstThatFits({SF_FORMAT_PCM_24, SF_FORMAT_PCM_32, SF_FORMAT_PCM_16, SF_FORMAT_FLOAT});
        else
            found = firstThatFits({SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT});
    }
    if (found == 0) found = firstThatFits({SF_FORMAT_VORBIS, SF_FORMAT_OPUS, SF_FORMAT_MPEG_LAYER_III});
    if (found != 0) return rateChecked(found);
    throw Error("cannot write " + outPath + ": libsndfile cannot write " + formatName(major) + " at " +
                std::to_string(sampleRate) + " Hz in stereo");
}

// ---- writing ----

// A stream (a pipe, a device, standard output appended to) behind
// libsndfile's virtual I/O. The FLAC encoder goes back at the end to rewrite
// STREAMINFO with the length and checksum; a pipe cannot, and given the
// descriptor itself libsndfile appended that block to the stream, which
// readers then take for a damaged frame (and a file already written into it
// refuses as "embedded"). Here a seek back only moves the position and what
// is written behind the stream's end is dropped: the headers keep "length
// unknown" (FLAC's 0, AU's 0xFFFFFFFF), which a stream reader expects.
class StreamSink {
public:
    explicit StreamSink(int fd) : mFd(fd) {}
    SNDFILE* open(SF_INFO* info) {
        static SF_VIRTUAL_IO callbacks = {
            [](void* u) { return static_cast<StreamSink*>(u)->mEnd; },
            [](sf_count_t offset, int whence, void* u) { return static_cast<StreamSink*>(u)->seek(offset, whence); },
            [](void*, sf_count_t, void*) { return sf_count_t(0); },
            [](const void* from, sf_count_t bytes, void* u) { return static_cast<StreamSink*>(u)->write(from, bytes); },
            [](void* u) { return static_cast<StreamSink*>(u)->mPosition; }};
        return sf_open_virtual(&callbacks, SFM_WRITE, info, this);
    }
    int error() const { return mError; }

private:
    sf_count_t seek(sf_count_t offset, int whence) {
        sf_count_t base = whence == SEEK_CUR ? mPosition : whence == SEEK_END ? mEnd : 0;
        if (base + offset < 0) return -1;
        mPosition = base + offset;
        return mPosition;
    }
    sf_count_t write(const void* from, sf_count_t bytes) {
        if (mError) return 0;
        const char* p = static_cast<const char*>(from);
        sf_count_t rest = bytes;
        if (mPosition < mEnd) { // a rewrite of what is gone: dropped
            sf_count_t behind = std::min(rest, mEnd - mPosition);
            p += behind;
            rest -= behind;
            mPosition += behind;
        }
        if (rest > 0 && mPosition > mEnd) {
            mError = ESPIPE; // a gap cannot be made in a stream
            return 0;
        }
        while (rest > 0) {
            ssize_t n = ::write(mFd, p, static_cast<size_t>(rest));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                mError = n < 0 ? errno : EIO;
                return 0;
            }
            p += n;
            rest -= n;
            mPosition += n;
            mEnd += n;
        }
        return bytes;
    }

    int mFd;
    sf_count_t mPosition = 0, mEnd = 0;
    int mError = 0;
};

AudioWriter::AudioWriter(TempFile& temp, const std::string& displayPath, int format, int sampleRate)
    : mPath(displayPath) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = format;
    if (!temp.seekable() && (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV) {
        std::string header = wavStreamHeader(format & SF_FORMAT_SUBMASK, sampleRate);
        size_t at = 0;
        while (at < header.size()) {
            ssize_t n = ::write(temp.fd(), header.data() + at, header.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Error("cannot write " + displayPath + ": " + std::strerror(n < 0 ? errno : EIO));
            at += static_cast<size_t>(n);
        }
        info.format = SF_FORMAT_RAW | (format & SF_FORMAT_SUBMASK) | SF_ENDIAN_LITTLE;
        mStreamHeader = true;
        // Raw 8-bit is signed; WAV's is unsigned.
        if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_U8) info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_U8;
    }
    // The descriptor stays the TempFile's: it closes it before the rename. A
    // file is written through the large buffer; a stream as libsndfile writes it.
    if (temp.seekable()) {
        mIO = std::make_unique<BufferedFile>(temp.fd());
        mFile = mIO->open(SFM_WRITE, &info);
    } else {
        mSink = std::make_unique<StreamSink>(temp.fd());
        mFile = mSink->open(&info);
    }
    if (!mFile) throw Error("cannot write " + displayPath + ": " + sf_strerror(nullptr));
    int sub = format & SF_FORMAT_SUBMASK;
    mIntegerBits = integerBits(sub);
    mClipToUnit = fixedRange(sub);
    if (mClipToUnit) sf_command(mFile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AudioWriter::~AudioWriter() {
    if (mFile) sf_close(mFile);
}

size_t AudioWriter::setStrings(const std::vector<std::pair<int, std::string>>& strings) {
    // A stream written without libsndfile's WAV code has no place for them.
    if (mStreamHeader) return 0;
    size_t taken = 0;
    for (const auto& [type, text] : strings)
        if (sf_set_string(mFile, type, text.c_str()) == SF_ERR_NO_ERROR) ++taken;
    return taken;
}

void AudioWriter::write(const float* left, const float* right, size_t frames) {
    if (mFirstNonFinite < 0) {
        int64_t at = host::firstNonFiniteFrame(left, right, frames);
        if (at >= 0) mFirstNonFinite = static_cast<int64_t>(mFrames) + at;
    }
    // Converted behind what is still pending, then handed on in pieces.
    const size_t at = 2 * mPending;
    if (mIntegerBits == 16) {
        // libsndfile would only shift 32-bit values back down to these.
        mShorts.resize(at + 2 * frames);
        mClipped += quantizeInterleaved16(left, right, frames, mShorts.data() + at);
    } else if (mIntegerBits) {
        // libsndfile takes the value left-aligned in 32 bits.
        mInts.resize(at + 2 * frames);
        mClipped += quantizeInterleaved(left, right, frames, mIntegerBits, mInts.data() + at);
    } else {
        mFloats.resize(at + 2 * frames);
        float* out = mFloats.data() + at;
        const float* channel[2] = {left, right};
        for (size_t i = 0; i < frames; ++i) {
            for (int c = 0; c < 2; ++c) {
                float x = channel[c][i];
                if (mClipToUnit) {
                    if (std::isnan(x)) {
                        x = 0;
                    } else if (x > 1.0f || x < -1.0f) {
                        if (std::isfinite(x)) ++mClipped;
                        x = x > 1.0f ? 1.0f : -1.0f;
                    }
                }
                out[2 * i + c] = x;
            }
        }
    }
    mPending += frames;
    mFrames += frames;
    size_t done = 0;
    while (mPending - done >= kPieceFrames) {
        submit(done, kPieceFrames);
        done += kPieceFrames;
    }
    if (done > 0) {
        // The remainder to the front, for the next call.
        size_t rest = 2 * (mPending - done);
        if (mIntegerBits == 16)
            std::memmove(mShorts.data(), mShorts.data() + 2 * done, rest * sizeof(int16_t));
        else if (mIntegerBits)
            std::memmove(mInts.data(), mInts.data() + 2 * done, rest * sizeof(int32_t));
        else
            std::memmove(mFloats.data(), mFloats.data() + 2 * done, rest * sizeof(float));
        mPending -= done;
    }
}

void AudioWriter::submit(size_t from, size_t frames) {
    sf_count_t written;
    const sf_count_t n = static_cast<sf_count_t>(frames);
    if (mIntegerBits == 16)
        written = sf_writef_short(mFile, mShorts.data() + 2 * from, n);
    else if (mIntegerBits)
        written = sf_writef_int(mFile, mInts.data() + 2 * from, n);
    else
        written = sf_writef_float(mFile, mFloats.data() + 2 * from, n);
    if (written != n || (mIO && mIO->error()) || (mSink && mSink->error())) failWrite();
}

void AudioWriter::failWrite() {
    if (mIO && mIO->error()) throw Error("cannot write " + mPath + ": " + std::strerror(mIO->error()));
    if (mSink && mSink->error()) throw Error("cannot write " + mPath + ": " + std::strerror(mSink->error()));
    throw Error("cannot write " + mPath + ": " + sf_strerror(mFile));
}

void AudioWriter::close() {
    if (!mFile) return;
    if (mPending > 0) submit(0, mPending);
    mPending = 0;
    int status = sf_close(mFile);
    mFile = nullptr;
    // libsndfile's last words (the header) may still be in the buffer.
    if (mIO && !mIO->flush()) throw Error("cannot write " + mPath + ": " + std::strerror(mIO->error()));
    if (mSink && mSink->error()) throw Error("cannot write " + mPath + ": " + std::strerror(mSink->error()));
    if (status != 0) throw Error("cannot write " + mPath + ": " + sf_error_number(status));
}

} // namespace host
