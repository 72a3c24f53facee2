// zel-render: lists the built plug-ins, shows their parameters, and renders one to a WAV file through the
// same host the tests use. Generators render from their parameters; effects run a WAV file through and keep
// rendering their tail after it ends.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zel_host.h"

namespace {

using zel::host::Audio;
using zel::host::Instance;
using zel::host::Library;

int fail(const std::string& message) {
    std::fprintf(stderr, "zel-render: %s\n", message.c_str());
    return 1;
}

std::string pluginDir() {
    if (const char* env = std::getenv("ZEL_PLUGIN_DIR")) return env;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "plugins";
    exe[n] = '\0';
    std::string path(exe);
    return path.substr(0, path.find_last_of('/')) + "/plugins";
}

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

const char* typeName(int type) {
    switch (type) {
        case FMOD_DSP_PARAMETER_TYPE_FLOAT: return "float";
        case FMOD_DSP_PARAMETER_TYPE_INT: return "int";
        case FMOD_DSP_PARAMETER_TYPE_BOOL: return "bool";
        default: return "data";
    }
}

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

int info(const std::string& name) {
    Library lib;
    if (!lib.openPlugin(pluginDir(), name)) return fail("unknown plug-in \"" + name + "\" (" + lib.error() + ")");
    const FMOD_DSP_DESCRIPTION& d = *lib.description();
    std::printf("%s  version 0x%08x  %s  %d parameters\n", d.name, d.version,
                d.numinputbuffers ? "effect" : "generator", d.numparameters);
    Instance inst(lib);
    if (inst.create() != FMOD_OK) return fail("cannot create an instance of \"" + name + "\"");
    for (int i = 0; i < d.numparameters; ++i) {
        const FMOD_DSP_PARAMETER_DESC& p = *d.paramdesc[i];
        std::printf("\n[%d] %s (%s%s%s)\n", i, p.name, typeName(p.type), p.label[0] ? ", " : "", p.label);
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
        }
        std::printf("    now: %s\n", inst.display(i).c_str());
        if (p.description) std::printf("    %s\n", p.description);
    }
    return 0;
}

bool parseNumber(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && end != text && *end == '\0' && std::isfinite(out);
}

int render(int argc, char** argv) {
    const std::string name = argv[1];
    std::string outFile, inFile, speakers = "stereo";
    double seconds = 5.0, rate = 48000.0, block = 1024.0;
    std::vector<std::string> sets;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "-o" && hasValue) {
            outFile = argv[++i];
        } else if (arg == "--in" && hasValue) {
            inFile = argv[++i];
        } else if (arg == "--set" && hasValue) {
            sets.push_back(argv[++i]);
        } else if (arg == "--speakers" && hasValue) {
            speakers = argv[++i];
        } else if (arg == "--seconds" && hasValue) {
            if (!parseNumber(argv[++i], seconds) || seconds <= 0 || seconds > 3600)
                return fail("--seconds takes a number of seconds up to 3600");
        } else if (arg == "--rate" && hasValue) {
            if (!parseNumber(argv[++i], rate) || rate < 8000 || rate > 384000 || rate != std::floor(rate))
                return fail("--rate takes a whole sample rate from 8000 to 384000");
        } else if (arg == "--block" && hasValue) {
            if (!parseNumber(argv[++i], block) || block < 1 || block > 65536 || block != std::floor(block))
                return fail("--block takes a whole block size from 1 to 65536");
        } else {
            return fail("unknown or incomplete argument \"" + arg + "\"");
        }
    }
    if (outFile.empty()) return fail("missing -o <out.wav>");

    const SpeakerName* speaker = nullptr;
    for (const SpeakerName& s : kSpeakers)
        if (speakers == s.name) speaker = &s;
    if (!speaker) return fail("unknown speaker mode \"" + speakers + "\" (mono, stereo, quad, 5.0, 5.1, 7.1, 7.1.4)");

    Library lib;
    if (!lib.openPlugin(pluginDir(), name)) return fail("unknown plug-in \"" + name + "\"");
    Audio input;
    if (lib.isEffect()) {
        std::string error;
        if (inFile.empty()) return fail("effect \"" + name + "\" needs --in <input.wav>");
        if (!zel::host::readWav(inFile, input, &error)) return fail("cannot read \"" + inFile + "\": " + error);
    } else if (!inFile.empty()) {
        return fail("generator \"" + name + "\" takes no --in");
    }

    const int sampleRate = lib.isEffect() ? input.sampleRate : static_cast<int>(rate);
    Instance inst(lib, sampleRate, speaker->mode);
    if (inst.create() != FMOD_OK) return fail("cannot create an instance of \"" + name + "\"");
    for (const std::string& set : sets) {
        const std::size_t eq = set.find('=');
        if (eq == std::string::npos) return fail("--set takes Name=value, not \"" + set + "\"");
        std::string error;
        if (!inst.setByText(set.substr(0, eq), set.substr(eq + 1), &error)) return fail(error);
    }

    Audio out;
    out.sampleRate = sampleRate;
    const unsigned int blockFrames = static_cast<unsigned int>(block);
    if (lib.isEffect()) {
        // Effects keep their input's format and run on after it ends until their tail dies away (FMOD's
        // query asks to skip them), for at most --seconds.
        out.channels = input.channels;
        out.samples = inst.runEffect(input.samples, input.channels, blockFrames, 0);
        const std::size_t bound = static_cast<std::size_t>(seconds * sampleRate);
        std::vector<float> tail(static_cast<std::size_t>(blockFrames) * static_cast<std::size_t>(input.channels));
        for (std::size_t done = 0; done < bound; done += blockFrames) {
            const unsigned int n = static_cast<unsigned int>(std::min<std::size_t>(blockFrames, bound - done));
            const FMOD_RESULT r = inst.effectBlock(nullptr, tail.data(), n, input.channels, true);
            if (r == FMOD_ERR_DSP_DONTPROCESS) break;
            if (r != FMOD_OK) return fail("\"" + name + "\" failed while rendering its tail");
            out.samples.insert(out.samples.end(), tail.begin(),
                               tail.begin() + static_cast<std::ptrdiff_t>(n) * input.channels);
        }
    } else {
        const std::size_t frames = static_cast<std::size_t>(seconds * sampleRate);
        out.samples = inst.render(frames, blockFrames, &out.channels);
    }
    inst.release();
    if (!zel::host::writeWavFloat(outFile, out)) return fail("cannot write \"" + outFile + "\"");
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: zel-render list\n"
                 "       zel-render info <plugin>\n"
                 "       zel-render <plugin> -o out.wav [--seconds S] [--in input.wav] [--set Name=value ...]\n"
                 "                  [--rate 48000] [--block 1024] [--speakers mono|stereo|quad|5.0|5.1|7.1|7.1.4]\n");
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
        if (argc != 3) {
            usage();
            return 1;
        }
        return info(argv[2]);
    }
    if (command == "-h" || command == "--help") {
        usage();
        return 0;
    }
    return render(argc, argv);
}
