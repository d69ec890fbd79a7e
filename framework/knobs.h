#pragma once
#include <cstddef>

#include <vector>

void knobs_load_from_argv(const char *const *args, size_t count);
// Appends key, value pointers of every knob that applies to the test.
void knobs_append_for_test(std::vector<const char *> &argv, const char *test_id);
