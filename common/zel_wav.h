// WAV files dropped on a data parameter. The bytes come from a project file and are untrusted: every size,
// count and offset in them is checked against the bytes actually given, all arithmetic on them is 64-bit,
// and the reader allocates nothing (it runs inside setData; its only output is caller-sized).
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zel {

// A parsed RIFF/WAVE image. `data` points into the caller's bytes, which must outlive the header.
struct WavHeader {
    const std::uint8_t* data = nullptr;
    std::uint32_t dataBytes = 0;  // cut to the bytes present
    std::uint32_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint32_t frames = 0;  // whole frames only
    std::uint32_t bytesPerSample = 0;
    std::uint32_t frameBytes = 0;
    bool isFloat = false;
};

// How readWavToTable reads a file: one period of a waveform, or an amplitude shape over the file's length.
enum class WavReading : int { Cycle = 0, Envelope = 1 };

namespace wav_detail {

inline std::uint32_t le16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
inline std::uint32_t le32(const std::uint8_t* p) {
    return le16(p) | (le16(p + 2) << 16);
}
inline bool hasId(const std::uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

constexpr std::uint32_t kFormatPcm = 1;
constexpr std::uint32_t kFormatFloat = 3;
constexpr std::uint32_t kFormatExtensible = 0xFFFE;

// One sample as a float. A 64-bit value beyond the float range comes back as NaN (converting it would be
// undefined), so that the parser refuses it together with NaN and infinity.
inline float sample(const std::uint8_t* p, std::uint32_t bytesPerSample, bool isFloat) {
    switch (bytesPerSample) {
        case 1: return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / 128.0f);
        case 2: {
            const std::uint32_t u = le16(p);
            return static_cast<float>(static_cast<std::int32_t>(u) - ((u & 0x8000u) ? 0x10000 : 0)) *
                   (1.0f / 32768.0f);
        }
        case 3: {
            const std::uint32_t u = le16(p) | (static_cast<std::uint32_t>(p[2]) << 16);
            return static_cast<float>(static_cast<std::int32_t>(u) - ((u & 0x800000u) ? 0x1000000 : 0)) *
                   (1.0f / 8388608.0f);
        }
        case 4: {
            const std::uint32_t u = le32(p);
            if (isFloat) {
                float f;
                std::memcpy(&f, &u, sizeof f);
                return f;
            }
            const std::int64_t v = static_cast<std::int64_t>(u) - ((u & 0x80000000u) ? (std::int64_t{1} << 32) : 0);
            return static_cast<float>(v) * (1.0f / 2147483648.0f);
        }
        case 8: {
            const std::uint64_t u = static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
            double d;
            std::memcpy(&d, &u, sizeof d);
            if (!(std::fabs(d) <= static_cast<double>(FLT_MAX))) return std::numeric_limits<float>::quiet_NaN();
            return static_cast<float>(d);
        }
        default: return 0.0f;
    }
}

inline float clampUnit(float v) { return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v); }

}  // namespace wav_detail

// Channel `channel` of frame `frame`; anything past the end reads 0.
inline float wavSample(const WavHeader& header, std::uint32_t frame, std::uint32_t channel) {
    if (frame >= header.frames || channel >= header.channels) return 0.0f;
    return wav_detail::sample(header.data + static_cast<std::size_t>(frame) * header.frameBytes +
                                  static_cast<std::size_t>(channel) * header.bytesPerSample,
                              header.bytesPerSample, header.isFloat);
}

// One frame as the mean of its channels (summed in float, in channel order). Frames past the end read 0.
inline float wavFrameMono(const WavHeader& header, std::uint32_t frame) {
    if (frame >= header.frames) return 0.0f;
    const std::uint8_t* p = header.data + static_cast<std::size_t>(frame) * header.frameBytes;
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < header.channels; ++c, p += header.bytesPerSample)
        sum += wav_detail::sample(p, header.bytesPerSample, header.isFloat);
    return sum / static_cast<float>(header.channels);
}

// Validates a RIFF/WAVE image and locates its samples. On failure the header stays all zero.
inline bool wavParse(const void* bytes, std::size_t length, WavHeader& header) {
    using namespace wav_detail;
    header = WavHeader{};
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    if (!p || length < 20 || !hasId(p, "RIFF") || !hasId(p + 8, "WAVE")) return false;

    WavHeader h;
    std::uint32_t format = 0;
    std::uint32_t blockAlign = 0;
    bool haveData = false;
    // Each pass reads the 8-byte chunk header just before `body`; a size beyond the end (also a "negative"
    // one) is cut to the bytes present, so the walk can only move forward and stays inside the bytes.
    for (std::uint64_t body = 20; body <= length;) {
        const std::uint8_t* chunk = p + (body - 8);
        std::uint64_t size = le32(chunk + 4);
        if (size > length - body) size = length - body;
        const std::uint8_t* b = p + body;
        if (hasId(chunk, "fmt ") && size >= 16) {
            format = le16(b);
            h.channels = le16(b + 2);
            h.sampleRate = le32(b + 4);
            blockAlign = le16(b + 12);
            h.bitsPerSample = le16(b + 14);
            // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID starts with the plain format tag.
            if (size >= 26 && format == kFormatExtensible) format = le16(b + 24);
        } else if (hasId(chunk, "data")) {
            h.data = b;
            h.dataBytes = static_cast<std::uint32_t>(size);  // never more than the 32-bit field
            haveData = true;
        }
        body += size + (size & 1) + 8;
    }

    const std::uint32_t bits = h.bitsPerSample;
    const bool isFloat = format == kFormatFloat && (bits == 32 || bits == 64);
    const bool isPcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (!(isFloat || isPcm) || !haveData) return false;
    if (h.channels == 0 || h.channels > 64 || h.sampleRate < 1000 || h.sampleRate > 384000) return false;
    h.isFloat = isFloat;
    h.bytesPerSample = bits / 8;
    h.frameBytes = h.channels * h.bytesPerSample;
    // A block size that disagrees with the sample layout would read every frame at the wrong stride.
    if (blockAlign != h.frameBytes) return false;
    h.frames = h.dataBytes / h.frameBytes;
    if (h.frames == 0) return false;
    // NaN, infinity or a channel sum beyond the float range would poison the filters that read the file.
    if (isFloat) {
        for (std::uint32_t f = 0; f < h.frames; ++f)
            if (!std::isfinite(wavFrameMono(h, f))) return false;
    }
    header = h;
    return true;
}

// Writes min(frames, maxFrames) mono samples clamped to [-1, 1]; returns how many.
inline std::uint32_t wavReadMono(const WavHeader& header, float* out, std::uint32_t maxFrames) {
    const std::uint32_t count = header.frames < maxFrames ? header.frames : maxFrames;
    for (std::uint32_t i = 0; i < count; ++i) out[i] = wav_detail::clampUnit(wavFrameMono(header, i));
    return count;
}

namespace wav_detail {

// The whole file as one period, resampled to n points (linear, wrapping from the last frame to the first),
// without its DC and scaled to a peak of 1.
inline bool readCycle(const WavHeader& h, float* table, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const double pos = static_cast<double>(i) / n * h.frames;
        std::uint32_t at = static_cast<std::uint32_t>(pos);
        if (at >= h.frames) at = h.frames - 1;
        const std::uint32_t next = at + 1 == h.frames ? 0 : at + 1;
        const float a = wavFrameMono(h, at);
        const float b = wavFrameMono(h, next);
        table[i] = (b - a) * static_cast<float>(pos - at) + a;
        sum += table[i];
    }
    const double mean = sum / n;
    float peak = 0.0f;
    for (int i = 0; i < n; ++i) {
        const double v = table[i] - mean;
        // Extreme float files can overflow the interpolation or the DC removal: refuse them.
        if (!(std::fabs(v) <= static_cast<double>(FLT_MAX))) return false;
        table[i] = static_cast<float>(v);
        peak = std::fmax(peak, std::fabs(table[i]));
    }
    if (peak < 1e-6f) return false;
    for (int i = 0; i < n; ++i) table[i] /= peak;
    table[n] = table[0];
    return true;
}

// The largest |sample| of the frames falling into each of n bins, scaled to a peak of 1. In a file shorter
// than the table some bins get no frame; those take the value of the bin before them, while bins that
// frames fell into keep their value, also when it is silence.
inline bool readEnvelope(const WavHeader& h, float* table, int n) {
    constexpr float kNoFrame = -1.0f;  // below any |sample|
    for (int j = 0; j <= n; ++j) table[j] = kNoFrame;
    for (std::uint32_t i = 0; i < h.frames; ++i) {
        int bin = static_cast<int>(static_cast<double>(i) / h.frames * n);
        if (bin > n - 1) bin = n - 1;
        table[bin] = std::fmax(table[bin], std::fabs(wavFrameMono(h, i)));
    }
    float peak = 0.0f;
    for (int j = 0; j < n; ++j) peak = std::fmax(peak, table[j]);
    if (peak < 1e-6f) return false;
    for (int j = 0; j < n; ++j)
        if (table[j] != kNoFrame) table[j] /= peak;
    // Frame 0 always lands in bin 0, so every gap has a value before it. The last bin is not filled.
    for (int j = 1; j <= n - 2; ++j)
        if (table[j] == kNoFrame) table[j] = table[j - 1];
    for (int j = 0; j < n; ++j)
        if (table[j] == kNoFrame) table[j] = 0.0f;
    table[0] = 0.0f;
    table[n] = 0.0f;
    return true;
}

}  // namespace wav_detail

// Turns a dropped file into a table of n + 1 floats (the caller's). False for an unusable file; the table
// may then hold partial values and is to be discarded.
inline bool readWavToTable(const void* bytes, std::size_t length, float* table, int n, WavReading reading) {
    WavHeader header;
    if (!table || n < 1 || n == std::numeric_limits<int>::max()) return false;
    if (!wavParse(bytes, length, header) || header.frames <= 3) return false;
    return reading == WavReading::Cycle ? wav_detail::readCycle(header, table, n)
                                        : wav_detail::readEnvelope(header, table, n);
}

}  // namespace zel
