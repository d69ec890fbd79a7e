/*
 * Keeps the run's knob settings in one process-wide list and answers typed lookups on it. Texts
 * enter through knob_set or, in an exec'd child, as key and value pairs through
 * knobs_load_from_argv, the counterpart of knobs_append_for_test. Values stay text until a getter
 * converts them, so a value that does not convert falls back to that getter's default, and the
 * getter logs what the test really receives. knobs_check_limits compares the stored texts with the
 * records gathered in the knob_limits section.
 */
#include "knobs.h"
#include "exit_status.h"
#include "logging/text_format.h"
#include "test_descriptor.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {
struct TestKnob {
    std::string key;
    std::string value;
};

// Filled before any test runs, then only read (from many threads at once).
std::vector<TestKnob> &knob_store()
{
    static std::vector<TestKnob> store;
    return store;
}

// A repeated key has its value replaced in place, so keys stay unique and the first match in
// find_knob is the only one. Either path can invalidate pointers that knob_get_string or
// knobs_append_for_test handed out.
void store_knob(std::string_view key, std::string_view value)
{
    for (TestKnob &k : knob_store()) {
        if (k.key == key) {
            k.value = value;
            return;
        }
    }
    knob_store().push_back({ std::string(key), std::string(value) });
}

const TestKnob *find_knob(const std::string &key)
{
    for (const TestKnob &k : knob_store())
        if (k.key == key)
            return &k;
    return nullptr;
}

std::string knob_key(const TestDescriptor *test, const char *name)
{
    if (!test)
        return name;
    std::string key = test->id;
    key += '.';
    key += name;
    return key;
}

// The integer getters share one conversion; it must use the whole text.
bool convert_u64(const char *text, uint64_t &out)
{
    char *end;
    // Base 0 reads the number's own prefix: "0x10" gives 16 and "010" gives 8. On failure `out`
    // keeps its old value.
    uint64_t v = strtoull(text, &end, 0);
    if (end == text || *end != '\0')
        return false;
    out = v;
    return true;
}
} // namespace

bool knob_set(const char *text)
{
    std::string_view t(text);
    size_t eq = t.find('=');
    // Refuses a text without '=', an empty key and an empty value; the next check refuses a second
    // '=', as in "a=b=c".
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == t.size())
        return false;
    if (t.find('=', eq + 1) != std::string_view::npos)
        return false;
    store_knob(t.substr(0, eq), t.substr(eq + 1));
    return true;
}

uint64_t knob_get_uint(const TestDescriptor *test, const char *name, uint64_t default_value)
{
    std::string key = knob_key(test, name);
    uint64_t result = default_value;
    if (const TestKnob *k = find_knob(key); k && !convert_u64(k->value.c_str(), result))
        result = default_value;
    log_test_option_used(key, KnobValue(result));
    return result;
}

int64_t knob_get_int(const TestDescriptor *test, const char *name, int64_t default_value)
{
    std::string key = knob_key(test, name);
    int64_t result = default_value;
    uint64_t u;
    // strtoull negates a text with a minus sign modulo 2^64, so "-5" arrives as 2^64 - 5 and the
    // cast turns it back into -5.
    if (const TestKnob *k = find_knob(key); k && convert_u64(k->value.c_str(), u))
        result = int64_t(u);
    log_test_option_used(key, KnobValue(result));
    return result;
}

double knob_get_double(const TestDescriptor *test, const char *name, double default_value)
{
    std::string key = knob_key(test, name);
    double result = default_value;
    if (const TestKnob *k = find_knob(key)) {
        const char *text = k->value.c_str();
        char *end;
        double v = strtod(text, &end);
        if (end != text && *end == '\0')
            result = v;
    }
    log_test_option_used(key, KnobValue(result));
    return result;
}

const char *knob_get_string(const TestDescriptor *test, const char *name, const char *default_value)
{
    std::string key = knob_key(test, name);
    const char *result = default_value;
    if (const TestKnob *k = find_knob(key))
        result = k->value.c_str();
    // A null default is logged as an empty text but still returned as null.
    log_test_option_used(key, KnobValue(std::string_view(result ? result : "")));
    return result;
}

void knobs_append_for_test(std::vector<const char *> &argv, std::string_view test_id)
{
    for (const TestKnob &k : knob_store()) {
        size_t dot = k.key.find('.');
        if (dot != std::string::npos && std::string_view(k.key).substr(0, dot) != test_id)
            continue;
        argv.push_back(k.key.c_str());
        argv.push_back(k.value.c_str());
    }
}

void knobs_load_from_argv(const char *const *args, size_t count)
{
    // A last key without a value is ignored.
    for (size_t i = 0; i + 1 < count; i += 2)
        store_knob(args[i], args[i + 1]);
}

void knobs_clear()
{
    knob_store().clear();
}

// The linker defines these two symbols from the section's name. Being weak, both are null when no
// test places a record, and the loop in knobs_check_limits then runs zero times.
extern const KnobLimit __start_knob_limits[] __attribute__((weak));
extern const KnobLimit __stop_knob_limits[] __attribute__((weak));

static bool within_limit(const KnobLimit &limit, const char *text)
{
    uint64_t value;
    if (!convert_u64(text, value))
        return true;
    const char *p = text;
    // strtoull skips the same blanks, so the sign must be looked for behind them.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '-')
        return false;       // strtoull would wrap it to a huge value
    // strtoull sets errno only on an error, so an old ERANGE has to be cleared first.
    errno = 0;
    strtoull(text, nullptr, 0);
    if (errno == ERANGE)
        return false;       // saturated at 2^64 - 1
    // With kept_bits 0xffffffff, a value of 0x100000005 is compared as 5, which is what the test
    // would use.
    value &= limit.kept_bits;
    return value >= limit.minimum && value <= limit.maximum;
}

int knobs_check_limits()
{
    for (const TestKnob &k : knob_store()) {
        for (const KnobLimit *limit = __start_knob_limits; limit < __stop_knob_limits; ++limit) {
            if (k.key != std::string(limit->test_id) + '.' + limit->name || within_limit(*limit, k.value.c_str()))
                continue;
            fprintf(stderr, "%s: value out of range for test knob '%s': %s (minimum is %llu, maximum %llu)\n",
                    program_invocation_name, printable_line(k.key).c_str(), printable_line(k.value).c_str(),
                    (unsigned long long)limit->minimum, (unsigned long long)limit->maximum);
            return exit_usage;
        }
    }
    return 0;
}
