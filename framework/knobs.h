#pragma once
// Free-form KNOB=VALUE settings for individual tests ("-O zstd.level=5").
#include "logging/knob_value.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct TestDescriptor;

// Adds one KNOB=VALUE text; false (store unchanged) when malformed.
bool knob_set(const char *text);

// Look up "<test id>.<name>" (name alone for a null test); the default when
// absent or when the value does not convert completely.
uint64_t knob_get_uint(const TestDescriptor *test, const char *name, uint64_t default_value);
int64_t knob_get_int(const TestDescriptor *test, const char *name, int64_t default_value);
double knob_get_double(const TestDescriptor *test, const char *name, double default_value);
const char *knob_get_string(const TestDescriptor *test, const char *name, const char *default_value);

// Appends key and value pointers (into the store) of every knob that applies
// to the test: keys without a dot, and keys "<test_id>.<name>".
void knobs_append_for_test(std::vector<const char *> &argv, std::string_view test_id);
// Loads key, value pairs from an exec'd child's command line.
void knobs_load_from_argv(const char *const *args, size_t count);
void knobs_clear();

// The range of values a test can use for one of its knobs. A test that
// reads a knob whose wrong value could harm the machine (a buffer size)
// places a record in the knob_limits section, so that the value is checked
// before any test runs.
struct KnobLimit {
    const char *test_id;
    const char *name;
    uint64_t minimum;
    uint64_t maximum;
    uint64_t kept_bits;     // the mask of the value's bits the test uses
};
static_assert(sizeof(KnobLimit) % alignof(KnobLimit) == 0);
#define VELMORA_KNOB_LIMIT __attribute__((section("knob_limits"), used, aligned(alignof(KnobLimit))))

// Checks the value of every given knob that has a limit: negative texts,
// texts beyond 64 bits and values outside the range are refused. Returns 0,
// or 64 after naming the knob and its range on standard error. A value that
// does not convert is not checked: the test then uses its default.
int knobs_check_limits();

// Records a knob read in the calling thread's log (message stream).
void log_test_option_used(std::string_view key, const KnobValue &value);
