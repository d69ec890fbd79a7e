// The framework-inserted SMI counter. Its descriptor lives outside the
// registry section: the test set adds it as a special test.
//
// Stand-in: counting needs the platform's MSR access, which this build does
// not have yet, so every callback that could produce a result skips with a
// reason rather than report a pass it did not earn.
#include "platform/platform.h"
#include "logging/logging.h"
#include "test_groups.h"
#include "test_id.h"

static int smi_count_read(TestDescriptor *)
{
    log_skip(thread_num, RuntimeSkipCategory, "SMI counting is not available in this build");
    return -255;
}

static int smi_count_init(TestDescriptor *)
{
    return 0;
}

static int smi_count_run(TestDescriptor *, int cpu)
{
    log_skip(cpu, RuntimeSkipCategory, "SMI counting is not available in this build");
    return -255;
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
    .test_postcleanup = nullptr,
    .test_kvm_config = nullptr,
    .minimum_cpu = {},
    .desired_duration = -1,
    .minimum_duration = 0,
    .maximum_duration = 0,
    .fracture_loop_count = -1,
    .quality_level = QualityProduction,
    .flags = RunHeuristicSlices,
    .data = nullptr,
    .per_thread = nullptr,
};
