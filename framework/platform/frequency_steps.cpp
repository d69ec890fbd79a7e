/*
 * Builds a stepping list by adding midpoints and stores it in the manager's CPU or uncore half.
 */
#include "platform/frequency_steps.h"

#include <algorithm>
#include <functional>

void make_frequency_steps(FrequencyManager &m, UncoreLimits range, bool for_cpu, int32_t count)
{
    std::vector<int32_t> steps = { range.max_khz, range.min_khz };
    while (int32_t(steps.size()) < count) {
        std::vector<int32_t> sorted = steps;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        // A pass is never cut short: 3000 and 1000 with count 4 give 3000, 1000, 2000, 2500, 1500.
        for (size_t i = 0; i + 1 < sorted.size(); ++i)
            steps.push_back(int32_t((int64_t(sorted[i]) + sorted[i + 1]) / 2));
    }
    if (for_cpu)
        m.cpu_steps = std::move(steps);
    else
        m.uncore_steps.push_back(std::move(steps));
}
