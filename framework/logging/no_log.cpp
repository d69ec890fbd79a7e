// No log at all: the progress stream still gets what logging_printf shows
// there, and a test's result is still derived (with its failure marks).
#include "logging/log_format.h"
#include "logging/results.h"

namespace {
// Supplies the LogFormat for runs without an output format, with writers that do nothing, so
// callers can go through log_format() without a special case.
class NoLog final : public LogFormat {
public:
    bool writes_log() const override { return false; }
    const char *file_extension() const override { return ".log"; }
    void write_log_line(int, std::string_view) const override {}
    std::string log_file_notice(const std::string &) const override { return {}; }
    void print_header(const std::string &, int, int) const override {}
    void print_version_and_time() const override {}
    void print_random_state() const override {}
    void print_test_start(const TestDescriptor *) const override {}
    TestResult print_results(ChildExitStatus *records, size_t count, TestDescriptor *test) const override
    {
        // Building the temporary LoggerBase works out the result from the test and its child
        // records; only that result is kept.
        return LoggerBase(test, records, count).result;
    }
    void print_run_summary(int, int) const override {}
    int structured_message_offset() const override { return 2; }
    DataDumpLayout data_dump_layout(std::string_view, bool) const override { return {}; }
    std::string miscompare_dump_name(const char *, ptrdiff_t, ptrdiff_t) const override { return {}; }
};

// Defined ahead of the registration because objects in one source file are initialised in order of
// definition.
const NoLog no_log;
[[maybe_unused]] const bool registered = register_log_format(OutputFormatNone, no_log);
}
