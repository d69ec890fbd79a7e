/*
 * Reports one finished test as a TAP result line, followed when needed by an indented YAML block,
 * and registers this format with the logging layer. TapFormat builds a TapFormatLogger for each
 * test and calls print(), which writes the result line, then the thread sections, then the
 * captured stderr. The block is opened on demand: the thread and stderr writers call open_block()
 * first, which remembers for each descriptor whether the block has started, and print() closes
 * just those that were opened.
 */
#include "logging/tap_logger.h"
#include "logging/log_writes.h"
#include "logging/output.h"
#include "logging/report_texts.h"
#include "logging/run_header.h"
#include "logging/text_format.h"
#include "app_state.h"
#include "cpu_features.h"
#include "platform/topology.h"
#include "time_values.h"

#include <algorithm>
#include <string.h>

static bool progress_differs() { return progress_fd.get() != log_file_fd.get(); }

static constexpr const char block_marker[] = " ---";

namespace {
class TapFormat final : public StampedLineFormat {
public:
    void print_header(const std::string &command_line, int duration_ms, int timeout_ms) const override
    {
        logging_printf(0, "# %s\n", command_line.c_str());
        logging_printf(1, "# %s; Operating system: %s\n", program_version(), os_text().c_str());
        // The widening to 64 bits comes before the multiplication: from 2148 ms on, the nanosecond
        // count no longer fits in an int.
        logging_printf(2, "# Target test duration is %s per test, timeout %s\n",
                       format_duration(int64_t(duration_ms) * 1000000, 1).c_str(),
                       format_duration(int64_t(timeout_ms) * 1000000, 1).c_str());
    }
    void print_version_and_time() const override
    {
        logging_printf(0, "# Built from git commit: %s\n", program_version());
        logging_printf(0, "# Current time: %s\n", iso8601_now(1));
    }
    void print_random_state() const override {}
    TestResult print_results(ChildExitStatus *records, size_t count, TestDescriptor *test) const override
    {
        TapFormatLogger logger(test, records, count);
        logger.print(app->test_counter);
        return logger.result;
    }
    void print_run_summary(int passed, int tests_run) const override
    {
        // The difference is reported as skipped: 10 tests run with 8 passed prints 2 skipped.
        if (verbosity_level() == 0)
            logging_printf(0, "Ran %d tests without error (%d skipped)\n", passed, tests_run - passed);
    }
    DataDumpLayout data_dump_layout(std::string_view name, bool in_report) const override
    {
        if (in_report)
            return { "     data(" + std::string(name) + ")", std::string(5, ' ') };
        return { "  - >-\n    data(" + std::string(name) + ")", std::string(4, ' ') };
    }
};

const TapFormat tap_format;
// Registration happens during static initialization; tap_format stands first because
// initialization within a source file follows the order of definition.
[[maybe_unused]] const bool registered = register_log_format(OutputFormatTap, tap_format);
}

// Gives null for a positive quality level, so callers must check. The trailing blank lets other
// text follow the tag directly.
const char *quality_tag(const TestDescriptor *test)
{
    if (test->quality_level < 0)
        return "(alpha test) ";
    if (test->quality_level == 0)
        return "(beta test) ";
    return nullptr;
}

std::string child_crash_reason(const LoggerBase &logger)
{
    // For an operating system error the child's status is named as an exit code, not as a signal.
    if (logger.result == TestOperatingSystemError)
        return exit_code_name(logger.worst_child);
    const char *name = exit_signal_name(logger.worst_child);
    if (!name || !*name)
        return format_string("Child process died with signal %d", logger.worst_child.extra);
    return name;
}

// The order matters: the result line comes first because the block describes the test named above
// it, and the closing markers come after everything that may open a block.
void TapFormatLogger::print(int seq)
{
    std::string comment;
    if (const char *tag = quality_tag(test))
        comment = tag;
    const char *status = "not ok";
    switch (result) {
    case TestPassed:
        status = "ok";
        break;
    case TestSkipped: {
        status = "ok";
        SkipText skip = skip_text(*this);
        comment += "SKIP";
        if (skip.from_record)
            comment += "(" + skip.category + " : " + skip.reason + ")";
        else if (skipped_by_children)
            comment += "(Unknown: check main thread message for details or use -vv option for more info)";
        else
            comment += "(Runtime: All CPUs skipped while executing 'test_run()' function, check log for details)";
        break;
    }
    case TestCrashed:
    case TestKilled:
        comment += "Killed: " + child_crash_reason(*this);
        break;
    case TestCoreDumped:
        comment += "Core Dumped: " + child_crash_reason(*this);
        break;
    case TestOperatingSystemError:
        comment += "Operating system error: " + child_crash_reason(*this);
        break;
    case TestTimedOut:
        comment += "timed out";
        break;
    case TestInterrupted:
        comment += "Interrupted";
        break;
    // A plain failure adds no reason here; the fail summary follows when open_block() runs.
    default:
        break;
    }

    // A reason that spans lines must not start a TAP line of its own.
    std::replace(comment.begin(), comment.end(), '\n', ' ');
    std::string line = format_string("%s %3i %s", status, seq, test->id);
    // Comments line up at column 32: "ok   1 foo" has 10 characters and gets 22 blanks before the
    // " # ", while a line of 32 or more gets no padding.
    if (!comment.empty()) {
        if (line.size() < 32)
            line.resize(32, ' ');
        line += " # ";
        line += comment;
    }
    logging_printf(result_line_level(*this), "%s\n", line.c_str());

    print_threads();
    if (verbosity_level() > 0)
        print_child_stderr();
    else
        discard_captured_stderr();      // or a chatty test fills memory in a long run
    // A null marker means open_block() never ran for that descriptor, so there is nothing to
    // close.
    if (block_in_log)
        write_pieces_to(log_file_fd.get(), { block_in_log, "\n" });
    if (block_elsewhere)
        write_pieces_to(progress_fd.get(), { block_elsewhere, "\n" });
    logging_flush();
}

void TapFormatLogger::open_block(int fd)
{
    // When log and progress share one descriptor, both uses pick block_in_log, so the block is
    // opened only once.
    const char *&marker = fd == log_file_fd.get() ? block_in_log : block_elsewhere;
    if (marker)
        return;
    marker = block_marker;
    bool virtualized = detected_cpu_features.contains(cpu_feature_bit(cpu_feature_hypervisor));
    write_pieces_to(fd, { block_marker, "\n  info: {version: ", program_version(), ", timestamp: ", iso8601_now(0),
                          virtualized ? ", virtualized: true" : "", "}", "\n" });
    std::string fail = format_fail_summary(*this);
    if (!fail.empty())
        write_pieces_to(fd, { fail });
}

void TapFormatLogger::print_thread_header(int fd, int t, int c, int level)
{
    open_block(fd);
    if (t < 0) {
        // Main threads arrive as the complement of their slice number: slice 0 is -1 and slice 2
        // is -3, which ~t turns back into 2.
        if (t == -1)
            write_pieces_to(fd, { "  Main thread:", "\n" });
        else
            write_pieces_to(fd, { format_string("  Main thread %d:\n", ~t) });
        // This has to return before the lookup below, because main threads are passed a CPU index
        // of -1.
        return;
    }

    const cpu_info *r = cpu_info_at(c);
    std::string s = format_string("  Thread %d on CPU %d (pkg %d, core %d, thr %d, numa %d, module %d", t,
                                  r->cpu_number, r->package, r->core, r->thread, r->numa_node, r->module);
    if (r->core_type == 1)
        s += ", core_type: p";
    else if (r->core_type == 2)
        s += ", core_type: e";
    s += format_string(", family/model/stepping %02x-%02x-%02x, microcode ", app->family, app->model, app->stepping);
    s += r->microcode ? format_string("%#lx", (unsigned long)r->microcode) : std::string("N/A");
    uint64_t ppin = cpu_info_ppin(*r);
    s += ppin ? format_string(", PPIN %016lx):", (unsigned long)ppin) : std::string(", PPIN N/A):");
    s += '\n';
    write_pieces_to(fd, { s });

    if (level <= 1)
        return;
    const PerThreadState *record = thread_state_for(t);
    // Elapsed time is counted in nanoseconds from the start of the test: a start of 5000000000 and
    // a failure at 5250000000 give 250 ms. Zero, negative values and INT64_MAX are not treated as
    // times.
    if (record->failure_time >= 1 && record->failure_time <= INT64_MAX - 1)
        write_pieces_to(fd, { "  - failed: { time: ",
                              format_duration(record->failure_time - app->current_test_starttime, 0),
                              ", loop-count: ", std::to_string(record->worker.loop_count_at_failure), " }", "\n" });
    else if (level > 2)
        write_pieces_to(fd, { "  - loop-count: ", std::to_string(record->worker.loop_count), "\n" });
}

void TapFormatLogger::print_threads()
{
    int verbosity = verbosity_level();
    auto visit = [&](int thread, PerThreadState *record, int cpu_index, bool main_thread) {
        MappedStream m = map_thread_stream(record);
        // A failed thread, or verbosity above 2, gets its header even when it logged nothing.
        bool flag = record->failure_time > 0 || verbosity > 2;
        // A main thread that logged only skips gets no section, whereas a worker gets one for any
        // content at all.
        bool section = flag || (main_thread ? !(m.size == 0 || stream_has_only_skips(*this, m)) : m.size != 0);
        if (section) {
            print_thread_header(log_file_fd.get(), thread, cpu_index, 127);
            int lowest = print_thread_messages(*this, log_file_fd.get(), record, m, 127);
            // The log has already received everything at level 127. A separate progress output
            // gets its own pass, cut down to the chosen verbosity, and possibly just the header.
            if (progress_differs()) {
                if (verbosity >= lowest || flag) {
                    if (progress_line_state)
                        clear_progress_line();
                    print_thread_header(progress_fd.get(), thread, cpu_index, verbosity);
                }
                if (verbosity >= lowest)
                    print_thread_messages(*this, progress_fd.get(), record, m, verbosity);
            }
        }
        // Both passes read the mapped stream, so it is released only after them.
        release_thread_stream(record, m);
    };

    int n = reported_slice_count(result_count);
    for (int s = 0; s < n; ++s)
        visit(~s, &app->main_thread_data[s], -1, true);
    for_each_reported_worker(result_count, [&](const ReportedThread &t) {
        visit(t.thread_num, t.record, t.cpu_index, false);
    });
}

void TapFormatLogger::print_child_stderr()
{
    copy_captured_stderr([this](int fd) {
        // Opens the block when no thread section has done so, since this text must sit inside it.
        open_block(fd);
        write_pieces_to(fd, { "  stderr messages: |", "\n" });
    });
}
