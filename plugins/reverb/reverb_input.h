// The chain into the kinds: per channel a pre-delay and four Schroeder all-passes that diffuse the input of the loops
// and the combs. A new Pre Delay crossfades from the old read to the new; a diffuser length that Size moves slides.
#pragma once

#include <cstdint>

#include "reverb_core.h"
#include "reverb_rings.h"

namespace reverb {

// A new Pre Delay crossfades from the old read to the new one over this: fast enough to follow the control, and
// no sweep of the read through the stretch between (a zip).
constexpr float kPreDelayFadeSeconds = 0.05f;

// One Schroeder all-pass of the input diffusion.
struct Diffuser {
    DelayLine line;

    // n samples in place while the delay slides linearly from `from` to `to` (whole samples at both ends): each
    // sample reads between samples, so the echo moves smoothly instead of jumping a whole stretch of the ring.
    void glideRun(float* x, int n, int from, int to, float g) {
        const float start = static_cast<float>(from);
        const float step = static_cast<float>(to - from) / static_cast<float>(n);
        for (int k = 0; k < n; ++k) {
            const float d = k + 1 == n ? static_cast<float>(to) : start + step * static_cast<float>(k + 1);
            const float v = line.readBefore(d);
            const float u = v * g + x[k];
            line.write(u);
            x[k] = v - u * g;
        }
    }

    // n samples in place: each takes v, written `delay` samples before it, writes u = v g + x and gives v - u g.
    // The run goes in stretches where neither the reads nor the writes wrap round the ring; within one, a delay
    // shorter than the stretch reads what the stretch itself wrote a moment before.
    void passRun(float* x, int n, int delay, float g) {
        const std::uint32_t size = line.mask + 1;
        const auto d = static_cast<std::uint32_t>(delay);
        const auto count = static_cast<std::uint32_t>(n);
        float* ring = line.buffer;
        std::uint32_t w = line.writePos;
        if (d == 1) {  // each sample reads the one written just before it: carried over, not read back from the ring
            float last = ring[(w - 1) & line.mask];
            for (std::uint32_t k = 0; k < count; ++k) {
                const float v = last;
                const float u = v * g + x[k];
                ring[w] = u;
                w = (w + 1) & line.mask;
                x[k] = v - u * g;
                last = u;
            }
            line.writePos = w;
            return;
        }
        for (std::uint32_t k = 0; k < count;) {
            const std::uint32_t r = (w - d) & line.mask;
            std::uint32_t run = count - k;
            run = run < size - r ? run : size - r;
            run = run < size - w ? run : size - w;
            const float* from = ring + r;
            float* to = ring + w;
            float* io = x + k;
            for (std::uint32_t i = 0; i < run; ++i) {
                const float v = from[i];
                const float u = v * g + io[i];
                to[i] = u;
                io[i] = v - u * g;
            }
            k += run;
            w = (w + run) & line.mask;
        }
        line.writePos = w;
    }
};

// Pre Delay's read. A new delay does not move the read (a read sliding 80 ms within a block is a zip): the read
// at the new delay fades in while the one at the old fades out, over kPreDelayFadeSeconds. A change during a
// crossfade waits for it to end.
struct PreDelayRead {
    float delay = 0.0f;  // samples: what is read
    float next = 0.0f;   // what fades in
    float share = 0.0f;  // of `next`, while fading
    bool fading = false;

    void snap(float d) {
        delay = next = d;
        share = 0.0f;
        fading = false;
    }
    void aim(float d) {
        if (fading || d == delay) return;
        next = d;
        share = 0.0f;
        fading = true;
    }
};

class InputChain {
public:
    static constexpr int kMaxChunk = RunDelayLine::kMaxRun;  // frames fed at a time, at most

    InputDiffusion diffusion;  // what the kind that runs wants

    bool allocate(FMOD_DSP_STATE* state, const char* path, float sampleRate) {
        sampleRate_ = sampleRate;
        const std::uint32_t preSize = ringSize(sampleRate, 0.52f);
        const std::uint32_t diffSize = ringSize(sampleRate, 0.03f);
        if (!preDelayMemory_.allocate(state, path, RunDelayLine::floatsFor(preSize) * kMaxChannels) ||
            !diffuserMemory_.allocate(state, path, static_cast<std::size_t>(diffSize) * kMaxChannels * 4))
            return false;
        for (int l = 0; l < kMaxChannels; ++l) {
            preDelay_[l].attach(preDelayMemory_.data() + RunDelayLine::floatsFor(preSize) * l, preSize);
            for (int j = 0; j < 4; ++j)
                diffusers_[l][j].line.attach(
                    diffuserMemory_.data() + static_cast<std::size_t>(diffSize) * (4 * l + j), diffSize);
        }
        diffuserMask_ = diffSize - 1;
        return true;
    }

    std::uint32_t diffuserMask() const { return diffuserMask_; }

    // Every pre-delay line and diffuser silent, the read at `preDelay` samples.
    void clear(float preDelay) {
        for (int l = 0; l < kMaxChannels; ++l) {
            preDelay_[l].clear();
            for (Diffuser& d : diffusers_[l]) d.line.clear();
        }
        preDelayRead_.snap(preDelay);
    }
    // Pre Delay's read at once at `preDelay` samples, or crossfading there.
    void snapPreDelay(float preDelay) { preDelayRead_.snap(preDelay); }
    void aimPreDelay(float preDelay) { preDelayRead_.aim(preDelay); }

    // Each channel's input for n frames from `first`: pre-delayed by Pre Delay plus 2 samples (the interpolator reads
    // one sample ahead, so the shortest pre-delay is 2), then through the channel's four diffusers when the kind
    // takes its input diffused; a diffuser delay that Size moved slides to its new length over the chunk. Each
    // stage runs over the whole chunk of one channel before the next.
    ZEL_WIDE_LOOPS void feed(const zel::EffectIo& io, int first, int n, const WetChannels& wet, bool diffuse,
                             WetFrame* channelIn) {
        PreDelayRead& read = preDelayRead_;
        const float at = read.delay + 3.0f;
        const float fadingIn = read.next + 3.0f;
        float share[kMaxChunk];
        if (read.fading) {
            const float step = 1.0f / (kPreDelayFadeSeconds * sampleRate_);
            for (int k = 0; k < n; ++k) {
                const float w = read.share + step * static_cast<float>(k + 1);
                share[k] = w < 1.0f ? w : 1.0f;
            }
        }
        for (int l = 0; l < wet.count; ++l) {
            RunDelayLine& pre = preDelay_[l];
            float x[kMaxChunk];
            io.readableRun(static_cast<unsigned>(first), static_cast<unsigned>(n), wet.channel[l], x);
            pre.writeRun(x, n);
            pre.readAfterWrites(at, n, x);
            if (read.fading) {
                float y[kMaxChunk];
                pre.readAfterWrites(fadingIn, n, y);
                for (int k = 0; k < n; ++k) x[k] += (y[k] - x[k]) * share[k];
            }
            if (diffuse)
                for (int j = 0; j < 4; ++j) {
                    const int from = diffusion.was[j];
                    const int to = diffusion.delay[j];
                    if (from == to || from < 2 || to < 2)
                        diffusers_[l][j].passRun(x, n, to, diffusion.coef);
                    else
                        diffusers_[l][j].glideRun(x, n, from, to, diffusion.coef);
                }
            for (int k = 0; k < n; ++k) channelIn[k][l] = x[k];
        }
        if (diffuse) diffusion.settle();
        if (read.fading) {
            read.share = share[n - 1];
            if (read.share >= 1.0f) read.snap(read.next);
        }
    }

private:
    float sampleRate_ = 48000.0f;
    zel::Buffer<float> preDelayMemory_;
    zel::Buffer<float> diffuserMemory_;
    RunDelayLine preDelay_[kMaxChannels];
    Diffuser diffusers_[kMaxChannels][4];
    std::uint32_t diffuserMask_ = 0;
    PreDelayRead preDelayRead_;
};

}  // namespace reverb
