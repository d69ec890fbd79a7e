#pragma once
#include <cstdint>
#include <string>

void random_init(const char *seed_text);
void random_restart_global();
void random_advance_seed();
// Seeds the calling worker thread's engine slot.
void random_init_thread(int thread);
std::string random_format_seed();
uint32_t random_global_seed_u32();
uint32_t random32();
float frandomf_scale(float scale);
