#pragma once
#include "platform/platform.h"
#include "test_set.h"

#include <vector>

struct MainLoopCounters {
    int tests_run = 0;
    int passed = 0;
    int failed = 0;
    int skipped = 0;
};

int default_timeout_ms(int duration_ms);
void run_main_loop(MainLoopCounters &counters, std::vector<ThreadFailureMask> &history);
void open_background_scan_state();
void parse_ulog_option(const std::vector<const char *> &args);
void ulog_test_started(TestDescriptor *test);
