// Files for zel-render. Inputs are read in place and converted a block at a time, outputs written a block at
// a time: whole-file copies cost more than a fast plug-in's processing (most of it in first touches of fresh
// memory), so a render streams and stays bound by the plug-in.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "zel_host.h"

namespace zel::host {

namespace {

constexpr std::size_t kHeaderBytes = 58;  // RIFF, an 18-byte fmt chunk, a fact chunk and the data chunk's header
constexpr std::size_t kBlockBytes = 1 << 16;
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - kHeaderBytes;

bool failWith(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// ---- What differs between systems ----

#ifdef _WIN32
using FileInfo = struct _stat64;  // Windows' plain stat holds sizes to 2 GiB only
int infoOf(std::FILE* f, FileInfo* info) { return _fstat64(_fileno(f), info); }
int infoOf(const std::string& file, FileInfo* info) { return _stat64(file.c_str(), info); }
unsigned long processId() { return GetCurrentProcessId(); }
// Windows' rename refuses to replace an existing file.
bool replaceFile(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
// Inputs are never mapped there (see WavReader::open).
void unmap(void*, std::size_t) {}
#else
using FileInfo = struct stat;
int infoOf(std::FILE* f, FileInfo* info) { return fstat(fileno(f), info); }
int infoOf(const std::string& file, FileInfo* info) { return stat(file.c_str(), info); }
unsigned long processId() { return static_cast<unsigned long>(getpid()); }
bool replaceFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }
void unmap(void* map, std::size_t size) {
    if (map) munmap(map, size);
}
#endif

void putLe(std::uint8_t*& p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
}

// A float WAV's header as readers expect it: an 18-byte format chunk (cbSize 0) and a fact chunk with the
// frame count.
void floatHeader(std::uint8_t* p, std::uint32_t channels, std::uint32_t rate, std::uint32_t frames) {
    const std::uint32_t dataBytes = frames * channels * 4u;
    auto id = [&p](const char* four) {
        std::memcpy(p, four, 4);
        p += 4;
    };
    id("RIFF");
    putLe(p, static_cast<std::uint32_t>(kHeaderBytes - 8) + dataBytes, 4);
    id("WAVE");
    id("fmt ");
    putLe(p, 18, 4);
    putLe(p, 3, 2);  // IEEE float
    putLe(p, channels, 2);
    putLe(p, rate, 4);
    putLe(p, rate * channels * 4u, 4);
    putLe(p, channels * 4u, 2);
    putLe(p, 32, 2);
    putLe(p, 0, 2);
    id("fact");
    putLe(p, 4, 4);
    putLe(p, frames, 4);
    id("data");
    putLe(p, dataBytes, 4);
}

// Frames [first, first + frames) of a parsed file with the conversions of zel::wavSample (the same scale
// factors, so the same values), one loop per sample format.
void convertSamples(const zel::WavHeader& h, std::size_t first, std::size_t frames, float* out) {
    const std::size_t count = frames * h.channels;
    const std::uint8_t* p = h.data + first * h.frameBytes;
    switch (h.bytesPerSample) {
        case 1:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = static_cast<float>(static_cast<int>(p[i]) - 128) * (1.0f / 128.0f);
            break;
        case 2:
            for (std::size_t i = 0; i < count; ++i, p += 2) {
                const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
                out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
            }
            break;
        case 3:
            for (std::size_t i = 0; i < count; ++i, p += 3) {
                // The three bytes in the top of a 32-bit word, shifted back down with the sign.
                const auto v = static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) |
                                                         (static_cast<std::uint32_t>(p[1]) << 16) |
                                                         (static_cast<std::uint32_t>(p[2]) << 24)) >> 8;
                out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
            }
            break;
        case 4:
            if (h.isFloat) {
                for (std::size_t i = 0; i < count; ++i, p += 4) {
                    const std::uint32_t u = le32(p);
                    std::memcpy(&out[i], &u, 4);
                }
            } else {
                for (std::size_t i = 0; i < count; ++i, p += 4)
                    out[i] = static_cast<float>(static_cast<std::int32_t>(le32(p))) * (1.0f / 2147483648.0f);
            }
            break;
        default:  // 64-bit float: rare enough for the shared reader's own path
            for (std::size_t i = 0; i < count; ++i)
                out[i] = zel::wavSample(h, static_cast<std::uint32_t>(first + i / h.channels),
                                        static_cast<std::uint32_t>(i % h.channels));
            break;
    }
}

}  // namespace

// ---- Reading ----

bool readFile(const std::string& file, std::vector<std::uint8_t>& bytes, std::string* error) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    errno = 0;
    const std::unique_ptr<std::FILE, Closer> f(std::fopen(file.c_str(), "rb"));
    if (!f) return failWith(error, std::strerror(errno ? errno : ENOENT));
    FileInfo info{};
    if (infoOf(f.get(), &info) != 0) return failWith(error, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return failWith(error, std::strerror(EISDIR));
    try {
        // A regular file in one read; anything else (a pipe, a device) in blocks until it ends.
        const bool sized = S_ISREG(info.st_mode);
        bytes.resize(sized ? static_cast<std::size_t>(info.st_size) : 0);
        std::size_t got = sized ? std::fread(bytes.data(), 1, bytes.size(), f.get()) : 0;
        while (!sized && !std::feof(f.get()) && !std::ferror(f.get())) {
            bytes.resize(got + kBlockBytes);
            got += std::fread(bytes.data() + got, 1, kBlockBytes, f.get());
        }
        bytes.resize(got);
    } catch (const std::bad_alloc&) {
        return failWith(error, "out of memory");
    }
    if (std::ferror(f.get())) return failWith(error, errno ? std::strerror(errno) : "read error");
    return true;
}

WavReader::~WavReader() { unmap(map_, mapSize_); }

bool WavReader::open(const std::string& file, std::string* error) {
    unmap(map_, mapSize_);
    map_ = nullptr;
    mapSize_ = 0;
    bytes_.clear();
    header_ = zel::WavHeader{};
#ifdef _WIN32
    // Read whole: Windows will not replace a file while a view of it is mapped, and the writer puts its file
    // in place by replacing the target, so a render over its own input would fail at the end.
#else
    errno = 0;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failWith(error, std::strerror(errno ? errno : ENOENT));
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        // Mapped, the file is read straight from the system's cache as the blocks need it. (Cutting the file
        // short while it is being rendered would end the render with SIGBUS; writing a render over its own
        // input is safe, as the writer replaces the file rather than truncating it.)
        void* at = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) {
            map_ = at;
            mapSize_ = static_cast<std::size_t>(info.st_size);
        }
    }
    ::close(fd);
#endif
    if (!map_ && !readFile(file, bytes_, error)) return false;
    const void* data = map_ ? map_ : static_cast<const void*>(bytes_.data());
    if (!zel::wavParse(data, map_ ? mapSize_ : bytes_.size(), header_))
        return failWith(error, "not a WAV file this host can read");
    return true;
}

void WavReader::read(std::size_t first, std::size_t count, float* out) const {
    const std::size_t have = first < frames() ? std::min(count, frames() - first) : 0;
    convertSamples(header_, first, have, out);
    std::fill(out + have * header_.channels, out + count * header_.channels, 0.0f);
}

bool readWav(const std::string& file, Audio& audio, std::string* error) {
    WavReader reader;
    if (!reader.open(file, error)) return false;
    try {
        audio.samples.resize(reader.frames() * static_cast<std::size_t>(reader.channels()));
    } catch (const std::bad_alloc&) {
        return failWith(error, "out of memory");
    }
    audio.channels = reader.channels();
    audio.sampleRate = reader.sampleRate();
    reader.read(0, reader.frames(), audio.samples.data());
    return true;
}

// ---- Writing ----

WavWriter::~WavWriter() { discard(); }

void WavWriter::discard() {
    if (file_) {
        std::fclose(file_);
        if (streaming_) std::remove(written_.c_str());
    }
    file_ = nullptr;
    ok_ = false;
}

bool WavWriter::open(const std::string& file, int channels, int sampleRate) {
    discard();
    if (channels <= 0 || channels > 0xFFFF || sampleRate <= 0) return false;
    channels_ = static_cast<std::uint32_t>(channels);
    rate_ = static_cast<std::uint32_t>(sampleRate);
    frames_ = 0;
    target_ = file;
    FileInfo info{};
    const bool exists = infoOf(file, &info) == 0;
    streaming_ = !exists || S_ISREG(info.st_mode);
    if (streaming_) {
        // Beside the file a symbolic link points to, so that the rename replaces that file, not the link.
#ifndef _WIN32
        if (exists) {
            if (char* real = realpath(file.c_str(), nullptr)) {
                target_ = real;
                std::free(real);
            }
        }
#endif
        written_ = target_ + ".part-" + std::to_string(processId());
    } else {
        written_ = file;
    }
    file_ = std::fopen(written_.c_str(), "wb");
    if (!file_) return false;
    ok_ = true;
    buffer_.assign(kHeaderBytes, 0);  // the header's place; finish() writes it
    return true;
}

bool WavWriter::write(const float* interleaved, std::size_t frames) {
    if (!file_ || !ok_) return false;
    if ((frames_ + frames) * channels_ * 4u > kMaxDataBytes) return ok_ = false;
    // Little-endian whatever the machine's order, in pieces that keep the buffer small while streaming.
    for (std::size_t left = frames * channels_; left > 0;) {
        const std::size_t take = std::min(left, kBlockBytes / 4);
        const std::size_t at = buffer_.size();
        buffer_.resize(at + take * 4);
        std::uint8_t* p = buffer_.data() + at;
        for (std::size_t i = 0; i < take; ++i) {
            std::uint32_t u;
            std::memcpy(&u, interleaved + i, 4);
            putLe(p, u, 4);
        }
        interleaved += take;
        left -= take;
        if (streaming_ && buffer_.size() >= kBlockBytes) {
            ok_ = std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size();
            buffer_.clear();
            if (!ok_) return false;
        }
    }
    frames_ += frames;
    return true;
}

bool WavWriter::finish() {
    if (!file_) return false;
    std::uint8_t header[kHeaderBytes];
    floatHeader(header, channels_, rate_, static_cast<std::uint32_t>(frames_));
    if (!streaming_) std::copy(header, header + kHeaderBytes, buffer_.begin());
    ok_ = ok_ && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size();
    if (streaming_)
        ok_ = ok_ && std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(header, 1, kHeaderBytes, file_) == kHeaderBytes;
    ok_ = std::fclose(file_) == 0 && ok_;
    file_ = nullptr;
    if (streaming_) {
        ok_ = ok_ && replaceFile(written_, target_);
        if (!ok_) std::remove(written_.c_str());
    }
    buffer_ = std::vector<std::uint8_t>();
    return ok_;
}

bool writeWavFloat(const std::string& file, const Audio& audio) {
    if (audio.channels <= 0) return false;
    WavWriter writer;
    return writer.open(file, audio.channels, audio.sampleRate) &&
           writer.write(audio.samples.data(), audio.samples.size() / static_cast<std::size_t>(audio.channels)) &&
           writer.finish();
}

}  // namespace zel::host
