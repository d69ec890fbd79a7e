/*
 * Puts made-up CPU records where the code under test looks for them, so that it can be run on
 * machines the host does not have. Specs become cpu_info records through make, and install copies
 * these into a zeroed heap block and points app->shmem, cpu_info_window and app->cpu_count at it.
 * SetUp saves those three globals and TearDown restores them, so a test may install several
 * machines in turn. The generators supply specs for regular, single-threaded and hybrid machines.
 */
#pragma once
// Synthetic CPU record arrays in a heap-allocated stand-in of the shared block.
#include "platform/topology.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

struct RecordSpec {
    int cpu;
    int package;
    int core;
    int thread;
    int numa = 0;
    int die = 0;
    int core_type = 0;
    // -1 means that the module is unknown.
    int module = -1;
};

class CpuRecords : public ::testing::Test {
protected:
    // Owned by the fixture and replaced by each install.
    SharedMemory *block = nullptr;
    SharedMemory *saved_block = nullptr;
    cpu_info *saved_window = nullptr;
    int saved_count = 0;

    void SetUp() override
    {
        saved_block = app->shmem;
        saved_window = cpu_info_window;
        saved_count = app->cpu_count;
    }
    void TearDown() override
    {
        // Topology entries point at CPU records, so they are dropped before the block is freed.
        Topology::topology() = Topology{};
        app->shmem = saved_block;
        cpu_info_window = saved_window;
        app->cpu_count = saved_count;
        free(block);
    }

    static cpu_info make(const RecordSpec &s)
    {
        cpu_info ci;
        // Gives the fields that a spec does not cover, such as apic_id and microcode, their
        // unknown values before the others are filled in.
        init_cpu_info_unknown(ci, s.cpu);
        ci.package = int16_t(s.package);
        ci.core = int16_t(s.core);
        ci.thread = int8_t(s.thread);
        ci.numa_node = int16_t(s.numa);
        ci.die = int16_t(s.die);
        ci.core_type = uint8_t(s.core_type);
        ci.module = int16_t(s.module);
        return ci;
    }

    // Installs the records as the whole array and window; block_cpu_count is
    // what main stores once the CPUs are selected (0 before that).
    void install(const std::vector<cpu_info> &records, int block_cpu_count = 0)
    {
        // Pointers to records of an earlier install are dangling from here on.
        free(block);
        // The array ends the block, so its size is added to the struct's. The zeroed memory leaves
        // room for one blank record behind the last.
        block = static_cast<SharedMemory *>(calloc(1, sizeof(SharedMemory) + sizeof(cpu_info) * (records.size() + 1)));
        // data() of an empty vector may be null, which memcpy must not be given.
        if (!records.empty())
            memcpy(block->cpu_info_array, records.data(), sizeof(cpu_info) * records.size());
        block->shm_cpu_count = block_cpu_count;
        app->shmem = block;
        cpu_info_window = block->cpu_info_array;
        app->cpu_count = int(records.size());
    }
    void install(const std::vector<RecordSpec> &specs, int block_cpu_count = 0)
    {
        std::vector<cpu_info> r;
        for (const RecordSpec &s : specs)
            r.push_back(make(s));
        install(r, block_cpu_count);
    }

    // Linux-style numbering: the second threads of all cores come after all first threads.
    static std::vector<RecordSpec> machine(int packages, int cores, int threads)
    {
        std::vector<RecordSpec> v;
        // Thread t of a core is numbered t * total_cores above the first. In machine(2, 4, 2),
        // package 1, core 0, thread 1 is CPU 1 * 8 + 1 * 4 + 0 = 12. The NUMA node equals the
        // package.
        int total_cores = packages * cores;
        for (int p = 0; p < packages; ++p)
            for (int c = 0; c < cores; ++c)
                for (int t = 0; t < threads; ++t)
                    v.push_back({ t * total_cores + p * cores + c, p, c, t, p });
        return v;
    }
    // One package, one thread per core, each core its own module.
    static std::vector<RecordSpec> flat_cores(int cores)
    {
        std::vector<RecordSpec> v;
        for (int c = 0; c < cores; ++c)
            v.push_back({ c, 0, c, 0, 0, 0, 0, c });
        return v;
    }
    static std::vector<RecordSpec> hybrid(int p_cores, int e_cores)
    {
        // The first p_cores CPUs get core type 1, which type=p selects, and the rest type 2 for
        // type=e. All are single-threaded with a module each.
        std::vector<RecordSpec> v;
        for (int c = 0; c < p_cores + e_cores; ++c)
            v.push_back({ c, 0, c, 0, 0, 0, c < p_cores ? 1 : 2, c });
        return v;
    }

    // Meaningful for pointers into the current window, not for copies of records.
    int index_of(const cpu_info *p) const { return int(p - cpu_info_window); }
};
