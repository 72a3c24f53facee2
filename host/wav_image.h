// Builds WAV images in memory, well-formed or deliberately broken: test files for the reader and the
// file-taking plug-ins, fuzz seeds and the benchmark's dropped sample.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wavimage {

using Bytes = std::vector<std::uint8_t>;

inline void putLe(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Format {
    std::uint16_t tag = 1;  // 1 integer PCM, 3 IEEE float
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 16;
    bool extensible = false;  // tag 0xFFFE, with `tag` as the start of the sub-format GUID
    int blockAlign = -1;      // -1: channels x bytes per sample
};

inline Bytes fmtBody(const Format& f) {
    Bytes b;
    const int align = f.blockAlign >= 0 ? f.blockAlign : f.channels * (f.bits / 8);
    putLe(b, f.extensible ? 0xFFFE : f.tag, 2);
    putLe(b, f.channels, 2);
    putLe(b, f.rate, 4);
    putLe(b, static_cast<std::uint64_t>(f.rate) * static_cast<std::uint32_t>(align), 4);
    putLe(b, static_cast<std::uint32_t>(align), 2);
    putLe(b, f.bits, 2);
    if (f.extensible) {
        putLe(b, 22, 2);          // extension size
        putLe(b, f.bits, 2);      // valid bits
        putLe(b, 0, 4);           // channel mask
        putLe(b, f.tag, 2);       // sub-format GUID: the tag, then the fixed remainder
        const std::uint8_t rest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                       0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        b.insert(b.end(), rest, rest + 14);
    }
    return b;
}

// Interleaved samples: integer codes for PCM (8-bit ones unsigned, e.g. 128 for silence), values for float.
inline Bytes samples(const Format& f, const std::vector<double>& values) {
    Bytes b;
    for (double v : values) {
        if (f.tag == 3 && f.bits == 32) {
            const float x = static_cast<float>(v);
            std::uint32_t u;
            std::memcpy(&u, &x, 4);
            putLe(b, u, 4);
        } else if (f.tag == 3 && f.bits == 64) {
            std::uint64_t u;
            std::memcpy(&u, &v, 8);
            putLe(b, u, 8);
        } else {
            putLe(b, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), f.bits / 8);
        }
    }
    return b;
}

struct Chunk {
    std::string id;
    Bytes body;
    std::int64_t sizeField = -1;  // what the header claims; -1: the body's size
};

inline Bytes riff(const std::vector<Chunk>& chunks, const char* riffId = "RIFF", const char* waveId = "WAVE") {
    Bytes b(riffId, riffId + 4);
    putLe(b, 0, 4);  // patched below
    b.insert(b.end(), waveId, waveId + 4);
    for (const Chunk& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        putLe(b, static_cast<std::uint64_t>(c.sizeField >= 0 ? c.sizeField : static_cast<std::int64_t>(c.body.size())),
              4);
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.body.size() & 1) b.push_back(0);
    }
    const std::uint64_t size = b.size() - 8;
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return b;
}

inline Bytes wavFile(const Format& f, const std::vector<double>& values) {
    return riff({{"fmt ", fmtBody(f)}, {"data", samples(f, values)}});
}

// A file of 16-bit samples (values in [-1, 1], interleaved), the commonest thing a designer drops.
inline Bytes pcm16File(const std::vector<float>& interleaved, int channels, std::uint32_t rate = 48000) {
    Format f;
    f.channels = static_cast<std::uint16_t>(channels);
    f.rate = rate;
    std::vector<double> codes(interleaved.size());
    for (std::size_t i = 0; i < interleaved.size(); ++i) {
        const double v = interleaved[i] < -1.0f ? -1.0 : (interleaved[i] > 1.0f ? 1.0 : interleaved[i]);
        codes[i] = static_cast<double>(static_cast<std::int32_t>(v * 32767.0));
    }
    return wavFile(f, codes);
}

}  // namespace wavimage
