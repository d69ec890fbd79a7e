#include "logging/report_texts.h"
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
    std::string scratch;
    std::string_view v = yaml_escape_single_quoted(value.size(), value.data(), scratch);
    write_pieces_to(fd, { prefix, v, suffix, "\n" });
}

void write_yaml_list_item(int fd, std::string_view text, bool top)
{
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
        if (text.back() == '\n')
            text.remove_suffix(1);
        write_pieces_to(fd, { yaml_indent(), "    - level: ", level_name, "\n" });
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
    write_pieces_to(fd, { yaml_indent(), "  stderr messages: |2", "\n" });
}

bool result_is_failure(const LoggerBase &logger)
{
    return logger.result >= TestFailed && logger.result <= TestTimedOut;
}

int result_line_level(const LoggerBase &logger)
{
    if (logger.result == TestPassed)
        return 1;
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
    return strsignal(status.extra);
}

const char *exit_code_text(uint32_t code)
{
    switch (code) {
    case 5: return "the program is not installed.";
    case 64: return "command line usage error";
    case 65: return "data format error";
    case 66: return "cannot open input";
    case 67: return "addressee unknown";
    case 68: return "host name unknown";
    case 69: return "service unavailable";
    case 70: return "internal software error";
    case 71: return "system error";
    case 72: return "critical OS file missing";
    case 73: return "can't create (user) output file";
    case 74: return "input/output error";
    case 75: return "temporary failure";
    case 76: return "remote error in protocol";
    case 77: return "permission denied";
    case 78: return "configuration error";
    case 204: return "failed to perform an action due to memory shortage.";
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
