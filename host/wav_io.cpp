#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "zel_host.h"
#include "zel_wav.h"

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
    const std::uint32_t frames = static_cast<std::uint32_t>(audio.samples.size() / channels);
    // Float WAV as readers expect it: an 18-byte format chunk (cbSize 0) and a fact chunk with the frame count.
    f.write("RIFF", 4);
    put32(f, static_cast<std::uint32_t>(4 + (8 + 18) + (8 + 4) + 8 + dataBytes));
    f.write("WAVE", 4);
    f.write("fmt ", 4);
    put32(f, 18);
    put16(f, 3);  // IEEE float
    put16(f, channels);
    put32(f, static_cast<std::uint32_t>(audio.sampleRate));
    put32(f, static_cast<std::uint32_t>(audio.sampleRate) * channels * 4u);
    put16(f, static_cast<std::uint16_t>(channels * 4));
    put16(f, 32);
    put16(f, 0);
    f.write("fact", 4);
    put32(f, 4);
    put32(f, frames);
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

bool readWav(const std::string& file, Audio& audio, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    std::ifstream f(file, std::ios::binary);
    if (!f) return fail("no such file");
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    zel::WavHeader header;
    if (!zel::wavParse(bytes.data(), bytes.size(), header)) return fail("not a WAV file this host can read");
    audio.channels = static_cast<int>(header.channels);
    audio.sampleRate = static_cast<int>(header.sampleRate);
    audio.samples.resize(static_cast<std::size_t>(header.frames) * header.channels);
    std::size_t i = 0;
    for (std::uint32_t frame = 0; frame < header.frames; ++frame)
        for (std::uint32_t c = 0; c < header.channels; ++c) audio.samples[i++] = zel::wavSample(header, frame, c);
    return true;
}

}  // namespace zel::host
