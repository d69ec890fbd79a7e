#include "child_wait.h"
#include "test_outcome.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

TEST(TestOutcome, SliceResultsAsExitStatusesAndResults)
{
    struct Case { int slice_result, exit_status; TestResult result; };
    const Case cases[] = {
        { slice_skipped, 255, TestSkipped },
        { slice_passed, 0, TestPassed },
        { slice_failed, 1, TestFailed },
        { slice_not_run, 71, TestOperatingSystemError },
        // Nothing else is a slice result; were it one, it ran no test.
        { 3, 71, TestOperatingSystemError },
        { -2, 71, TestOperatingSystemError },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(slice_exit_status(c.slice_result), c.exit_status) << c.slice_result;
        EXPECT_EQ(outcome_of_slice(c.slice_result).result, c.result) << c.slice_result;
    }
}

TEST(TestOutcome, EveryExitStatusRoundTrips)
{
    for (int status = 0; status <= 255; ++status) {
        TestResult r = result_of_exit_status(status);
        int back = exit_status_of_result(r);
        if (back >= 0) {
            EXPECT_EQ(back, status) << status;
            EXPECT_TRUE(r == TestSkipped || r == TestPassed || r == TestFailed) << status;
        } else {
            EXPECT_EQ(r, TestOperatingSystemError) << status;
        }
    }
    EXPECT_EQ(result_of_exit_status(0), TestPassed);
    EXPECT_EQ(result_of_exit_status(1), TestFailed);
    EXPECT_EQ(result_of_exit_status(255), TestSkipped);
}

TEST(TestOutcome, EveryResultRoundTrips)
{
    for (int v = TestPending; v <= TestInterrupted; ++v) {
        auto r = TestResult(v);
        int status = exit_status_of_result(r);
        if (status >= 0) {
            EXPECT_EQ(result_of_exit_status(status), r) << v;
        }
    }
    // Only a verdict comes from a child's own exit; an operating-system
    // error has many statuses, and the rest come from signals or the wait.
    EXPECT_EQ(exit_status_of_result(TestOperatingSystemError), -1);
    EXPECT_EQ(exit_status_of_result(TestCrashed), -1);
    EXPECT_EQ(exit_status_of_result(TestTimedOut), -1);
    EXPECT_EQ(exit_status_of_result(TestPending), -1);
}

// A slice's end reads the same whether it ran in this process or in a
// child that the parent reaped.
TEST(TestOutcome, ChildAndParentAgree)
{
    for (const SliceOutcome &o : slice_outcomes) {
        ChildExitStatus rec;
        classify_child_end(rec, CLD_EXITED, slice_exit_status(o.slice_result));
        EXPECT_EQ(rec.result, o.result) << o.slice_result;
        EXPECT_EQ(rec.extra, o.result == TestOperatingSystemError ? o.exit_status : 0) << o.slice_result;
        EXPECT_EQ(exit_status_of_result(rec.result), o.finished ? o.exit_status : -1) << o.slice_result;
    }
}

} // namespace
