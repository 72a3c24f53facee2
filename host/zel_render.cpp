// zel-render: lists the built plug-ins, shows their parameters, and renders one to a WAV file through the
// same host the tests use. Generators render from their parameters; effects run a WAV file through and keep
// rendering their tail after it ends. File parameters take a file's bytes as FMOD Studio hands over a
// dropped file, and `signal` writes a test signal to run through effects or drop on them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zel_host.h"

namespace {

using zel::host::Instance;
using zel::host::Library;

int fail(const std::string& message) {
    std::fprintf(stderr, "zel-render: %s\n", message.c_str());
    return 1;
}

std::string pluginDir() { return Library::besideProgram(); }

struct SpeakerName {
    const char* name;
    FMOD_SPEAKERMODE mode;
    int channels;
};
constexpr SpeakerName kSpeakers[] = {
    {"mono", FMOD_SPEAKERMODE_MONO, 1},         {"stereo", FMOD_SPEAKERMODE_STEREO, 2},
    {"quad", FMOD_SPEAKERMODE_QUAD, 4},         {"5.0", FMOD_SPEAKERMODE_SURROUND, 5},
    {"5.1", FMOD_SPEAKERMODE_5POINT1, 6},       {"7.1", FMOD_SPEAKERMODE_7POINT1, 8},
    {"7.1.4", FMOD_SPEAKERMODE_7POINT1POINT4, 12},
};

const char* typeName(const FMOD_DSP_PARAMETER_DESC& p) {
    switch (p.type) {
        case FMOD_DSP_PARAMETER_TYPE_FLOAT: return "float";
        case FMOD_DSP_PARAMETER_TYPE_INT: return "int";
        case FMOD_DSP_PARAMETER_TYPE_BOOL: return "bool";
        default:
            if (zel::host::takesFile(p)) return "file";
            return p.datadesc.datatype == FMOD_DSP_PARAMETER_DATA_TYPE_DYNAMIC_RESPONSE ? "meter" : "data";
    }
}

// ---- Command line ----

struct Options {
    std::string outFile, inFile, speakers = "stereo";
    double seconds = 5.0, rate = 48000.0, block = 1024.0;
    std::vector<std::string> sets;
};

bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && end != text && *end == '\0' && std::isfinite(out);
}

// Reads the options from argv[first] on; `allowed` names the ones this command takes (e.g. "-o --set").
// Empty on success, else the one-line complaint.
std::string parseOptions(int argc, char** argv, int first, const std::string& allowed, Options& o) {
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool known = allowed.find(" " + arg + " ") != std::string::npos;
        if (!known || i + 1 >= argc) return "unknown or incomplete argument \"" + arg + "\"";
        const char* value = argv[++i];
        if (arg == "-o") {
            o.outFile = value;
        } else if (arg == "--in") {
            o.inFile = value;
        } else if (arg == "--set") {
            o.sets.push_back(value);
        } else if (arg == "--speakers") {
            o.speakers = value;
        } else if (arg == "--seconds") {
            if (!parseNumber(value, o.seconds) || o.seconds <= 0 || o.seconds > 3600)
                return "--seconds takes a number of seconds up to 3600";
        } else if (arg == "--rate") {
            if (!parseNumber(value, o.rate) || o.rate < 8000 || o.rate > 384000 || o.rate != std::floor(o.rate))
                return "--rate takes a whole sample rate from 8000 to 384000";
        } else if (arg == "--block") {
            if (!parseNumber(value, o.block) || o.block < 1 || o.block > 65536 || o.block != std::floor(o.block))
                return "--block takes a whole block size from 1 to 65536";
        }
    }
    return "";
}

const SpeakerName* speakerFor(const std::string& name) {
    for (const SpeakerName& s : kSpeakers)
        if (name == s.name) return &s;
    return nullptr;
}

std::string unknownSpeakers(const std::string& name) {
    return "unknown speaker mode \"" + name + "\" (mono, stereo, quad, 5.0, 5.1, 7.1, 7.1.4)";
}

// Applies every --set in order; the first one not taken ends it with the plug-in's reason.
std::string applySets(Instance& inst, const std::vector<std::string>& sets) {
    for (const std::string& set : sets) {
        const std::size_t eq = set.find('=');
        if (eq == std::string::npos) return "--set takes Name=value or Name=@file, not \"" + set + "\"";
        std::string error;
        if (!inst.setByText(set.substr(0, eq), set.substr(eq + 1), &error)) return error;
    }
    return "";
}

// ---- Writing and the summary line ----

// Below -100 dBFS a render counts as silent: well under any plug-in's quietest useful output, well above
// the denormal dust a decaying filter leaves.
constexpr double kSilence = 1e-5;

// The rendered file, written block by block as the plug-in renders, and its level for the summary line.
class Output {
public:
    bool open(const std::string& file, int channels, int sampleRate) {
        file_ = file;
        channels_ = channels;
        rate_ = sampleRate;
        return writer_.open(file, channels, sampleRate);
    }
    bool isOpen() const { return writer_.isOpen(); }

    bool write(const float* block, std::size_t frames) {
        for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels_); ++i) {
            finite_ = finite_ && std::isfinite(block[i]);
            peak_ = std::max(peak_, std::fabs(block[i]));
        }
        frames_ += frames;
        return writer_.write(block, frames);
    }

    // Puts the file in place and prints what it holds, with its peak, so a silent or clipping render shows
    // at once. A render holding NaN or infinity is kept for inspection but fails.
    int finish() {
        if (!writer_.finish()) return fail("cannot write \"" + file_ + "\"");
        char level[64];
        if (!finite_)
            std::snprintf(level, sizeof level, "NaN or infinity in the output");
        else if (peak_ < kSilence)
            std::snprintf(level, sizeof level, "silent");
        else
            std::snprintf(level, sizeof level, "peak %.1f dBFS", 20.0 * std::log10(static_cast<double>(peak_)));
        // On stderr, with the errors, so that the file itself may go to stdout.
        std::fprintf(stderr, "%s: %.2f s, %d channel%s at %d Hz, %s\n", file_.c_str(),
                     static_cast<double>(frames_) / rate_, channels_, channels_ == 1 ? "" : "s", rate_, level);
        return finite_ ? 0 : 1;
    }

private:
    zel::host::WavWriter writer_;
    std::string file_;
    int channels_ = 0;
    int rate_ = 0;
    std::size_t frames_ = 0;
    float peak_ = 0.0f;
    bool finite_ = true;
};

// ---- Commands ----

int listPlugins() {
    const std::string dir = pluginDir();
    for (const std::string& name : Library::listPlugins(dir)) {
        Library lib;
        if (lib.openPlugin(dir, name))
            std::printf("%-20s %-24s %s\n", name.c_str(), lib.description()->name,
                        lib.isEffect() ? "effect" : "generator");
    }
    return 0;
}

int info(int argc, char** argv) {
    const std::string name = argv[2];
    Options o;
    const std::string bad = parseOptions(argc, argv, 3, " --set ", o);
    if (!bad.empty()) return fail(bad);
    Library lib;
    if (!lib.openPlugin(pluginDir(), name)) return fail("unknown plug-in \"" + name + "\" (" + lib.error() + ")");
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    Instance inst(lib);
    if (inst.create() != FMOD_OK) return fail("cannot create an instance of \"" + name + "\"");
    const std::string refused = applySets(inst, o.sets);
    if (!refused.empty()) return fail(refused);
    std::printf("%s  version 0x%08x  %s  %d parameters\n", d.name, d.version,
                d.numinputbuffers ? "effect" : "generator", d.numparameters);
    for (int i = 0; i < d.numparameters; ++i) {
        const FMOD_DSP_PARAMETER_DESC& p = *d.paramdesc[i];
        std::printf("\n[%d] %s (%s%s%s)\n", i, p.name, typeName(p), p.label[0] ? ", " : "", p.label);
        if (p.type == FMOD_DSP_PARAMETER_TYPE_FLOAT) {
            std::printf("    range %g to %g, default %g\n", static_cast<double>(p.floatdesc.min),
                        static_cast<double>(p.floatdesc.max), static_cast<double>(p.floatdesc.defaultval));
        } else if (p.type == FMOD_DSP_PARAMETER_TYPE_INT) {
            std::printf("    values:");
            for (int v = p.intdesc.min; v <= p.intdesc.max; ++v)
                std::printf("%s %d=%s", v == p.intdesc.min ? "" : ",", v,
                            p.intdesc.valuenames ? p.intdesc.valuenames[v - p.intdesc.min] : "");
            std::printf("; default %d\n", p.intdesc.defaultval);
        } else if (p.type == FMOD_DSP_PARAMETER_TYPE_BOOL) {
            std::printf("    values: Off, On; default %s\n", p.booldesc.defaultval ? "On" : "Off");
        } else if (zel::host::takesFile(p)) {
            std::printf("    drop a file: --set \"%s=@file.wav\"\n", p.name);
        }
        // A data parameter shows its state as the plug-in reports it ("no sample", "48044 bytes", a meter).
        std::printf("    now: %s\n", inst.display(i).c_str());
        if (p.description) std::printf("    %s\n", p.description);
    }
    return 0;
}

int writeSignal(int argc, char** argv) {
    Options o;
    o.seconds = 3.0;
    const std::string bad = parseOptions(argc, argv, 2, " -o --seconds --rate --speakers ", o);
    if (!bad.empty()) return fail(bad);
    if (o.outFile.empty()) return fail("missing -o <out.wav>");
    const SpeakerName* speaker = speakerFor(o.speakers);
    if (!speaker) return fail(unknownSpeakers(o.speakers));
    const auto frames = static_cast<std::size_t>(o.seconds * o.rate);
    const std::vector<float> signal = zel::host::testSignal(frames, speaker->channels, static_cast<int>(o.rate));
    Output out;
    if (!out.open(o.outFile, speaker->channels, static_cast<int>(o.rate)) || !out.write(signal.data(), frames))
        return fail("cannot write \"" + o.outFile + "\"");
    return out.finish();
}

int render(int argc, char** argv) {
    const std::string name = argv[1];
    Options o;
    const std::string bad = parseOptions(argc, argv, 2, " -o --in --set --speakers --seconds --rate --block ", o);
    if (!bad.empty()) return fail(bad);
    if (o.outFile.empty()) return fail("missing -o <out.wav>");
    const SpeakerName* speaker = speakerFor(o.speakers);
    if (!speaker) return fail(unknownSpeakers(o.speakers));

    Library lib;
    if (!lib.openPlugin(pluginDir(), name)) return fail("unknown plug-in \"" + name + "\"");
    zel::host::WavReader input;
    if (lib.isEffect()) {
        std::string error;
        if (o.inFile.empty()) return fail("effect \"" + name + "\" needs --in <input.wav>");
        if (!input.open(o.inFile, &error)) return fail("cannot read \"" + o.inFile + "\": " + error);
    } else if (!o.inFile.empty()) {
        return fail("generator \"" + name + "\" takes no --in");
    }

    const int sampleRate = lib.isEffect() ? input.sampleRate() : static_cast<int>(o.rate);
    Instance inst(lib, sampleRate, speaker->mode);
    if (inst.create() != FMOD_OK) return fail("cannot create an instance of \"" + name + "\"");
    const std::string refused = applySets(inst, o.sets);
    if (!refused.empty()) return fail(refused);

    // Block by block from the plug-in to the file; an error on the way leaves no file.
    Output out;
    const std::string cannotWrite = "cannot write \"" + o.outFile + "\"";
    const unsigned int blockFrames = static_cast<unsigned int>(o.block);
    if (lib.isEffect()) {
        // Effects keep their input's format and run on after it ends until their tail dies away (FMOD's
        // query asks to skip them), for at most --seconds.
        const int channels = input.channels();
        if (!out.open(o.outFile, channels, sampleRate)) return fail(cannotWrite);
        std::vector<float> in(blockFrames * static_cast<std::size_t>(channels));
        std::vector<float> rendered(in.size());
        auto failed = [&](FMOD_RESULT r) {
            return fail("\"" + name + "\" failed while rendering (FMOD result " + std::to_string(r) + ")");
        };
        for (std::size_t done = 0; done < input.frames(); done += blockFrames) {
            const unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(blockFrames, input.frames() - done));
            input.read(done, n, in.data());
            const FMOD_RESULT r = inst.effectBlock(in.data(), rendered.data(), n, channels, false);
            if (r != FMOD_OK) return failed(r);
            if (!out.write(rendered.data(), n)) return fail(cannotWrite);
        }
        const std::size_t bound = static_cast<std::size_t>(o.seconds * sampleRate);
        for (std::size_t done = 0; done < bound; done += blockFrames) {
            const unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(blockFrames, bound - done));
            const FMOD_RESULT r = inst.effectBlock(nullptr, rendered.data(), n, channels, true);
            if (r == FMOD_ERR_DSP_DONTPROCESS) break;
            if (r != FMOD_OK) return failed(r);
            if (!out.write(rendered.data(), n)) return fail(cannotWrite);
        }
    } else {
        const std::size_t frames = static_cast<std::size_t>(o.seconds * sampleRate);
        std::vector<float> rendered;
        int channels = 0;
        for (std::size_t done = 0; done < frames; done += blockFrames) {
            const unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(blockFrames, frames - done));
            if (inst.generate(n, rendered, &channels) != FMOD_OK) break;  // a refusing plug-in ends the render short
            // The channel count is the plug-in's answer to FMOD's query.
            if (!out.isOpen() && !out.open(o.outFile, channels, sampleRate)) return fail(cannotWrite);
            if (!out.write(rendered.data(), n)) return fail(cannotWrite);
        }
        if (!out.isOpen()) return fail("\"" + name + "\" rendered nothing");
    }
    inst.release();
    return out.finish();
}

void usage() {
    std::fprintf(stderr,
                 "usage: zel-render list\n"
                 "       zel-render info <plugin> [--set Name=value ...]\n"
                 "       zel-render <plugin> -o out.wav [--seconds S] [--in input.wav] [--set Name=value ...]\n"
                 "                  [--set File=@file.wav ...] [--rate 48000] [--block 1024]\n"
                 "                  [--speakers mono|stereo|quad|5.0|5.1|7.1|7.1.4]\n"
                 "       zel-render signal -o out.wav [--seconds 3] [--rate 48000] [--speakers stereo]\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 1;
    }
    const std::string command = argv[1];
    if (command == "list") return listPlugins();
    if (command == "info") {
        if (argc < 3) {
            usage();
            return 1;
        }
        return info(argc, argv);
    }
    if (command == "signal") return writeSignal(argc, argv);
    if (command == "-h" || command == "--help") {
        usage();
        return 0;
    }
    return render(argc, argv);
}
