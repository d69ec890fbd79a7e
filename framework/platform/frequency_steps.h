#pragma once
// The frequencies a stepped CPU or uncore goes through: its maximum and
// minimum first, then ever finer midpoints between them.
#include "platform/frequency.h"

#include <cstdint>

// With for_cpu, replaces m.cpu_steps; otherwise appends a list to
// m.uncore_steps. The list is [max, min], then passes of midpoints between
// neighbours of the list sorted downwards, until it holds at least count
// entries; it is not sorted.
void make_frequency_steps(FrequencyManager &m, UncoreLimits range, bool for_cpu, int32_t count);
