// Stand-in for the test knob store until it is built.
#include "knobs.h"

void knobs_load_from_argv(const char *const *, size_t) {}
void knobs_append_for_test(std::vector<const char *> &, const char *) {}
