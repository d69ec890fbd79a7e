#pragma once
// How one run of a test ends, as each side of the fork sees it: the slice
// result a test child's run returns, the exit status the child ends with,
// and the TestResult the parent files for it. The table below is the one
// place where the three are matched; every translation goes through it.
#include "exit_status.h"
#include "run_end.h"
#include "test_result.h"

// Slice results of run_test_in_process. Not ThreadState's scale, on which
// -1 is a worker that succeeded.
enum SliceResult : int {
    slice_skipped = -1,
    slice_passed = 0,
    slice_failed = 1,
    // The operating system refused a thread, so the test could not run:
    // never a verdict on a CPU.
    slice_not_run = 2,
};

struct SliceOutcome {
    int slice_result;
    int exit_status;
    TestResult result;
    // The child ran its test to the end: only then may the parent believe
    // the status (an exit() half-way through a library exits with anything).
    bool finished;
};

inline constexpr SliceOutcome slice_outcomes[] = {
    { slice_skipped, exit_test_skipped, TestSkipped, true },
    { slice_passed, exit_test_passed, TestPassed, true },
    { slice_failed, exit_test_failed, TestFailed, true },
    // exit_os_error is also what a failed exec exits with; any status the
    // table does not name is an operating-system error too.
    { slice_not_run, exit_os_error, TestOperatingSystemError, false },
};

constexpr const SliceOutcome &outcome_of_slice(int slice_result)
{
    for (const SliceOutcome &o : slice_outcomes)
        if (o.slice_result == slice_result)
            return o;
    // Whatever else a slice returned, it did not run a test: never a pass.
    return outcome_of_slice(slice_not_run);
}

// The exit status of a test child whose slice ended so.
constexpr int slice_exit_status(int slice_result)
{
    return outcome_of_slice(slice_result).exit_status;
}

// The row of a child that ran its test to the end and exited with status,
// or null.
constexpr const SliceOutcome *finished_outcome_of_exit(int status)
{
    for (const SliceOutcome &o : slice_outcomes)
        if (o.finished && o.exit_status == status)
            return &o;
    return nullptr;
}

// The result of a child that exited with status.
constexpr TestResult result_of_exit_status(int status)
{
    const SliceOutcome *o = finished_outcome_of_exit(status);
    return o ? o->result : TestOperatingSystemError;
}

// The exit status that stands for result from a child that finished its
// test, or -1 when no such exit gives that result.
constexpr int exit_status_of_result(TestResult result)
{
    for (const SliceOutcome &o : slice_outcomes)
        if (o.finished && o.result == result)
            return o.exit_status;
    return -1;
}

// What one run of a test came to. When end is set the run cannot go on and
// the result means nothing.
struct [[nodiscard]] TestRunOutcome {
    TestResult result = TestPassed;
    RunEnd end;
};
