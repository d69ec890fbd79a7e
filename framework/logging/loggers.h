#pragma once
// The result of a test run in the log, printed by the logger of the run's
// format (logging/log_format.h).
#include "test_result.h"

struct TestDescriptor;

// Prints the result of the children's ends in `records` and returns it.
TestResult logging_print_results(ChildExitStatus *records, int count, TestDescriptor *test);
