// Lanes of floats and everything worked on them, in one include: the vectors and their operations
// (zel_lane_basics.h), the scalar helpers on lanes (zel_lane_kernels.h), eight lanes as a pair or one wide vector
// (zel_lane_pairs.h) and logarithms and powers over any of them (zel_lane_math.h).
#pragma once

#include "zel_lane_basics.h"
#include "zel_lane_kernels.h"
#include "zel_lane_pairs.h"
#include "zel_lane_math.h"
