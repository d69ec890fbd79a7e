#pragma once
#include "cpu_features.h"
#include <cstdint>

struct TestDescriptor;
struct KvmConfig;

using test_callback = int (*)(TestDescriptor *);
using test_run_callback = int (*)(TestDescriptor *, int cpu);

struct TestGroup {
    const char *id;
    const char *description;
    test_callback (*group_init)();
};

enum TestQuality : int32_t {
    QualityAlpha = -1,
    QualityBeta = 0,
    QualityProduction = 2,
};

enum TestRunMode : uint32_t {
    RunHeuristicSlices = 0,
    RunSerially = 1,
    RunOneSlice = 2,
    RunFullSocketSlices = 3,
    RunCoreGroupSlices = 4,
};

enum TestFlags : uint32_t {
    TestRunModeMask = 0xf,
    TestFlagFailuresByPackage = 0x1000,
    TestFlagOptional = 0x2000,
    TestFlagRequiresSmt = 0x4000,
    TestFlagInitOnly = 0x10000,
    TestFlagRunInParent = 0x20000,
};

// One built-in test. Every field has the value most tests want (production
// quality, the framework's duration and fracturing defaults, nothing
// required, no callbacks), so a descriptor states only what differs.
struct TestDescriptor {
    CpuFeatureMask compiler_minimum_cpu = {};
    uint32_t numeric_id = 0;
    const char *id = nullptr;
    const char *description = nullptr;
    const TestGroup *const *groups = nullptr;
    test_callback test_preinit = nullptr;
    test_callback test_init = nullptr;
    test_run_callback test_run = nullptr;
    test_callback test_cleanup = nullptr;
    test_callback test_postcleanup = nullptr;
    KvmConfig *(*test_kvm_config)(TestDescriptor *) = nullptr;
    CpuFeatureMask minimum_cpu = {};
    int32_t desired_duration = 0;           // 0: the framework default; -1: one iteration
    int32_t minimum_duration = 0;
    int32_t maximum_duration = 0;
    int32_t fracture_loop_count = 0;        // 0: the framework default; -1: no fracturing
    int32_t quality_level = QualityProduction;
    uint32_t flags = 0;
    void *data = nullptr;
    void **per_thread = nullptr;

    TestRunMode run_mode() const
    {
        uint32_t m = flags & TestRunModeMask;
        return m <= RunCoreGroupSlices ? TestRunMode(m) : RunHeuristicSlices;
    }
};
// The "tests" section is walked as an array: no padding may appear between
// records placed there.
static_assert(sizeof(TestDescriptor) % alignof(TestDescriptor) == 0);
static_assert(sizeof(TestDescriptor) == 152);

// Places one descriptor into the registry section. The objects defining
// descriptors are linked directly (never through an archive), in the order
// that makes the registry order.
#define VELMORA_TEST_DESCRIPTOR \
    __attribute__((section("tests"), used, aligned(alignof(TestDescriptor))))
