/*
 * Defines the outcome codes of a test and the record of a child's exit, which stays pending until
 * a result is stored.
 */
#pragma once
#include <cstdint>
#include <sys/resource.h>

enum TestResult : int8_t {
    TestPending = -127,
    TestSkipped = -1,
    TestPassed = 0,
    TestFailed = 1,
    TestCrashed = 2,
    TestCoreDumped = 3,
    TestOperatingSystemError = 4,
    TestKilled = 5,
    TestTimedOut = 6,
    TestInterrupted = 7,
};

struct ChildExitStatus {
    TestResult result = TestPending;
    int32_t extra = 0;
    int64_t end_time = 0;
    struct rusage usage = {};
};
