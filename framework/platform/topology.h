#pragma once
// Per-CPU records, the topology built over them, CPU affinity and slice
// planning. The records live in the shared block; a process sees a window of
// them (cpu_info_window, num_cpus()).
#include "platform/platform.h"

#include <sys/types.h>

#include <cstdint>
#include <vector>

// --- per-CPU records ---
// Topology order: package, NUMA node, core type, die, module, core, thread,
// CPU number, each compared unsigned (unknown -1 sorts last).
bool cpu_info_less(const cpu_info &a, const cpu_info &b);
void sort_cpu_info();
// A record with every identifier unknown.
void init_cpu_info_unknown(cpu_info &ci, int cpu_number);
// PPIN of the record's package; 0 when unknown.
uint64_t cpu_info_ppin(const cpu_info &ci);
// One step of a --cpuset argument being applied: adds or removes the CPU.
void update_cpu_selection(const cpu_info &ci);

// --- topology ---
struct Topology {
    struct Core {
        cpu_info *first_thread;
        int64_t num_threads;
    };
    struct Domain {
        std::vector<Core> cores;
        uint64_t l3_share = 0;
        void add_cores(cpu_info *first, cpu_info *last);
    };
    struct Package {
        Domain all_cores;
        std::vector<Domain> domains;
        int id() const { return all_cores.cores.empty() ? -1 : all_cores.cores.front().first_thread->package; }
    };

    std::vector<Package> packages;

    bool empty() const { return packages.empty(); }
    // The process-wide topology of the current window.
    static Topology &topology();
};

Topology build_topology();

// --- affinity ---
// The CPUs this process may run on; 71 (the reason printed) when the kernel
// will not tell, else 0.
int ambient_cpu_set(LogicalProcessorSet &set);
// The same, over a given sched_getaffinity(bytes, mask) (returns 0 or an errno).
int ambient_cpu_set_with(int (*get_affinity)(size_t bytes, void *mask), LogicalProcessorSet &set);
bool pin_to_cpu(int cpu, pid_t tid, const char *thread_name);
int selected_cpu_count();
