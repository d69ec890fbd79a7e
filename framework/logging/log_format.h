#pragma once
// The log formats as one family: every operation in which the YAML, TAP and
// key-value logs differ, with one implementation per format in its own file
// (yaml_logger.cpp, tap_logger.cpp, kv_logger.cpp; no_log.cpp when there is
// no log). The shared block's `output_format` picks the implementation, so
// a forked or exec'd test child writes the format of the run without any
// set-up of its own.
#include "shared_block.h"
#include "test_result.h"

#include <cstddef>
#include <string>
#include <string_view>

struct TestDescriptor;

// How a hex dump of test data is laid out in its Preformatted record.
struct DataDumpLayout {
    std::string head;           // the text before the first byte
    std::string line_indent;    // starts each line of 32 bytes
    bool wrapped = true;        // false: every byte on the head's line
};

class LogFormat {
public:
    // false: there is no log; messages are not kept, failures still marked.
    virtual bool writes_log() const = 0;
    // Of a log file named automatically, with its dot.
    virtual const char *file_extension() const = 0;
    // One text of logging_printf as it goes into the log.
    virtual void write_log_line(int fd, std::string_view text) const = 0;
    // Where the details are, for the progress stream.
    virtual std::string log_file_notice(const std::string &printable_path) const = 0;
    virtual void print_header(const std::string &command_line, int duration_ms, int timeout_ms) const = 0;
    // Repeated at the end of a run in which a test failed.
    virtual void print_version_and_time() const = 0;
    // Before the first test of the run.
    virtual void print_random_state() const = 0;
    virtual void print_test_start(const TestDescriptor *test) const = 0;
    // Prints a test run's record and returns its result.
    virtual TestResult print_results(ChildExitStatus *records, size_t count, TestDescriptor *test) const = 0;
    // The last line of a run in which no test failed.
    virtual void print_run_summary(int passed, int tests_run) const = 0;
    // Blanks after the indentation before a Structured record's "- level:".
    virtual int structured_message_offset() const = 0;
    // `in_report`: one of the two dumps that follow a data-miscompare block.
    virtual DataDumpLayout data_dump_layout(std::string_view name, bool in_report) const = 0;
    // The name of a miscompare report's dump of one buffer.
    virtual std::string miscompare_dump_name(const char *which, ptrdiff_t first, ptrdiff_t last) const = 0;

protected:
    ~LogFormat() = default;
};

// The format of the run; no log before the shared block exists.
const LogFormat &log_format();
// Each format's file enters its implementation before main() runs.
bool register_log_format(OutputFormat format, const LogFormat &implementation);

inline bool output_enabled() { return log_format().writes_log(); }
