// Stand-in for the test runner until it is built: each test runs once, in
// this process, on all selected CPUs.
#include "runner.h"
#include "logging/logging.h"

#include <stdio.h>

int run_one_test(TestDescriptor *test)
{
    // No children yet: the parent must not confine itself to a slice.
    ForkMode mode = app->fork_mode;
    app->fork_mode = ForkMode::no_fork;
    int r = run_test_in_process(test, 0);
    app->fork_mode = mode;
    return r;
}

int cleanup_and_exit_code(int exit_code, std::vector<ThreadFailureMask> *history)
{
    if (app->frequency_manager) {
        if (app->vary_frequency)
            app->frequency_manager->restore_cpu();
        if (app->vary_uncore_frequency)
            app->frequency_manager->restore_uncore();
    }
    if (history)
        history->clear();
    return logging_print_exit(exit_code);
}
