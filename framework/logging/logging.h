#pragma once
// Message streams and log output: what the rest of the program calls.
#include "app_state.h"

#include <cstdarg>
#include <cstdint>
#include <string>

enum SkipCategory : uint8_t {
    NoSkipCategory = 0,
    CpuNotSupportedSkipCategory = 1,
    CpuTopologyIssueSkipCategory = 2,
    TestResourceIssueSkipCategory = 3,
    OSResourceIssueSkipCategory = 4,
    OsNotSupportedSkipCategory = 5,
    DeviceNotFoundSkipCategory = 6,
    DeviceNotConfiguredSkipCategory = 7,
    UnknownSkipCategory = 8,
    IgnoredMceCategory = 9,
    RuntimeSkipCategory = 10,
    TestObsoleteSkipCategory = 11,
    SelftestSkipCategory = 12,
};

void log_message(int thread_num, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_platform_issue(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_skip(int thread_num, SkipCategory category, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
std::string thread_find_skip_record(int thread_num);

// First-failure marks and the hooks test code may set.
void record_first_failure(int thread_num);
void mark_thread_skipped(int thread_num);
void fire_first_error_hook();
void run_cleanup_hook();
void truncate_thread_log(PerThreadState *record);

void logging_init_output();
void logging_init_child();
void logging_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logging_print_header(int argc, char **argv, int duration_ms, int timeout_ms);
void logging_print_version_and_time();
void logging_init_test(TestDescriptor *test);
void logging_flush();
int logging_print_exit(int status);
void print_version();
void kv_print_random_state();
void redirect_stderr_to_capture();
void print_log_file_notice();

// The version text: program name, '-', 12 hex digits of the revision, "-dirty".
const char *program_version();
