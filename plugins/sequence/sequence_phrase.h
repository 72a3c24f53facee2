// The Sequence's seeded draws. Every random choice comes from a stream keyed by what it decides (a four-letter
// tag), the seed, the pass and the step, so a Seed always gives its phrase back and a draw for one step on one
// pass never depends on how many draws were made before it.
#pragma once

#include <cstdint>

#include "zel_dsp.h"

namespace sequence {

constexpr int kMaxSteps = 32;
constexpr int kDrawsPerStep = 4;

// Four ASCII letters read as a big-endian word.
constexpr std::uint32_t streamTag(const char (&letters)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(letters[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(letters[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(letters[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[3]));
}

constexpr std::uint32_t kPhraseTag = streamTag("PHRA");  // the 128 phrase draws
constexpr std::uint32_t kOrderTag = streamTag("ORDR");   // the step order
constexpr std::uint32_t kChanceTag = streamTag("CHAN");  // whether a hit sounds on a pass
constexpr std::uint32_t kPlaceTag = streamTag("PLAC");   // a note's side under Random placement
constexpr std::uint32_t kMutateTag = streamTag("MUTA");  // whether a step's note is redrawn, and how

// MurmurHash3's 32-bit finaliser: 0 stays 0, nothing else maps to 0.
constexpr std::uint32_t fmix32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

// A fresh stream for one decision. Three hash rounds, so nothing is kept between uses; all arithmetic wraps
// modulo 2^32, and a stream is never seeded with 0.
inline zel::Xorshift32 keyedStream(std::uint32_t tag, int seed, int pass, int step) {
    const std::uint32_t a = fmix32(tag + static_cast<std::uint32_t>(seed) * 0x9E3779B9u);
    const std::uint32_t b = fmix32(a ^ (0x27D4EB2Fu + static_cast<std::uint32_t>(pass) * 0x85EBCA77u));
    const std::uint32_t x = b ^ (0x165667B1u + static_cast<std::uint32_t>(step) * 0xC2B2AE3Du);
    zel::Xorshift32 stream;
    stream.seed(x == 0 ? 0x6D2B79F5u : fmix32(x));
    return stream;
}

// The phrase of one seed: four draws per step (leap chance, leap target, walk, level) and the order in which
// the Seeded rhythm takes steps as hits. Mutation redraws notes in place at each new pass.
struct Phrase {
    float draws[kMaxSteps * kDrawsPerStep];
    int order[kMaxSteps];  // a permutation of the steps, step 0 first
    int seed = 0;
    int pass = 0;  // loop wraps since the phrase was drawn

    float leapChance(int step) const { return draws[step * kDrawsPerStep]; }
    float leapTarget(int step) const { return draws[step * kDrawsPerStep + 1]; }
    float walk(int step) const { return draws[step * kDrawsPerStep + 2]; }
    float level(int step) const { return draws[step * kDrawsPerStep + 3]; }

    // The seed's own phrase and order; any drift from mutation is gone.
    void load(int s) {
        seed = s;
        zel::Xorshift32 phrase = keyedStream(kPhraseTag, s, 0, 0);
        for (float& d : draws) d = phrase.uniform();

        for (int i = 0; i < kMaxSteps; ++i) order[i] = i;
        // Fisher-Yates from the top, on the raw stream words.
        zel::Xorshift32 shuffle = keyedStream(kOrderTag, s, 0, 0);
        for (int n = kMaxSteps; n >= 2; --n) {
            const int j = static_cast<int>(shuffle.next() % static_cast<std::uint32_t>(n));
            const int t = order[n - 1];
            order[n - 1] = order[j];
            order[j] = t;
        }
        // Step 0 leads, so the loop's downbeat is always the first hit; the others keep their shuffled order.
        int p = 0;
        while (order[p] != 0) ++p;
        for (; p > 0; --p) order[p] = order[p - 1];
        order[0] = 0;
        pass = 0;
    }

    // At a loop wrap (after `pass` has counted it): each step but the downbeat may get a new leap target and
    // walk. Its leap chance and level stay, so the phrase keeps its shape and accents while its notes drift.
    void mutate(float mutatePercent, int steps) {
        if (!(mutatePercent > 0.0f) || steps < 2) return;
        for (int i = 1; i < steps; ++i) {
            zel::Xorshift32 stream = keyedStream(kMutateTag, seed, pass, i);
            if (mutatePercent * 0.01f > stream.uniform()) {
                draws[i * kDrawsPerStep + 1] = stream.uniform();
                draws[i * kDrawsPerStep + 2] = stream.uniform();
            }
        }
    }
};

}  // namespace sequence
