#pragma once
// The ambient CPU set, pinning threads to CPUs and naming them.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

using LogicalProcessorSet = std::vector<uint64_t>;   // bit n = OS CPU n

// The CPUs this process may run on; 71 (the reason printed) when the kernel
// will not tell, else 0.
int ambient_cpu_set(LogicalProcessorSet &set);
// The same, over a given sched_getaffinity(bytes, mask) (returns 0 or an errno).
int ambient_cpu_set_with(int (*get_affinity)(size_t bytes, void *mask), LogicalProcessorSet &set);
// The ambient set and its count; 71 when it cannot be read (see ambient_cpu_set).
int init_ambient_cpu_set(LogicalProcessorSet &set);

bool pin_to_cpu(int cpu, pid_t tid, const char *thread_name);
bool pin_to_cpu_range(uint64_t window, const char *name);
bool pin_to_logical_processor(int os_cpu, const char *name);
int selected_cpu_count();
