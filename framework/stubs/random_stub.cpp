// Stand-in for the random engines until they are built.
#include "random.h"

void random_init(const char *) {}
void random_restart_global() {}
void random_advance_seed() {}
std::string random_format_seed() { return "Constant:0"; }
void random_init_thread(int) {}
uint32_t random_global_seed_u32() { return 0; }
uint32_t random32() { static uint32_t x = 1; x = x * 1103515245 + 12345; return x; }
float frandomf_scale(float scale) { return float(random32() >> 8) * 0x1p-24f * scale; }
