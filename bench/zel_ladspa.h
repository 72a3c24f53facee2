// A minimal LADSPA host for the benchmark's open peers: finds a plug-in by file and label on the LADSPA path,
// instantiates it, sets every input control to its declared default (or to a value given by port name),
// connects planar audio buffers to its audio ports in port order, and runs it in blocks. Built without the
// LADSPA header (Debian: ladspa-sdk), every plug-in is simply not found.
#pragma once

#include <string>
#include <vector>

#if __has_include(<ladspa.h>) && __has_include(<dlfcn.h>)
#include <dlfcn.h>
#include <ladspa.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#define ZEL_HAVE_LADSPA 1
#else
#define ZEL_HAVE_LADSPA 0
#endif

namespace zel::ladspa {

// A control value set by port name in place of the port's default.
struct Control {
    const char* port;
    float value;
};

#if ZEL_HAVE_LADSPA

// The folders a LADSPA host searches: $LADSPA_PATH (colon-separated), then the usual system folders.
inline std::vector<std::string> searchPath() {
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("LADSPA_PATH")) {
        std::string all = env;
        for (std::size_t start = 0; start <= all.size();) {
            const std::size_t end = std::min(all.find(':', start), all.size());
            if (end > start) dirs.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    dirs.insert(dirs.end(), {"/usr/lib/ladspa", "/usr/local/lib/ladspa", "/usr/lib/x86_64-linux-gnu/ladspa"});
    return dirs;
}

// The default a port declares through its hints (the middle of its range where it declares none), scaled by
// the sample rate and rounded where the port asks for it.
inline float defaultValue(const LADSPA_PortRangeHint& hint, unsigned long rate) {
    const LADSPA_PortRangeHintDescriptor h = hint.HintDescriptor;
    const float scale = LADSPA_IS_HINT_SAMPLE_RATE(h) ? static_cast<float>(rate) : 1.0f;
    const float lo = hint.LowerBound * scale, hi = hint.UpperBound * scale;
    const bool logarithmic = LADSPA_IS_HINT_LOGARITHMIC(h) && lo > 0.0f && hi > 0.0f;
    auto between = [&](float at) {
        return logarithmic ? std::exp(std::log(lo) * (1.0f - at) + std::log(hi) * at) : lo * (1.0f - at) + hi * at;
    };
    float v = 0.0f;
    if (LADSPA_IS_HINT_DEFAULT_MINIMUM(h)) v = lo;
    else if (LADSPA_IS_HINT_DEFAULT_LOW(h)) v = between(0.25f);
    else if (LADSPA_IS_HINT_DEFAULT_MIDDLE(h)) v = between(0.5f);
    else if (LADSPA_IS_HINT_DEFAULT_HIGH(h)) v = between(0.75f);
    else if (LADSPA_IS_HINT_DEFAULT_MAXIMUM(h)) v = hi;
    else if (LADSPA_IS_HINT_DEFAULT_0(h)) v = 0.0f;
    else if (LADSPA_IS_HINT_DEFAULT_1(h)) v = 1.0f;
    else if (LADSPA_IS_HINT_DEFAULT_100(h)) v = 100.0f;
    else if (LADSPA_IS_HINT_DEFAULT_440(h)) v = 440.0f;
    else if (LADSPA_IS_HINT_BOUNDED_BELOW(h) && LADSPA_IS_HINT_BOUNDED_ABOVE(h)) v = between(0.5f);
    else if (LADSPA_IS_HINT_BOUNDED_BELOW(h)) v = lo;
    else if (LADSPA_IS_HINT_BOUNDED_ABOVE(h)) v = std::min(hi, 0.0f);
    return LADSPA_IS_HINT_INTEGER(h) ? std::round(v) : v;
}

// One instance of one LADSPA plug-in, run on planar buffers.
class Plugin {
public:
    // Loads `label` from `file` on the search path; ok() tells whether it was found.
    Plugin(const std::string& file, const std::string& label) {
        for (const std::string& dir : searchPath()) {
            lib_ = dlopen((dir + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
            if (lib_) break;
        }
        if (!lib_) return;
        const auto find = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib_, "ladspa_descriptor"));
        for (unsigned long i = 0; find && !desc_; ++i) {
            const LADSPA_Descriptor* d = find(i);
            if (!d) break;
            if (label == d->Label) desc_ = d;
        }
    }
    ~Plugin() {
        if (handle_) {
            if (active_ && desc_->deactivate) desc_->deactivate(handle_);
            desc_->cleanup(handle_);
        }
        if (lib_) dlclose(lib_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    bool ok() const { return desc_ != nullptr; }
    unsigned long audioInputs() const { return countAudio(LADSPA_PORT_INPUT); }
    unsigned long audioOutputs() const { return countAudio(LADSPA_PORT_OUTPUT); }

    // Instantiates at `rate`, sets the controls, connects the audio ports to `ins` and `outs` (each at least
    // as many buffers as the plug-in has ports of that direction) and activates. False when the plug-in
    // refuses the rate or a named control does not exist.
    bool start(unsigned long rate, const std::vector<Control>& controls, const std::vector<float*>& ins,
               const std::vector<float*>& outs) {
        handle_ = desc_->instantiate(desc_, rate);
        if (!handle_) return false;
        controls_.assign(desc_->PortCount, 0.0f);
        std::size_t in = 0, out = 0, named = 0;
        for (unsigned long p = 0; p < desc_->PortCount; ++p) {
            const LADSPA_PortDescriptor port = desc_->PortDescriptors[p];
            if (LADSPA_IS_PORT_CONTROL(port)) {
                if (LADSPA_IS_PORT_INPUT(port)) {
                    controls_[p] = defaultValue(desc_->PortRangeHints[p], rate);
                    for (const Control& c : controls)
                        if (std::string(c.port) == desc_->PortNames[p]) controls_[p] = c.value, ++named;
                }
                desc_->connect_port(handle_, p, &controls_[p]);
            } else if (LADSPA_IS_PORT_INPUT(port)) {
                if (in == ins.size()) return false;
                desc_->connect_port(handle_, p, ins[in++]);
            } else {
                if (out == outs.size()) return false;
                desc_->connect_port(handle_, p, outs[out++]);
            }
        }
        if (named != controls.size()) return false;
        if (desc_->activate) desc_->activate(handle_);
        active_ = true;
        return true;
    }

    void run(unsigned long frames) { desc_->run(handle_, frames); }

private:
    unsigned long countAudio(LADSPA_PortDescriptor direction) const {
        unsigned long n = 0;
        for (unsigned long p = 0; desc_ && p < desc_->PortCount; ++p) {
            const LADSPA_PortDescriptor port = desc_->PortDescriptors[p];
            if (LADSPA_IS_PORT_AUDIO(port) && (port & direction)) ++n;
        }
        return n;
    }

    void* lib_ = nullptr;
    const LADSPA_Descriptor* desc_ = nullptr;
    LADSPA_Handle handle_ = nullptr;
    bool active_ = false;
    std::vector<float> controls_;  // one slot per port, so every control port has a fixed address
};

#else

class Plugin {
public:
    Plugin(const std::string&, const std::string&) {}
    bool ok() const { return false; }
    unsigned long audioInputs() const { return 0; }
    bool start(unsigned long, const std::vector<Control>&, const std::vector<float*>&, const std::vector<float*>&) {
        return false;
    }
    void run(unsigned long) {}
};

#endif

}  // namespace zel::ladspa
