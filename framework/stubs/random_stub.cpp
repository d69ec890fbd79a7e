// Stand-in for the random engines until they are built.
#include "random.h"

void random_init(const char *) {}
void random_restart_global() {}
void random_advance_seed() {}
std::string random_format_seed() { return "Constant:0"; }
void random_init_thread(int) {}
