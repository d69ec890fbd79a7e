// Stand-in for running a test in the parent until it is built: the test
// threads run it in this process.
#include "runner.h"

int run_test_in_parent(TestDescriptor *test)
{
    return run_test_in_process(test, 0);
}
