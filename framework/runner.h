#pragma once
#include "test_descriptor.h"
#include "platform/platform.h"

#include <vector>

// 0 passed, 1 failed, -1 skipped.
int run_test_in_process(TestDescriptor *test, int slice);
// The test's TestResult after one run on all selected CPUs.
int run_one_test(TestDescriptor *test);
int cleanup_and_exit_code(int exit_code, std::vector<ThreadFailureMask> *history);
