#pragma once
#include <cstddef>

void knobs_load_from_argv(const char *const *args, size_t count);
