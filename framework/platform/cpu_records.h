#pragma once
// The per-CPU records: their order and their unknown values. The records
// live in the shared block; a process sees a window of them.
#include "app_state.h"

#include <cstdint>

// Topology order: package, NUMA node, core type, die, module, core, thread,
// CPU number, each compared unsigned (unknown -1 sorts last).
bool cpu_info_less(const cpu_info &a, const cpu_info &b);
void sort_cpu_info();
// A record with every identifier unknown.
void init_cpu_info_unknown(cpu_info &ci, int cpu_number);
// PPIN of the record's package; 0 when unknown.
uint64_t cpu_info_ppin(const cpu_info &ci);
