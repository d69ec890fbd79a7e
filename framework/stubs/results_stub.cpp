// Stand-in for the result logger until it is built: the worst child result
// wins, and a failed or skipped worker record is never hidden by a child
// that exited 0.
#include "test_result.h"
#include "app_state.h"

#include <stdio.h>

TestResult logging_print_results(ChildExitStatus *records, int count, TestDescriptor *test)
{
    TestResult worst = TestPending;
    for (int i = 0; i < count; ++i)
        if (records[i].result > worst)
            worst = records[i].result;
    if (worst == TestPassed || worst == TestPending) {
        bool any_passed = false, any_failed = false;
        for (int i = 0; i < app->thread_count; ++i) {
            int64_t t = app->thread_data[i].failure_time;
            any_failed |= t > 0;
            any_passed |= t == 0 && app->thread_data[i].thread_state == thread_succeeded;
        }
        worst = any_failed ? TestFailed : any_passed ? TestPassed : TestSkipped;
    }
    printf("%s: %d\n", test->id, int(worst));
    return worst;
}
