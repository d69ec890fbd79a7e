/*
 * Writes the run header and each test's outcome as key = value lines, as the format registered
 * under OutputFormatKeyValue. print_results builds a KeyValuePairLogger over the children's
 * records, which prints the summary, then the threads' streams, then the captured standard error.
 * Summary lines go through logging_printf, while the headers of streams and captured output are
 * written straight to the descriptors: with the stamped prefix in the log, with the bare test id
 * on the progress stream. Printing a thread's stream also empties it, so its messages can be
 * printed only once.
 */
#include "logging/kv_logger.h"
#include "logging/log_writes.h"
#include "logging/output.h"
#include "logging/report_texts.h"
#include "logging/run_header.h"
#include "logging/text_format.h"
#include "app_state.h"
#include "cpu_features.h"
#include "platform/failure_analysis.h"
#include "platform/topology.h"
#include "random.h"
#include "time_values.h"

// When the log is the progress stream itself, text written directly to the descriptors must go out
// once, not twice.
static bool progress_differs() { return progress_fd.get() != log_file_fd.get(); }

namespace {
class KeyValueFormat final : public StampedLineFormat {
public:
    void print_header(const std::string &command_line, int, int) const override
    {
        logging_printf(0, "command_line = %s\n", command_line.c_str());
        print_version_and_time();
    }
    void print_version_and_time() const override
    {
        logging_printf(0, "version = %s\n", program_version());
        logging_printf(0, "current_time = %s\n", iso8601_now(1));
        logging_printf(1, "os = %s\n", os_text().c_str());
    }
    void print_random_state() const override
    {
        logging_printf(0, "random_generator_state = %s\n", random_format_seed().c_str());
    }
    TestResult print_results(ChildExitStatus *records, size_t count, TestDescriptor *test) const override
    {
        KeyValuePairLogger logger(test, records, count);
        // Has to come before print(), whose thread and stderr parts start their log lines with
        // this prefix.
        logger.make_key_prefix();
        logger.print(app->test_counter);
        return logger.result;
    }
    void print_run_summary(int, int) const override {}
    // Every byte of a dump on the one line of its key.
    DataDumpLayout data_dump_layout(std::string_view name, bool in_report) const override
    {
        // A dump named "x" starts with four blanks and "data(x)", or five blanks inside a
        // miscompare report.
        return { std::string(in_report ? 5 : 4, ' ') + "data(" + std::string(name) + ")", {}, false };
    }
};

const KeyValueFormat kv_format;
[[maybe_unused]] const bool registered = register_log_format(OutputFormatKeyValue, kv_format);
}

void KeyValuePairLogger::make_key_prefix()
{
    key_prefix = relative_timestamp() + test->id;
}

void KeyValuePairLogger::print(int seq)
{
    const char *id = test->id;
    const char *value = result == TestSkipped ? "skip" : result == TestPassed ? "pass" : "fail";
    logging_printf(0, "%s_result = %s\n", id, value);

    if (result == TestSkipped) {
        SkipText skip = skip_text(*this);
        logging_printf(0, "%s_skip_category = %s\n", id, skip.category.c_str());
        if (skip.from_record) {
            // The reason comes from the test: it may span lines.
            make_printable(skip.reason);
            logging_printf(0, "%s_skip_reason = ", id);
            // The item bypasses logging_printf, so the progress stream needs its own copy, left
            // out when it is the log as well or when verbosity is negative.
            if (progress_differs() && verbosity_level() >= 0)
                write_yaml_list_item(progress_fd.get(), skip.reason, false);
            write_yaml_list_item(log_file_fd.get(), skip.reason, false);
        } else {
            logging_printf(0, "%s_skip_reason = %s\n", id, skip.reason.c_str());
        }
    }

    logging_printf(1, "%s_seq = %d\n", id, seq);
    logging_printf(1, "%s_quality = %s\n", id, quality_name(test));
    logging_printf(1, "%s_description = %s\n", id, test->description ? test->description : "");
    logging_printf(1, "%s_pass_count = %d\n", id, pass_count);
    bool virtualized = detected_cpu_features.contains(cpu_feature_bit(cpu_feature_hypervisor));
    logging_printf(2, "%s_virtualized = %s\n", id, virtualized ? "yes" : "no");

    if (result_is_failure(*this)) {
        logging_printf(1, "%s_fail_percent = %.1f\n", id, fail_percent(*this));
        logging_printf(1, "%s_random_generator_state = %s\n", id, random_format_seed().c_str());
        logging_printf(1, "%s_fail_mask = %s\n", id, topology_thread_map(test).c_str());
        // Zero, negative values and INT64_MAX all count as "no failure time"; the key is then left
        // out, as it is when the duration formats to nothing.
        if (earliest_fail >= 1 && earliest_fail <= INT64_MAX - 1) {
            std::string t = format_duration(earliest_fail - app->current_test_starttime, 0);
            if (!t.empty())
                logging_printf(1, "%s_earliest_fail_time = %s\n", id, t.c_str());
        }
    }

    print_threads();
    print_child_stderr();
    logging_flush();
}

// Negative threads are main threads: -1 is the first slice and gets no number, while -2 gives ~-2
// = 1 and so "_messages_mainthread_1". They return before any CPU lookup, which is why `c` may be
// -1 for them.
void KeyValuePairLogger::print_thread_header(int fd, int t, int c, std::string_view k)
{
    if (t < 0) {
        if (t == -1)
            write_pieces_to(fd, { k, "_messages_mainthread = \\", "\n" });
        else
            write_pieces_to(fd, { k, format_string("_messages_mainthread_%d = \\\n", ~t) });
        return;
    }

    const PerThreadState *record = thread_state_for(t);
    const cpu_info *r = cpu_info_at(c);
    std::string key(k);
    std::string s;
    uint64_t loops = record->worker.loop_count;
    // A thread with a usable failure time reports the loop count at its failure instead of its
    // running count.
    if (record->failure_time >= 1 && record->failure_time <= INT64_MAX - 1) {
        std::string ttf = format_duration(record->failure_time - app->current_test_starttime, 0);
        if (!ttf.empty()) {
            s += format_string("%s_thread_%d_fail_time = %s\n", key.c_str(), t, ttf.c_str());
            loops = record->worker.loop_count_at_failure;
        }
    }
    s += format_string("%s_thread_%d_loop_count = %u\n", key.c_str(), t, unsigned(loops));
    s += format_string("%s_messages_thread_%d_cpu = %d\n", key.c_str(), t, r->cpu_number);
    s += format_string("%s_messages_thread_%d_family_model_stepping = %02x-%02x-%02x\n", key.c_str(), t, app->family,
                       app->model, app->stepping);
    s += format_string("%s_messages_thread_%d_topology = phys %d, core %d, thr %d\n", key.c_str(), t, r->package,
                       r->core, r->thread);
    s += format_string("%s_messages_thread_%d_microcode =", key.c_str(), t);
    // A microcode or PPIN of zero leaves the value blank but keeps the key, so the set of keys
    // stays the same for each worker.
    if (r->microcode)
        s += format_string(" 0x%lx", (unsigned long)r->microcode);
    s += format_string("\n%s_messages_thread_%d_ppin =", key.c_str(), t);
    if (uint64_t ppin = cpu_info_ppin(*r))
        s += format_string(" 0x%lx", (unsigned long)ppin);
    s += format_string("\n%s_messages_thread_%d = \\\n", key.c_str(), t);
    write_pieces_to(fd, { s });
}

void KeyValuePairLogger::print_threads()
{
    int verbosity = verbosity_level();
    auto visit = [&](int thread, PerThreadState *record, int cpu_index) {
        MappedStream m = map_thread_stream(record);
        // A failed thread gets its header even if it logged nothing, and so does each thread at
        // verbosity above 2.
        bool flag = record->failure_time > 0 || verbosity > 2;
        if (flag || m.size != 0) {
            print_thread_header(log_file_fd.get(), thread, cpu_index, key_prefix);
            // The log takes messages up to level 127, whatever the verbosity. The returned level
            // decides about the progress stream: with verbosity 1 and a returned 2, a thread that
            // did not fail shows nothing there.
            int lowest = print_thread_messages(*this, log_file_fd.get(), record, m, 127);
            if (progress_differs()) {
                if (verbosity >= lowest || flag) {
                    if (progress_line_state)
                        clear_progress_line();
                    print_thread_header(progress_fd.get(), thread, cpu_index, test->id);
                }
                if (verbosity >= lowest)
                    print_thread_messages(*this, progress_fd.get(), record, m, verbosity);
            }
        }
        // Must follow both copies: it unmaps the stream and truncates its file, so that the next
        // records start from an empty one.
        release_thread_stream(record, m);
    };

    int n = reported_slice_count(result_count);
    // ~s turns slice 0 into -1 and slice 1 into -2, the numbering that print_thread_header undoes.
    for (int s = 0; s < n; ++s)
        visit(~s, &app->main_thread_data[s], -1);
    for_each_reported_worker(result_count, [&](const ReportedThread &t) { visit(t.thread_num, t.record, t.cpu_index); });
}

void KeyValuePairLogger::print_child_stderr()
{
    // The callback writes the header for the descriptor it is given, so the key matches the other
    // lines of that stream.
    copy_captured_stderr([this](int fd) {
        std::string_view k = fd == log_file_fd.get() ? std::string_view(key_prefix) : std::string_view(test->id);
        write_pieces_to(fd, { k, "_strerr = \\", "\n" });
    });
}
