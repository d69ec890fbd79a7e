#include "logging/results.h"
#include "logging/report_texts.h"
#include "logging/kv_logger.h"
#include "logging/tap_logger.h"
#include "logging/yaml_logger.h"
#include "app_state.h"

#include <algorithm>
#include <string.h>
#include <unistd.h>

int reported_slice_count(size_t result_count)
{
    if (!is_main_process())
        return 1;
    return int(std::min<size_t>(result_count, size_t(std::max(app->shmem->slice_count, 0))));
}

LoggerBase::LoggerBase(TestDescriptor *t, ChildExitStatus *r, size_t count)
    : test(t), results(r), result_count(count)
{
    for (size_t i = 0; i < count; ++i)
        if (i == 0 || r[i].result > worst_child.result)
            worst_child = r[i];
    result = count ? worst_child.result : TestPending;

    switch (result) {
    case TestFailed:
    case TestCrashed:
    case TestCoreDumped:
    case TestOperatingSystemError:
    case TestKilled:
    case TestInterrupted:
        return;
    case TestTimedOut:
        for_each_reported_worker(count, [](const ReportedThread &t) {
            if (t.record->thread_state != thread_running)
                return;
            int64_t before = t.record->failure_time;
            log_message(t.thread_num, "E> Thread is stuck");
            if (before <= 0)
                t.record->failing_cpu = 1 + cpu_info_at(t.cpu_index)->cpu_number;
        });
        return;
    case TestSkipped:
        skipped_by_children = true;
        break;
    default:
        break;
    }

    int n = reported_slice_count(count);
    for (int s = 0; s < n; ++s) {
        int64_t ft = app->main_thread_data[s].failure_time;
        if (ft > 0) {
            earliest_fail = std::min(earliest_fail, ft);
            result = TestFailed;
        }
    }
    int skipped = 0;
    for_each_reported_worker(count, [&](const ReportedThread &t) {
        int64_t ft = t.record->failure_time;
        if (ft > 0) {
            earliest_fail = std::min(earliest_fail, ft);
            result = TestFailed;
        } else {
            ++pass_count;
            if (t.record->thread_state == thread_skipped)
                ++skipped;
        }
    });
    if (result == TestPassed && skipped == pass_count)
        result = TestSkipped;
}

bool stream_has_only_skips(const LoggerBase &logger, const MappedStream &stream)
{
    return stream_has_only_skips(logger.skipped_by_children, stream);
}

double fail_percent(const LoggerBase &logger)
{
    int tc = app->thread_count;
    return (tc - logger.pass_count) * 100.0 / tc;
}

const char *level_name(int level)
{
    switch (level) {
    case 0: return "error";
    case 1: return "warning";
    case 2: return "info";
    default: return "debug";
    }
}

void print_structured_message(int fd, int level, size_t length, const char *body)
{
    std::string_view b(body, length);
    while (!b.empty() && b.back() == '\n')
        b.remove_suffix(1);
    int indent = app->shmem->settings.output_yaml_indent;
    size_t w = size_t(current_output_format() == OutputFormatYaml ? indent + 4 : indent + 2);

    std::string out(w, ' ');
    out += "- level: ";
    out += level_name(level);
    out += '\n';

    std::string_view header, rest;
    size_t nl = b.find('\n');
    if (nl == std::string_view::npos) {
        header = "details:";
        rest = b;
    } else {
        header = b.substr(0, nl);
        if (header.empty())
            header = "details:";
        rest = b.substr(nl + 1);
    }

    // The first line of the rest is the text, unless it is empty.
    size_t rl = rest.find('\n');
    std::string_view first = rl == std::string_view::npos ? rest : rest.substr(0, rl);
    if (!first.empty()) {
        std::string scratch;
        std::string_view v = yaml_escape_single_quoted(first.size(), first.data(), scratch);
        out.append(w + 2, ' ');
        out += "text: '";
        out += v;
        out += "'\n";
        rest = rl == std::string_view::npos ? std::string_view() : rest.substr(rl + 1);
    } else if (rl != std::string_view::npos) {
        rest = rest.substr(rl + 1);
    }
    out.append(w + 2, ' ');
    out += header;
    out += '\n';
    while (!rest.empty()) {
        size_t e = rest.find('\n');
        std::string_view line = e == std::string_view::npos ? rest : rest.substr(0, e);
        out.append(w + 3, ' ');
        out += line;
        out += '\n';
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    }
    write_pieces_to(fd, { out });
}

SkipText skip_text(const LoggerBase &logger)
{
    if (logger.skipped_by_children) {
        std::string rec = thread_find_skip_record(-1);
        if (!rec.empty())
            return { skip_category_name(SkipCategory(uint8_t(rec[0]))), rec.substr(1), true };
        return { "Unknown", "Unknown, check main thread message for details or use -vv option for more info", false };
    }
    return { "Runtime", "All CPUs skipped while executing 'test_run()' function, check log for details", false };
}

TestResult logging_print_results(ChildExitStatus *records, int count, TestDescriptor *test)
{
    switch (current_output_format()) {
    case OutputFormatKeyValue: {
        KeyValuePairLogger logger(test, records, size_t(count));
        logger.make_key_prefix();
        logger.print(app->test_counter);
        return logger.result;
    }
    case OutputFormatYaml: {
        YamlLogger logger(test, records, size_t(count));
        logger.print();
        return logger.result;
    }
    case OutputFormatTap: {
        TapFormatLogger logger(test, records, size_t(count));
        logger.print(app->test_counter);
        return logger.result;
    }
    default:
        return LoggerBase(test, records, size_t(count)).result;
    }
}
