#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "zel_host.h"

namespace zel::host {

namespace {
void put16(std::ofstream& f, std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    f.write(reinterpret_cast<const char*>(b), 2);
}
void put32(std::ofstream& f, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    f.write(reinterpret_cast<const char*>(b), 4);
}
}  // namespace

bool writeWavFloat(const std::string& file, const Audio& audio) {
    if (audio.channels <= 0 || audio.sampleRate <= 0) return false;
    const std::uint64_t dataBytes = audio.samples.size() * sizeof(float);
    if (dataBytes > 0xFFFFFFFFull - 64) return false;
    std::ofstream f(file, std::ios::binary);
    if (!f) return false;
    const std::uint16_t channels = static_cast<std::uint16_t>(audio.channels);
    f.write("RIFF", 4);
    put32(f, static_cast<std::uint32_t>(4 + 8 + 16 + 8 + dataBytes));
    f.write("WAVE", 4);
    f.write("fmt ", 4);
    put32(f, 16);
    put16(f, 3);  // IEEE float
    put16(f, channels);
    put32(f, static_cast<std::uint32_t>(audio.sampleRate));
    put32(f, static_cast<std::uint32_t>(audio.sampleRate) * channels * 4u);
    put16(f, static_cast<std::uint16_t>(channels * 4));
    put16(f, 32);
    f.write("data", 4);
    put32(f, static_cast<std::uint32_t>(dataBytes));
    for (float s : audio.samples) {
        std::uint32_t bits;
        std::memcpy(&bits, &s, 4);
        put32(f, bits);
    }
    f.close();
    if (!f) {
        std::remove(file.c_str());
        return false;
    }
    return true;
}

namespace {
std::uint32_t le(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

float decode(const unsigned char* p, int bits, bool isFloat) {
    if (isFloat) {
        if (bits == 32) {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        double d;
        std::memcpy(&d, p, 8);
        return static_cast<float>(d);
    }
    switch (bits) {
        case 8: return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
        case 16: return static_cast<float>(static_cast<std::int16_t>(le(p, 2))) / 32768.0f;
        case 24: return static_cast<float>(static_cast<std::int32_t>(le(p, 3) << 8) / 256) / 8388608.0f;
        default: return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le(p, 4))) / 2147483648.0);
    }
}
}  // namespace

bool readWav(const std::string& file, Audio& audio, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    std::ifstream f(file, std::ios::binary);
    if (!f) return fail("no such file");
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t size = bytes.size();
    if (size < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return fail("not a WAV file");
    int format = 0, channels = 0, bits = 0, blockAlign = 0;
    std::uint32_t rate = 0;
    const unsigned char* data = nullptr;
    std::size_t dataSize = 0;
    for (std::size_t pos = 12; pos + 8 <= size;) {
        const unsigned char* chunk = bytes.data() + pos;
        const std::size_t chunkSize = le(chunk + 4, 4);
        const std::size_t body = pos + 8;
        const std::size_t avail = size - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (chunkSize < 16 || chunkSize > avail) return fail("broken format chunk");
            format = static_cast<int>(le(chunk + 8, 2));
            channels = static_cast<int>(le(chunk + 10, 2));
            rate = le(chunk + 12, 4);
            blockAlign = static_cast<int>(le(chunk + 20, 2));
            bits = static_cast<int>(le(chunk + 22, 2));
            if (format == 0xFFFE && chunkSize >= 40) format = static_cast<int>(le(chunk + 32, 2));
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataSize = chunkSize < avail ? chunkSize : avail;  // a truncated final chunk keeps what is there
        }
        if (chunkSize > avail) break;
        pos = body + chunkSize + (chunkSize & 1);
    }
    const bool isFloat = format == 3;
    if (!data || (format != 1 && format != 3)) return fail("unsupported WAV encoding");
    const bool bitsOk = isFloat ? (bits == 32 || bits == 64) : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (channels < 1 || channels > 64 || !bitsOk || blockAlign != channels * bits / 8 || rate < 1 || rate > 768000)
        return fail("unsupported WAV layout");
    const std::size_t frames = dataSize / static_cast<std::size_t>(blockAlign);
    audio.channels = channels;
    audio.sampleRate = static_cast<int>(rate);
    audio.samples.resize(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < audio.samples.size(); ++i) {
        const float v = decode(data + i * static_cast<std::size_t>(bits / 8), bits, isFloat);
        audio.samples[i] = std::isfinite(v) ? v : 0.0f;
    }
    return true;
}

}  // namespace zel::host
