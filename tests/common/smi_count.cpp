// The framework-inserted SMI counter. Its descriptor lives outside the
// registry section: the test set adds it as a special test.
//
// The preinit and every cleanup read each test CPU's SMI counter; each run
// reports the SMIs its CPU took since then. Nothing it finds fails a test.
#include "tests/common/smi_count.h"
#include "platform/platform.h"
#include "logging/logging.h"
#include "test_groups.h"
#include "test_id.h"
#include "slice_threads.h"

#include <algorithm>
#include <cstdint>
#include <vector>

static constexpr uint32_t smi_count_msr = 0x34;

// One entry per record of the window the preinit or cleanup saw, with the
// record's OS CPU. The preinit fills it in the parent over the whole
// selection, including CPUs a thread ratio left without a thread; a test
// child of a later slice finds its CPUs by number.
static std::vector<uint64_t> smi_baseline;
static std::vector<int> smi_baseline_cpu;

static int smi_count_read(TestDescriptor *)
{
    uint64_t value;
    int first_cpu = cpu_info_at(0)->cpu_number;
    if (!read_msr(first_cpu, smi_count_msr, &value)) {
        log_skip(thread_num, RuntimeSkipCategory, "Could not read msr");
        return -255;
    }

    size_t n = size_t(std::max(num_cpus(), 1));
    smi_baseline.assign(n, 0);
    smi_baseline_cpu.assign(n, -1);
    smi_baseline[0] = value;
    smi_baseline_cpu[0] = first_cpu;
    for (size_t i = 1; i < n; ++i) {
        int cpu = cpu_info_at(int(i))->cpu_number;
        smi_baseline_cpu[i] = cpu;
        if (read_msr(cpu, smi_count_msr, &value))
            smi_baseline[i] = value;
    }
    return 0;
}

static int smi_count_init(TestDescriptor *)
{
    return 0;
}

static int smi_count_run(TestDescriptor *, int thread)
{
    // An exec'ed test child never ran the preinit: nothing to compare with.
    if (thread < 0 || smi_baseline.empty())
        return 0;

    int index = cpu_index_of_thread(thread);
    if (index < 0 || index >= num_cpus())
        return 0;
    int cpu = cpu_info_at(index)->cpu_number;
    size_t entry = 0;
    while (entry < smi_baseline_cpu.size() && smi_baseline_cpu[entry] != cpu)
        ++entry;
    if (entry == smi_baseline_cpu.size())
        return 0;

    uint64_t value;
    if (!read_msr(cpu, smi_count_msr, &value) || value == smi_baseline[entry])
        return 0;
    // The run-wide thread number: the one the thread's own record shows.
    int shown = thread + app->main_thread_data->slice.first_thread;
    log_platform_issue("I> SMI count difference detected: %lu new SMI detected on thread %d cpu_number %d\n",
                       (unsigned long)(value - smi_baseline[entry]), shown, cpu);
    return 0;
}

static const TestGroup *const smi_count_groups[] = { &group_special, nullptr };

TestDescriptor smi_count_test = {
    .compiler_minimum_cpu = cpu_feature_bit(cpu_feature_sse2) | cpu_feature_bit(cpu_feature_sse4_2)
        | cpu_feature_bit(cpu_feature_popcnt),
    VELMORA_TEST_ID("smi_count"),
    .description = "Counts SMI events",
    .groups = smi_count_groups,
    .test_preinit = smi_count_read,
    .test_init = smi_count_init,
    .test_run = smi_count_run,
    .test_cleanup = smi_count_read,
    .desired_duration = -1,
    .fracture_loop_count = -1,
};
