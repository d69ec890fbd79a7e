/*
 * Reports each test as an entry of a YAML "tests:" list and registers this format with the logging
 * layer. print_test_start() writes the head of the entry before the test runs; afterwards a
 * YamlLogger adds the result and timing, the thread sections and the captured stderr, in that
 * order. The log gets full detail, while a separate progress output gets what the verbosity
 * allows. Since both must be valid YAML on their own, the "tests:" and "threads:" keys are tracked
 * separately for each output.
 */
#include "logging/yaml_logger.h"
#include "logging/log_writes.h"
#include "logging/output.h"
#include "logging/report_texts.h"
#include "logging/run_header.h"
#include "logging/text_format.h"
#include "app_state.h"
#include "random.h"
#include "time_values.h"

#include <math.h>
#include <set>
#include <string.h>
#include <unistd.h>

static bool progress_differs() { return progress_fd.get() != log_file_fd.get(); }

namespace {
class YamlFormat final : public LogFormat {
public:
    bool writes_log() const override { return true; }
    const char *file_extension() const override { return ".yaml"; }
    void write_log_line(int fd, std::string_view text) const override
    {
        write_pieces_to(fd, { yaml_indent(), text });
    }
    std::string log_file_notice(const std::string &printable_path) const override
    {
        std::string scratch;
        std::string_view quoted = yaml_escape_single_quoted(printable_path.size(), printable_path.data(), scratch);
        // A string_view need not end in a null byte, so its length is passed as the precision.
        return format_string("%.*slog_file: '%.*s'\n", int(yaml_indent().size()), yaml_indent().data(),
                             int(quoted.size()), quoted.data());
    }
    void print_header(const std::string &command_line, int duration_ms, int timeout_ms) const override
    {
        print_yaml_header(command_line, int64_t(duration_ms) * 1000000, int64_t(timeout_ms) * 1000000);
    }
    // Version, time and random state get no lines of their own here; the seed is part of each
    // test's "state" entry.
    void print_version_and_time() const override {}
    void print_random_state() const override {}
    void print_test_start(const TestDescriptor *test) const override;
    TestResult print_results(ChildExitStatus *records, size_t count, TestDescriptor *test) const override
    {
        YamlLogger logger(test, records, count);
        logger.print();
        return logger.result;
    }
    void print_run_summary(int, int) const override {}
    int structured_message_offset() const override { return 4; }
    DataDumpLayout data_dump_layout(std::string_view name, bool in_report) const override;
    std::string miscompare_dump_name(const char *which, ptrdiff_t, ptrdiff_t) const override
    {
        return format_string("%s       %s data:", std::string(app->shmem->settings.output_yaml_indent, ' ').c_str(),
                             which);
    }
};

// Opens the test's list entry, which the later result lines continue at the same indentation. The
// "tests:" key has to be there first.
void YamlFormat::print_test_start(const TestDescriptor *test) const
{
    const char *description = test->description ? test->description : "";
    print_tests_header(false);
    logging_printf(1, "- test: %s\n", test->id);
    logging_printf(3, "  details: { quality: %s, description: \"%s\" }\n", quality_name(test), description);
    int iteration = app->current_iteration;
    // A negative iteration number marks a retry: -2 is shown as iteration 2 with retry true.
    logging_printf(3, "  state: { seed: '%s', iteration: %d, retry: %s }\n", random_format_seed().c_str(),
                   iteration < 0 ? -iteration : iteration, iteration < 0 ? "true" : "false");
    logging_printf(2, "  time-at-start: %s\n", time_stamp_text().c_str());
}

DataDumpLayout YamlFormat::data_dump_layout(std::string_view name, bool in_report) const
{
    size_t indent = app->shmem->settings.output_yaml_indent;
    // Inside a report the name is used as it is and just the indentation of the data lines is
    // chosen. Outside one, the dump has to become a message entry of its own, with the name as its
    // quoted text.
    if (in_report)
        return { std::string(name), std::string(indent + 7, ' ') };
    std::string p(indent + 4, ' ');
    std::string scratch;
    std::string_view quoted = yaml_escape_single_quoted(name.size(), name.data(), scratch);
    return { format_string("%s- level: info\n%s  text: '%.*s'\n%s  data:", p.c_str(), p.c_str(), int(quoted.size()),
                           quoted.data(), p.c_str()),
             std::string(indent + 6, ' ') };
}

const YamlFormat yaml_format;
[[maybe_unused]] const bool registered = register_log_format(OutputFormatYaml, yaml_format);
}

// Writes "tests:" at most once to each output. In a quiet run with a separate progress output, the
// first call writes it to the log and leaves the state at in_log_only; progress gets it when a
// later call passes `force`, and only then is the state done.
void print_tests_header(bool force)
{
    if (tests_header_state == TestsHeaderState::done)
        return;
    std::string_view indent = yaml_indent();
    if (tests_header_state == TestsHeaderState::not_written) {
        write_pieces_to(log_file_fd.get(), { indent, "tests:", "\n" });
        tests_header_state = TestsHeaderState::in_log_only;
    }
    if (force || verbosity_level() != 0) {
        if (log_file_fd.get() != progress_fd.get()) {
            // The temporary progress line is removed first, or the key would be appended to it.
            if (progress_line_state)
                clear_progress_line();
            write_pieces_to(progress_fd.get(), { indent, "tests:", "\n" });
        }
        // With a shared descriptor the write above has served both outputs, so this only records
        // that.
        tests_header_state = TestsHeaderState::done;
    } else if (log_file_fd.get() == progress_fd.get()) {
        tests_header_state = TestsHeaderState::done;
    }
}


// The result continues the entry begun by print_test_start(), so it has to come before the thread
// list. Captured stderr is copied at any verbosity.
void YamlLogger::print()
{
    print_result_and_timing();
    print_threads();
    copy_captured_stderr([](int fd) { write_yaml_stderr_header(fd); });
    logging_flush();
}

void print_avg_freq_mhz()
{
    int slices = is_main_process() ? app->shmem->slice_count : 1;
    double sum = 0;
    int n = 0;
    for (int s = 0; s < slices; ++s) {
        const PerThreadState &slice = app->main_thread_data[s];
        for (int j = 0; j < slice.slice.slice_thread_count; ++j) {
            // The main process sees the threads of all slices in one array, so a slice with
            // first_thread 8 and 4 threads covers 8 to 11. A child counts its own threads from 0.
            int t = is_main_process() ? slice.slice.first_thread + j : j;
            const PerThreadState &w = app->thread_data[t];
            // Threads with a negative failure time are left out of both the sum and the count.
            if (w.failure_time < 0)
                continue;
            sum += w.worker.effective_freq_mhz;
            ++n;
        }
    }
    // Without a counted thread there is no mean, and the division would be by zero.
    if (!n)
        return;
    double mean = sum / n;
    // One NaN or infinite frequency makes the whole mean non-finite, and then the line is dropped.
    if (isfinite(mean) && mean != 0)
        logging_printf(1, "  avg-freq-mhz: %.1f\n", mean);
}

void print_thread_freq_mhz(int fd, const PerThreadState *record)
{
    // Unlike the average, a frequency of zero is still printed here.
    double f = record->worker.effective_freq_mhz;
    if (isfinite(f))
        write_pieces_to(fd, { yaml_indent(), format_string("    freq_mhz: %.1f\n", f) });
}

// Returns the number of TestOption records, repeated keys included, so zero means that no header
// was written.
int print_test_options(int fd, const MappedStream &stream)
{
    int count = 0;
    // Holds views of the record texts, so the stream must stay mapped during the call.
    std::set<std::string_view> seen;
    for_each_stream_record(stream, [&](const StreamRecord &r) {
        if (r.type != TestOption)
            return true;
        if (count++ == 0)
            write_pieces_to(fd, { yaml_indent(), "  test-options:", "\n" });
        std::string_view key = r.body.substr(0, r.body.find(':'));
        // A multi-line value continues on lines of its own: each needs the
        // same indentation as the key.
        if (seen.insert(key).second)
            write_indented_lines(fd, 4, "    ", r.body.size(), r.body.data());
        return true;
    });
    return count;
}

void YamlLogger::print_result_and_timing()
{
    // Taken before any output, so that the time spent writing the report is not counted.
    int64_t runtime = monotonic_now_ns() - app->current_test_starttime;
    print_result();
    if (result_is_failure(*this))
        logging_printf(0, "%s", format_fail_summary(*this).c_str());

    logging_printf(1, "  time-at-end:   %s\n", time_stamp_text().c_str());
    logging_printf(1, "  test-runtime: %s\n", format_duration(runtime, 0).c_str());
    print_avg_freq_mhz();

    if (app->shmem->settings.test_knobs_given) {
        // The options are read from the first main thread's stream. It is only unmapped here, not
        // released, because print_threads() maps it again for its messages.
        MappedStream m = map_thread_stream(&app->main_thread_data[0]);
        if (m.size) {
            int n = print_test_options(log_file_fd.get(), m);
            if (n && progress_differs() && verbosity_level() > 0)
                print_test_options(progress_fd.get(), m);
        }
        unmap_stream(m);
    }
}

void YamlLogger::print_result()
{
    int level = result_line_level(*this);
    // A result at level 0 reaches a quiet progress output that has not been given this test's
    // level 1 "- test:" line. Without the name written here, the result would belong to no entry.
    if (level == 0 && progress_differs() && verbosity_level() < 1) {
        if (progress_line_state)
            clear_progress_line();
        print_tests_header(true);
        write_pieces_to(progress_fd.get(), { yaml_indent(), "- test: ", test->id, "\n" });
    }

    switch (result) {
    case TestPassed: logging_printf(level, "  result: pass\n"); break;
    case TestFailed: logging_printf(level, "  result: fail\n"); break;
    case TestCrashed:
    case TestCoreDumped:
    case TestKilled: logging_printf(level, "  result: crash\n"); break;
    case TestOperatingSystemError: logging_printf(level, "  result: operating system error\n"); break;
    case TestTimedOut: logging_printf(level, "  result: timed out\n"); break;
    case TestInterrupted: logging_printf(level, "  result: interrupted\n"); break;
    case TestSkipped: logging_printf(level, "  result: skip\n"); break;
    default: break;
    }

    if (result == TestSkipped) {
        SkipText skip = skip_text(*this);
        logging_printf(level, "  skip-category: %s\n", skip.category.c_str());
        if (skip.from_record) {
            // This reason comes from a logged record and may hold any bytes, so it is cleaned
            // before it goes into YAML.
            make_printable(skip.reason);
            // write_yaml_skip_reason() takes a descriptor rather than a level, so the check
            // against the verbosity is made here.
            if (verbosity_level() >= level && progress_differs())
                write_yaml_skip_reason(progress_fd.get(), skip.reason);
            write_yaml_skip_reason(log_file_fd.get(), skip.reason);
        } else {
            logging_printf(level, "  skip-reason: %s\n", skip.reason.c_str());
        }
    }

    // Ordinary outcomes such as a pass or a skip have no exit details worth a line.
    bool details = result == TestCrashed || result == TestCoreDumped || result == TestKilled
        || result == TestOperatingSystemError || result < TestSkipped || result > TestInterrupted;
    if (details) {
        bool crashed = result == TestCrashed || result == TestCoreDumped || result == TestKilled;
        uint32_t code = uint32_t(worst_child.extra);
        // Small codes are decimal and others hex, padded to 8 characters with the prefix: 11 stays
        // 11, 5000 becomes 0x001388. A negative code turns into a large unsigned one, so -1 is
        // shown as 0xffffffff.
        std::string code_text = code <= 4096 ? format_string("%u", code) : format_string("%#08x", code);
        std::string reason;
        if (crashed)
            reason = exit_signal_name(worst_child);
        else if (result == TestOperatingSystemError)
            reason = std::string("Operating system error: ") + exit_code_name(worst_child);
        std::string scratch;
        // The name goes between single quotes; if neither case above applies, the reason is an
        // empty string.
        std::string_view r = yaml_escape_single_quoted(reason.size(), reason.data(), scratch);
        logging_printf(level, "  result-details: { crashed: %s, core-dump: %s, code: %s, reason: '%.*s' }\n",
                       crashed ? "true" : "false", result == TestCoreDumped ? "true" : "false", code_text.c_str(),
                       int(r.size()), r.data());
    }
}

void YamlLogger::print_child_resource_usage(int fd, int s)
{
    // The index is the slice number, and not every slice has a status. A negative index also
    // becomes too large in the cast.
    if (size_t(s) >= result_count)
        return;
    const ChildExitStatus &c = results[s];
    // A child that ended abnormally shows its usage at any verbosity; for the four ordinary
    // results it takes a verbosity above 2.
    bool always = !(c.result == TestSkipped || c.result == TestPassed || c.result == TestFailed
                    || c.result == TestOperatingSystemError);
    if (!always && verbosity_level() <= 2)
        return;
    int64_t runtime = c.end_time - app->current_test_starttime;
    write_pieces_to(fd, { yaml_indent(), "    runtime: ", format_duration(runtime, 0), "\n" });
    const struct rusage &u = c.usage;
    int64_t utime = int64_t(u.ru_utime.tv_sec) * 1000000000 + int64_t(u.ru_utime.tv_usec) * 1000;
    int64_t stime = int64_t(u.ru_stime.tv_sec) * 1000000000 + int64_t(u.ru_stime.tv_usec) * 1000;
    double us = double(int64_t(u.ru_utime.tv_sec) * 1000000 + u.ru_utime.tv_usec
                       + int64_t(u.ru_stime.tv_sec) * 1000000 + u.ru_stime.tv_usec);
    // CPU time is in microseconds and runtime in nanoseconds, hence the factor 1000. Two CPU
    // seconds in one second of runtime give 2000000 * 100 * 1000 / 1000000000 = 200, so several
    // threads can exceed 100.
    double cpuavg = us * 100.0 * 1000.0 / double(runtime);
    write_pieces_to(fd, { yaml_indent(),
                          format_string("    resource-usage: { utime: %s, stime: %s, cpuavg: %.1f, maxrss: %lld, majflt: "
                                        "%lld, minflt: %lld, voluntary-cs: %lld, involutary-cs: %lld }\n",
                                        format_duration(utime, 0).c_str(), format_duration(stime, 0).c_str(), cpuavg,
                                        (long long)u.ru_maxrss, (long long)u.ru_majflt, (long long)u.ru_minflt,
                                        (long long)u.ru_nvcsw, (long long)u.ru_nivcsw) });
}

void YamlLogger::print_thread_header(int fd, const PerThreadState *record, int t, int c, int level)
{
    // The "threads:" key is written once per output. If both outputs share a descriptor, the log's
    // flag serves for both.
    bool &flag = fd == log_file_fd.get() ? threads_header_in_log : threads_header_elsewhere;
    std::string_view prefix = yaml_indent();
    if (!flag) {
        write_pieces_to(fd, { prefix, "  threads:", "\n" });
        flag = true;
    }
    if (t < 0) {
        if (t == -1)
            write_pieces_to(fd, { prefix, "  - thread: main", "\n" });
        else
            write_pieces_to(fd, { prefix, "  - thread: main ", std::to_string(~t), "\n" });
        print_child_resource_usage(fd, ~t);
        // Main threads have no CPU index, so the lookups below must not be reached for them.
        return;
    }
    write_pieces_to(fd, { prefix, format_string("  - thread: %d\n", t) });
    if (record->failure_time < 1) {
        write_pieces_to(fd, { prefix, "    id: ", cpu_description_at(c, level), "\n" });
        if (level < 2)
            return;
        if (level > 2)
            write_pieces_to(fd, { prefix, "    loop-count: ", std::to_string(record->worker.loop_count), "\n" });
        print_thread_freq_mhz(fd, record);
        return;
    }
    // failing_cpu holds the logical number plus one: 6 stands for CPU 5. The thread's own index c
    // is only a hint, because the failure may have happened on another CPU.
    write_pieces_to(fd, { prefix, "    id: ", cpu_description_of(record->failing_cpu - 1, c, level), "\n" });
    if (record->worker.cpu >= 0)
        write_pieces_to(fd, { prefix, "    previous-cpu: ", cpu_description_of(record->worker.cpu, c, level), "\n" });
    if (level < 2)
        return;
    write_pieces_to(fd, { prefix, "    state: failed", "\n" });
    // Stays empty when the failure time is INT64_MAX, which leaves the key with a null value.
    std::string ttf;
    if (record->failure_time >= 1 && record->failure_time <= INT64_MAX - 1)
        ttf = format_duration(record->failure_time - app->current_test_starttime, 0);
    write_pieces_to(fd, { prefix, "    time-to-fail: ", ttf, "\n" });
    write_pieces_to(fd, { prefix, "    loop-count: ", std::to_string(record->worker.loop_count_at_failure), "\n" });
    print_thread_freq_mhz(fd, record);
}

// Writes the messages of one stream; returns the lowest level seen.
int YamlLogger::print_messages(int fd, const MappedStream &stream, int max_level)
{
    // Still 127 on return if nothing was counted, so a normal verbosity does not reach it and the
    // caller skips the progress pass.
    int lowest = 127;
    size_t offset = 0;
    StreamRecord rec;
    bool first = true;
    bool header = false;
    std::string_view prefix = yaml_indent();
    while (next_stream_record(stream, offset, rec)) {
        // Context counts only as the very first record; it becomes a key of the thread entry and
        // so must precede "messages:".
        if (first && rec.type == Context) {
            first = false;
            write_pieces_to(fd, { prefix, "    context: { ", rec.body, " }", "\n" });
            continue;
        }
        first = false;
        // Written for the first record that is not a leading context, even if the level check
        // below drops that record.
        if (!header) {
            write_pieces_to(fd, { prefix, "    messages:", "\n" });
            header = true;
        }
        // Dropping empty bodies also protects the skip case, where substr(1) would throw on an
        // empty view.
        if (rec.body.empty() || rec.level > max_level)
            continue;
        switch (rec.type) {
        case UserMessage:
            write_yaml_message_entry(fd, level_name(rec.level), rec.body);
            break;
        case Preformatted:
            // Written unchanged, so the record must already carry its indentation and newline.
            write_pieces_to(fd, { rec.body });
            break;
        case Skip:
            // When the children skipped the test themselves, the message is left out here, but its
            // level still counts.
            if (!skipped_by_children)
                write_yaml_message_entry(fd, "skip", rec.body.substr(1));
            break;
        case Structured:
            print_structured_message(fd, rec.level, rec.body.size(), rec.body.data());
            break;
        case TestOption:
        case Context:
            continue;       // neither printed nor counted
        default:
            break;
        }
        lowest = std::min<int>(lowest, rec.level);
    }
    return lowest;
}

void YamlLogger::print_threads()
{
    int verbosity = verbosity_level();
    auto visit = [&](int thread, PerThreadState *record, int cpu_index, bool main_thread, int slice) {
        MappedStream m = map_thread_stream(record);
        bool flag;
        bool section;
        if (main_thread) {
            // A slice without a result counts as pending, which is not among the ordinary results
            // below and so forces a section.
            TestResult r = size_t(slice) < result_count ? results[slice].result : TestPending;
            flag = record->failure_time > 0 || verbosity > 2
                || !(r == TestSkipped || r == TestPassed || r == TestFailed || r == TestOperatingSystemError);
            // A main thread that logged nothing but skips gets no section, as the skip is already
            // reported with the result.
            section = flag || !(m.size == 0 || stream_has_only_skips(*this, m));
        } else {
            flag = record->failure_time > 0 || verbosity > 2;
            section = flag || m.size != 0;
        }
        if (section) {
            print_thread_header(log_file_fd.get(), record, thread, cpu_index, 127);
            // The log pass takes every level, and the lowest one it finds decides whether the
            // progress output needs the messages too.
            int lowest = print_messages(log_file_fd.get(), m, 127);
            if (progress_differs()) {
                // A flagged thread gets its header on the progress output even if all its messages
                // are above the verbosity.
                if (verbosity >= lowest || flag) {
                    if (progress_line_state)
                        clear_progress_line();
                    print_thread_header(progress_fd.get(), record, thread, cpu_index, verbosity);
                }
                if (verbosity >= lowest)
                    print_messages(progress_fd.get(), m, verbosity);
            }
        }
        // Must stay last, since both passes read the mapped stream.
        release_thread_stream(record, m);
    };

    int n = reported_slice_count(result_count);
    for (int s = 0; s < n; ++s)
        visit(~s, &app->main_thread_data[s], -1, true, s);
    for_each_reported_worker(result_count, [&](const ReportedThread &t) {
        visit(t.thread_num, t.record, t.cpu_index, false, 0);
    });
}

std::string cpu_description_at(int index, int level)
{
    const cpu_info *ci = cpu_info_at(index);
    return cpu_descriptor(ci->cpu_number, level, ci);
}

std::string cpu_description_of(int logical_cpu, int index, int level)
{
    // Tries the thread's own index first, which is right unless the thread ran elsewhere. The
    // range check must precede the lookup.
    if (index >= 0 && index < app->shmem->shm_cpu_count && cpu_info_at(index)->cpu_number == logical_cpu)
        return cpu_descriptor(logical_cpu, level, cpu_info_at(index));
    for (int i = 0; i < app->shmem->shm_cpu_count; ++i) {
        const cpu_info *ci = &app->shmem->cpu_info_array[i];
        if (ci->cpu_number == logical_cpu)
            return cpu_descriptor(logical_cpu, level, ci);
    }
    // A CPU that is not in the table still gets a description, with its logical number alone.
    return cpu_descriptor(logical_cpu, level, nullptr);
}
