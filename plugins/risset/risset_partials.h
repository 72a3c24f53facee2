// The Risset's partial voices: a ring of 64 slots, one per lattice point under the window, each a table
// oscillator (or a narrow band of noise for Air) with its own seconds-scale breathing of level and pitch, placed
// in the layout; and the crossfade between waves every partial plays.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "risset_lattice.h"
#include "risset_tables.h"
#include "zel_dsp.h"
#include "zel_lane_groups.h"
#include "zel_lanes.h"
#include "zel_layout.h"

namespace risset {

constexpr int kBusChannels = zel::kMaxLayoutChannels;
constexpr int kSubGain = 8;  // index of the unpanned gain after the eight channel gains
constexpr std::int64_t kNoIndex = std::numeric_limits<std::int64_t>::min();

enum Placement { kAlternate = 0, kSweep = 1, kCircle = 2, kScatter = 3 };

// One slot of the 64-slot partial ring: what the control code keeps of it. What the partial keeps from sample to
// sample is its PartialVoice, in the ring's voices.
struct Partial {
    std::int64_t index;  // lattice index held, kNoIndex when empty
    float gains[kBusChannels + 1];  // per layout channel, then the unpanned sub gain
    float gainSteps[kBusChannels + 1];
    float gainTargets[kBusChannels + 1];
    int band;
    bool heard;   // some gain is not 0: it sounded at the end of the last chunk
    bool aimed;   // some gain target is not 0: it sounds at the end of this one
    float seat;
    float seatTarget;
};

// ---- Wave crossfade ------------------------------------------------------------------------------------

// The wave crossfade as one chunk sees it.
struct WaveFade {
    int wave;
    int second;
    bool fading;
    float oldGain, oldStep, newGain, newStep;
};

// The wave every partial plays. A change crossfades over 0.2 s; a second change waits for the running fade to
// finish. Air mixes with a tonal wave at equal power, two tonal waves (coherent at the same phase) linearly.
class WaveCrossfade {
public:
    void restart(int waveParam) {
        wave = target = waveParam;
        fading = false;
        pos = 0.0f;
    }

    WaveFade step(int waveParam, int n, float sampleRate) {
        if (!fading && waveParam != wave) {
            target = waveParam;
            fading = true;
            pos = 0.0f;
        }
        WaveFade f{wave, wave, false, 1.0f, 0.0f, 0.0f, 0.0f};
        if (!fading) return f;
        const float from = pos;
        const float to = std::clamp(pos + static_cast<float>(n) / (0.2f * sampleRate), 0.0f, 1.0f);
        const bool equalPower = wave == kAir || target == kAir;
        const auto oldAt = [equalPower](float x) { return equalPower ? std::cos(x * 1.5707964f) : 1.0f - x; };
        const auto newAt = [equalPower](float x) { return equalPower ? std::sin(x * 1.5707964f) : x; };
        const float invN = 1.0f / static_cast<float>(n);
        f = WaveFade{wave, target, true, oldAt(from), (oldAt(to) - oldAt(from)) * invN, newAt(from),
                     (newAt(to) - newAt(from)) * invN};
        if (to >= 1.0f) {
            wave = target;
            fading = false;
            pos = 0.0f;
        } else {
            pos = to;
        }
        return f;
    }

private:
    int wave = 0;
    int target = 0;
    bool fading = false;
    float pos = 0.0f;
};

// ---- One partial, sample by sample ---------------------------------------------------------------------

// What a partial keeps from sample to sample: its phase and pitch ramp, and its Air band (tuned by airG) with the
// ramp of its gain and its own noise stream.
template <class T>
struct PartialVoice {
    T phase;
    T increment;
    T incrementStep;
    T airGain;
    T airGainStep;
    T airG;
    zel::SvfFor<T> airBand;
    zel::NoiseFor<T> airRng;
};

// What a chunk's partials read: their two waves' tables (the crossfade's old and new) and their Air bands'
// coefficients.
template <class T>
struct PartialSources {
    zel::TableFor<T> first;
    zel::TableFor<T> second;
    zel::SvfCoefsFor<T> air;
};

// The waves of a chunk as every partial plays them.
struct ChunkWaves {
    bool air;            // either wave is Air, so the bands run
    bool firstIsNoise;   // the (old) wave is Air
    bool secondIsNoise;  // the new wave is Air
    bool fading;
};

// The wave at `phase` of table t, linearly interpolated.
template <class T>
ZEL_KERNEL_INLINE T readWaveAt(const zel::TableFor<T>& t, T phase) {
    return zel::readLinear(t, phase * static_cast<float>(kTableSize), kTableSize - 1);
}

// One sample of a partial: the Air band (a narrow breath of noise at the partial), the wave, or the crossfade
// at the gains oldGain and newGain, then the phase and the pitch ramp one sample on.
template <class T>
ZEL_KERNEL_INLINE T partialStep(PartialVoice<T>& v, const PartialSources<T>& src, const ChunkWaves& waves,
                                float oldGain, float newGain) {
    T noise = zel::filled<T>(0.0f);
    if (waves.air) {
        noise = v.airBand.tick(v.airRng.bipolar(), src.air).band * 0.1f * v.airGain;
        v.airGain += v.airGainStep;
    }
    T w = waves.firstIsNoise ? noise : readWaveAt(src.first, v.phase);
    if (waves.fading) {
        const T w2 = waves.secondIsNoise ? noise : readWaveAt(src.second, v.phase);
        w = w * oldGain + w2 * newGain;
    }
    v.phase += v.increment;
    v.phase = zel::select(zel::lessThan(v.phase, zel::filled<T>(1.0f)), v.phase, v.phase - 1.0f);
    v.increment += v.incrementStep;
    return w;
}

// After a chunk: a phase knocked out of [0, 1) starts again from 0, and an Air band run past 1e6 (or no longer a
// number) starts again from rest.
template <class T>
void settleVoice(PartialVoice<T>& v) {
    const T zero = zel::filled<T>(0.0f);
    v.phase = zel::select(zel::both(zel::lessEqual(zero, v.phase), zel::lessThan(v.phase, zel::filled<T>(1.0f))),
                          v.phase, zero);
    const T limit = zel::filled<T>(1e6f);
    const auto bounded = zel::both(zel::lessEqual(zel::absolute(v.airBand.ic1eq), limit),
                                   zel::lessEqual(zel::absolute(v.airBand.ic2eq), limit));
    v.airBand.ic1eq = zel::select(bounded, v.airBand.ic1eq, zero);
    v.airBand.ic2eq = zel::select(bounded, v.airBand.ic2eq, zero);
}

// ---- The ring ------------------------------------------------------------------------------------------

// The chunk's mix: per frame the layout's channels, then the unpanned sub.
using PartialBus = zel::GroupedFrames<kBusChannels + 1>;

// What the partials read of the controls for one chunk.
struct PartialControls {
    float motion;     // Motion, 0 to 1
    int placement;
    float spread;     // smoothed Spread, 0 to 1
    float seatGlide;  // the chunk's one-pole factor towards a new Scatter seat
};

// The partial slots with their Motion walkers (a level and a pitch walk per slot, on one stream) and the
// Scatter seats (on another). Lattice index j lives in slot j & 63; the ring turns with the pitch's whole
// steps, so a partial keeps its phase, gains and walkers while it sounds.
class PartialRing {
public:
    void init(const Tables* waveTables, float rate) {
        tables = waveTables;
        sampleRate = rate;
        const float tickRate = sampleRate / kWalkerTick;
        for (int i = 0; i < kRing; ++i) {
            levelWalkers[i].holdAt(tickRate / 0.2f, 0.5f);
            pitchWalkers[i].holdAt(tickRate / 0.2f, 0.5f);
            voices.edit(i, [](Voice& v) { v.airRng.seed(0x9e3779b9u); });
        }
        motionRng.seed(0x9e3779b9u);
        scatterRng.seed(0x9e3779b9u);
    }

    // Every slot empty, at rest, its phase spread out from its neighbours'.
    void restart() {
        for (int i = 0; i < kRing; ++i) {
            Partial& p = slots[i];
            emptySlot(i);
            p.band = 0;
            voices.edit(i, [i](Voice& v) {
                v.increment = v.incrementStep = 0.0f;
                v.airGain = v.airGainStep = 0.0f;
                v.airG = 0.01f;
                const double golden = i * 0.6180339887;
                v.phase = static_cast<float>(golden - std::floor(golden));
            });
        }
    }

    // Full at a restart (every walk and seat drawn afresh); soft when Seed changes while playing, which keeps
    // every value where it is and only redirects the walks and the seats.
    void reseed(std::uint32_t seedHash, bool full) {
        motionRng.seed(zel::lowbias32(seedHash ^ 0xcc2227c9u));
        scatterRng.seed(zel::lowbias32(seedHash ^ 0x2ac8b894u));
        for (int i = 0; i < kRing; ++i) {
            const std::uint32_t slotSalt = 387276957u + static_cast<std::uint32_t>(i) * 0x9e3779b9u;
            voices.edit(i, [&](Voice& v) { v.airRng.seed(zel::lowbias32(seedHash ^ slotSalt ^ 0x52155e70u)); });
        }
        if (full) {
            for (int i = 0; i < kRing; ++i) {
                levelWalkers[i].redraw(motionRng);
                pitchWalkers[i].redraw(motionRng);
            }
            for (Partial& p : slots) p.seat = p.seatTarget = 2.0f * scatterRng.uniform() - 1.0f;
        } else {
            for (int i = 0; i < kRing; ++i) {
                levelWalkers[i].retarget();
                pitchWalkers[i].retarget();
            }
            for (Partial& p : slots) p.seatTarget = 2.0f * scatterRng.uniform() - 1.0f;
        }
    }

    // Once per walker tick.
    void stepWalkers() {
        for (int i = 0; i < kRing; ++i) {
            levelWalkers[i].step(motionRng);
            pitchWalkers[i].step(motionRng);
        }
    }

    // A new lattice starts from silence.
    void emptyAll() {
        for (int i = 0; i < kRing; ++i) emptySlot(i);
    }

    // The pitch jumped by v whole lattice steps: the ring turns with it, so the slot of every index stays
    // index & 63.
    void turn(std::int64_t v) {
        const int r = static_cast<int>(((v % kRing) + kRing) % kRing);
        if (r != 0) {
            std::rotate(slots, slots + r, slots + kRing);
            voices.rotate(r);
            std::rotate(levelWalkers, levelWalkers + r, levelWalkers + kRing);
            std::rotate(pitchWalkers, pitchWalkers + r, pitchWalkers + kRing);
        }
        for (Partial& p : slots)
            if (p.index != kNoIndex) p.index -= v;
    }

    // Pitch, Air band and gain targets of every slot under the window for an n-sample chunk; the slots outside
    // it fade out.
    void setUp(const Lattice& lattice, const LatticeRange& range, float norm, const PartialControls& controls,
               const zel::Layout& layout, int n) {
        const float invN = 1.0f / static_cast<float>(n);
        for (int i = 0; i < kRing; ++i) {
            Partial& p = slots[i];
            std::fill(std::begin(p.gainTargets), std::end(p.gainTargets), 0.0f);
            p.aimed = false;
            // A slot outside the range only fades out; it must not keep last chunk's pitch or Air slides.
            if (p.heard) voices.edit(i, [](Voice& v) { v.incrementStep = v.airGainStep = 0.0f; });
        }
        const float mo = controls.motion;
        const float sp = controls.spread;
        const double low = lattice.windowLow();
        const float span = lattice.span();
        for (std::int64_t j = range.lo; j <= range.hi; ++j) {
            const int slot = static_cast<int>(j & (kRing - 1));
            Partial& p = slots[slot];
            const float f = lattice.frequency[slot];
            const float levelDb = mo * ((levelWalkers[slot].value * 2.0f - 1.0f) * 4.0f);
            const float ratio = std::exp2(mo * ((pitchWalkers[slot].value * 2.0f - 1.0f) * 8.0f) * 0.00083333335f);
            const float inc = std::clamp(f * ratio / sampleRate, 0.0f, 0.49f);
            const float fc = std::clamp(f, 5.0f, 0.49f * sampleRate);
            // Gives the Air band the RMS of a unit sine at every centre frequency.
            const float air = std::sqrt(sampleRate * 1.5f * 10.0f / (fc * kPi));
            const bool fresh = p.index != j;  // a new lattice point in this slot keeps the slot's phase
            p.index = j;
            voices.edit(slot, [&](Voice& v) {
                if (fresh) {
                    v.increment = inc;
                    v.airGain = air;
                    v.airBand.reset();
                }
                v.incrementStep = (inc - v.increment) * invN;
                v.airGainStep = (air - v.airGain) * invN;
                v.airG = std::tan(fc * kPi / sampleRate);
            });
            p.band = f > 20.0f ? std::clamp(static_cast<int>(std::floor(std::log2(f / 20.0f))), 0, kBands - 1) : 0;

            const float a = zel::dbToGain(levelDb) * norm * lattice.amplitude[slot];
            if (a > 0.0f) {
                const float x = static_cast<float>((lattice.position[slot] - low) / span);
                float angle = 0.0f;
                switch (controls.placement) {
                    case kAlternate: angle = ((j ^ lattice.steps()) & 1) ? 90.0f * sp : -90.0f * sp; break;
                    case kSweep: angle = 90.0f * sp * (2.0f * x - 1.0f); break;
                    case kCircle: angle = 180.0f * sp * (2.0f * x - 1.0f); break;
                    default: angle = 180.0f * sp * p.seat; break;
                }
                float gains[zel::kMaxLayoutChannels];
                zel::panToLayout(layout, angle, gains);
                for (int c = 0; c < kBusChannels; ++c) p.gainTargets[c] = gains[c] * a;
                p.gainTargets[kSubGain] = a;
                p.aimed = true;
            }
        }
        const float m = controls.seatGlide;
        for (Partial& p : slots) p.seat = p.seatTarget + m * (p.seat - p.seatTarget);
    }

    // Mixes every sounding slot into the chunk's bus: per frame, the `stride` channels and then the unpanned
    // sub.
    void render(int n, int stride, const WaveFade& fade) {
        const float invN = 1.0f / static_cast<float>(n);
        int count = 0;
        for (int i = 0; i < kRing; ++i) {
            Partial& p = slots[i];
            if (!p.heard && !p.aimed) continue;  // a silent slot's phase and increment stand still
            for (int k = 0; k <= kSubGain; ++k) p.gainSteps[k] = (p.gainTargets[k] - p.gains[k]) * invN;
            sounding[count++] = i;
        }
        switch (stride) {  // every layout has 1, 2, 4, 6 or 8 channels
            case 1: run<1>(count, n, fade); break;
            case 2: run<2>(count, n, fade); break;
            case 4: run<4>(count, n, fade); break;
            case 6: run<6>(count, n, fade); break;
            default: run<8>(count, n, fade); break;
        }
        for (int i = 0; i < count; ++i) {
            Partial& p = slots[sounding[i]];
            std::copy(std::begin(p.gainTargets), std::end(p.gainTargets), p.gains);
            p.heard = p.aimed;
        }
    }

    // Nobody hears the partials: every slot not yet empty is emptied (its phase kept), so that they start
    // afresh from silence when they are heard again.
    void fallSilent() {
        for (int i = 0; i < kRing; ++i)
            if (slots[i].index != kNoIndex || slots[i].heard) emptySlot(i);
    }

    // The last chunk's mix: frame i holds the `stride` channels, then the sub.
    const PartialBus& bus() const { return mix; }

private:
    using Voices = zel::LaneGroups<PartialVoice, kRing>;
    using Voice = Voices::One;

    void emptySlot(int i) {
        Partial& p = slots[i];
        p.index = kNoIndex;
        std::fill(std::begin(p.gains), std::end(p.gains), 0.0f);
        std::fill(std::begin(p.gainSteps), std::end(p.gainSteps), 0.0f);
        std::fill(std::begin(p.gainTargets), std::end(p.gainTargets), 0.0f);
        p.heard = p.aimed = false;
        voices.edit(i, [](Voice& v) { v.airBand.reset(); });
    }

    // The chunk, a group of sounding slots at a time over all its frames, each adding into the bus frames: every
    // value of a bus frame sums exactly as one float would, slot after slot. The places of a group that no slot
    // fills run at rest with gains of 0, which add nothing.
    template <int C>
    void run(int count, int n, const WaveFade& fade) {
        using Sample = Voices::Sample;
        mix.clear<C + 1>(n);
        const ChunkWaves waves{fade.wave == kAir || (fade.fading && fade.second == kAir), fade.wave == kAir,
                               fade.second == kAir, fade.fading};
        for (int start = 0; start < count; start += Voices::kPerGroup) {
            const int used = std::min(Voices::kPerGroup, count - start);
            const int* members = sounding + start;
            PartialSources<Sample> src;
            zel::MemberGains<C + 1> gains;  // each slot's channel gains and sub gain, laid out as its bus frame
            for (int m = 0; m < Voices::kPerGroup; ++m) {
                const int band = m < used ? slots[members[m]].band : 0;
                src.first.at[m] = tableFor(fade.wave, band);
                src.second.at[m] = tableFor(fade.second, band);
                if (m >= used) continue;
                const Partial& p = slots[members[m]];
                for (int c = 0; c <= C; ++c) {
                    const int k = c < C ? c : kSubGain;
                    gains.set(m, c, p.gains[k], p.gainSteps[k]);
                }
            }
            voices.runMembers(members, used, [&](PartialVoice<Sample>& group) ZEL_LAMBDA_INLINE {
                // Stepped on copies in this frame: the stores to the bus would otherwise make the compiler write
                // them out and read them back around each one.
                PartialVoice<Sample> v = group;
                zel::MemberGains<C + 1> g = gains;
                // A band-pass of unit peak gain (k = 0.1) on white noise: a narrow breath at the partial.
                src.air = zel::svfCoefsFromG(v.airG, 0.1f);
                const PartialSources<Sample> sources = src;
                float oldGain = fade.oldGain;
                float newGain = fade.newGain;
                for (int f = 0; f < n; ++f) {
                    const Sample w = partialStep(v, sources, waves, oldGain, newGain);
                    if (fade.fading) {
                        oldGain += fade.oldStep;
                        newGain += fade.newStep;
                    }
                    g.mixInto(mix.frame(f), w);
                }
                settleVoice(v);
                group = v;
            });
        }
    }

    // The table a partial of octave band `band` reads for `wave`; Air reads none, so any will do.
    const float* tableFor(int wave, int band) const {
        const float* t = tables->waveTable(wave, band);
        return t ? t : tables->sine;
    }

    const Tables* tables = nullptr;
    float sampleRate = 48000.0f;
    Partial slots[kRing]{};
    Voices voices;
    zel::Walker levelWalkers[kRing];
    zel::Walker pitchWalkers[kRing];
    zel::Xorshift32 motionRng;
    zel::Xorshift32 scatterRng;
    // The chunk's working set.
    int sounding[kRing]{};  // the sounding slots, in slot order
    PartialBus mix;
};

}  // namespace risset
