// Real-time factor of every built plug-in: seconds of audio rendered per second of CPU, at 48 kHz in
// 1024-frame blocks with default parameters. Generators render into a stereo mix; effects process stereo
// noise. The "rtf" counter is the figure to compare.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zel_host.h"

namespace {

constexpr int kRate = 48000;
constexpr unsigned kBlock = 1024;
constexpr int kChannels = 2;

std::vector<float> stereoNoise(std::size_t frames) {
    std::vector<float> noise(frames * kChannels);
    std::uint32_t x = 0x9E3779B9u;
    for (float& s : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = (static_cast<float>(x >> 8) * (1.0f / 16777216.0f) - 0.5f) * 0.5f;
    }
    return noise;
}

void runPlugin(benchmark::State& st, const std::string& name) {
    zel::host::Library lib;
    if (!lib.openPlugin(ZEL_PLUGIN_DIR, name)) {
        st.SkipWithError(lib.error().c_str());
        return;
    }
    zel::host::Instance inst(lib, kRate, FMOD_SPEAKERMODE_STEREO);
    if (inst.create() != FMOD_OK) {
        st.SkipWithError("create failed");
        return;
    }
    const std::vector<float> in = stereoNoise(kBlock);
    std::vector<float> out(kBlock * 12);
    // Let envelopes and smoothers settle so the measurement is of the steady sound.
    for (int i = 0; i < 16; ++i) {
        if (lib.isEffect())
            inst.effectBlock(in.data(), out.data(), kBlock, kChannels, false);
        else
            inst.generate(kBlock, out);
    }
    for (auto _ : st) {
        if (lib.isEffect())
            inst.effectBlock(in.data(), out.data(), kBlock, kChannels, false);
        else
            inst.generate(kBlock, out);
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = static_cast<double>(st.iterations()) * kBlock / kRate;
    st.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    st.SetLabel(lib.isEffect() ? "effect, stereo noise" : "generator, stereo mix");
}

}  // namespace

int main(int argc, char** argv) {
    // Copies of the names outlive registration: the benchmark keeps a pointer into its lambda only.
    static std::vector<std::string> names = zel::host::Library::listPlugins(ZEL_PLUGIN_DIR);
    for (const std::string& name : names)
        benchmark::RegisterBenchmark(name.c_str(), [name](benchmark::State& st) { runPlugin(st, name); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
