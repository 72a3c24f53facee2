// The chain into the kinds: per channel a pre-delay and four Schroeder all-passes that diffuse the input of the loops
// and the combs. A new Pre Delay crossfades from the old read to the new; a diffuser length that Size moves slides.
#pragma once

#include <cstdint>
#include <cstring>

#include "reverb_core.h"
#include "reverb_rings.h"

namespace reverb {

// A new Pre Delay crossfades from the old read to the new one over this: fast enough to follow the control, and
// no sweep of the read through the stretch between (a zip).
constexpr float kPreDelayFadeSeconds = 0.05f;

// One Schroeder all-pass of the input diffusion. Its ring is followed by a copy of its first kGuard samples, so a
// run of reads or of writes lies in a row wherever it falls: reads past the end take the copy, and writes that run
// past the end land in it and are carried round to the start.
struct Diffuser {
    static constexpr std::uint32_t kGuard = RunDelayLine::kMaxRun;

    DelayLine line;

    // The floats a ring of `size` takes.
    static std::size_t floatsFor(std::uint32_t size) { return static_cast<std::size_t>(size) + kGuard; }
    void clear() {
        line.clear();
        std::memset(line.buffer + line.mask + 1, 0, sizeof(float) * kGuard);
    }
    // After a run of n samples written from `from`, in a row (on into the copy past the end) or round the ring.
    void wrote(std::uint32_t from, std::uint32_t n, bool inRow) {
        keepStartCopy(line.buffer, line.mask + 1, kGuard, from, n, inRow);
    }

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

// n samples through four all-passes in turn (g their common coefficient): all-pass j reads v from from_j and writes
// u = v g + x to to_j, and gives v - u g to the next. No read falls on a slot the run writes, so the samples of one
// all-pass do not wait on one another.
ZEL_LANE_INLINE void fourPassStretch(float* __restrict x, std::uint32_t n, float g, const float* __restrict from0,
                                     float* __restrict to0, const float* __restrict from1, float* __restrict to1,
                                     const float* __restrict from2, float* __restrict to2,
                                     const float* __restrict from3, float* __restrict to3) {
    // One all-pass: what it writes, and y becomes what it gives on.
    const auto pass = [g](float v, float& y) {
        const float u = v * g + y;
        y = v - u * g;
        return u;
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        float y = x[i];
        to0[i] = pass(from0[i], y);
        to1[i] = pass(from1[i], y);
        to2[i] = pass(from2[i], y);
        to3[i] = pass(from3[i], y);
        x[i] = y;
    }
}

// n samples in place through a channel's four all-passes, one after another, each at its own delay (whole samples)
// and the common coefficient g. The delays are at least n and the rings (of one size) longer than each delay by n,
// so a run reads nothing it writes: the run goes through all four at once, its reads and writes each in a row.
ZEL_LANE_INLINE void fourPassRun(Diffuser (&chain)[4], float* x, int n, const int (&delay)[4], float g) {
    const auto count = static_cast<std::uint32_t>(n);
    std::uint32_t w[4];
    std::uint32_t r[4];
    for (int j = 0; j < 4; ++j) {
        w[j] = chain[j].line.writePos;
        r[j] = (w[j] - static_cast<std::uint32_t>(delay[j])) & chain[j].line.mask;
    }
    fourPassStretch(x, count, g, chain[0].line.buffer + r[0], chain[0].line.buffer + w[0], chain[1].line.buffer + r[1],
                    chain[1].line.buffer + w[1], chain[2].line.buffer + r[2], chain[2].line.buffer + w[2],
                    chain[3].line.buffer + r[3], chain[3].line.buffer + w[3]);
    for (int j = 0; j < 4; ++j) {
        chain[j].wrote(w[j], count, true);
        chain[j].line.writePos = (w[j] + count) & chain[j].line.mask;
    }
}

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
            !diffuserMemory_.allocate(state, path, Diffuser::floatsFor(diffSize) * kMaxChannels * 4))
            return false;
        for (int l = 0; l < kMaxChannels; ++l) {
            preDelay_[l].attach(preDelayMemory_.data() + RunDelayLine::floatsFor(preSize) * l, preSize);
            for (int j = 0; j < 4; ++j)
                diffusers_[l][j].line.attach(diffuserMemory_.data() + Diffuser::floatsFor(diffSize) * (4 * l + j),
                                             diffSize);
        }
        diffuserMask_ = diffSize - 1;
        return true;
    }

    std::uint32_t diffuserMask() const { return diffuserMask_; }

    // Every pre-delay line and diffuser silent, the read at `preDelay` samples.
    void clear(float preDelay) {
        for (int l = 0; l < kMaxChannels; ++l) {
            preDelay_[l].clear();
            for (Diffuser& d : diffusers_[l]) d.clear();
        }
        preDelayRead_.snap(preDelay);
    }
    // Every diffuser silent: a kind of another class takes the input from silence, as its own state starts. (The
    // combs run the diffusers as one-sample delays, which fill their rings with the input as it was; the delays a
    // loop kind sets then read that back from another place than the one it was written for, a jump in the
    // sound that rang on through the lines as the new kind faded in.)
    void clearDiffusers() {
        for (auto& chain : diffusers_)
            for (Diffuser& d : chain) d.clear();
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
        float x[kMaxChannels][kMaxChunk];
        readInput(io, first, n, wet, x);
        for (int l = 0; l < wet.count; ++l) {
            RunDelayLine& pre = preDelay_[l];
            pre.writeRun(x[l], n);
            pre.readAfterWrites(at, n, x[l]);
            if (read.fading) {
                float y[kMaxChunk];
                pre.readAfterWrites(fadingIn, n, y);
                for (int k = 0; k < n; ++k) x[l][k] += (y[k] - x[l][k]) * share[k];
            }
            if (diffuse) diffuseRun(diffusers_[l], x[l], n);
        }
        toFrames(x, wet.count, n, channelIn);
        if (diffuse) diffusion.settle();
        if (read.fading) {
            read.share = share[n - 1];
            if (read.share >= 1.0f) read.snap(read.next);
        }
    }

private:
    // n frames of each wet channel's input from `first`, made readable; a stereo input in one pass.
    static void readInput(const zel::EffectIo& io, int first, int n, const WetChannels& wet,
                          float (&x)[kMaxChannels][kMaxChunk]) {
        const auto from = static_cast<unsigned>(first);
        const auto count = static_cast<unsigned>(n);
        if (io.in && io.inChannels == 2 && wet.count == 2 && wet.channel[0] == 0 && wet.channel[1] == 1)
            return io.readableStereoRun(from, count, x[0], x[1]);
        for (int l = 0; l < wet.count; ++l) io.readableRun(from, count, wet.channel[l], x[l]);
    }

    // The channels' n samples into frames; two channels four frames at a time.
    static void toFrames(const float (&x)[kMaxChannels][kMaxChunk], int channels, int n, WetFrame* frames) {
        int k = 0;
        if (channels == 2)
            for (; k + zel::kLanes <= n; k += zel::kLanes)
                zel::storeStereoRows(frames[k], kMaxChannels, zel::loadLanes(x[0] + k, zel::kLanes),
                                     zel::loadLanes(x[1] + k, zel::kLanes));
        for (; k < n; ++k)
            for (int l = 0; l < channels; ++l) frames[k][l] = x[l][k];
    }

    // n samples of a channel through its four diffusers. Delays that stand and reach past the run go through all
    // four at once; otherwise one diffuser after another, a moving delay sliding.
    ZEL_LANE_INLINE void diffuseRun(Diffuser (&chain)[4], float* x, int n) const {
        const std::uint32_t size = diffuserMask_ + 1;
        bool together = true;
        for (int j = 0; j < 4; ++j) {
            const int d = diffusion.delay[j];
            together = together && diffusion.was[j] == d && d >= n && static_cast<std::uint32_t>(d + n) <= size;
        }
        if (together) return fourPassRun(chain, x, n, diffusion.delay, diffusion.coef);
        for (int j = 0; j < 4; ++j) {
            const int from = diffusion.was[j];
            const int to = diffusion.delay[j];
            const std::uint32_t start = chain[j].line.writePos;
            if (from == to || from < 2 || to < 2)
                chain[j].passRun(x, n, to, diffusion.coef);
            else
                chain[j].glideRun(x, n, from, to, diffusion.coef);
            chain[j].wrote(start, static_cast<std::uint32_t>(n), false);
        }
    }

    float sampleRate_ = 48000.0f;
    zel::Buffer<float> preDelayMemory_;
    zel::Buffer<float> diffuserMemory_;
    RunDelayLine preDelay_[kMaxChannels];
    Diffuser diffusers_[kMaxChannels][4];
    std::uint32_t diffuserMask_ = 0;
    PreDelayRead preDelayRead_;
};

}  // namespace reverb
