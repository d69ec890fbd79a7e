#pragma once
// The run list's loop: each entry run for its duration in fracture runs,
// retested where it fails, with the delay or the background scan's wait
// between tests, until the run's end, its test count or a signal stops it.
#include "platform/platform.h"
#include "run_end.h"
#include "test_outcome.h"
#include "test_set.h"

#include <cstdint>
#include <vector>

struct MainLoopCounters {
    int tests_run = 0;
    int passed = 0;
    int failed = 0;
    int skipped = 0;
};

// Runs the active test set. A returned end that is set stops the run
// where it stands: main ends the program by it.
RunEnd run_main_loop(MainLoopCounters &counters, std::vector<ThreadFailureMask> &history, bool fatal_errors);
// TestSkipped, TestPassed or TestFailed, and how the run must end when it
// cannot go on.
TestRunOutcome run_test_with_retest(const TestRunEntry &entry, std::vector<ThreadFailureMask> &history);

// False for an entry the loop passes over: an alpha test below the run's
// quality level.
bool entry_runnable(const TestRunEntry &entry);
// Duration and loop-limit choices of one run-list entry.
int choose_test_duration(const TestRunEntry &entry);
int choose_loop_limit(const TestDescriptor *test, bool *auto_fracture);

// Background scan (--service): the state file and the wait between tests.
// False when no memory could be mapped for the state (reported).
bool open_background_scan_state();
void forget_background_scan_directory();      // for tests
bool background_scan_wait();            // false: the loop must stop

