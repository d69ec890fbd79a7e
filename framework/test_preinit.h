#pragma once
// Once-per-run preparation of the run list, and the topology check the
// runner makes before a test's init.
#include "test_set.h"

// Calls each run-list test's pre-initialisation and its groups' initialisers
// (each at most once per run); a test that cannot run gets an init-only
// replacement that reports why. False when a pre-initialisation reported a
// failure (told on standard error): the run cannot go on.
bool preinitialize_run_list(TestSet &set);

// Installed as test_init of a test whose pre-initialisation failed: replays
// the captured skip. Returns -255.
int skip_with_preinit_message(TestDescriptor *test);
// Installed as test_postcleanup alongside it: releases the captured text.
int free_test_data(TestDescriptor *test);

// 0 when the test can run on the selected CPUs' topology; else logs the skip
// on the calling thread and returns -1.
int check_test_topology_requirements(TestDescriptor *test);
