// Stand-in for the main loop until it is built: one pass over the run list.
#include "main_loop.h"
#include "runner.h"
#include "time_values.h"

#include <stdio.h>
#include <stdlib.h>

// Runs the listed tests in order, publishing each one's deadline before it starts and sorting its
// result into the counters. An explicit app->timeout overrides the computed limit.
int default_timeout_ms(int duration_ms)
{
    if (app->timeout)
        return app->timeout;
    // Below 54000 ms the floor decides: 1000 gives 35000, raised to 300000, while 60000 gives
    // 330000.
    int64_t t = 5 * int64_t(duration_ms) + 30000;
    return int(t < 300000 ? 300000 : t);
}

void run_main_loop(MainLoopCounters &c, std::vector<ThreadFailureMask> &)
{
    for (TestRunEntry &e : active_test_set->run_list) {
        // Tests passed over here enter none of the counters.
        if (e.test->quality_level < 0 && app->requested_quality >= 0)
            continue;
        int d = app->test_time ? app->test_time : e.test->desired_duration;
        // The entry's own duration outranks app->test_time, which outranks the test's default.
        if (e.duration_ms)
            d = e.duration_ms;
        if (d <= 0)
            d = 1000;
        app->current_test_duration = d;
        app->current_test_starttime = monotonic_now_ns();
        // Milliseconds to nanoseconds: 250 adds 250000000.
        app->shmem->current_test_endtime = app->current_test_starttime + int64_t(d) * 1000000;
        app->shmem->current_max_loop_count = -1;
        int r = run_one_test(e.test);
        ++c.tests_run;
        if (r > 0)
            ++c.failed;
        else if (r == 0)
            ++c.passed;
        else
            ++c.skipped;
    }
}

void open_background_scan_state() {}

void parse_ulog_option(const std::vector<const char *> &args)
{
    if (!args.empty()) {
        fprintf(stderr, "%s: --ulog is not supported by this build\n", program_invocation_name);
        exit(64);
    }
}

void ulog_test_started(TestDescriptor *) {}
