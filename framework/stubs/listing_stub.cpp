// Stand-in for the listing actions until test selection is built.
#include "options.h"
#include "test_set.h"

#include <stdio.h>

int list_tests(const ProgramOptions &)
{
    TestSet set(0, 1);
    for (TestRunEntry &e : set.run_list)
        printf("%s\n", e.test->id);
    return 0;
}

int list_group_members(const char *group)
{
    fprintf(stderr, "No such group '%s'\n", group);
    return 64;
}
