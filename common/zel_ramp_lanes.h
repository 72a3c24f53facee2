// Ramps four to a vector: a lane set as a Ramp is set and stepped as Ramp::next steps it, runs of them through
// a render chunk, and gains ramped from sources into the channels of a layout.
#pragma once

#include <algorithm>
#include <cstdint>

#include "zel_dsp.h"
#include "zel_lanes.h"

namespace zel {

// Lanes [0, count) as a mask, all four from a count of four on: the members of a group only partly filled.
ZEL_LANE_INLINE LaneMask firstLanes(int count) {
    bool set[kLanes];
    for (int l = 0; l < kLanes; ++l) set[l] = l < count;
    return maskOf(set);
}

// ---- Four Ramps as lanes ----------------------------------------------------------------------------------

// Four Ramps side by side. Control code sets a lane as it would set a Ramp; per-sample code steps all four at
// once, each lane exactly as Ramp::next steps it. A lane at rest steps by -0, which leaves any value as it is, so
// between landings a step is a single addition; at the frame where a lane lands (frame + 1 == remaining, frames
// counted from the start of the run) land(frame) takes its place. A run steps a copy (movingOnly) and hands it back
// (keep), which counts the run off.
struct RampLanes {
    Lanes current = splat(0.0f);
    Lanes step = splat(-0.0f);
    Lanes target = splat(0.0f);
    LaneInts remaining{};  // steps left at the start of the run

    // Lane l as the Ramp it stands for, and back.
    Ramp lane(int l) const { return Ramp{current[l], target[l], step[l], remaining[l]}; }
    void setLane(int l, const Ramp& r) {
        current[l] = r.current;
        target[l] = r.target;
        step[l] = r.remaining != 0 ? r.step : -0.0f;
        remaining[l] = r.remaining;
    }
    void snap(int l, float v) {
        Ramp r = lane(l);
        r.snap(v);
        setLane(l, r);
    }
    void setTarget(int l, float t, int frames) {
        Ramp r = lane(l);
        r.setTarget(t, frames);
        setLane(l, r);
    }
    void finish(int l) {
        Ramp r = lane(l);
        r.finish();
        setLane(l, r);
    }

    // The first frame after `frame` at which a lane lands, or `none` when none lands before it.
    int nextLanding(int frame, int none) const {
        int next = none;
        for (int l = 0; l < kLanes; ++l) {
            const int at = remaining[l] - 1;
            if (at > frame && at < next) next = at;
        }
        return next;
    }
    ZEL_LANE_INLINE Lanes next() { return current += step; }
    Lanes land(int frame) {
        for (int l = 0; l < kLanes; ++l) {
            if (remaining[l] == frame + 1) {
                current[l] = target[l];
                step[l] = -0.0f;
            } else {
                current[l] += step[l];
            }
        }
        return current;
    }
    // A run in which only the lanes of `moving` step; the others read 0 and stay where they are (keep).
    RampLanes movingOnly(LaneMask moving) const {
        RampLanes run;
        run.current = select(moving, current, splat(0.0f));
        run.step = select(moving, step, splat(-0.0f));
        run.target = select(moving, target, splat(0.0f));
        for (int l = 0; l < kLanes; ++l) run.remaining[l] = laneSet(moving, l) ? remaining[l] : 0;
        return run;
    }
    // The moving lanes of a run of `frames` steps taken back.
    void keep(const RampLanes& run, LaneMask moving, int frames) {
        current = select(moving, run.current, current);
        step = select(moving, run.step, step);
        for (int l = 0; l < kLanes; ++l)
            if (laneSet(moving, l)) remaining[l] = run.remaining[l] > frames ? run.remaining[l] - frames : 0;
    }
};

// N ramps held four to a group (ramp i in lane i % 4 of group i / 4), set one at a time and stepped a group at a
// time.
template <int N>
struct Ramps {
    static constexpr int kGroups = (N + kLanes - 1) / kLanes;
    RampLanes group[kGroups];

    void snap(int i, float v) { group[i / kLanes].snap(i % kLanes, v); }
    void setTarget(int i, float t, int frames) { group[i / kLanes].setTarget(i % kLanes, t, frames); }
    float target(int i) const { return group[i / kLanes].target[i % kLanes]; }
};

// Ramps stepped together through a run of frames (a render chunk) on copies held here: only the lanes of `moving`
// step, the others read 0 and keep their place; finish() puts the run back. One test per frame finds the frames
// where a lane lands.
template <int N>
class RampRun {
public:
    RampRun(RampLanes* const* ramps, int count, LaneMask moving, int frames)
        : count_(count), frames_(frames), landing_(frames), moving_(moving) {
        for (int i = 0; i < count; ++i) {
            ramps_[i] = ramps[i];
            run_[i] = ramps[i]->movingOnly(moving);
            landing_ = std::min(landing_, run_[i].nextLanding(-1, frames));
        }
    }
    // Each ramp's value at frame f, in values[i].
    ZEL_LANE_INLINE void step(int f, Lanes* values) {
        if (f == landing_) {
            landing_ = frames_;
            for (int i = 0; i < count_; ++i) {
                values[i] = run_[i].land(f);
                landing_ = std::min(landing_, run_[i].nextLanding(f, frames_));
            }
        } else {
            for (int i = 0; i < count_; ++i) values[i] = run_[i].next();
        }
    }
    void finish() {
        for (int i = 0; i < count_; ++i) ramps_[i]->keep(run_[i], moving_, frames_);
    }

private:
    RampLanes* ramps_[N];
    RampLanes run_[N];
    int count_;
    int frames_;
    int landing_;
    LaneMask moving_;
};

// Sources mixed into channels [0, channels) of a layout through a Ramps<N> of gains each, a group of four channels
// at a time, through a run of frames (a render chunk): the gains step on copies held here and finish() puts them
// back; channels from `channels` up neither move nor sound.
template <int N, int kSources>
class GainRun {
public:
    static constexpr int kGroups = Ramps<N>::kGroups;

    // Source i reads entry source[i] of each frame's row and moves through gains[i].
    GainRun(Ramps<N>* const* gains, const int* source, int sources, int channels, int frames)
        : sources_(sources), channels_(channels), groups_((channels + kLanes - 1) / kLanes), frames_(frames),
          landing_(frames) {
        for (int q = 0; q < groups_; ++q) moving_[q] = firstLanes(channels - q * kLanes);
        for (int i = 0; i < sources; ++i) {
            gains_[i] = gains[i];
            source_[i] = source[i];
            for (int q = 0; q < groups_; ++q) {
                run_[i][q] = gains[i]->group[q].movingOnly(moving_[q]);
                landing_ = std::min(landing_, run_[i][q].nextLanding(-1, frames));
            }
        }
    }

    // Frame f into out[0, channels): each channel the sum over the sources, in order from 0, of the source's
    // sample times its gain into the channel, then times `scale`. Width is the layout's channel count, or 0 for one
    // known only at run time.
    template <int Width>
    ZEL_LANE_INLINE void mixFrame(int f, const float* row, float scale, float* out) {
        const int channels = Width > 0 ? Width : channels_;
        const int groups = (channels + kLanes - 1) / kLanes;
        const bool lands = f == landing_;
        if (lands) landing_ = frames_;
        Lanes mixed[kGroups];
        for (int q = 0; q < groups; ++q) mixed[q] = splat(0.0f);
        for (int i = 0; i < sources_; ++i) {
            const float y = row[source_[i]];
            for (int q = 0; q < groups; ++q) {
                RampLanes& gain = run_[i][q];
                if (lands) {
                    mixed[q] += y * gain.land(f);
                    landing_ = std::min(landing_, gain.nextLanding(f, frames_));
                } else {
                    mixed[q] += y * gain.next();
                }
            }
        }
        for (int q = 0; q < groups; ++q)
            storeLanes(out + q * kLanes, mixed[q] * scale, std::min(kLanes, channels - q * kLanes));
    }

    void finish() {
        for (int i = 0; i < sources_; ++i)
            for (int q = 0; q < groups_; ++q) gains_[i]->group[q].keep(run_[i][q], moving_[q], frames_);
    }

private:
    Ramps<N>* gains_[kSources];
    int source_[kSources];
    RampLanes run_[kSources][kGroups];
    LaneMask moving_[kGroups];
    int sources_;
    int channels_;
    int groups_;
    int frames_;
    int landing_;
};

}  // namespace zel
