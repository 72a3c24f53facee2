// Real-time factor of every built plug-in: seconds of audio rendered per second of CPU, at 48 kHz in
// 1024-frame blocks with default parameters. Generators render into a stereo mix; effects process stereo
// noise. Plug-ins that take dropped WAV files run a second time ("<name>/wav") with a two-second stereo
// tone dropped on each of them; plug-ins with a worst case listed in zel_cases.h run it as well
// ("<name>/<case>"), and each silent case ("<name>/silent") its idle cost. The "rtf" counter is the figure to
// compare.
//
// Beside some plug-ins run open peers of the same kind ("peer/..."), LADSPA plug-ins from Debian's caps,
// swh-plugins and tap-plugins, on the same noise, when they are installed. After the runs the benchmark prints
// how each plug-in compares with its peers and what each silent case costs against the sounding plug-in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

#include "zel_cases.h"
#include "zel_host.h"
#include "zel_ladspa.h"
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
    const std::string refused = applySettings(inst, lib, worst ? worst->settings : std::vector<Setting>{}, withFiles);
    if (!refused.empty()) {
        st.SkipWithError(refused.c_str());
        return;
    }
    const int channels = worst ? zel::outputSpecFor(worst->mixer).channels : kChannels;
    const std::vector<float> in = noise(kBlock, channels);
    std::vector<float> out(kBlock * 12);
    // A silent-input case hands the effect what FMOD hands it on a quiet bus: the idle flag and no input.
    const bool idle = worst && worst->silence == Silence::Input;
    // A late-zeros case: the noise for a second, then zeros not flagged idle.
    const bool lateZeros = worst && worst->silence == Silence::LateZeros;
    const std::vector<float> zeros(in.size(), 0.0f);
    auto block = [&](long n) {
        if (worst && worst->automate) worst->automate(inst, n);
        if (lib.isEffect())
            inst.effectBlock(idle ? nullptr : (lateZeros && n >= kBurstBlocks ? zeros.data() : in.data()), out.data(),
                             kBlock, channels, idle);
        else
            inst.generateInto(kBlock, out.data(), out.size());
    };
    // Let envelopes and smoothers settle so the measurement is of the steady sound (a worst case for a second,
    // so slow fades such as a vibrato's are complete).
    long n = 0;
    // A late-zeros case settles until 30 s after its burst.
    for (const long settle = lateZeros ? kLateZerosBlocks : worst ? kRate / static_cast<long>(kBlock) : 16; n < settle;
         ++n)
        block(n);
    // Worst cases time every sixteenth block as well, for the blocks' shares of the budget. Reading the thread's
    // clock is a system call on many machines, a few microseconds, so timing every block would put a tenth of a
    // heavy block's cost into its real-time factor, which its peers, timed whole, do not pay. Silent cases time
    // none: a silent block's share of the budget is not in question.
    constexpr long kTimedEvery = 16;
    std::vector<double> times;
    if (worst && worst->silence == Silence::None) times.reserve(1 << 16);
    for (auto _ : st) {
        if (n % kTimedEvery == 0 && times.size() < times.capacity()) {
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
    const bool silentSettings = worst && worst->silence == Silence::Settings;
    st.SetLabel(idle ? "idle input" : lateZeros ? "zeros, late" : silentSettings ? "silent"
                : worst ? "worst case" : lib.isEffect() ? "effect, stereo noise" : "generator, stereo mix");
}

// ---- Open peers ----------------------------------------------------------------------------------------

// An open plug-in of the same kind as one of ours, run on the same stereo noise in the same blocks. Controls
// stay at the plug-in's declared defaults except where `controls` sets them nearer our defaults. A plug-in
// with one audio input and two outputs runs once on the mid signal (L + R) / 2 when it is a stereo-out effect
// (`perChannel` false, as the gverb reverb), or once per channel (`perChannel` true, as the bodeShifter,
// whose two outputs are the down and up shifts: each channel keeps its up shift).
struct Peer {
    const char* label;   // the benchmark's name
    const char* plugin;  // ours, beside which it runs
    std::vector<const char*> against;  // our benchmarks the summary compares it with
    const char* file;
    const char* ladspaLabel;
    std::vector<zel::ladspa::Control> controls;
    bool perChannel;
};

const std::vector<Peer>& peers() {
    static const std::vector<Peer> list = {
        // The plate's defaults are a plausible plate (tail 0.5, blend 0.25): kept.
        {"peer/caps PlateX2 (reverb)", "reverb", {"reverb", "reverb/plate"}, "caps.so", "PlateX2", {}, false},
        // gverb's defaults are the middle of its ranges (a 76 m room, 7.6 s, dry off): a 50 m room of 3 s, our
        // Decay, with the dry in at -1 dB as our 30 % equal-power Mix has it.
        {"peer/swh gverb (reverb)", "reverb", {"reverb", "reverb/plate"}, "gverb_1216.so", "gverb",
         {{"Roomsize (m)", 50.0f}, {"Reverb time (s)", 3.0f}, {"Dry signal level (dB)", -1.0f}}, false},
        // TAP's default type is "AfterBurn" of 2.5 s: "Hall (Medium)" of 3 s instead.
        {"peer/tap tap_reverb (reverb)", "reverb", {"reverb", "reverb/plate"}, "tap_reverb.so", "tap_reverb",
         {{"Decay [ms]", 3000.0f}, {"Reverb Type", 14.0f}}, false},
        {"peer/swh bodeShifter (shift_echo)", "shift_echo", {"shift_echo"}, "bode_shifter_1431.so", "bodeShifter",
         {}, true},
        {"peer/caps CompressX2 (bus_compressor)", "bus_compressor", {"bus_compressor"}, "caps.so", "CompressX2", {},
         false},
    };
    return list;
}

void runPeer(benchmark::State& st, const Peer& peer) {
    // Planar copies of the noise our effects get interleaved, and its mid signal, made once outside the timing
    // as our plug-ins' input is.
    const std::vector<float> in = noise(kBlock, kChannels);
    std::vector<std::vector<float>> planes(kChannels + 1, std::vector<float>(kBlock));
    for (unsigned i = 0; i < kBlock; ++i) {
        for (int c = 0; c < kChannels; ++c) planes[static_cast<std::size_t>(c)][i] = in[i * kChannels + c];
        planes[kChannels][i] = 0.5f * (in[i * kChannels] + in[i * kChannels + 1]);
    }
    std::vector<std::vector<float>> outs(2 * kChannels, std::vector<float>(kBlock));
    std::vector<std::unique_ptr<zel::ladspa::Plugin>> instances;
    for (std::size_t c = 0; c < (peer.perChannel ? std::size_t{kChannels} : 1); ++c) {
        auto p = std::make_unique<zel::ladspa::Plugin>(peer.file, peer.ladspaLabel);
        std::vector<float*> ins, outputs;
        if (peer.perChannel) {
            ins = {planes[c].data()};
            outputs = {outs[kChannels + c].data(), outs[c].data()};  // the down shift to scratch, the up shift kept
        } else {
            for (unsigned long i = 0; i < p->audioInputs(); ++i)
                ins.push_back(p->audioInputs() == 1 ? planes[kChannels].data() : planes[i].data());
            for (auto& o : outs) outputs.push_back(o.data());
        }
        if (!p->ok() || !p->start(kRate, peer.controls, ins, outputs)) {
            st.SkipWithError("the peer would not start");
            return;
        }
        instances.push_back(std::move(p));
    }
    auto block = [&] {
        for (auto& p : instances) p->run(kBlock);
    };
    for (int n = 0; n < 16; ++n) block();
    for (auto _ : st) {
        block();
        benchmark::DoNotOptimize(outs[0].data());
    }
    const double seconds = static_cast<double>(st.iterations()) * kBlock / kRate;
    st.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    st.SetLabel(peer.perChannel ? "LADSPA, one per channel" : instances[0]->audioInputs() == 1
                                                                  ? "LADSPA, mid in, stereo out"
                                                                  : "LADSPA, stereo noise");
}

bool installed(const Peer& peer) { return zel::ladspa::Plugin(peer.file, peer.ladspaLabel).ok(); }

// ---- The summary ---------------------------------------------------------------------------------------

// Passes every report to the display reporter the flags ask for and keeps each benchmark's "rtf": the median
// of its repetitions, or the reported median where only aggregates are reported.
class Collector : public benchmark::BenchmarkReporter {
public:
    explicit Collector(benchmark::BenchmarkReporter* display) : display_(display) {}
    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto rtf = run.counters.find("rtf");
            if (run.error_occurred || rtf == run.counters.end()) continue;
            if (run.run_type == Run::RT_Iteration)
                samples_[run.run_name.function_name].push_back(rtf->second.value);
            else if (run.aggregate_name == "median")
                medians_[run.run_name.function_name] = rtf->second.value;
        }
        display_->ReportRuns(runs);
    }
    void Finalize() override { display_->Finalize(); }

    // The rtf measured for `name`, 0 when it did not run.
    double rtf(const std::string& name) const {
        if (const auto m = medians_.find(name); m != medians_.end()) return m->second;
        const auto s = samples_.find(name);
        if (s == samples_.end()) return 0.0;
        std::vector<double> v = s->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    }

private:
    benchmark::BenchmarkReporter* display_;
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, double> medians_;
};

// Each of our plug-ins against its peers (rtf over rtf: above 1 ours is the faster), and each silent case's
// cost as a share of the sounding plug-in's. A section is left out when none of its benchmarks ran.
void printSummary(const Collector& runs, const std::vector<std::string>& notInstalled, std::FILE* out) {
    std::string lines;
    char line[256];
    for (const Peer& peer : peers())
        for (const char* ours : peer.against)
            if (const double a = runs.rtf(ours), b = runs.rtf(peer.label); a > 0.0 && b > 0.0) {
                std::snprintf(line, sizeof line, "  ratio %s vs %s = %.2f  (rtf %.0f vs %.0f)\n", ours,
                              peer.ladspaLabel, a / b, a, b);
                lines += line;
            }
    for (const std::string& missing : notInstalled) lines += "  " + missing + ": not installed, skipped\n";
    if (!lines.empty())
        std::fprintf(out, "\nAgainst open peers (rtf ratio; above 1 ours is faster):\n%s", lines.c_str());
    lines.clear();
    for (const WorstCase& c : worstCases()) {
        if (c.silence == Silence::None) continue;
        const std::string sounding = c.sounding ? c.sounding : c.plugin;
        if (const double quiet = runs.rtf(c.label), loud = runs.rtf(sounding); quiet > 0.0 && loud > 0.0) {
            std::snprintf(line, sizeof line, "  %-28s %6.2f %% of %s  (rtf %.0f vs %.0f)\n", c.label,
                          100.0 * loud / quiet, sounding.c_str(), quiet, loud);
            lines += line;
        }
    }
    if (!lines.empty())
        std::fprintf(out, "\nSilent instances (cost while silent, as a share of the case named):\n%s",
                     lines.c_str());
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
    std::vector<std::string> notInstalled;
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
        for (const Peer& peer : peers()) {
            if (name != peer.plugin) continue;
            if (!installed(peer)) {
                notInstalled.push_back(std::string(peer.label) + " (" + peer.file + ")");
                continue;
            }
            benchmark::RegisterBenchmark(peer.label, [&peer](benchmark::State& st) { runPeer(st, peer); })
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    const std::unique_ptr<benchmark::BenchmarkReporter> display(benchmark::CreateDefaultDisplayReporter());
    Collector runs(display.get());
    benchmark::RunSpecifiedBenchmarks(&runs);
    // After a console report on standard output; after JSON or CSV on standard error, so the report still parses.
    printSummary(runs, notInstalled,
                 dynamic_cast<benchmark::ConsoleReporter*>(display.get()) ? stdout : stderr);
    benchmark::Shutdown();
    return 0;
}
