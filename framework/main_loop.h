#pragma once
#include "platform/platform.h"
#include "test_set.h"

#include <cstdint>
#include <vector>

struct MainLoopCounters {
    int tests_run = 0;
    int passed = 0;
    int failed = 0;
    int skipped = 0;
};

int default_timeout_ms(int duration_ms);
void run_main_loop(MainLoopCounters &counters, std::vector<ThreadFailureMask> &history, bool fatal_errors);
int run_test_with_retest(const TestRunEntry &entry, std::vector<ThreadFailureMask> &history);

// Duration and loop-limit choices of one run-list entry.
int choose_test_duration(const TestRunEntry &entry);
int choose_loop_limit(const TestDescriptor *test, bool *auto_fracture);

// Background scan (--service): the state file and the wait between tests.
void open_background_scan_state();
void forget_background_scan_directory();      // for tests
struct BackgroundScanHooks {
    int64_t (*now_ns)();
    bool (*sleep_ns)(int64_t ns);       // false when interrupted by a signal
    float (*read_load)();               // five-minute load average, or +inf
};
extern BackgroundScanHooks background_scan_hooks;
bool background_scan_wait();            // false: the loop must stop

