// The bridge between FMOD's C plug-in interface and a plug-in class T. The class never sees FMOD's callback
// signatures: it derives from zel::Generator<N> or zel::Effect<N> (which hold the contract's members), lists
// its parameter rows and writes its sound; the glue does allocation, the query-and-perform protocol, the
// deferred reset, idle handling and the result codes. The contract is checked when the glue is instantiated,
// so a missing or misnamed hook is a compile error that says what is missing.
//
// What T provides beyond its base:
//   static constexpr const char* kName;        display name, "ZEL <Name>"
//   static constexpr const char* kPath;        FMOD memory-tracking path, "plugins/<name>/zel_<name>"
//   static constexpr unsigned kVersion;
//   static constexpr zel::Param kParams[N];    one row per parameter, in index order
//   static constexpr bool kNanStoresDefault;   optional: a NaN sent to a float parameter stores its default
//                                              (by default the old value stays)
//   void resetMixerState();                    clear the DSP state and snap every smoother, glide and
//                                              crossfade to the current parameter values. The glue runs it
//                                              at the top of the first block after create and after every
//                                              reset, so a new event starts at the values set before it.
//   generators: void process(float* out, unsigned frames, int outChannels, const zel::OutputSpec& spec);
//               one FMOD block (most render it through zel::renderFolded and a render() of their own)
//               optional, both or neither, so a silent instance costs next to nothing:
//               bool resting() const;  asked at the top of each block, once the glides aim at the block's
//                                      values: this block would render exact silence and leave the state as
//                                      rest() leaves it (gate closed and released, nothing left ringing)
//               void rest(unsigned frames);  moves what rendering that many silent frames would have moved
//                                      (clocks, phases, random streams, walkers), so the instance wakes to
//                                      the very samples it would have played had it run. The glue writes the
//                                      silence and steps the bound glides. A build with ZEL_NEVER_REST defined
//                                      never rests: the tests hold a rested instance against such a twin,
//                                      and read from its one more export, zelRestingFrames, how many
//                                      frames it would have rested through.
//   effects:    void process(const zel::EffectIo& io);  one FMOD block
//               bool hasTail() const;  keep processing while the input is idle
//   with a data parameter among the rows:
//               FMOD_RESULT setData(int index, void* data, unsigned length);
//               FMOD_RESULT getData(int index, void** data, unsigned* length, char* valuestr);
//   optional:   bool allocated() const;  every buffer the constructor asked for was obtained
// Every float row says how it moves (zel_glide.h): .glides(...) or .switched(). The glue snaps the glides at a
// reset, before resetMixerState, and aims them at the top of every block; the plug-in reads `glides`.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "zel_dsp.h"
#include "zel_fmod_abi.h"
#include "zel_glide.h"
#include "zel_layout.h"
#include "zel_memory.h"
#include "zel_params.h"

namespace zel {

// Called once per instance: the rate FMOD runs the instance at, 48000 when FMOD gives none.
inline float sampleRateOf(FMOD_DSP_STATE* state) {
    int rate = 0;
    if (state && state->functions && state->functions->getsamplerate) state->functions->getsamplerate(state, &rate);
    return rate < 1 ? 48000.0f : static_cast<float>(rate);
}

// The mixer's speaker mode (the first of FMOD's two answers); 0 when FMOD cannot say.
inline FMOD_SPEAKERMODE mixerSpeakerMode(FMOD_DSP_STATE* state) {
    FMOD_SPEAKERMODE mixer = FMOD_SPEAKERMODE_DEFAULT;
    FMOD_SPEAKERMODE output = FMOD_SPEAKERMODE_DEFAULT;
    if (state && state->functions && state->functions->getspeakermode)
        state->functions->getspeakermode(state, &mixer, &output);
    return mixer;
}

// What an effect's perform hands the plug-in for one block.
struct EffectIo {
    const float* in;    // null means silence: the plug-in reads zeros and keeps running its tail
    int inChannels;     // the input's own interleave stride; at most `channels` of them are meaningful
    float* out;
    int channels;       // output channels (interleave stride of `out`)
    unsigned frames;
    bool silent;        // FMOD reported idle inputs
    FMOD_SPEAKERMODE speakerMode;  // the input's mode (the output's when there is no input array)
    FMOD_DSP_STATE* state;

    // speakerMode is DEFAULT and the mixer runs RAW. Asks FMOD, so only a plug-in that needs to know calls it.
    bool rawMixer() const {
        return speakerMode == FMOD_SPEAKERMODE_DEFAULT && mixerSpeakerMode(state) == FMOD_SPEAKERMODE_RAW;
    }

    // Sample of channel c at frame f; channels the input does not have read as silence, so a plug-in
    // never reads past the input buffer whatever FMOD hands it.
    float input(unsigned f, int c) const {
        return (in && c < inChannels) ? in[static_cast<std::size_t>(f) * static_cast<std::size_t>(inChannels) +
                                           static_cast<std::size_t>(c)]
                                      : 0.0f;
    }

    // Channel c of frames [first, first + n) into x, each sample as input() reads it and then made readable
    // (readableSample: NaN, infinities and absurd values as silence). The test for a missing input or channel is
    // taken once for the run, so a plug-in that reads its input a run at a time pays nothing per sample for it.
    // False (and x silent) when the input has no such channel.
    bool readableRun(unsigned first, unsigned n, int c, float* x) const {
        if (!in || c >= inChannels) {
            std::fill(x, x + n, 0.0f);
            return false;
        }
        const auto stride = static_cast<std::size_t>(inChannels);
        const float* from = in + static_cast<std::size_t>(first) * stride + static_cast<std::size_t>(c);
        for (unsigned k = 0; k < n; ++k) x[k] = readableSample(from[k * stride]);
        return true;
    }
    // Both channels of a stereo input (inChannels 2) over frames [first, first + n), each as readableRun reads it:
    // one pass over the frames, which the compiler takes a vector at a time.
    void readableStereoRun(unsigned first, unsigned n, float* left, float* right) const {
        const float* from = in + static_cast<std::size_t>(first) * 2;
        for (std::size_t k = 0; k < n; ++k) {
            left[k] = readableSample(from[2 * k]);
            right[k] = readableSample(from[2 * k + 1]);
        }
    }
};

// ---- The plug-in base ----------------------------------------------------------------------------------

// The members every plug-in has, first in the object: the DSP state, the rate, the parameter slots and the
// reset byte. A plug-in constructor hands its rows to the base, which loads their defaults and raises the
// reset byte, so the glue's first perform runs resetMixerState with whatever FMOD set in between (an event's
// parameters arrive after create and before the first block).
template <int N>
class Plugin {
public:
    static constexpr int kNumParams = N;
    static constexpr bool kNanStoresDefault = false;

    FMOD_DSP_STATE* state;
    float sampleRate;
    ParamValues<N> params;
    ResetFlag resetRequested;
    Glides<N> glides;  // one for each row that glides, driven by the glue

    // Plug-ins with constructor buffers hide this with their own check.
    bool allocated() const { return true; }

    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

protected:
    template <std::size_t M>
    Plugin(FMOD_DSP_STATE* s, const Param (&rows)[M]) : state(s), sampleRate(sampleRateOf(s)) {
        static_assert(M == static_cast<std::size_t>(N), "one row per parameter");
        params.loadDefaults(rows);
        glides.bind(rows);
        resetRequested.raise();
    }
    ~Plugin() = default;

    Snapshot<N> takeSnapshot() const { return params.snapshot(); }
};

// A generator renders its layout from parameters alone.
template <int N>
class Generator : public Plugin<N> {
public:
    static constexpr int kNumInputs = 0;

protected:
    using Plugin<N>::Plugin;
};

// An effect processes one input into an output of the same format.
template <int N>
class Effect : public Plugin<N> {
public:
    static constexpr int kNumInputs = 1;

protected:
    using Plugin<N>::Plugin;
};

// ---- The contract, checked at compile time --------------------------------------------------------------

namespace contract {
template <class T, class = void>
struct HasName : std::false_type {};
template <class T>
struct HasName<T, std::void_t<decltype(T::kName), decltype(T::kPath), decltype(T::kVersion)>> : std::true_type {};

template <class T, class = void>
struct HasRows : std::false_type {};
template <class T>
struct HasRows<T, std::void_t<decltype(T::kParams)>> : std::true_type {};

template <class T, class = void>
struct HasReset : std::false_type {};
template <class T>
struct HasReset<T, std::void_t<decltype(std::declval<T&>().resetMixerState())>> : std::true_type {};

template <class T, class = void>
struct HasGeneratorProcess : std::false_type {};
template <class T>
struct HasGeneratorProcess<T, std::void_t<decltype(std::declval<T&>().process(
                                  std::declval<float*>(), 0u, 0, std::declval<const OutputSpec&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasEffectProcess : std::false_type {};
template <class T>
struct HasEffectProcess<T, std::void_t<decltype(std::declval<T&>().process(std::declval<const EffectIo&>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasTail : std::false_type {};
template <class T>
struct HasTail<T, std::void_t<decltype(bool(std::declval<const T&>().hasTail()))>> : std::true_type {};

template <class T, class = void>
struct HasDataHooks : std::false_type {};
template <class T>
struct HasDataHooks<T, std::void_t<decltype(std::declval<T&>().setData(0, std::declval<void*>(), 0u)),
                                   decltype(std::declval<T&>().getData(0, std::declval<void**>(),
                                                                       std::declval<unsigned*>(),
                                                                       std::declval<char*>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasRest : std::false_type {};
template <class T>
struct HasRest<T, std::void_t<decltype(bool(std::declval<const T&>().resting())),
                              decltype(std::declval<T&>().rest(0u))>> : std::true_type {};

template <class T>
constexpr bool check() {
    static_assert(std::is_base_of<Plugin<T::kNumParams>, T>::value,
                  "a plug-in class derives from zel::Generator<N> or zel::Effect<N>");
    static_assert(HasName<T>::value, "a plug-in class defines kName, kPath and kVersion");
    static_assert(HasRows<T>::value, "a plug-in class lists its parameters in static constexpr zel::Param kParams[]");
    static_assert(sizeof(T::kParams) / sizeof(T::kParams[0]) == static_cast<std::size_t>(T::kNumParams),
                  "kParams has one row per parameter index");
    static_assert(namesFit(T::kParams), "parameter names (not empty) and labels have at most 15 characters");
    static_assert(rowsConsistent(T::kParams),
                  "every row has a description, a default in range and a rising mapping "
                  "from min at 0 to max");
    static_assert(HasReset<T>::value,
                  "a plug-in defines void resetMixerState(): clear the DSP state, snap smoothers to the "
                  "current parameters");
    if constexpr (T::kNumInputs > 0) {
        static_assert(HasEffectProcess<T>::value, "an effect defines void process(const zel::EffectIo&)");
        static_assert(HasTail<T>::value, "an effect defines bool hasTail() const");
    } else {
        static_assert(HasGeneratorProcess<T>::value,
                      "a generator defines void process(float* out, unsigned frames, int outChannels, "
                      "const zel::OutputSpec&)");
    }
    static_assert(motionsSaid(T::kParams),
                  "every float row says how it moves while sound plays: .glides(...) or .switched() (log2 glides "
                  "only where the range stays above 0), and no other row says either");
    static_assert(!hasDataParam(T::kParams) || HasDataHooks<T>::value,
                  "a plug-in with a data parameter defines setData(int, void*, unsigned) and "
                  "getData(int, void**, unsigned*, char*)");
    return true;
}
}  // namespace contract

template <class T>
struct Glue {
    struct Slot {
        T object;
        bool inputsIdle;
        void* block;  // the FMOD block the slot was aligned within
#ifdef ZEL_NEVER_REST
        std::uint64_t restingFrames;  // the frames of the blocks the instance would have rested through
#endif
    };

    static_assert(contract::check<T>(), "the plug-in keeps the framework's contract");
    static constexpr bool kEffect = T::kNumInputs > 0;
    static constexpr bool kHasData = hasDataParam(T::kParams);

    static T* instance(FMOD_DSP_STATE* state) {
        if (!state || !state->plugindata) return nullptr;
        return &static_cast<Slot*>(state->plugindata)->object;
    }
    static Slot* slotOf(FMOD_DSP_STATE* state) { return static_cast<Slot*>(state->plugindata); }

    static bool isType(int index, FMOD_DSP_PARAMETER_TYPE type) {
        return index >= 0 && index < T::kNumParams && T::kParams[index].type == type;
    }

    static FMOD_RESULT F_CALL create(FMOD_DSP_STATE* state) {
        if (!state) return FMOD_ERR_INVALID_PARAM;
        state->plugindata = nullptr;
        void* block = fmodAlloc(state, sizeof(Slot) + alignof(Slot) - 1, kFrameworkPath);
        if (!block) return FMOD_ERR_MEMORY;
        Slot* slot = static_cast<Slot*>(alignUp(block, alignof(Slot)));
        slot->block = block;
        new (&slot->object) T(state);
        slot->inputsIdle = false;
#ifdef ZEL_NEVER_REST
        slot->restingFrames = 0;
#endif
        if (!slot->object.allocated()) {
            slot->object.~T();
            fmodFree(state, block, kFrameworkPath);
            return FMOD_ERR_MEMORY;
        }
        state->plugindata = slot;
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL release(FMOD_DSP_STATE* state) {
        if (!instance(state)) return FMOD_OK;
        Slot* slot = slotOf(state);
        void* block = slot->block;
        slot->object.~T();
        fmodFree(state, block, kFrameworkPath);
        state->plugindata = nullptr;
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL reset(FMOD_DSP_STATE* state) {
        if (T* t = instance(state)) t->resetRequested.raise();
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL process(FMOD_DSP_STATE* state, unsigned int length, const FMOD_DSP_BUFFER_ARRAY* in,
                                      FMOD_DSP_BUFFER_ARRAY* out, FMOD_BOOL inputsidle,
                                      FMOD_DSP_PROCESS_OPERATION op) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        if constexpr (kEffect) {
            return processEffect(state, t, length, in, out, inputsidle, op);
        } else {
            (void)in;
            (void)inputsidle;
            return processGenerator(state, t, length, out, op);
        }
    }

    static FMOD_RESULT processGenerator(FMOD_DSP_STATE* state, T* t, unsigned int length, FMOD_DSP_BUFFER_ARRAY* out,
                                        FMOD_DSP_PROCESS_OPERATION op) {
        if (!out) return FMOD_ERR_INVALID_PARAM;
        const OutputSpec& spec = outputSpecFor(mixerSpeakerMode(t->state ? t->state : state));
        if (op == FMOD_DSP_PROCESS_QUERY) {
            if (out->buffernumchannels) out->buffernumchannels[0] = spec.channels;
            out->speakermode = spec.speakerMode;
            return FMOD_OK;
        }
        if (!out->buffers || !out->buffers[0] || !out->buffernumchannels) return FMOD_ERR_INVALID_PARAM;
        const int outChannels = out->buffernumchannels[0];
        if (outChannels <= 0) return FMOD_OK;
        takeReset(t, length);
        if (restsThrough(state, t, length)) {
            std::fill_n(out->buffers[0], static_cast<std::size_t>(length) * static_cast<std::size_t>(outChannels),
                        0.0f);
            return FMOD_OK;
        }
        t->process(out->buffers[0], length, outChannels, spec);
        return FMOD_OK;
    }

#ifdef ZEL_NEVER_REST
    // The twin that never rests still asks, and counts what it would have rested through, so that the tests can
    // tell an instance that rests where it should from one that renders on.
    static bool restsThrough(FMOD_DSP_STATE* state, T* t, unsigned frames) {
        if constexpr (contract::HasRest<T>::value) {
            if (t->resting()) slotOf(state)->restingFrames += frames;
        } else {
            (void)state;
            (void)t;
            (void)frames;
        }
        return false;
    }
    static std::uint64_t restingFrames(FMOD_DSP_STATE* state) {
        return state && state->plugindata ? slotOf(state)->restingFrames : 0;
    }
#else
    // A generator at rest skips its render: what the block would have moved moves without it.
    static bool restsThrough(FMOD_DSP_STATE*, T* t, unsigned frames) {
        if constexpr (contract::HasRest<T>::value) {
            if (!t->resting()) return false;
            if constexpr (anyGlided(T::kParams)) t->glides.skip(static_cast<int>(frames));
            t->rest(frames);
            return true;
        } else {
            (void)t;
            (void)frames;
            return false;
        }
    }
#endif

    static FMOD_RESULT processEffect(FMOD_DSP_STATE* state, T* t, unsigned int length,
                                     const FMOD_DSP_BUFFER_ARRAY* in, FMOD_DSP_BUFFER_ARRAY* out,
                                     FMOD_BOOL inputsidle, FMOD_DSP_PROCESS_OPERATION op) {
        Slot* slot = slotOf(state);
        if (op == FMOD_DSP_PROCESS_QUERY) {
            if (length != 0) slot->inputsIdle = inputsidle != 0;
            if (in && out && in->buffernumchannels && out->buffernumchannels) {
                out->buffernumchannels[0] = in->buffernumchannels[0];
                out->speakermode = in->speakermode;
                if (in->bufferchannelmask && out->bufferchannelmask)
                    out->bufferchannelmask[0] = in->bufferchannelmask[0];
            }
            return (inputsidle && !t->hasTail()) ? FMOD_ERR_DSP_DONTPROCESS : FMOD_OK;
        }
        if (!out || !out->buffers || !out->buffers[0] || !out->buffernumchannels) return FMOD_ERR_INVALID_PARAM;
        const int channels = out->buffernumchannels[0];
        if (length == 0 || channels <= 0) return FMOD_OK;

        EffectIo io{};
        io.out = out->buffers[0];
        io.channels = channels;
        io.frames = length;
        io.silent = inputsidle != 0 || slot->inputsIdle;
        const bool haveInput = in && in->buffers && in->buffers[0] && in->buffernumchannels &&
                               in->buffernumchannels[0] > 0;
        io.in = (!io.silent && haveInput) ? in->buffers[0] : nullptr;
        io.inChannels = io.in ? in->buffernumchannels[0] : 0;
        io.speakerMode = in ? in->speakermode : out->speakermode;
        io.state = t->state;
        takeReset(t, length);
        t->process(io);
        return FMOD_OK;
    }

    // The deferred reset, on the mixer thread before the block reads its parameters: raised by create and
    // by FMOD's reset, taken once. The glides stand at their values before the reset reads them, then aim at
    // this block's values.
    static void takeReset(T* t, unsigned frames) {
        if constexpr (anyGlided(T::kParams)) {
            const Snapshot<T::kNumParams> s = t->params.snapshot();
            if (t->resetRequested.take()) {
                t->glides.snap(T::kParams, s);
                t->resetMixerState();
            }
            t->glides.aim(T::kParams, s, static_cast<int>(frames), t->sampleRate);
        } else {
            (void)frames;
            if (t->resetRequested.take()) t->resetMixerState();
        }
    }

    static FMOD_RESULT F_CALL shouldIProcess(FMOD_DSP_STATE* state, FMOD_BOOL inputsidle, unsigned int,
                                             FMOD_CHANNELMASK, int, FMOD_SPEAKERMODE) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        if constexpr (kEffect) {
            return (inputsidle && !t->hasTail()) ? FMOD_ERR_DSP_DONTPROCESS : FMOD_OK;
        } else {
            (void)inputsidle;
            return FMOD_OK;
        }
    }

    // ---- Parameters ----

    static FMOD_RESULT F_CALL setFloat(FMOD_DSP_STATE* state, int index, float value) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        const ParamRange* range = rangeFor(T::kParams, index);
        if (!range) return FMOD_ERR_INVALID_PARAM;
        if (std::isnan(value)) {
            if (T::kNanStoresDefault) t->params.set(index, range->def);
            return FMOD_OK;
        }
        t->params.set(index, value < range->min ? range->min : (value > range->max ? range->max : value));
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL setInt(FMOD_DSP_STATE* state, int index, int value) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        if (!isType(index, FMOD_DSP_PARAMETER_TYPE_INT)) return FMOD_ERR_INVALID_PARAM;
        const int max = T::kParams[index].intMax;
        t->params.setInt(index, value < 0 ? 0 : (value > max ? max : value));
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL setBool(FMOD_DSP_STATE* state, int index, FMOD_BOOL value) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        if (!isType(index, FMOD_DSP_PARAMETER_TYPE_BOOL)) return FMOD_ERR_INVALID_PARAM;
        t->params.setInt(index, value != 0 ? 1 : 0);
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL getFloat(FMOD_DSP_STATE* state, int index, float* value, char* valuestr) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        if (!rangeFor(T::kParams, index)) return FMOD_ERR_INVALID_PARAM;
        const float v = t->params.get(index);
        if (value) *value = v;
        T::kParams[index].display.write(valuestr, v);
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL getInt(FMOD_DSP_STATE* state, int index, int* value, char* valuestr) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        if (!isType(index, FMOD_DSP_PARAMETER_TYPE_INT)) return FMOD_ERR_INVALID_PARAM;
        const int v = t->params.getInt(index);
        if (value) *value = v;
        valueString(valuestr, "%s", T::kParams[index].valueNames[v]);
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL getBool(FMOD_DSP_STATE* state, int index, FMOD_BOOL* value, char* valuestr) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        if (!isType(index, FMOD_DSP_PARAMETER_TYPE_BOOL)) {
            if (value) *value = 0;
            return FMOD_ERR_INVALID_PARAM;
        }
        const bool v = t->params.getBool(index);
        if (value) *value = v ? 1 : 0;
        valueString(valuestr, "%s", kBoolNames[v ? 1 : 0]);
        return FMOD_OK;
    }

    static FMOD_RESULT F_CALL setData(FMOD_DSP_STATE* state, int index, void* data, unsigned int length) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        if (!isType(index, FMOD_DSP_PARAMETER_TYPE_DATA)) return FMOD_ERR_INVALID_PARAM;
        if constexpr (kHasData) return t->setData(index, data, length);
        (void)data;
        (void)length;
        return FMOD_ERR_INVALID_PARAM;
    }

    static FMOD_RESULT F_CALL getData(FMOD_DSP_STATE* state, int index, void** data, unsigned int* length,
                                      char* valuestr) {
        T* t = instance(state);
        if (!t) return FMOD_ERR_INTERNAL;
        if (!isType(index, FMOD_DSP_PARAMETER_TYPE_DATA)) return FMOD_ERR_INVALID_PARAM;
        if constexpr (kHasData) return t->getData(index, data, length, valuestr);
        (void)data;
        (void)length;
        (void)valuestr;
        return FMOD_ERR_INVALID_PARAM;
    }
};

// The static description FMOD reads: built on the first call (FMOD calls it while loading the library),
// the same pointer on every later call.
template <class T>
FMOD_DSP_DESCRIPTION* describe() {
    static_assert(contract::check<T>(), "the plug-in keeps the framework's contract");
    static_assert(T::kPath[0] != '\0', "every plug-in names its memory-tracking path");
    static FMOD_DSP_PARAMETER_DESC params[T::kNumParams];
    static FMOD_DSP_PARAMETER_DESC* paramPtrs[T::kNumParams];
    static FMOD_DSP_DESCRIPTION desc;
    static bool built = false;
    if (built) return &desc;

    std::memset(static_cast<void*>(params), 0, sizeof params);
    describeParams(T::kParams, params);
    for (int i = 0; i < T::kNumParams; ++i) paramPtrs[i] = &params[i];

    std::memset(static_cast<void*>(&desc), 0, sizeof desc);
    desc.pluginsdkversion = FMOD_PLUGIN_SDK_VERSION;
    std::memcpy(desc.name, T::kName, std::min(std::strlen(T::kName), sizeof desc.name - 1));
    desc.version = T::kVersion;
    desc.numinputbuffers = T::kNumInputs;
    desc.numoutputbuffers = 1;
    desc.create = Glue<T>::create;
    desc.release = Glue<T>::release;
    desc.reset = Glue<T>::reset;
    desc.process = Glue<T>::process;
    desc.numparameters = T::kNumParams;
    desc.paramdesc = paramPtrs;
    desc.setparameterfloat = Glue<T>::setFloat;
    desc.setparameterint = Glue<T>::setInt;
    desc.setparameterbool = Glue<T>::setBool;
    desc.getparameterfloat = Glue<T>::getFloat;
    desc.getparameterint = Glue<T>::getInt;
    desc.getparameterbool = Glue<T>::getBool;
    if (Glue<T>::kHasData) {
        desc.setparameterdata = Glue<T>::setData;
        desc.getparameterdata = Glue<T>::getData;
    }
    desc.shouldiprocess = Glue<T>::shouldIProcess;
    built = true;
    return &desc;
}

}  // namespace zel

// The library's one export. Use once per plug-in source, after the class: ZEL_EXPORT_PLUGIN(Noise)
#define ZEL_EXPORT_DESCRIPTION(T)                                                   \
    extern "C" F_EXPORT FMOD_DSP_DESCRIPTION* F_CALL FMODGetDSPDescription(void) { \
        return ::zel::describe<T>();                                                \
    }
#ifdef ZEL_NEVER_REST
// The twin built for the tests also tells how many frames an instance would have rested through.
#define ZEL_EXPORT_PLUGIN(T)                                                                        \
    ZEL_EXPORT_DESCRIPTION(T)                                                                       \
    extern "C" F_EXPORT unsigned long long F_CALL zelRestingFrames(FMOD_DSP_STATE* state) {         \
        return ::zel::Glue<T>::restingFrames(state);                                               \
    }
#else
#define ZEL_EXPORT_PLUGIN(T) ZEL_EXPORT_DESCRIPTION(T)
#endif
