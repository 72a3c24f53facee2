// zel-smoke: a quick pass over every built plug-in through the test host alone, with no test framework, so it
// builds wherever the host does. CI runs it on the Windows DLLs under Wine, where the GoogleTest suite cannot
// go. Each library must load and describe itself soundly, create, take every parameter at its minimum, its
// maximum and its default, render a few seconds in stereo and in 7.1 (effects through the test signal, file
// parameters given a WAV file made of it) with finite output that sounds at the defaults, take no memory
// while rendering, and give back every block it took when released.
//
//   zel-smoke [--dir plugins] [--seconds 2] [plugin ...]   the pass over the folder's plug-ins (or the named
//                                                         ones); exits non-zero when any fails
//   zel-smoke compare a.wav b.wav [--tolerance 0]          the largest difference between two renders; exits
//                                                         non-zero when it exceeds the tolerance
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wav_image.h"
#include "zel_host.h"

namespace {

using zel::host::Instance;
using zel::host::Library;
using zel::host::Tracker;

constexpr int kRate = 48000;
constexpr unsigned int kBlock = 1024;
// As zel-render: below -100 dBFS a render counts as silent.
constexpr float kSilence = 1e-5f;

struct Mix {
    const char* name;
    FMOD_SPEAKERMODE mode;
    int channels;
};
constexpr Mix kMixes[] = {{"stereo", FMOD_SPEAKERMODE_STEREO, 2}, {"7.1", FMOD_SPEAKERMODE_7POINT1, 8}};

enum class Setting { Minimum, Maximum, Default };
constexpr Setting kSettings[] = {Setting::Minimum, Setting::Maximum, Setting::Default};

const char* nameOf(Setting s) {
    return s == Setting::Minimum ? "minimum" : s == Setting::Maximum ? "maximum" : "default";
}

// What went wrong with one plug-in, each with where it happened.
using Problems = std::vector<std::string>;

// ---- The description ----

// What FMOD reads before it creates anything: a broken table here means the DLL and its host disagree on the
// interface, which is what running on another system can show.
void checkDescription(const FMOD_DSP_DESCRIPTION& d, Problems& problems) {
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) problems.push_back("description: " + what);
    };
    expect(d.pluginsdkversion == FMOD_PLUGIN_SDK_VERSION, "plug-in SDK version " + std::to_string(d.pluginsdkversion));
    expect(std::strncmp(d.name, "ZEL ", 4) == 0 && std::strlen(d.name) < sizeof d.name, "name");
    expect(d.numoutputbuffers == 1 && (d.numinputbuffers == 0 || d.numinputbuffers == 1), "buffer counts");
    expect(d.create && d.release && d.reset && d.process && d.shouldiprocess, "a lifetime or process callback is missing");
    expect(d.numparameters >= 0 && (d.numparameters == 0 || d.paramdesc), "parameter table");
    for (int i = 0; i < d.numparameters && d.paramdesc; ++i) {
        const FMOD_DSP_PARAMETER_DESC* p = d.paramdesc[i];
        const std::string where = "parameter " + std::to_string(i);
        if (!p || !p->name[0] || !p->description) {
            problems.push_back("description: " + where + " has no name or description");
            continue;
        }
        const std::string param = where + " \"" + p->name + "\": ";
        switch (p->type) {
            case FMOD_DSP_PARAMETER_TYPE_FLOAT:
                expect(d.setparameterfloat && d.getparameterfloat && p->floatdesc.min < p->floatdesc.max &&
                           p->floatdesc.defaultval >= p->floatdesc.min && p->floatdesc.defaultval <= p->floatdesc.max,
                       param + "float range or callbacks");
                break;
            case FMOD_DSP_PARAMETER_TYPE_INT:
                expect(d.setparameterint && d.getparameterint && p->intdesc.min <= p->intdesc.defaultval &&
                           p->intdesc.defaultval <= p->intdesc.max && p->intdesc.valuenames,
                       param + "int range, value names or callbacks");
                break;
            case FMOD_DSP_PARAMETER_TYPE_BOOL:
                expect(d.setparameterbool && d.getparameterbool && p->booldesc.valuenames, param + "bool callbacks");
                break;
            case FMOD_DSP_PARAMETER_TYPE_DATA:
                expect(d.getparameterdata && (!zel::host::takesFile(*p) || d.setparameterdata), param + "data callbacks");
                break;
            default: expect(false, param + "unknown type"); break;
        }
    }
}

// ---- One instance at one setting in one mix ----

// Drops the file on every file parameter and sets every other parameter to the setting; each must take its
// value, read it back and show it.
void setParameters(Instance& inst, Setting setting, const wavimage::Bytes& file, Problems& problems) {
    const FMOD_DSP_DESCRIPTION& d = inst.desc();
    for (int i = 0; i < d.numparameters; ++i) {
        const FMOD_DSP_PARAMETER_DESC& p = *d.paramdesc[i];
        const std::string param =
            std::string("\"") + p.name + (zel::host::takesFile(p) ? "\" given a WAV file: " : "\": ");
        auto pick = [setting](auto min, auto max, auto def) {
            return setting == Setting::Minimum ? min : setting == Setting::Maximum ? max : def;
        };
        FMOD_RESULT set = FMOD_OK, got = FMOD_OK;
        bool same = true;
        std::string text;
        if (p.type == FMOD_DSP_PARAMETER_TYPE_FLOAT) {
            const float v = pick(p.floatdesc.min, p.floatdesc.max, p.floatdesc.defaultval);
            float back = 0.0f;
            set = inst.setFloat(i, v);
            got = inst.getFloat(i, &back, &text);
            same = back == v;
        } else if (p.type == FMOD_DSP_PARAMETER_TYPE_INT) {
            const int v = pick(p.intdesc.min, p.intdesc.max, p.intdesc.defaultval);
            int back = -1;
            set = inst.setInt(i, v);
            got = inst.getInt(i, &back, &text);
            same = back == v;
        } else if (p.type == FMOD_DSP_PARAMETER_TYPE_BOOL) {
            const bool v = pick(false, true, p.booldesc.defaultval != 0);
            FMOD_BOOL back = -1;
            set = inst.setBool(i, v);
            got = inst.getBool(i, &back, &text);
            same = (back != 0) == v;
        } else if (zel::host::takesFile(p)) {
            set = inst.setData(i, file.data(), static_cast<unsigned int>(file.size()));
            text = inst.display(i);
        } else {
            text = inst.display(i);  // a meter: it only has to answer
        }
        if (set != FMOD_OK || got != FMOD_OK)
            problems.push_back(param + "refused (FMOD result " + std::to_string(set != FMOD_OK ? set : got) + ")");
        else if (!same)
            problems.push_back(param + "reads back another value");
        else if (text.empty() || text.size() >= FMOD_DSP_GETPARAM_VALUESTR_LENGTH)
            problems.push_back(param + "shows no text, or too long a one");
    }
}

// `seconds` of the plug-in's output: a generator's own, an effect's with the test signal going through.
// `channels` gets the output's channel count.
std::vector<float> renderFor(Instance& inst, bool effect, const Mix& mix, double seconds, int* channels,
                             Problems& problems) {
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    std::vector<float> all, block;
    const std::vector<float> in = effect ? zel::host::testSignal(frames, mix.channels, kRate) : std::vector<float>();
    *channels = effect ? mix.channels : 0;
    if (effect) block.resize(kBlock * static_cast<std::size_t>(mix.channels));
    for (std::size_t done = 0; done < frames; done += kBlock) {
        const auto n = static_cast<unsigned int>(std::min<std::size_t>(kBlock, frames - done));
        FMOD_RESULT r;
        if (effect) {
            r = inst.effectBlock(in.data() + done * static_cast<std::size_t>(mix.channels), block.data(), n,
                                 mix.channels, false, mix.mode);
            if (r == FMOD_ERR_DSP_DONTPROCESS) r = FMOD_OK;  // skipped: the block is silence
        } else {
            r = inst.generate(n, block, channels);
        }
        if (r != FMOD_OK || *channels < 1 || *channels > 32) {
            problems.push_back("rendering failed (FMOD result " + std::to_string(r) + ", " +
                               std::to_string(*channels) + " channels)");
            break;
        }
        all.insert(all.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n) * *channels);
    }
    return all;
}

struct Rendered {
    int channels = 0;
    float peak = 0.0f;
};

// Creates, sets, renders and releases one instance; returns what the render held.
Rendered runOnce(const Library& lib, const Mix& mix, Setting setting, double seconds, const wavimage::Bytes& file,
                 Problems& problems) {
    const std::string where = std::string(mix.name) + ", every parameter at its " + nameOf(setting) + ": ";
    Problems found;
    Tracker::get().reset();
    Rendered rendered;
    {
        Instance inst(lib, kRate, mix.mode);
        const FMOD_RESULT created = inst.create();
        if (created != FMOD_OK) {
            problems.push_back(where + "create failed (FMOD result " + std::to_string(created) + ")");
            return rendered;
        }
        setParameters(inst, setting, file, found);
        const long allocs = Tracker::get().allocCount(), frees = Tracker::get().freeCount();
        const std::vector<float> out = renderFor(inst, lib.isEffect(), mix, seconds, &rendered.channels, found);
        if (Tracker::get().allocCount() != allocs || Tracker::get().freeCount() != frees)
            found.push_back("took or gave back memory while rendering");
        bool finite = true;
        for (float v : out) {
            finite = finite && std::isfinite(v);
            rendered.peak = std::max(rendered.peak, std::fabs(v));
        }
        if (!finite) found.push_back("NaN or infinity in the output");
        else if (setting == Setting::Default && rendered.peak < kSilence) found.push_back("silent at its defaults");
        const FMOD_RESULT released = inst.release();
        if (released != FMOD_OK) found.push_back("release failed (FMOD result " + std::to_string(released) + ")");
        const std::string leaks = Tracker::get().report();
        if (!leaks.empty()) found.push_back("after release: " + leaks.substr(0, leaks.find('\n')));
    }
    Tracker::get().reset();
    for (const std::string& p : found) problems.push_back(where + p);
    return rendered;
}

// ---- The pass ----

std::string describe(const Mix& mix, const Rendered& r) {
    char text[64];
    if (r.peak < kSilence)
        std::snprintf(text, sizeof text, "%s %d ch silent", mix.name, r.channels);
    else
        std::snprintf(text, sizeof text, "%s %d ch %.1f dBFS", mix.name, r.channels,
                      20.0 * std::log10(static_cast<double>(r.peak)));
    return text;
}

// One line per plug-in (what it rendered at its defaults, and its time), its problems below it.
bool smoke(const std::string& dir, const std::string& name, double seconds, const wavimage::Bytes& file) {
    const auto start = std::chrono::steady_clock::now();
    Problems problems;
    Library lib;
    std::string defaults;
    if (!lib.openPlugin(dir, name)) {
        problems.push_back("cannot load: " + lib.error());
    } else {
        checkDescription(*lib.description(), problems);
        if (problems.empty()) {
            for (const Mix& mix : kMixes)
                for (Setting setting : kSettings) {
                    const Rendered r = runOnce(lib, mix, setting, seconds, file, problems);
                    if (setting == Setting::Default) defaults += (defaults.empty() ? "" : ", ") + describe(mix, r);
                }
        }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-20s %-4s %-44s %5.2f s\n", name.c_str(), problems.empty() ? "ok" : "FAIL", defaults.c_str(), took);
    for (const std::string& p : problems) std::printf("    %s\n", p.c_str());
    std::fflush(stdout);
    return problems.empty();
}

int smokeAll(int argc, char** argv) {
    std::string dir = Library::besideProgram();
    double seconds = 2.0;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--dir" || arg == "--seconds") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--dir") dir = value;
            else seconds = std::atof(value);
        } else if (!arg.empty() && arg[0] != '-') {
            names.push_back(arg);
        } else {
            std::fprintf(stderr, "zel-smoke: unknown or incomplete argument \"%s\"\n", arg.c_str());
            return 2;
        }
    }
    if (!(seconds > 0.0 && seconds <= 60.0)) {
        std::fprintf(stderr, "zel-smoke: --seconds takes a number of seconds up to 60\n");
        return 2;
    }
    if (names.empty()) names = Library::listPlugins(dir);
    if (names.empty()) {
        std::fprintf(stderr, "zel-smoke: no plug-ins in \"%s\"\n", dir.c_str());
        return 1;
    }
    // The file dropped on file parameters: two seconds of the test signal, 16-bit stereo, as designers drop.
    const wavimage::Bytes file = wavimage::pcm16File(zel::host::testSignal(2 * kRate, 2, kRate), 2, kRate);
    int failed = 0;
    for (const std::string& name : names) failed += smoke(dir, name, seconds, file) ? 0 : 1;
    std::printf("%zu plug-ins, %d failed\n", names.size(), failed);
    return failed == 0 ? 0 : 1;
}

// ---- Comparing two renders ----

int compare(int argc, char** argv) {
    double tolerance = 0.0;
    if (argc == 6 && std::strcmp(argv[4], "--tolerance") == 0) {
        tolerance = std::atof(argv[5]);
    } else if (argc != 4) {
        std::fprintf(stderr, "usage: zel-smoke compare a.wav b.wav [--tolerance T]\n");
        return 2;
    }
    zel::host::Audio a, b;
    std::string error;
    for (int k = 0; k < 2; ++k) {
        if (!zel::host::readWav(argv[2 + k], k == 0 ? a : b, &error)) {
            std::fprintf(stderr, "zel-smoke: cannot read \"%s\": %s\n", argv[2 + k], error.c_str());
            return 2;
        }
    }
    if (a.channels != b.channels || a.sampleRate != b.sampleRate || a.samples.size() != b.samples.size()) {
        std::printf("the renders differ in shape: %d and %d channels, %d and %d Hz, %zu and %zu samples\n",
                    a.channels, b.channels, a.sampleRate, b.sampleRate, a.samples.size(), b.samples.size());
        return 1;
    }
    std::size_t differing = 0, worst = 0;
    double largest = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        const double d = std::fabs(static_cast<double>(a.samples[i]) - static_cast<double>(b.samples[i]));
        peak = std::max(peak, static_cast<double>(std::fabs(a.samples[i])));
        if (std::memcmp(&a.samples[i], &b.samples[i], sizeof(float)) != 0) ++differing;
        if (d > largest || std::isnan(d)) {
            largest = d;
            worst = i;
        }
    }
    if (differing == 0) {
        std::printf("identical: %zu samples, bit for bit\n", a.samples.size());
        return 0;
    }
    const auto channels = static_cast<std::size_t>(a.channels);
    std::printf("%zu of %zu samples differ; the largest difference is %.3g (%.1f dB below the peak %.3g), at "
                "%.4f s on channel %zu (%.9g against %.9g)\n",
                differing, a.samples.size(), largest, 20.0 * std::log10(peak / largest), peak,
                static_cast<double>(worst / channels) / a.sampleRate, worst % channels,
                static_cast<double>(a.samples[worst]), static_cast<double>(b.samples[worst]));
    return largest <= tolerance ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "compare") == 0) return compare(argc, argv);
    return smokeAll(argc, argv);
}
