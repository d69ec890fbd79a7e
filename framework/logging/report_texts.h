#pragma once
// Text builders and writers shared by the loggers: YAML list items, message
// entries and skip reasons, the failure summary, the names of a child's end,
// and the verbal analysis of where a retested failure lies.
#include "logging/log_writes.h"
#include "platform/failure_analysis.h"
#include "test_result.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct LoggerBase;
struct TestDescriptor;

void write_yaml_quoted_line(int fd, std::string_view prefix, std::string_view value, std::string_view suffix);
void write_yaml_list_item(int fd, std::string_view text, bool top);
void write_yaml_message_entry(int fd, std::string_view level_name, std::string_view text);
void write_yaml_skip_reason(int fd, std::string_view text);
void write_yaml_stderr_header(int fd);

std::string format_fail_summary(const LoggerBase &logger);
int result_line_level(const LoggerBase &logger);
bool result_is_failure(const LoggerBase &logger);
const char *exit_signal_name(const ChildExitStatus &status);
const char *exit_code_name(const ChildExitStatus &status);
const char *exit_code_text(uint32_t code);

// Prints "# Topology analysis:" and what the failure history of the retests
// says about the failing cores and packages.
void analyze_failure_topology(const TestDescriptor *test, const std::vector<ThreadFailureMask> &history);
