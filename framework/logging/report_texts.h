#pragma once
// Text builders and writers shared by the loggers and the run header.
#include "test_result.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

struct LoggerBase;
struct TestDescriptor;

// One writev of all pieces.
void write_pieces_to(int fd, std::initializer_list<std::string_view> pieces);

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
