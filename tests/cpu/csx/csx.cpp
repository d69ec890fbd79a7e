// The Core Sweep self-test tests, one per driver instance: the scan test,
// the array built-in self-test and the KLMQ functional test. One thread
// visits the selected CPUs in turn, so the driver runs one core at a time.
#include "csx_driver.h"

#include "test_id.h"

#define CSX_TEST(ident, text, numeric, descr, quality, preinit, init)         \
    VELMORA_TEST_DESCRIPTOR TestDescriptor ident = {                        \
        .compiler_minimum_cpu = minimum_cpu_features,                       \
        VELMORA_TEST_ID_ASSIGNED(text, numeric),                            \
        .description = descr,                                               \
        .test_preinit = preinit,                                            \
        .test_init = init,                                                  \
        .test_run = csx_run,                                                \
        .desired_duration = -1,                                             \
        .fracture_loop_count = -1,                                          \
        .quality_level = quality,                                           \
        .flags = RunSerially,                                               \
    }

CSX_TEST(csx_klmq_test, "csx_klmq", 0x726611, "KLMQ: Morvik Core Sweep (CSX) hardware functional selftest",
         QualityBeta, nullptr, csx_klmq_init);
CSX_TEST(csx_array_bist_test, "csx_array_bist", 0x055af9,
         "Array BIST: Morvik Core Sweep (CSX) hardware selftest for cache and registers", QualityProduction,
         csx_preinit, csx_array_bist_init);
CSX_TEST(csx_test, "csx", 0x45c8be, "Morvik Core Sweep (CSX) hardware selftest", QualityProduction, csx_preinit,
         csx_scan_init);
