#pragma once
// The result of one test run, derived from the children's ends and the
// per-thread records, and what the three loggers share.
#include "logging/log_format.h"
#include "logging/logging.h"
#include "test_result.h"

#include <cstdint>
#include <string>
#include <string_view>

struct LoggerBase {
    TestDescriptor *test = nullptr;
    int64_t earliest_fail = INT64_MAX;
    ChildExitStatus *results = nullptr;
    size_t result_count = 0;
    ChildExitStatus worst_child = {};
    TestResult result = TestPending;
    int32_t pass_count = 0;
    bool skipped_by_children = false;

    LoggerBase(TestDescriptor *test, ChildExitStatus *results, size_t count);
};

// What the TAP and key-value logs share: every line of the log starts with
// its time stamp, and the framework's own lines are "# " comments.
class StampedLineFormat : public LogFormat {
public:
    bool writes_log() const override { return true; }
    const char *file_extension() const override { return ".log"; }
    void write_log_line(int fd, std::string_view text) const override;
    std::string log_file_notice(const std::string &printable_path) const override;
    void print_test_start(const TestDescriptor *test) const override;
    int structured_message_offset() const override { return 2; }
    std::string miscompare_dump_name(const char *which, ptrdiff_t first, ptrdiff_t last) const override;

protected:
    ~StampedLineFormat() = default;
};

// A reported thread: its number, record and the cpu_info index it ran on.
struct ReportedThread {
    int thread_num;
    PerThreadState *record;
    int cpu_index;
};

// Slices whose records are reported: in the parent up to the number of
// child records, in a child its own slice only.
int reported_slice_count(size_t result_count);
template <typename F> void for_each_reported_worker(size_t result_count, F &&visit);

bool stream_has_only_skips(const LoggerBase &logger, const MappedStream &stream);
double fail_percent(const LoggerBase &logger);
void print_structured_message(int fd, int level, size_t length, const char *body);
// The messages of one thread stream in the TAP and key-value formats; returns
// the lowest level printed or counted, 127 when none.
int8_t print_thread_messages(const LoggerBase &logger, int fd, const PerThreadState *record,
                             const MappedStream &stream, int max_level);
const char *level_name(int level);

struct SkipText {
    std::string category;
    std::string reason;
    bool from_record;       // the reason came from the main thread's Skip record
};
SkipText skip_text(const LoggerBase &logger);

template <typename F> void for_each_reported_worker(size_t result_count, F &&visit)
{
    if (is_main_process()) {
        int n = reported_slice_count(result_count);
        for (int s = 0; s < n; ++s) {
            const PerThreadState &slice = app->main_thread_data[s];
            for (int j = 0; j < slice.slice.slice_thread_count; ++j) {
                int t = slice.slice.first_thread + j;
                visit(ReportedThread{ t, &app->thread_data[t], slice.slice.slice_window[0] + j });
            }
        }
    } else {
        int k = app->main_thread_data[0].slice.slice_thread_count;
        for (int i = 0; i < k; ++i)
            visit(ReportedThread{ i, &app->thread_data[i], i });
    }
}
