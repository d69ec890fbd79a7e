// Stand-ins for the CPU services until feature detection, topology and slice
// planning are built: one record per CPU of the affinity set, nothing known
// about its position, one slice holding every CPU.
#include "platform/platform.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

// Reads the CPUs this process may use, plans slices and thread numbers over them, and pins
// threads. The count taken from the affinity set sizes the shared block, so init_ambient_cpu_set
// has to run before create_shared_memory. Later, restrict_topology changes app->cpu_count and
// cpu_info_window together.
CpuFeatureMask detected_cpu_features;
const CpuFeatureMask build_minimum_cpu_features{};
cpu_info *cpu_info_window;

// Bits are listed by number, those of the high word from 64 up: low 5 and high 1 give "0,2,64".
std::string cpu_features_to_string(uint64_t low, uint64_t high)
{
    std::string s;
    for (int i = 0; i < 128; ++i) {
        uint64_t w = i < 64 ? low : high;
        if (w & (uint64_t(1) << (i % 64)))
            s += (s.empty() ? "" : ",") + std::to_string(i);
    }
    return s;
}

void init_ambient_cpu_set(LogicalProcessorSet &set)
{
    cpu_set_t cs;
    CPU_ZERO(&cs);
    if (sched_getaffinity(0, sizeof(cs), &cs) != 0) {
        perror("sched_getaffinity");
        exit(71);
    }
    set.assign(CPU_SETSIZE / 64, 0);
    int count = 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &cs)) {
            set[i / 64] |= uint64_t(1) << (i % 64);
            ++count;
        }
    app->cpu_count = count;
    app->per_thread_data.assign(count, nullptr);
    if (count == 0)
        fprintf(stderr, "%s: internal error: ambient logical processor set appears to be empty!\n",
                program_invocation_name);
}

void topology_child_init() {}

void restrict_topology(uint64_t window)
{
    // The low half of window is the first record, the high half the count: 0x400000002 selects
    // records 2 to 5. It counts from the start of the block, so a second call replaces the earlier
    // window.
    cpu_info_window = app->shmem->cpu_info_array + uint32_t(window);
    app->cpu_count = int(window >> 32);
}

void build_slice_plans(SlicePlans &plans, int)
{
    for (auto &p : plans.plans)
        p = { CpuSlice{ 0, app->cpu_count, 0, app->cpu_count } };
}

int compute_slice_threads(SlicePlans &plans, ThreadRatio)
{
    int best = 1;
    for (auto &p : plans.plans) {
        int total = 0;
        for (CpuSlice &s : p) {
            // Numbering restarts in each plan: slices of 4 and 2 CPUs start at threads 0 and 4,
            // total 6.
            s.starting_thread = total;
            s.threads = s.count > 0 ? s.count : 1;
            total += s.threads;
        }
        best = std::max(best, total);
    }
    return best;
}

static bool set_affinity(int os_cpu_first, const int *cpus, int count, const char *name)
{
    if (name)
        prctl(PR_SET_NAME, name);
    // An empty mask would make sched_setaffinity fail, so without a CPU only the name is set.
    if (count == 0 && os_cpu_first < 0)
        return true;
    cpu_set_t cs;
    CPU_ZERO(&cs);
    if (os_cpu_first >= 0)
        CPU_SET(os_cpu_first, &cs);
    for (int i = 0; i < count; ++i)
        CPU_SET(cpus[i], &cs);
    if (sched_setaffinity(0, sizeof(cs), &cs) != 0) {
        perror("sched_setaffinity");
        return false;
    }
    return true;
}

bool pin_to_cpu_range(uint64_t window, const char *name)
{
    std::vector<int> cpus;
    // Indexes count from cpu_info_window, not from the start of the block.
    for (uint32_t i = 0; i < uint32_t(window >> 32); ++i)
        cpus.push_back(cpu_info_window[uint32_t(window) + i].cpu_number);
    return set_affinity(-1, cpus.data(), int(cpus.size()), name);
}

bool pin_to_logical_processor(int os_cpu, const char *name)
{
    return set_affinity(os_cpu, nullptr, 0, name);
}

uint32_t cpu_topology_hash(int) { return 0; }
