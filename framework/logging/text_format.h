#pragma once
// Stateless text helpers every part of logging builds on: printf-style
// formatting into a string, making outside text printable, and the
// quoting of YAML single-quoted scalars. Nothing here writes anywhere.
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

struct TestDescriptor;

void vformat_string(std::string &out, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
std::string format_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Every byte other than printable ASCII, tab and newline becomes '?'.
void make_printable(char *text, size_t length);
void make_printable(std::string &text);
// The same for a text that must stay on one line (a name, a path, a
// command-line word): newlines and tabs become '?' as well.
std::string printable_line(std::string_view text);
// Whether make_printable would leave the text as it is.
bool is_printable(const char *text, size_t length);

// The text with every "'" doubled; `scratch` holds it when a change was needed.
std::string_view yaml_escape_single_quoted(size_t length, const char *text, std::string &scratch);

// "alpha", "beta" or "production".
const char *quality_name(const TestDescriptor *test);
