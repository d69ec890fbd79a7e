/*
 * Derives the outcome of a test run and prints the thread messages that explain it. The LoggerBase
 * constructor starts from the worst child result, then scans the main-thread and worker records,
 * which can turn a pass or skip into a failure or a pass into a skip. The later helpers read the
 * fields it leaves behind, so they need a fully constructed logger. Slice counting keeps parent
 * and child apart: a child reports on its own slice alone.
 */
#include "logging/results.h"
#include "logging/log_writes.h"
#include "logging/report_texts.h"
#include "logging/text_format.h"
#include "app_state.h"
#include "random.h"

#include <algorithm>
#include <string.h>
#include <unistd.h>

int reported_slice_count(size_t result_count)
{
    if (!is_main_process())
        return 1;
    // The clamp to 0 comes before the cast, since a negative slice_count would turn into a huge
    // size_t. With 4 slices and 2 child records the result is 2.
    return int(std::min<size_t>(result_count, size_t(std::max(app->shmem->slice_count, 0))));
}

LoggerBase::LoggerBase(TestDescriptor *t, ChildExitStatus *r, size_t count)
    : test(t), results(r), result_count(count)
{
    // The first child is taken unconditionally: worst_child starts zeroed, so a result below zero
    // could otherwise not replace it.
    for (size_t i = 0; i < count; ++i)
        if (i == 0 || r[i].result > worst_child.result)
            worst_child = r[i];
    result = count ? worst_child.result : TestPending;

    switch (result) {
    // These results are final, so the thread records are not scanned: earliest_fail stays
    // INT64_MAX and pass_count stays 0, which makes fail_percent report 100.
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
            // Copied before the message is logged, so the check below judges the thread by its
            // state before that call.
            int64_t before = t.record->failure_time;
            log_message(t.thread_num, "E> Thread is stuck");
            // Stored as the CPU number plus one, so CPU 0 is recorded as 1. A thread that had
            // already failed keeps its value.
            if (before <= 0)
                t.record->failing_cpu = 1 + cpu_info_at(t.cpu_index)->cpu_number;
        });
        return;
    // Does not return: a failure time found in the scan below still overrides the skip.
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
            // Skipped threads count as passed here too, which lets the check after the loop
            // compare the two counters.
            ++pass_count;
            if (t.record->thread_state == thread_skipped)
                ++skipped;
        }
    });
    // Four workers that all skipped give a skip; three out of four leave a pass. With no workers 0
    // equals 0, which is also a skip. skipped_by_children stays false on this path, so skip_text
    // gives the "Runtime" category.
    if (result == TestPassed && skipped == pass_count)
        result = TestSkipped;
}

void StampedLineFormat::write_log_line(int fd, std::string_view text) const
{
    // The temporary time stamp lives until the end of this full expression, long enough for the
    // view made from it.
    write_pieces_to(fd, { relative_timestamp(), text });
}

std::string StampedLineFormat::log_file_notice(const std::string &printable_path) const
{
    return format_string("# More information logged to '%s'\n", printable_path.c_str());
}

void StampedLineFormat::print_test_start(const TestDescriptor *test) const
{
    logging_printf(2, "# Executing test %s '%s'\n", test->id, test->description ? test->description : "");
    logging_printf(2, "# Seed: %s \n", random_format_seed().c_str());
}

std::string StampedLineFormat::miscompare_dump_name(const char *which, ptrdiff_t first, ptrdiff_t last) const
{
    return format_string("Bytes %td..%td of %s", first, last, which);
}

bool stream_has_only_skips(const LoggerBase &logger, const MappedStream &stream)
{
    return stream_has_only_skips(logger.skipped_by_children, stream);
}

double fail_percent(const LoggerBase &logger)
{
    int tc = app->thread_count;
    // With 8 threads and a pass_count of 6 this gives 25.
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

// The first line of the body becomes the key, the second the quoted text, and the rest goes below
// the key. With w = 2, "data:\nbad\nk: 1" at level 0 gives "- level: error" at column 2, "text:
// 'bad'" and "data:" at column 4, and "k: 1" at column 5.
void print_structured_message(int fd, int level, size_t length, const char *body)
{
    std::string_view b(body, length);
    while (!b.empty() && b.back() == '\n')
        b.remove_suffix(1);
    int indent = app->shmem->settings.output_yaml_indent;
    size_t w = size_t(indent + log_format().structured_message_offset());

    std::string out(w, ' ');
    out += "- level: ";
    out += level_name(level);
    out += '\n';

    std::string_view header, rest;
    size_t nl = b.find('\n');
    // A one-line body has no key of its own: it ends up as the text, followed by a bare
    // "details:".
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
        // An empty second line means there is no text; it is dropped and the remaining lines are
        // kept as details.
        rest = rest.substr(rl + 1);
    }
    out.append(w + 2, ' ');
    out += header;
    out += '\n';
    while (!rest.empty()) {
        size_t e = rest.find('\n');
        std::string_view line = e == std::string_view::npos ? rest : rest.substr(0, e);
        // Detail lines are copied unescaped, so the sender must supply valid YAML. The extra
        // column nests them under the key.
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
        // The first byte of the record is the category and the remainder the reason, hence the
        // cast and the substr(1).
        std::string rec = thread_find_skip_record(-1);
        if (!rec.empty())
            return { skip_category_name(SkipCategory(uint8_t(rec[0]))), rec.substr(1), true };
        return { "Unknown", "Unknown, check main thread message for details or use -vv option for more info", false };
    }
    return { "Runtime", "All CPUs skipped while executing 'test_run()' function, check log for details", false };
}

// The notice about test options goes out once in the whole run.
static bool test_options_notice_written = false;

// Messages above max_level are passed over and do not affect the returned level. Test options and
// context lines are printed without counting towards it.
int8_t print_thread_messages(const LoggerBase &logger, int fd, const PerThreadState *, const MappedStream &stream,
                             int max_level)
{
    int8_t lowest = 127;
    for_each_stream_record(stream, [&](const StreamRecord &r) {
        int8_t level = int8_t(r.level);
        if (level > max_level)
            return true;
        bool counts = true;
        switch (r.type) {
        case UserMessage:
            write_yaml_list_item(fd, r.body, true);
            break;
        case Preformatted:
            write_pieces_to(fd, { r.body });
            break;
        case TestOption:
            counts = false;
            if (!test_options_notice_written) {
                test_options_notice_written = true;
                static constexpr std::string_view notice =
                    "# One or more tests used test options. Logging only in YAML.\n";
                write_pieces_to(fd, { notice });
                // The notice also goes to the progress stream, unless fd is that stream, where it
                // would appear twice.
                if (fd != progress_fd.get())
                    write_pieces_to(progress_fd.get(), { notice });
            }
            break;
        case Skip:
            // When the children skipped, the reason is left to skip_text and not repeated here.
            // The record still counts towards the lowest level even if nothing is printed.
            if (!logger.skipped_by_children && !r.body.empty())
                write_yaml_list_item(fd, r.body.substr(1), true);
            break;
        case Structured:
            print_structured_message(fd, level, r.body.size(), r.body.data());
            break;
        case Context:
            counts = false;
            write_pieces_to(fd, { "  - context: { ", r.body, " }", "\n" });
            break;
        default:
            break;
        }
        if (counts)
            lowest = std::min(lowest, level);
        return true;
    });
    return lowest;
}
