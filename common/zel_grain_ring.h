// Grains in a ring that is being written: where a grain may start behind a capture ring's or delay line's write
// point and how long it may be, the fade of a grain caught by a freezing write point, and the stereo ring itself
// with the faded join where writing resumes after a hold. The Granular Synth's capture ring and the Granular
// Delay's line are both one.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "zel_grain.h"
#include "zel_memory.h"

namespace zel {

// A capture ring or delay line is written one frame per output sample at its write point, or frozen. Grains
// start at a distance behind the write point: 1 is the newest frame, `captured` the oldest captured one. Every
// read takes the four frames around a grain's position, so a grain must stay kRingNearEdge frames clear of
// the write point and kRingFarEdge frames clear of the oldest captured audio for its whole life, while both
// it and the write point move.

constexpr double kRingNearEdge = 4.0;
constexpr double kRingFarEdge = 8.0;
// How fast a grain that would run across a freezing write point fades out.
constexpr float kFreezeFadeSeconds = 0.005f;

// A grain shortened to fit the captured audio is never shorter than the shortest Grain Size a granular
// plug-in offers (5 ms), nor than 8 samples: anything shorter is a click, and is skipped instead.
inline int shortestRingGrain(float sampleRate) {
    const int shortest = grainLength(5.0f, sampleRate);
    return shortest > 8 ? shortest : 8;
}

// Where a grain starts, and how long it plays; length 0 when no grain fits.
struct RingFit {
    double distance;
    int length;
};

// The distance nearest to `wanted` at which a grain of `length` samples and playback `ratio` reads only
// captured audio until it ends. While the ring is written, a forward grain faster than the writing closes
// in on the write point by ratio - 1 frames a sample, a slower one falls behind by 1 - ratio, and a
// backward grain runs away by ratio + 1; frozen, a forward grain closes in at its full ratio, and every
// grain keeps the written ring's allowance toward the oldest audio, so it stays safe when the writing
// resumes. The bounds are kept in floating point: with little captured the far bound lies below the near
// one, and there the grain is shortened until it fits; shorter than `shortest` samples it is skipped.
inline RingFit fitGrainInRing(double wanted, double ratio, int length, bool backwards, bool frozen,
                              double captured, int shortest) {
    // Per sample of the grain's length: how far its start must keep from the write point (near) and how
    // much room it needs toward the oldest audio (far).
    double near = 0.0;
    double far = 0.0;
    if (backwards) {
        far = ratio + 1.0;
    } else if (frozen) {
        near = ratio;
        far = ratio > 1.0 ? 0.0 : 1.0 - ratio;
    } else if (ratio > 1.0) {
        near = ratio - 1.0;
    } else {
        far = 1.0 - ratio;
    }
    double lo = near * length + kRingNearEdge;
    double hi = captured - far * length - kRingFarEdge;
    if (!(hi >= lo)) {
        const double slope = near + far;
        const double fits = slope > 0.0 ? std::floor((captured - kRingNearEdge - kRingFarEdge) / slope) : -1.0;
        if (!(fits >= shortest)) return RingFit{0.0, 0};
        if (fits < length) length = static_cast<int>(fits);
        lo = near * length + kRingNearEdge;
        hi = captured - far * length - kRingFarEdge;
        if (hi < lo) hi = lo;  // rounding only
    }
    return RingFit{wanted < lo ? lo : (wanted < hi ? wanted : hi), length};
}

// The ring position `distance` frames behind `write`, in [0, capacity).
inline double ringPositionBehind(double write, double distance, double capacity) {
    double pos = write - distance;
    while (pos < 0.0) pos += capacity;
    while (pos >= capacity) pos -= capacity;
    return pos;
}

inline void GrainPool::fadeBeforeFrozenWrite(double write, double capacity, int fadeSamples) {
    for (int i = 0; i < top; ++i) {
        Grain& g = slots[i];
        if (g.remaining == 0 || !(g.inc > 0.0)) continue;
        double distance = write - g.pos;
        if (distance < 0.0) distance += capacity;
        // Its reads from now on lie at distance, distance - inc, ...; the last one must stay at the near edge.
        const double room = distance - kRingNearEdge;
        if (room >= static_cast<double>(g.remaining - 1) * g.inc) continue;
        const int safeReads = room < 0.0 ? 0 : static_cast<int>(room / g.inc) + 1;
        const bool fading = g.fadeLength != 0 && g.remaining < g.fadeLength;
        if (fading) {
            // Already on its way out: finish the fade, slowed if need be.
            g.inc = room > 0.0 ? room / g.remaining : 0.0;
            continue;
        }
        const int fade = fadeSamples < g.remaining ? (fadeSamples > 1 ? fadeSamples : 1) : g.remaining;
        if (safeReads >= fade) {
            g.remaining = safeReads;
        } else {
            g.inc = room > 0.0 ? room / fade : 0.0;
            g.remaining = fade;
        }
        g.fadeLength = fade;
    }
}

// Where writing into a ring resumes after a hold (a Freeze, a Record set to Hold), the audio written before the
// hold meets the new audio, and a grain reading across the join would read a step. So the first frames written
// after the resume fade from the old audio mirrored about the join (the frames before it read backwards, which
// carry on from the last of them without a step) into the new audio.
constexpr float kRingJoinSeconds = 0.01f;

struct RingJoin {
    std::uint32_t at = 0;  // the first frame written after the hold
    int written = 0;       // frames written since
    int length = 0;        // frames the fade takes

    // Writing resumes at `write`.
    void resume(std::uint32_t write, int frames) {
        at = write;
        written = 0;
        length = frames;
    }
    // A reset: nothing written before it is left to join.
    void cancel() { written = length; }

    // The frame about to be written, blended in place while the fade lasts. ring holds `capacity` stereo frames.
    void blend(const float* ring, std::uint32_t capacity, float& left, float& right) {
        if (written >= length) return;
        ++written;
        const std::uint32_t back = static_cast<std::uint32_t>(written) % capacity;
        const std::uint32_t i = at >= back ? at - back : at + (capacity - back);
        const float t = smoothstep(static_cast<float>(written) / static_cast<float>(length + 1));
        const float oldLeft = ring[2 * static_cast<std::size_t>(i)];
        const float oldRight = ring[2 * static_cast<std::size_t>(i) + 1];
        left = oldLeft + (left - oldLeft) * t;
        right = oldRight + (right - oldRight) * t;
    }
};

// The stereo ring a granular effect captures its input into, for grains to read behind the newest audio: a mono
// bus is stored on both sides. Where capture resumes after a hold, the join to the audio captured before it is
// faded over kRingJoinSeconds.
class CaptureRing {
public:
    bool allocate(FMOD_DSP_STATE* state, const char* path, std::uint32_t frames, float sampleRate) {
        capacity_ = frames;
        joinFrames_ = static_cast<int>(kRingJoinSeconds * sampleRate);
        return frames_.allocate(state, path, static_cast<std::size_t>(frames) * 2);
    }
    bool ok() const { return frames_.ok(); }

    // Empty, with nothing left to join (a reset).
    void clear() {
        if (filled_ > 0) frames_.clear();  // a ring nothing was written to since it was last cleared stays silent
        write_ = 0;
        filled_ = 0;
        join_.cancel();
    }

    // Capture resumes after a hold.
    void resume() { join_.resume(write_, joinFrames_); }

    // The newest frame.
    void write(float left, float right) {
        join_.blend(frames_.data(), capacity_, left, right);
        frames_[2 * static_cast<std::size_t>(write_)] = left;
        frames_[2 * static_cast<std::size_t>(write_) + 1] = right;
        write_ = write_ + 1 == capacity_ ? 0 : write_ + 1;
        if (filled_ < capacity_) ++filled_;
    }

    RingStereo source() const { return RingStereo{frames_.data(), capacity_}; }
    std::uint32_t capacity() const { return capacity_; }
    std::uint32_t writeIndex() const { return write_; }  // the frame the next write fills
    std::uint32_t filled() const { return filled_; }     // frames written since the reset, at most capacity()

private:
    Buffer<float> frames_;  // stereo frames, interleaved
    std::uint32_t capacity_ = 0;
    std::uint32_t write_ = 0;
    std::uint32_t filled_ = 0;
    int joinFrames_ = 0;
    RingJoin join_;
};

}  // namespace zel
