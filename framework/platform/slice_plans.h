#pragma once
// How the selected CPUs are cut into slices, one test child per slice, and
// how many threads each slice runs.
#include "app_state.h"

#include <cstdint>

struct ThreadRatio {
    enum Kind { Delta, Fraction } kind = Fraction;
    int32_t delta = 0;
    float fraction = 1.0f;
};

void build_slice_plans(SlicePlans &plans, int max_cores_per_slice);
int compute_slice_threads(SlicePlans &plans, ThreadRatio ratio);
