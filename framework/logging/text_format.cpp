/*
 * Builds the strings that the loggers write: printf-style formatting, replacement of unprintable
 * bytes, and escaping for YAML single quotes. format_string() wraps vformat_string(), which
 * guesses a size and formats a second time only if the guess was too small. The functions share no
 * state, and results go into strings or buffers owned by the caller.
 */
#include "logging/text_format.h"
#include "test_descriptor.h"

#include <stdio.h>
#include <string.h>

void vformat_string(std::string &out, const char *fmt, va_list ap)
{
    // The guess is the format's length plus 8 for each percent sign, at least 15: "%d" gives 10
    // and is raised to 15.
    size_t size = strlen(fmt);
    for (const char *p = fmt; *p; ++p)
        if (*p == '%')
            size += 8;
    if (size < 15)
        size = 15;
    out.resize(size);
    va_list copy;
    // vsnprintf uses up the list it is given, so each pass works on a fresh copy and `ap` stays
    // usable for the second.
    va_copy(copy, ap);
    int n = vsnprintf(out.data(), out.size() + 1, fmt, copy);
    va_end(copy);
    if (n < 0) {
        out.clear();
        return;
    }
    if (size_t(n) > size) {
        out.resize(size_t(n));
        va_copy(copy, ap);
        vsnprintf(out.data(), out.size() + 1, fmt, copy);
        va_end(copy);
    }
    out.resize(size_t(n));
}

std::string format_string(const char *fmt, ...)
{
    std::string out;
    va_list ap;
    va_start(ap, fmt);
    vformat_string(out, fmt, ap);
    va_end(ap);
    return out;
}

void make_printable(char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\n')
            p[i] = '?';
    }
}

void make_printable(std::string &s) { make_printable(s.data(), s.size()); }

std::string printable_line(std::string_view text)
{
    std::string s(text);
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    return s;
}

bool is_printable(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if ((c < 0x20 || c > 0x7e) && c != '\t' && c != '\n')
            return false;
    }
    return true;
}

// The result points either into `text` or into `scratch`, so both must outlive it and `scratch`
// must not change meanwhile. Without a quote `scratch` is left untouched.
std::string_view yaml_escape_single_quoted(size_t length, const char *text, std::string &scratch)
{
    std::string_view in(text, length);
    size_t q = in.find('\'');
    if (q == std::string_view::npos)
        return in;
    scratch.clear();
    scratch.reserve(length + length / 16 + 1);
    size_t start = 0;
    while (q != std::string_view::npos) {
        // Each round copies up to and including a quote, then adds another: "it's" becomes "it'"
        // plus "'" plus "s".
        scratch.append(in.substr(start, q + 1 - start));
        scratch.push_back('\'');
        start = q + 1;
        q = in.find('\'', start);
    }
    scratch.append(in.substr(start));
    return scratch;
}

const char *quality_name(const TestDescriptor *test)
{
    if (test->quality_level < 0)
        return "alpha";
    return test->quality_level == 0 ? "beta" : "production";
}
