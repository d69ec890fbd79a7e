#pragma once
// The topology built over the per-CPU records of the current window
// (cpu_info_window, num_cpus()): packages, their L3 domains and cores.
// Includes the records' and affinity's headers, which its users need too.
#include "app_state.h"
#include "platform/affinity.h"
#include "platform/cpu_records.h"

#include <cstdint>
#include <vector>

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

void restrict_topology(uint64_t window);
inline uint64_t make_window(int32_t first, int32_t count)
{ return uint32_t(first) | (uint64_t(uint32_t(count)) << 32); }
void topology_child_init();
uint32_t cpu_topology_hash(int i);
