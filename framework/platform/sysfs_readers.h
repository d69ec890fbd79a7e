#pragma once
// Readers of the per-CPU sysfs directories, /proc/cpuinfo and sysfs CPU
// lists, used by CPU discovery. Paths are platform paths (below the
// platform root). No reader prints anything: a missing file leaves the
// field at its unknown value.
#include "app_state.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ProcCpuInfo {
    using Map = std::map<std::string, std::string>;
    Map general;
    std::vector<Map> processors;    // indexed by the "processor" number
};

struct CpuDiscoveryState {
    int32_t last_package = -1;
    bool hybrid = false;
    uint8_t topology_leaf = 0xff;
    uint8_t smt_shift = 0;
    uint8_t core_shift = 0;
    uint8_t module_shift = 0;
    uint8_t die_shift = 0;
    uint8_t package_shift = 0;
    ProcCpuInfo proc_cpuinfo;
};

struct CpuRange {
    int32_t first;
    int32_t last;
    bool operator==(const CpuRange &) const = default;
};

FILE *open_file_at(int dirfd, const char *path);
void read_sysfs_cpu_topology(CpuDiscoveryState &state, cpu_info &cpu);
void read_sysfs_cache_info(cpu_info &cpu, int cpu_dirfd);
void parse_proc_cpuinfo(ProcCpuInfo &out);
std::optional<uint64_t> cpuinfo_value_ull(ProcCpuInfo &info, int cpu, const char *key, int base);

// Ranges of a CPU-list text ("0-3,8-11"), up to the first white space; a
// malformed item ends the list, keeping the ranges before it.
std::vector<CpuRange> parse_cpu_list(std::string_view text);
std::vector<CpuRange> read_cpu_list_file(const char *path);
