// Real-time factor of every built plug-in: seconds of audio rendered per second of CPU, at 48 kHz in
// 1024-frame blocks with default parameters. Generators render into a stereo mix; effects process stereo
// noise. Plug-ins that take dropped WAV files run a second time ("<name>/wav") with a two-second stereo
// tone dropped on each of them; plug-ins with a worst case listed below run it as well ("<name>/<case>"). The
// "rtf" counter is the figure to compare.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

#include "zel_cases.h"
#include "zel_host.h"
#include "zel_layout.h"

namespace {

using namespace zel::cases;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void runPlugin(benchmark::State& st, const std::string& name, bool withFiles, const WorstCase* worst = nullptr) {
    zel::host::Library lib;
    if (!lib.openPlugin(ZEL_PLUGIN_DIR, name)) {
        st.SkipWithError(lib.error().c_str());
        return;
    }
    zel::host::Instance inst(lib, kRate, worst ? worst->mixer : FMOD_SPEAKERMODE_STEREO);
    if (inst.create() != FMOD_OK) {
        st.SkipWithError("create failed");
        return;
    }
    if (worst) {
        for (const Setting& s : worst->settings) {
            std::string error;
            if (!inst.setByText(s.name, s.value, &error)) {
                st.SkipWithError(error.c_str());
                return;
            }
        }
    }
    if (withFiles) {
        const std::vector<std::uint8_t> wav = toneWav();
        for (int index : fileParams(lib.description())) {
            if (inst.setData(index, wav.data(), static_cast<unsigned>(wav.size())) != FMOD_OK) {
                st.SkipWithError("the WAV file was refused");
                return;
            }
        }
    }
    const int channels = worst ? zel::outputSpecFor(worst->mixer).channels : kChannels;
    const std::vector<float> in = noise(kBlock, channels);
    std::vector<float> out(kBlock * 12);
    auto block = [&](long n) {
        if (worst && worst->automate) worst->automate(inst, n);
        if (lib.isEffect())
            inst.effectBlock(in.data(), out.data(), kBlock, channels, false);
        else
            inst.generate(kBlock, out);
    };
    // Let envelopes and smoothers settle so the measurement is of the steady sound (a worst case for a second,
    // so slow fades such as a vibrato's are complete).
    long n = 0;
    for (const long settle = worst ? kRate / static_cast<long>(kBlock) : 16; n < settle; ++n) block(n);
    std::vector<double> times;
    if (worst) times.reserve(1 << 16);
    for (auto _ : st) {
        if (worst && times.size() < times.capacity()) {
            const double start = threadSeconds();
            block(n++);
            times.push_back(threadSeconds() - start);
        } else {
            block(n++);
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double seconds = static_cast<double>(st.iterations()) * kBlock / kRate;
    st.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        const double budget = static_cast<double>(kBlock) / kRate;
        st.counters["worst_block_%"] = times.back() / budget * 100.0;
        st.counters["p99_block_%"] = times[times.size() * 99 / 100] / budget * 100.0;
    }
    st.SetLabel(worst ? "worst case" : lib.isEffect() ? "effect, stereo noise" : "generator, stereo mix");
}

}  // namespace

int main(int argc, char** argv) {
    // Copies of the names outlive registration: the benchmark keeps a pointer into its lambda only.
    static std::vector<std::string> names = zel::host::Library::listPlugins(ZEL_PLUGIN_DIR);
    static std::vector<std::string> labels;
    labels.reserve(2 * names.size());
    auto add = [](const std::string& label, const std::string& name, bool withFiles) {
        labels.push_back(label);
        benchmark::RegisterBenchmark(labels.back().c_str(),
                                     [name, withFiles](benchmark::State& st) { runPlugin(st, name, withFiles); })
            ->Unit(benchmark::kMicrosecond);
    };
    for (const std::string& name : names) {
        add(name, name, false);
        zel::host::Library lib;
        if (lib.openPlugin(ZEL_PLUGIN_DIR, name) && !fileParams(lib.description()).empty())
            add(name + "/wav", name, true);
        for (const WorstCase& c : worstCases())
            if (name == c.plugin)
                benchmark::RegisterBenchmark(c.label, [&c](benchmark::State& st) {
                    runPlugin(st, c.plugin, c.withFiles, &c);
                })->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
