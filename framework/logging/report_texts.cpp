/*
 * Turns test results, messages and exit statuses into report text. The YAML writers send their
 * pieces straight to the given descriptor and pick a single-quoted scalar or a literal block by
 * whether the text holds a line feed. The remaining functions work from a LoggerBase or a child's
 * exit status and hand text or a print level back to the caller, except the topology analysis,
 * which prints through logging_printf.
 */
#include "logging/report_texts.h"
#include "exit_status.h"
#include "logging/log_writes.h"
#include "logging/output.h"
#include "logging/results.h"
#include "logging/text_format.h"
#include "app_state.h"
#include "platform/failure_analysis.h"
#include "random.h"
#include "time_values.h"

#include <string.h>

void write_yaml_quoted_line(int fd, std::string_view prefix, std::string_view value, std::string_view suffix)
{
    // Must outlive v, because the escaped view may point into this buffer.
    std::string scratch;
    std::string_view v = yaml_escape_single_quoted(value.size(), value.data(), scratch);
    write_pieces_to(fd, { prefix, v, suffix, "\n" });
}

void write_yaml_list_item(int fd, std::string_view text, bool top)
{
    // YAML folds line breaks inside a quoted scalar, so a text with a line feed becomes a literal
    // block. When top is false the caller has already begun the line, which is why that block
    // starts with a line feed and the one-line form has no indentation of its own.
    if (!text.empty() && text.find('\n') != std::string_view::npos) {
        if (top)
            write_pieces_to(fd, { "  - |", "\n" });
        else
            write_pieces_to(fd, { "\n", yaml_indent(), " - |", "\n" });
        write_indented_lines(fd, 4, "    ", text.size(), text.data());
        return;
    }
    if (top)
        write_yaml_quoted_line(fd, "   - '", text, "'");
    else
        write_yaml_quoted_line(fd, "'", text, "'");
}

void write_yaml_message_entry(int fd, std::string_view level_name, std::string_view text)
{
    if (!text.empty() && text.find('\n') != std::string_view::npos) {
        // Drops one trailing line feed: "a\n" still takes the block form, with the single line
        // "a".
        if (text.back() == '\n')
            text.remove_suffix(1);
        write_pieces_to(fd, { yaml_indent(), "    - level: ", level_name, "\n" });
        // The indicator 1 fixes the content one column deeper than the key: the key stands at
        // column 6 and the lines get 7 spaces. Spaces that begin the text therefore stay part of
        // it. Change both together.
        write_pieces_to(fd, { yaml_indent(), "      text: |1", "\n" });
        write_indented_lines(fd, 7, "       ", text.size(), text.data());
        return;
    }
    std::string scratch;
    std::string_view v = yaml_escape_single_quoted(text.size(), text.data(), scratch);
    write_pieces_to(fd, { yaml_indent(), "    - { level: ", level_name, ", text: '", v, "' }", "\n" });
}

void write_yaml_skip_reason(int fd, std::string_view text)
{
    if (!text.empty() && text.find('\n') != std::string_view::npos) {
        write_pieces_to(fd, { yaml_indent(), "  skip-reason: |1", "\n" });
        write_indented_lines(fd, 3, "   ", text.size(), text.data());
        return;
    }
    std::string scratch;
    std::string_view v = yaml_escape_single_quoted(text.size(), text.data(), scratch);
    write_pieces_to(fd, { yaml_indent(), "  skip-reason: '", v, "'", "\n" });
}

void write_yaml_stderr_header(int fd)
{
    // The indicator 2 obliges whatever is written next to be indented two columns deeper than this
    // key.
    write_pieces_to(fd, { yaml_indent(), "  stderr messages: |2", "\n" });
}

bool result_is_failure(const LoggerBase &logger)
{
    // A range test, so it depends on the failure values lying together between TestFailed and
    // TestTimedOut in the enumeration.
    return logger.result >= TestFailed && logger.result <= TestTimedOut;
}

int result_line_level(const LoggerBase &logger)
{
    if (logger.result == TestPassed)
        return 1;
    // Negative results are printed at level 1 like a pass, unless fatal_skips raises them to level
    // 0 with the failures.
    if (logger.result < 0)
        return app->fatal_skips ? 0 : 1;
    return 0;
}

std::string format_fail_summary(const LoggerBase &logger)
{
    if (!result_is_failure(logger))
        return {};
    std::string seed = random_format_seed();
    std::string time = "null";
    // INT64_MAX is the initial value meaning that no failure time was found; then the field stays
    // null, as for a crashed child.
    if (logger.earliest_fail >= 1 && logger.earliest_fail <= INT64_MAX - 1)
        time = format_duration(logger.earliest_fail - app->current_test_starttime, 0);
    std::string mask = topology_thread_map(logger.test);
    std::string line = "  fail: { cpu-mask: ";
    line += mask.empty() ? "null" : "'" + mask + "'";
    line += ", time-to-fail: " + time;
    line += ", seed: ";
    line += seed.empty() ? "null" : "'" + seed + "'";
    line += "}\n";
    return line;
}

const char *exit_signal_name(const ChildExitStatus &status)
{
    // Here extra is a signal number. The returned text may sit in a buffer that a later strsignal
    // call overwrites, so use it at once.
    return strsignal(status.extra);
}

const char *exit_code_text(uint32_t code)
{
    switch (code) {
    case exit_not_installed: return "the program is not installed.";
    case exit_usage: return "command line usage error";
    case exit_data_error: return "data format error";
    case exit_no_input: return "cannot open input";
    case exit_no_user: return "addressee unknown";
    case exit_no_host: return "host name unknown";
    case exit_unavailable: return "service unavailable";
    case exit_software: return "internal software error";
    case exit_os_error: return "system error";
    case exit_os_file: return "critical OS file missing";
    case exit_cant_create: return "can't create (user) output file";
    case exit_io_error: return "input/output error";
    case exit_temp_fail: return "temporary failure";
    case exit_protocol: return "remote error in protocol";
    case exit_no_permission: return "permission denied";
    case exit_config: return "configuration error";
    case exit_no_stdout: return "failed to perform an action due to memory shortage.";
    default: return "unknown error";
    }
}

const char *exit_code_name(const ChildExitStatus &status)
{
    return exit_code_text(uint32_t(status.extra));
}

void analyze_failure_topology(const TestDescriptor *test, const std::vector<ThreadFailureMask> &history)
{
    for (const std::string &line : failure_topology_analysis(test, history))
        logging_printf(1, "%s\n", line.c_str());
}
