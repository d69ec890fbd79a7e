#pragma once
// The log file and the progress stream: opening them, the lines printed on
// them by level and verbosity, the progress indicator, the test banners and
// the captured standard error of test runs.
#include "logging/message_stream.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct TestDescriptor;

// Sets up the progress stream, the log and the stream files. Returns 0, or
// the exit status after the failure was told on standard error (204: no
// standard output, 73: the log cannot be opened).
int logging_init_output();
void logging_init_child();
// Opens app->output_log (a directory gets an automatic, exclusive name);
// false, told on standard error, when that fails.
bool open_log_file();
void logging_printf(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
const char *iso8601_now(int flags);
std::string relative_timestamp();
// "{ elapsed: <ms since the log's base>, now: !!timestamp '<UTC time>' }"
std::string time_stamp_text();
// The base of the log's relative time stamps, set by the first caller.
int64_t log_time_base_ns(int64_t now);
std::string_view yaml_indent();
void write_indented_lines(int fd, size_t prefix_length, const char *prefix, size_t length, const char *text);
void clear_progress_line();
void print_log_file_notice();
void print_version();
void logging_flush();
void redirect_stderr_to_capture();
void logging_noop();
void copy_captured_stderr(const std::function<void(int fd)> &header_writer);
// Empties the capture without printing it.
void discard_captured_stderr();
int real_stdout_fd();
int logging_print_exit(int status);
void kv_print_random_state();
void logging_init_test(TestDescriptor *test);

// The version text: program name, '-', 12 hex digits of the revision, "-dirty".
const char *program_version();
