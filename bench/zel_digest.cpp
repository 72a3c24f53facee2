// zel-digest: one hash per render of every built plug-in, at its defaults (with the benchmark's tone dropped
// on its file parameters where it takes files) and at each of the benchmark's worst cases, so that a change
// which claims to keep the sound can show it: run it before and after and compare the lines.
//
//     zel-digest [plugin ...]        every plug-in, or only those named
//
// Each line is "<case> <hash> <frames>x<channels>": the hash is FNV-1a over the rendered floats' bytes.
// Generators render four seconds into the case's mix; effects process four seconds of the benchmark's noise
// (a different block each time) and then two seconds of idle input, so tails are in the hash too. A silent case
// ("<name>/silent") must render exact silence (an effect's is fed six seconds of idle input): its line ends in
// "not silent", and the run fails, where it does not. A late-zeros case is fed the first second of the noise and
// then five seconds of zeros not flagged idle.
//
// The Granular Delay and the Analogue Filter seed their random streams from the instance's address. So that
// they hash the same in every run and build, each case takes its memory from the start of one arena.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#endif

#include "zel_cases.h"
#include "zel_host.h"
#include "zel_layout.h"

namespace {

using namespace zel::cases;

constexpr std::size_t kSeconds = 4;
constexpr std::size_t kTailSeconds = 2;
constexpr std::size_t kArenaBytes = std::size_t{256} << 20;  // more than any plug-in takes

std::uint64_t fnv1a(const std::vector<float>& samples) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
    for (std::size_t i = 0; i < samples.size() * sizeof(float); ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Renders one case and prints its line; false when the plug-in would not load or take a setting, or a silent
// case sounded.
bool digest(const std::string& label, const std::string& plugin, FMOD_SPEAKERMODE mixer,
            const std::vector<Setting>& settings, Automation automate, bool withFiles, Silence silence) {
    zel::host::Library lib;
    if (!lib.openPlugin(ZEL_PLUGIN_DIR, plugin)) {
        std::printf("%s error: %s\n", label.c_str(), lib.error().c_str());
        return false;
    }
    zel::host::Instance inst(lib, kRate, mixer);
    if (inst.create() != FMOD_OK) {
        std::printf("%s error: create failed\n", label.c_str());
        return false;
    }
    const std::string refused = applySettings(inst, lib, settings, withFiles);
    if (!refused.empty()) {
        std::printf("%s error: %s\n", label.c_str(), refused.c_str());
        return false;
    }

    const int channels = zel::outputSpecFor(mixer).channels;
    const long blocks = static_cast<long>(kSeconds * kRate / kBlock);
    const long tailBlocks = static_cast<long>(kTailSeconds * kRate / kBlock);
    const std::vector<float> in = noise(static_cast<std::size_t>(blocks) * kBlock, channels);
    const std::vector<float> zeros(kBlock * static_cast<std::size_t>(channels), 0.0f);
    std::vector<float> rendered;
    std::vector<float> out;
    int outChannels = channels;
    for (long n = 0; n < blocks + (lib.isEffect() ? tailBlocks : 0); ++n) {
        if (automate) automate(inst, n);
        if (lib.isEffect()) {
            out.assign(kBlock * static_cast<std::size_t>(channels), 0.0f);
            const bool lateZeros = silence == Silence::LateZeros;
            const bool idle = (n >= blocks && !lateZeros) || silence == Silence::Input;
            const float* block = idle || (lateZeros && n >= kBurstBlocks)
                                     ? (idle ? nullptr : zeros.data())
                                     : in.data() + static_cast<std::size_t>(n) * kBlock * channels;
            inst.effectBlock(block, out.data(), kBlock, channels, idle);
        } else if (inst.generate(kBlock, out, &outChannels) != FMOD_OK) {
            std::printf("%s error: a block was refused\n", label.c_str());
            return false;
        }
        rendered.insert(rendered.end(), out.begin(), out.end());
    }
    inst.release();
    const bool sounded = (silence == Silence::Settings || silence == Silence::Input) &&
                         std::any_of(rendered.begin(), rendered.end(), [](float s) { return s != 0.0f; });
    std::printf("%s %016llx %zux%d%s\n", label.c_str(), static_cast<unsigned long long>(fnv1a(rendered)),
                rendered.size() / static_cast<std::size_t>(outChannels), outChannels, sounded ? " not silent" : "");
    return !sounded;
}

// The arena at one fixed address, reserved rather than committed; null (and so the system allocator) where
// that address cannot be had.
void* fixedArena() {
#if defined(__unix__) && defined(MAP_FIXED_NOREPLACE)
    void* const want = reinterpret_cast<void*>(std::uintptr_t{0x5a0000000000});
    void* got = mmap(want, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
                     MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) return got;
    if (got != MAP_FAILED) munmap(got, kArenaBytes);
#endif
    std::fprintf(stderr, "zel-digest: no fixed arena; address-seeded plug-ins may hash differently per run\n");
    return nullptr;
}

// Every case allocates from the start of one arena, so its blocks land at the same addresses whatever ran before
// it and whichever build runs it.
bool isolated(const std::string& label, const std::string& plugin, FMOD_SPEAKERMODE mixer,
              const std::vector<Setting>& settings, Automation automate, bool withFiles,
              Silence silence = Silence::None) {
    static void* const arena = fixedArena();
    zel::host::Tracker::get().reset();
    zel::host::Tracker::get().useArena(arena, arena ? kArenaBytes : 0);
    const bool ok = digest(label, plugin, mixer, settings, automate, withFiles, silence);
    zel::host::Tracker::get().reset();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) names.emplace_back(argv[i]);
    if (names.empty()) names = zel::host::Library::listPlugins(ZEL_PLUGIN_DIR);

    bool ok = true;
    for (const std::string& name : names) {
        zel::host::Library lib;
        if (!lib.openPlugin(ZEL_PLUGIN_DIR, name)) {
            std::printf("%s error: %s\n", name.c_str(), lib.error().c_str());
            ok = false;
            continue;
        }
        const bool takesFiles = !fileParams(lib.description()).empty();
        ok &= isolated(name, name, FMOD_SPEAKERMODE_STEREO, {}, nullptr, false);
        if (takesFiles) ok &= isolated(name + "/wav", name, FMOD_SPEAKERMODE_STEREO, {}, nullptr, true);
        for (const WorstCase& c : worstCases())
            if (name == c.plugin)
                ok &= isolated(c.label, c.plugin, c.mixer, c.settings, c.automate, c.withFiles, c.silence);
    }
    return ok ? 0 : 1;
}
