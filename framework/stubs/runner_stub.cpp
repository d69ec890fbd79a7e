// Stand-in for the test runner until it is built. It runs nothing, so it
// must never let a test look as if it passed.
#include "runner.h"
#include "logging/logging.h"

#include <stdio.h>

int run_test_in_process(TestDescriptor *test, int)
{
    fprintf(stderr, "%s: internal error: cannot run test %s: test runner not built\n",
            program_invocation_name, test->id);
    return 1;
}

int run_one_test(TestDescriptor *test)
{
    return run_test_in_process(test, 0);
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
