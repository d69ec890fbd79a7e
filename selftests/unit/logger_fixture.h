#pragma once
// The TAP and key-value loggers' fixture: a shared block with two slices of
// two workers, and the log and the progress stream in memory files.
#include "logging/kv_logger.h"
#include "logging/report_texts.h"
#include "logging/results.h"
#include "logging/tap_logger.h"
#include "logging_fixture.h"
#include "time_values.h"

#include <regex>
#include <string.h>
#include <sys/mman.h>


// Two slices of two workers on cpu_info records 10..13, with the log and the
// progress stream in files of their own.
class TapKv : public StreamBlockTest {
protected:
    TestDescriptor test = {};
    int saved_log = -1, saved_progress = -1, saved_capture = -1;

    void SetUp() override
    {
        StreamBlockTest::SetUp();
        test.id = "fixture";
        test.description = "A fixture";
        test.quality_level = QualityProduction;
        use_four_records_in_two_slices();
        app->family = 0x19;
        app->model = 0x1;
        app->stepping = 0x2;
        app->current_test_starttime = 1000;
        saved_log = log_file_fd.get();
        saved_progress = progress_fd.get();
        saved_capture = stderr_capture_fd.release();
        log_file_fd.lend(memfd_create("log", MFD_CLOEXEC));
        progress_fd.lend(memfd_create("progress", MFD_CLOEXEC));
    }
    void TearDown() override
    {
        close(log_file_fd.get());
        close(progress_fd.get());
        log_file_fd.lend(saved_log);
        progress_fd.lend(saved_progress);
        stderr_capture_fd.reset(saved_capture);
        app->package_ppins.clear();
        app->fatal_skips = false;
        StreamBlockTest::TearDown();
    }

    void use(OutputFormat f, int verbosity)
    {
        shmem()->settings.output_format = f;
        shmem()->settings.verbosity = verbosity;
    }
    void reset_outputs()
    {
        for (int fd : { log_file_fd.get(), progress_fd.get() }) {
            ftruncate(fd, 0);
            lseek(fd, 0, SEEK_SET);
        }
    }
    void message(int thread, uint8_t level, const std::string &text, LogRecordType type = UserMessage)
    {
        write_stream_record(thread, type, level, text.size(), text.data());
    }
    void fail_worker(int t, int64_t when, uint32_t loops)
    {
        app->thread_data[t].failure_time = when;
        app->thread_data[t].thread_state = thread_failed;
        app->thread_data[t].worker.loop_count_at_failure = loops;
    }
    // The log without the relative time stamps that start its lines.
    std::string log_text()
    {
        static const std::regex stamp(R"(\[ *[0-9]+\.[0-9]{6}\] )");
        return std::regex_replace(file_bytes(log_file_fd.get()), stamp, "");
    }
    std::string progress_text() { return file_bytes(progress_fd.get()); }

    TestResult tap(std::vector<ChildExitStatus> kids, int seq = 1)
    {
        TapFormatLogger t(&test, kids.data(), kids.size());
        t.print(seq);
        return t.result;
    }
    TestResult kv(std::vector<ChildExitStatus> kids, int seq = 1)
    {
        KeyValuePairLogger k(&test, kids.data(), kids.size());
        k.make_key_prefix();
        k.print(seq);
        return k.result;
    }
};

inline ChildExitStatus child(TestResult r, int extra = 0)
{
    ChildExitStatus c;
    c.result = r;
    c.extra = extra;
    c.end_time = 1;
    return c;
}

inline std::string first_line(const std::string &s) { return s.substr(0, s.find('\n') + 1); }

// A status line padded to 32 columns before its comment.
inline std::string status_line(std::string head, const std::string &comment)
{
    head.resize(std::max<size_t>(head.size(), 32), ' ');
    return head + " # " + comment + "\n";
}
