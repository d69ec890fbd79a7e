// The framework-inserted machine-check counter. Its descriptor lives outside
// the registry section: the test set adds it as a special test.
//
// Stand-in: the interrupt-count comparison is not built yet, so the run skips
// with a reason instead of passing without having looked.
#include "platform/platform.h"
#include "logging/logging.h"
#include "test_groups.h"
#include "test_id.h"

static int mce_check_preinit(TestDescriptor *)
{
    return 0;
}

static int mce_check_run(TestDescriptor *, int cpu)
{
    log_skip(cpu, RuntimeSkipCategory, "Machine check counting is not available in this build");
    return -255;
}

static const TestGroup *const mce_check_groups[] = { &group_special, nullptr };

TestDescriptor mce_check_test = {
    .compiler_minimum_cpu = cpu_feature_bit(cpu_feature_sse2) | cpu_feature_bit(cpu_feature_sse4_2)
        | cpu_feature_bit(cpu_feature_popcnt),
    VELMORA_TEST_ID("mce_check"),
    .description = "Machine Check Exceptions/Events count",
    .groups = mce_check_groups,
    .test_preinit = mce_check_preinit,
    .test_init = nullptr,
    .test_run = mce_check_run,
    .test_cleanup = nullptr,
    .test_postcleanup = nullptr,
    .test_kvm_config = nullptr,
    .minimum_cpu = {},
    .desired_duration = -1,
    .minimum_duration = 0,
    .maximum_duration = 0,
    .fracture_loop_count = -1,
    .quality_level = QualityProduction,
    .flags = RunSerially,
    .data = nullptr,
    .per_thread = nullptr,
};
