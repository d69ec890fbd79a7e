// Stand-in for the test threads until they are built. It runs nothing, so
// it must never let a test look as if it passed.
#include "runner.h"
#include "app_state.h"

#include <stdio.h>

int run_test_in_process(TestDescriptor *test, int)
{
    fprintf(stderr, "%s: internal error: cannot run test %s: test threads not built\n",
            program_invocation_name, test->id);
    return 1;
}

int run_test_in_parent(TestDescriptor *test)
{
    return run_test_in_process(test, 0);
}
