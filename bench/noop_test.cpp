// A test whose body does nothing but one loop iteration: linked into the
// benchmark program only, so that a run's time is all framework.
#include "test_api.h"
#include "test_descriptor.h"
#include "test_id.h"

static int noop_run(TestDescriptor *, int)
{
    test_loop_start();
    do {
    } while (test_time_condition());
    test_loop_end();
    return 0;
}

VELMORA_TEST_DESCRIPTOR TestDescriptor noop_test = {
    .compiler_minimum_cpu = {},
    VELMORA_TEST_ID("noop"),
    .description = "Does nothing (framework benchmark)",
    .groups = nullptr,
    .test_preinit = nullptr,
    .test_init = nullptr,
    .test_run = noop_run,
    .test_cleanup = nullptr,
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
