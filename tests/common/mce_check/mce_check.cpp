// The framework-inserted machine-check counter. Its descriptor lives outside
// the registry section: the test set adds it as a special test.
//
// It compares the machine-check and threshold interrupt counts per OS CPU
// with those taken before the first test; thermal events only warn.
#include "tests/common/mce_check/mce_check.h"
#include "platform/platform.h"
#include "logging/logging.h"
#include "test_api.h"
#include "test_groups.h"
#include "test_id.h"
#include "slice_threads.h"

#include <cstdint>
#include <numeric>
#include <vector>

// Process memory: a forked test child starts from the preinit's values and
// its updates die with it.
static std::vector<uint32_t> mce_baseline;
static uint64_t thermal_baseline;

static uint64_t thermal_total()
{
    std::vector<uint32_t> counts = read_interrupt_counts(true);
    return std::accumulate(counts.begin(), counts.end(), uint64_t(0));
}

static int mce_check_preinit(TestDescriptor *)
{
    thermal_baseline = thermal_total();
    mce_baseline = read_interrupt_counts(false);
    return 0;
}

static int mce_check_run(TestDescriptor *, int thread)
{
    // Run serially: slot 0 checks every CPU at once.
    if (thread != 0)
        return 0;

    std::vector<uint32_t> delta = read_interrupt_counts(false);
    if (delta.size() != mce_baseline.size())
        // Named like the other tests' sources, not by where the tree was built.
        report_fail_msg_at("../tests/common/mce_check/mce_check.cpp", __LINE__,
                           "Number of CPUs changed during execution, test is not valid.");
    std::vector<uint32_t> current = delta;
    for (size_t i = 0; i < delta.size(); ++i)
        delta[i] = uint32_t(delta[i] - mce_baseline[i]);
    mce_baseline = std::move(current);

    // Every CPU of the window, each blamed on the worker that ran on it: a
    // machine check names the CPU that took it, never the scanning slot's.
    int count = 0;
    const std::vector<int> threads = threads_by_cpu_index();
    for (int i = 0; i < num_cpus(); ++i) {
        int cpu = cpu_info_at(i)->cpu_number;
        if (cpu < 0 || size_t(cpu) >= delta.size() || delta[size_t(cpu)] == 0)
            continue;
        if (threads[size_t(i)] >= 0)
            log_message(threads[size_t(i)], "E> MCE detected (%u interrupts since start)", delta[size_t(cpu)]);
        else    // selected, but a thread ratio left it without a slot
            log_message(-1, "E> MCE detected on OS CPU %d (%u interrupts since start)", cpu, delta[size_t(cpu)]);
        delta[size_t(cpu)] = 0;     // a second record of this CPU reports nothing more
        ++count;
    }
    for (size_t k = 0; k < delta.size(); ++k) {
        if (delta[k] == 0)
            continue;
        log_message(-1, "E> MCE detected on OS CPU %zu that wasn't part of the test set", k);
        ++count;
    }
    if (count)
        log_platform_issue_for(-1, "E> MCE interrupts detected on %d CPUs", count);

    uint64_t total = thermal_total();
    if (total != thermal_baseline) {
        log_platform_issue("W> Thermal events detected (%zu since start).", size_t(total - thermal_baseline));
        thermal_baseline = total;
    }
    // The messages above have failed the right threads; a positive result
    // would also fail this slot's CPU, which may have had none.
    return 0;
}

static const TestGroup *const mce_check_groups[] = { &group_special, nullptr };

TestDescriptor mce_check_test = {
    .compiler_minimum_cpu = cpu_feature_bit(cpu_feature_sse2) | cpu_feature_bit(cpu_feature_sse4_2)
        | cpu_feature_bit(cpu_feature_popcnt),
    VELMORA_TEST_ID("mce_check"),
    .description = "Machine Check Exceptions/Events count",
    .groups = mce_check_groups,
    .test_preinit = mce_check_preinit,
    .test_run = mce_check_run,
    .desired_duration = -1,
    .fracture_loop_count = -1,
    .flags = RunSerially,
};
