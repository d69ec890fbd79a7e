#pragma once
// The result of a test run in the log: the output format picks the logger
// (key-value, YAML or TAP) that prints it.
#include "test_result.h"

struct TestDescriptor;

// Prints the result of the children's ends in `records` and returns it.
TestResult logging_print_results(ChildExitStatus *records, int count, TestDescriptor *test);
