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

// Records a knob read in the calling thread's log (message stream).
void log_test_option_used(std::string_view key, const KnobValue &value);
