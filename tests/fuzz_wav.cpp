// libFuzzer target for the reader of dropped WAV files. Every input goes through the parser and both table
// readings; the sanitizers catch any read outside the input, and the checks below catch results that would
// reach a plug-in broken (non-finite or out-of-range values, writes past the table).
//
// With ZEL_WRITE_WAV_CORPUS=<dir> in the environment it instead writes one valid file of every sample format
// into <dir> as seeds, and exits.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "wav_image.h"
#include "zel_wav.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void writeSeeds(const std::string& dir) {
    using wavimage::Format;
    const struct {
        const char* name;
        std::uint16_t tag, bits, channels;
        bool extensible;
    } kinds[] = {
        {"int8", 1, 8, 1, false},          {"int16", 1, 16, 1, false},  {"int24", 1, 24, 1, false},
        {"int32", 1, 32, 1, false},        {"float32", 3, 32, 1, false}, {"float64", 3, 64, 1, false},
        {"ext_int24", 1, 24, 1, true},     {"ext_float32", 3, 32, 1, true}, {"stereo_int16", 1, 16, 2, false},
        {"quad_float32", 3, 32, 4, false},
    };
    for (const auto& k : kinds) {
        Format f;
        f.tag = k.tag;
        f.bits = k.bits;
        f.channels = k.channels;
        f.extensible = k.extensible;
        const double full = k.tag == 3 ? 1.0 : (k.bits == 8 ? 127.0 : std::ldexp(1.0, k.bits - 1) - 1.0);
        std::vector<double> values;
        for (int i = 0; i < 24 * k.channels; ++i) {
            const double v = full * std::sin(0.7 * i) * (1.0 - i / (24.0 * k.channels));
            values.push_back(k.bits == 8 && k.tag == 1 ? std::round(v) + 128.0 : std::round(v * 1e6) / 1e6);
        }
        // A chunk of odd size before the data keeps the padding rule in the corpus.
        const wavimage::Bytes file =
            wavimage::riff({{"fmt ", wavimage::fmtBody(f)}, {"LIST", {'a', 'b', 'c'}}, {"data", wavimage::samples(f, values)}});
        const std::string path = dir + "/" + k.name + ".wav";
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
        std::fclose(out);
    }
}

void checkTable(const std::uint8_t* data, std::size_t size, int n, zel::WavReading reading) {
    static float table[2048 + 2];
    table[n + 1] = 12345.0f;
    if (zel::readWavToTable(data, size, table, n, reading)) {
        for (int i = 0; i <= n; ++i) {
            check(std::isfinite(table[i]));
            check(reading == zel::WavReading::Cycle ? std::fabs(table[i]) <= 1.0f
                                                    : table[i] >= 0.0f && table[i] <= 1.0f);
        }
        if (reading == zel::WavReading::Cycle) check(table[n] == table[0]);
        else check(table[0] == 0.0f && table[n] == 0.0f);
    }
    check(table[n + 1] == 12345.0f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("ZEL_WRITE_WAV_CORPUS")) {
        writeSeeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zel::WavHeader h;
    if (zel::wavParse(data, size, h)) {
        check(h.frames > 0 && h.frameBytes == h.channels * h.bytesPerSample);
        check(static_cast<std::uint64_t>(h.frames) * h.frameBytes <= h.dataBytes);
        check(h.data >= data && h.data + h.dataBytes <= data + size);
        static float mono[4096];
        const std::uint32_t count = zel::wavReadMono(h, mono, 4096);
        for (std::uint32_t i = 0; i < count; ++i) check(std::isfinite(mono[i]) && std::fabs(mono[i]) <= 1.0f);
    } else {
        check(h.frames == 0 && h.data == nullptr);
    }
    for (int n : {2048, 7}) {
        checkTable(data, size, n, zel::WavReading::Cycle);
        checkTable(data, size, n, zel::WavReading::Envelope);
    }
    return 0;
}
