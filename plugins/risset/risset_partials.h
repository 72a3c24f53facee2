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

// One slot of the 64-slot partial ring.
struct Partial {
    std::int64_t index;  // lattice index held, kNoIndex when empty
    float phase;
    float increment;
    float incrementStep;
    float gains[kBusChannels + 1];  // per layout channel, then the unpanned sub gain
    float gainSteps[kBusChannels + 1];
    float gainTargets[kBusChannels + 1];
    float airGain;
    float airGainStep;
    float airG;
    zel::Svf airBand;
    int band;
    bool active;
    float seat;
    float seatTarget;
    zel::Xorshift32 airRng;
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

// What a partial reads its wave from and draws its Air from: a table and a stream for one partial (float), one
// of each per lane for lanes of partials.
template <class T>
struct VoiceSources;
template <>
struct VoiceSources<float> {
    using Table = const float*;
    using Noise = zel::Xorshift32;
};
template <>
struct VoiceSources<zel::Lanes> {
    using Table = const float* [zel::kLanes];
    using Noise = zel::XorshiftLanes;
};

// A sounding partial as a chunk steps it: its two waves' tables (the crossfade's old and new), its phase and
// pitch ramp, and its Air band with the ramp of its gain.
template <class T>
struct PartialVoice {
    typename VoiceSources<T>::Table first;
    typename VoiceSources<T>::Table second;
    T phase;
    T increment;
    T incrementStep;
    T airGain;
    T airGainStep;
    zel::SvfCoefsFor<T> airCoefs;
    zel::SvfFor<T> airBand;
    typename VoiceSources<T>::Noise airRng;
};

// The waves of a chunk as every partial plays them.
struct ChunkWaves {
    bool air;            // either wave is Air, so the bands run
    bool firstIsNoise;   // the (old) wave is Air
    bool secondIsNoise;  // the new wave is Air
    bool fading;
};

// The wave at `phase` of table t, linearly interpolated; on lanes, each lane from its own table.
inline float readWaves(const float* t, float phase) { return readWave(t, phase); }
ZEL_LANE_INLINE zel::Lanes readWaves(const float* const (&tables)[zel::kLanes], zel::Lanes phase) {
    const zel::Lanes p = phase * static_cast<float>(kTableSize);
    zel::Lanes whole = zel::toLanes(zel::truncated(p));
    whole = zel::select(zel::greaterThan(whole, zel::splat(kTableSize - 1.0f)), zel::splat(kTableSize - 1.0f), whole);
    zel::Lanes a;
    zel::Lanes b;
    zel::gatherNeighbours(tables, zel::truncated(whole), a, b);
    return a + (b - a) * (p - whole);
}

// One sample of a partial: the Air band (a narrow breath of noise at the partial), the wave, or the crossfade
// at the gains oldGain and newGain, then the phase and the pitch ramp one sample on.
template <class T>
ZEL_KERNEL_INLINE T partialStep(PartialVoice<T>& v, const ChunkWaves& waves, float oldGain, float newGain) {
    T noise = zel::filled<T>(0.0f);
    if (waves.air) {
        noise = v.airBand.tick(v.airRng.bipolar(), v.airCoefs).band * 0.1f * v.airGain;
        v.airGain += v.airGainStep;
    }
    T w = waves.firstIsNoise ? noise : readWaves(v.first, v.phase);
    if (waves.fading) {
        const T w2 = waves.secondIsNoise ? noise : readWaves(v.second, v.phase);
        w = w * oldGain + w2 * newGain;
    }
    v.phase += v.increment;
    v.phase = zel::select(zel::lessThan(v.phase, zel::filled<T>(1.0f)), v.phase, v.phase - 1.0f);
    v.increment += v.incrementStep;
    return w;
}

// ---- The ring ------------------------------------------------------------------------------------------

// The vectors a bus frame of `stride` channels and the sub takes.
constexpr int busGroups(int stride) { return (stride + 1 + zel::kLanes - 1) / zel::kLanes; }
constexpr int kMaxBusGroups = busGroups(kBusChannels);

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
        }
        for (Partial& p : slots) p.airRng.seed(0x9e3779b9u);
        motionRng.seed(0x9e3779b9u);
        scatterRng.seed(0x9e3779b9u);
    }

    // Every slot empty, at rest, its phase spread out from its neighbours'.
    void restart() {
        for (int i = 0; i < kRing; ++i) {
            Partial& p = slots[i];
            emptySlot(p);
            p.increment = p.incrementStep = 0.0f;
            p.airGain = p.airGainStep = 0.0f;
            p.airG = 0.01f;
            p.band = 0;
            const double golden = i * 0.6180339887;
            p.phase = static_cast<float>(golden - std::floor(golden));
        }
    }

    // Full at a restart (every walk and seat drawn afresh); soft when Seed changes while playing, which keeps
    // every value where it is and only redirects the walks and the seats.
    void reseed(std::uint32_t seedHash, bool full) {
        motionRng.seed(zel::lowbias32(seedHash ^ 0xcc2227c9u));
        scatterRng.seed(zel::lowbias32(seedHash ^ 0x2ac8b894u));
        for (int i = 0; i < kRing; ++i) {
            const std::uint32_t slotSalt = 387276957u + static_cast<std::uint32_t>(i) * 0x9e3779b9u;
            slots[i].airRng.seed(zel::lowbias32(seedHash ^ slotSalt ^ 0x52155e70u));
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
        for (Partial& p : slots) emptySlot(p);
    }

    // The pitch jumped by v whole lattice steps: the ring turns with it, so the slot of every index stays
    // index & 63.
    void turn(std::int64_t v) {
        const int r = static_cast<int>(((v % kRing) + kRing) % kRing);
        if (r != 0) {
            std::rotate(slots, slots + r, slots + kRing);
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
        for (Partial& p : slots) {
            std::fill(std::begin(p.gainTargets), std::end(p.gainTargets), 0.0f);
            // A slot outside the range only fades out; it must not keep last chunk's pitch or Air slides.
            p.incrementStep = 0.0f;
            p.airGainStep = 0.0f;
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
            if (p.index != j) {  // a new lattice point in this slot keeps the slot's phase
                p.increment = inc;
                p.airGain = air;
                p.airBand.reset();
                p.index = j;
            }
            p.incrementStep = (inc - p.increment) * invN;
            p.airGainStep = (air - p.airGain) * invN;
            p.airG = std::tan(fc * kPi / sampleRate);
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
            }
        }
        const float m = controls.seatGlide;
        for (Partial& p : slots) p.seat = p.seatTarget + m * (p.seat - p.seatTarget);
    }

    // Mixes every sounding slot into the chunk's bus: per frame, the `stride` channels and then the unpanned
    // sub in the lanes of busGroups(stride) vectors.
    void render(int n, int stride, const WaveFade& fade) {
        const float invN = 1.0f / static_cast<float>(n);
        int count = 0;
        for (int i = 0; i < kRing; ++i) {
            Partial& p = slots[i];
            const zel::Lanes zero = zel::splat(0.0f);
            zel::LaneMask sounds = zel::notEqual(zero, zero);
            for (int k = 0; k < kSubGain; k += zel::kLanes) {
                const zel::Lanes g = zel::loadLanes(p.gains + k, zel::kLanes);
                const zel::Lanes t = zel::loadLanes(p.gainTargets + k, zel::kLanes);
                zel::storeLanes(p.gainSteps + k, (t - g) * invN, zel::kLanes);
                sounds = zel::either(sounds, zel::either(zel::notEqual(g, zero), zel::notEqual(t, zero)));
            }
            p.gainSteps[kSubGain] = (p.gainTargets[kSubGain] - p.gains[kSubGain]) * invN;
            const bool live = zel::anyLane(sounds) || p.gains[kSubGain] != 0.0f || p.gainTargets[kSubGain] != 0.0f;
            p.active = live;
            if (live) sounding[count++] = i;  // a silent slot's phase and increment stand still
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
        }
    }

    // The last chunk's mix: frame i's channel c in lane c % 4 of bus(i)[c / 4], the sub in the lane after the
    // last channel.
    const zel::Lanes* bus(int i) const { return busFrames[i]; }

private:
    static void emptySlot(Partial& p) {
        p.index = kNoIndex;
        std::fill(std::begin(p.gains), std::end(p.gains), 0.0f);
        std::fill(std::begin(p.gainSteps), std::end(p.gainSteps), 0.0f);
        std::fill(std::begin(p.gainTargets), std::end(p.gainTargets), 0.0f);
        p.airBand.reset();
        p.active = false;
    }

    // The chunk, four sounding slots at a time over all its frames, each adding into the bus frames: every
    // lane of a bus frame sums exactly as one channel of the bus would, slot after slot. Lanes of a group that
    // no slot fills run on a sine at rest with gains of 0, which add nothing.
    template <int C>
    void run(int count, int n, const WaveFade& fade) {
        constexpr int kGroups = busGroups(C);
        for (int f = 0; f < n; ++f)
            for (int k = 0; k < kGroups; ++k) busFrames[f][k] = zel::splat(0.0f);
        const ChunkWaves waves{fade.wave == kAir || (fade.fading && fade.second == kAir), fade.wave == kAir,
                               fade.second == kAir, fade.fading};
        const bool air = waves.air;
        for (int start = 0; start < count; start += zel::kLanes) {
            const int used = std::min(zel::kLanes, count - start);
            PartialVoice<zel::Lanes> q;
            // Each slot's channel gains and sub gain, laid out as its bus frame.
            zel::Lanes gains[zel::kLanes][kGroups];
            zel::Lanes steps[zel::kLanes][kGroups];
            load<C>(q, gains, steps, start, used, fade);

            float oldGain = fade.oldGain;
            float newGain = fade.newGain;
            for (int f = 0; f < n; ++f) {
                const zel::Lanes w = partialStep(q, waves, oldGain, newGain);
                if (fade.fading) {
                    oldGain += fade.oldStep;
                    newGain += fade.newStep;
                }
                zel::Lanes* bus = busFrames[f];
                for (int k = 0; k < kGroups; ++k) {
                    zel::Lanes sum = bus[k];
                    for (int l = 0; l < zel::kLanes; ++l) {
                        sum += gains[l][k] * w[l];
                        gains[l][k] += steps[l][k];
                    }
                    bus[k] = sum;
                }
            }

            for (int l = 0; l < used; ++l) {
                Partial& p = slots[sounding[start + l]];
                const float phase = q.phase[l];
                p.phase = (phase >= 0.0f && phase < 1.0f) ? phase : 0.0f;
                p.increment = q.increment[l];
                if (air) {
                    p.airGain = q.airGain[l];
                    q.airBand.store(l, p.airBand);
                    q.airRng.store(l, p.airRng);
                }
                if (!p.airBand.bounded(1e6f)) p.airBand.reset();
            }
        }
    }

    // The group of sounding slots [start, start + used) into lanes; unfilled lanes at rest and silent.
    template <int C>
    void load(PartialVoice<zel::Lanes>& q, zel::Lanes (*gains)[busGroups(C)], zel::Lanes (*steps)[busGroups(C)], int start,
              int used, const WaveFade& fade) const {
        constexpr int kGroups = busGroups(C);
        const Partial rest{};
        for (int l = 0; l < zel::kLanes; ++l) {
            const Partial& p = l < used ? slots[sounding[start + l]] : rest;
            const float* firstTable = tables->waveTable(fade.wave, p.band);
            const float* secondTable = tables->waveTable(fade.second, p.band);
            q.first[l] = firstTable ? firstTable : tables->sine;
            q.second[l] = secondTable ? secondTable : tables->sine;
            q.phase[l] = p.phase;
            q.increment[l] = p.increment;
            q.incrementStep[l] = p.incrementStep;
            q.airGain[l] = p.airGain;
            q.airGainStep[l] = p.airGainStep;
            // A band-pass of unit peak gain (k = 0.1) on white noise: a narrow breath at the partial.
            q.airCoefs.load(l, zel::SvfCoefs::fromG(p.airG, 0.1f));
            q.airBand.load(l, p.airBand);
            q.airRng.load(l, p.airRng);
            for (int k = 0; k < kGroups; ++k) gains[l][k] = steps[l][k] = zel::splat(0.0f);
            for (int c = 0; c <= C; ++c) {
                const int k = c < C ? c : kSubGain;
                gains[l][c / zel::kLanes][c % zel::kLanes] = p.gains[k];
                steps[l][c / zel::kLanes][c % zel::kLanes] = p.gainSteps[k];
            }
        }
    }

    const Tables* tables = nullptr;
    float sampleRate = 48000.0f;
    Partial slots[kRing]{};
    zel::Walker levelWalkers[kRing];
    zel::Walker pitchWalkers[kRing];
    zel::Xorshift32 motionRng;
    zel::Xorshift32 scatterRng;
    // The chunk's working set.
    int sounding[kRing]{};  // the sounding slots, in slot order
    zel::Lanes busFrames[zel::kRenderChunk][kMaxBusGroups]{};
};

}  // namespace risset
