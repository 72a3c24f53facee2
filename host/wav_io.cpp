// Files for zel-render: whole files read in one go, WAV samples converted in tight loops per format, and
// float WAVs written in large blocks, so that rendering a long file costs little beyond the plug-in itself.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <sys/stat.h>

#include "zel_host.h"
#include "zel_wav.h"

namespace zel::host {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool failWith(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The conversions of zel::wavSample, one loop per sample format (same scale factors, so the same values).
void convertSamples(const zel::WavHeader& h, float* out) {
    const std::size_t count = static_cast<std::size_t>(h.frames) * h.channels;
    const std::uint8_t* p = h.data;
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
        default:  // 64-bit float: rare enough for the shared reader's per-sample path
            for (std::size_t i = 0; i < count; ++i)
                out[i] = zel::wavSample(h, static_cast<std::uint32_t>(i / h.channels),
                                        static_cast<std::uint32_t>(i % h.channels));
            break;
    }
}

}  // namespace

bool readFile(const std::string& file, std::vector<std::uint8_t>& bytes, std::string* error) {
    errno = 0;
    const File f(std::fopen(file.c_str(), "rb"));
    if (!f) return failWith(error, std::strerror(errno ? errno : ENOENT));
    struct stat info {};
    if (fstat(fileno(f.get()), &info) != 0) return failWith(error, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return failWith(error, std::strerror(EISDIR));
    try {
        // A regular file in one read; anything else (a pipe, a device) in blocks until it ends.
        const bool sized = S_ISREG(info.st_mode);
        bytes.resize(sized ? static_cast<std::size_t>(info.st_size) : 0);
        std::size_t got = sized ? std::fread(bytes.data(), 1, bytes.size(), f.get()) : 0;
        while (!sized && !std::feof(f.get()) && !std::ferror(f.get())) {
            bytes.resize(got + (1u << 16));
            got += std::fread(bytes.data() + got, 1, 1u << 16, f.get());
        }
        bytes.resize(got);
    } catch (const std::bad_alloc&) {
        return failWith(error, "out of memory");
    }
    if (std::ferror(f.get())) return failWith(error, errno ? std::strerror(errno) : "read error");
    return true;
}

bool readWav(const std::string& file, Audio& audio, std::string* error) {
    std::vector<std::uint8_t> bytes;
    if (!readFile(file, bytes, error)) return false;
    zel::WavHeader header;
    if (!zel::wavParse(bytes.data(), bytes.size(), header)) return failWith(error, "not a WAV file this host can read");
    try {
        audio.samples.resize(static_cast<std::size_t>(header.frames) * header.channels);
    } catch (const std::bad_alloc&) {
        return failWith(error, "out of memory");
    }
    audio.channels = static_cast<int>(header.channels);
    audio.sampleRate = static_cast<int>(header.sampleRate);
    convertSamples(header, audio.samples.data());
    return true;
}

bool writeWavFloat(const std::string& file, const Audio& audio) {
    if (audio.channels <= 0 || audio.channels > 0xFFFF || audio.sampleRate <= 0) return false;
    const std::uint64_t dataBytes = audio.samples.size() * sizeof(float);
    if (dataBytes > 0xFFFFFFFFull - 64) return false;
    const auto channels = static_cast<std::uint32_t>(audio.channels);
    const auto rate = static_cast<std::uint32_t>(audio.sampleRate);
    const auto frames = static_cast<std::uint32_t>(audio.samples.size() / channels);

    // Float WAV as readers expect it: an 18-byte format chunk (cbSize 0) and a fact chunk with the frame count.
    std::vector<std::uint8_t> block;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) block.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto id = [&](const char* four) { block.insert(block.end(), four, four + 4); };
    id("RIFF");
    put(static_cast<std::uint32_t>(4 + (8 + 18) + (8 + 4) + 8 + dataBytes), 4);
    id("WAVE");
    id("fmt ");
    put(18, 4);
    put(3, 2);  // IEEE float
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 4u, 4);
    put(channels * 4u, 2);
    put(32, 2);
    put(0, 2);
    id("fact");
    put(4, 4);
    put(frames, 4);
    id("data");
    put(static_cast<std::uint32_t>(dataBytes), 4);

    File f(std::fopen(file.c_str(), "wb"));
    if (!f) return false;
    bool ok = std::fwrite(block.data(), 1, block.size(), f.get()) == block.size();
    // Samples go out little-endian in blocks of 64 KiB, whatever the machine's byte order.
    block.resize(1 << 16);
    std::size_t used = 0;
    for (std::size_t i = 0; ok && i < audio.samples.size(); ++i) {
        std::uint32_t u;
        std::memcpy(&u, &audio.samples[i], 4);
        for (int b = 0; b < 4; ++b) block[used++] = static_cast<std::uint8_t>(u >> (8 * b));
        if (used == block.size()) {
            ok = std::fwrite(block.data(), 1, used, f.get()) == used;
            used = 0;
        }
    }
    ok = ok && std::fwrite(block.data(), 1, used, f.get()) == used;
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok) std::remove(file.c_str());
    return ok;
}

}  // namespace zel::host
