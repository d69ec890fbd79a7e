#pragma once
// Message streams and log output: what the rest of the program calls.
#include "app_state.h"
#include "logging/knob_value.h"

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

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

// ---- Per-thread message streams -------------------------------------------
// One memfd per PerThreadState record; a sequence of framed records, each the
// 6-byte header below followed by `length` body bytes. Parent and children
// share each file's offset, so every writer appends.

enum LogRecordType : uint8_t {
    UserMessage = 0,
    Preformatted = 1,
    TestOption = 2,
    Skip = 3,
    Structured = 4,
    Context = 5,
};

enum LogLevel : uint8_t {
    LogLevelError = 0,
    LogLevelWarning = 1,
    LogLevelInfo = 2,
    LogLevelDebug = 3,
};

struct __attribute__((packed)) MessageRecordHeader {
    uint32_t length;        // body bytes after this header, little-endian
    uint8_t type;           // LogRecordType
    uint8_t level;          // LogLevel
};
static_assert(sizeof(MessageRecordHeader) == 6);

// Read-only view of a whole stream file; size 0 means nothing is mapped.
struct MappedStream {
    const char *base = nullptr;
    size_t size = 0;
};

struct StreamRecord {
    LogRecordType type;
    uint8_t level;
    std::string_view body;
};

// Writers. None reports errors: a lost write is lost, but still counted.
void log_message(int thread_num, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_skip(int thread_num, SkipCategory category, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void log_platform_issue(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same message; an error in it marks failing_thread rather than the caller.
void log_platform_issue_for(int failing_thread, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void write_user_message_record(int thread_num, uint8_t level, size_t length, const char *text);
void log_test_option_used(std::string_view key, const KnobValue &value);
void log_preformatted_for_thread(int thread_num, char status, const char *text);
void log_preformatted(char status, const char *text);
void log_preformatted_with_prefix(char status, size_t prefix_length, const char *prefix,
                                  const std::map<std::string, KnobValue> &values);
void write_context_record(size_t length, const char *text);
void log_context(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// One record of the given type, exactly as given (for the data-miscompare
// reports); counted, never limited, nothing without an output format.
void write_stream_record(int thread_num, LogRecordType type, uint8_t level, size_t length, const char *body);
[[noreturn]] void terminate_handler();

// First-failure marks and the hooks test code may set.
void record_first_failure(int thread_num);
void mark_thread_skipped(int thread_num);
void set_failure_hooks(void (*first_error)(void *), void *data, void (*cleanup)(void *));
void fire_first_error_hook();
void run_cleanup_hook();

// Readers (parent side, once the writers have ended).
MappedStream map_stream_file(int fd);
void unmap_stream(MappedStream &stream);
MappedStream map_thread_stream(const PerThreadState *record);
void truncate_thread_log(PerThreadState *record);
void release_thread_stream(PerThreadState *record, MappedStream &stream);
std::string thread_find_skip_record(int thread_num);
// `skip_flag` is the logger's: false gives false.
bool stream_has_only_skips(bool skip_flag, const MappedStream &stream);
const char *skip_category_name(SkipCategory category);
// Steps over the complete records of a mapping; `offset` starts at 0. A torn
// last record ends the walk.
bool next_stream_record(const MappedStream &stream, size_t &offset, StreamRecord &record);
template <typename F> void for_each_stream_record(const MappedStream &stream, F &&visit)
{
    size_t offset = 0;
    StreamRecord r;
    while (next_stream_record(stream, offset, r))
        if (!visit(r))
            break;
}

// Creates one stream file per slice and worker record (called by
// logging_init_output once the block has its final size).
void create_thread_streams();
// Every byte other than printable ASCII, tab and newline becomes '?'.
void make_printable(char *text, size_t length);
void make_printable(std::string &text);
// The same for a text that must stay on one line (a name, a path, a
// command-line word): newlines and tabs become '?' as well.
std::string printable_line(std::string_view text);

// ---- Log output and text printing -----------------------------------------
// The descriptors and progress state are process-wide (app_state.h).

void logging_init_output();
void logging_init_child();
// Opens app->output_log (a directory gets an automatic, exclusive name);
// exits 73 when that fails.
void open_log_file();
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
// Write errors on the log or the progress stream (see output.cpp).
void note_output_write_error(int fd, int err);
bool output_write_failed();
// The standard error the program was started with.
int operator_stderr();
int logging_print_exit(int status);
void kv_print_random_state();
void logging_init_test(TestDescriptor *test);
void print_tests_header(bool force);
void vformat_string(std::string &out, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
std::string format_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int report_skip_message(SkipCategory category, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The version text: program name, '-', 12 hex digits of the revision, "-dirty".
const char *program_version();

// The run header and the result texts (the loggers' area).
void logging_print_header(int argc, char **argv, int duration_ms, int timeout_ms);
void logging_print_version_and_time();
const char *quality_name(const TestDescriptor *test);
// The text with every "'" doubled; `scratch` holds it when a change was needed.
std::string_view yaml_escape_single_quoted(size_t length, const char *text, std::string &scratch);
