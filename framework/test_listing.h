#pragma once
// The listing actions: -l, --list-tests, --list-test-ids, --list-groups and
// --list-group-members.
#include "options.h"

#include <stdio.h>

// Both return the exit status. The stream variants exist for the selftests.
int list_tests(const ProgramOptions &opts);
int list_group_members(const char *group);
int list_tests(FILE *out, ListMode mode, uint32_t selection_flags, int verbosity);
int list_group_members(FILE *out, FILE *err, uint32_t selection_flags, const char *group);
