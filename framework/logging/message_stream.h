#pragma once
// Per-thread message streams: the framed records each thread appends to its
// own memory file, the writers test code and the framework call, and the
// readers the loggers walk the records with once the writers have ended.
#include "app_state.h"
#include "logging/knob_value.h"

#include <cstddef>
#include <cstdint>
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

// --ud-on-failure traps only on threads that run test code. A test child is
// all test code; in the parent a thread opts in for the time it runs test
// callbacks (in-process runs), so a report the parent writes on a thread's
// behalf never brings the parent down.
void set_thread_runs_test_code(bool running);
bool thread_runs_test_code();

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
