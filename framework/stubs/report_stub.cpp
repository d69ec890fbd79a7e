// Stand-ins for the run header until the loggers are built. The two text
// helpers below are complete; they belong with the result texts.
#include "logging/logging.h"

// Stand-in: the run header is not written yet.
void logging_print_header(int, char **, int, int) {}

// Stand-in: the version and time lines after a failed run are not written yet.
void logging_print_version_and_time() {}

const char *quality_name(const TestDescriptor *test)
{
    if (test->quality_level < 0)
        return "alpha";
    return test->quality_level == 0 ? "beta" : "production";
}

std::string_view yaml_escape_single_quoted(size_t length, const char *text, std::string &scratch)
{
    std::string_view in(text, length);
    if (in.find('\'') == std::string_view::npos)
        return in;
    scratch.clear();
    for (char c : in) {
        scratch += c;
        if (c == '\'')
            scratch += '\'';
    }
    return scratch;
}
