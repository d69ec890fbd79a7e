// Minimal CPU discovery: one record per CPU of the ambient set, with the
// package, die, core and thread numbers the kernel's topology files give.
// Caches, NUMA nodes, core types and microcode stay unknown.
#include "platform/topology.h"

#include <cpuid.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

void fill_cpu_info_from_sysfs(cpu_info &ci, int cpu, const std::string &cpu_dir);

namespace {
bool read_line(const std::string &path, std::string &out)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[4096];
    bool ok = fgets(buf, sizeof(buf), f) != nullptr;
    fclose(f);
    // An empty file fails here, while a blank line succeeds with an empty string, which read_int
    // then rejects.
    if (!ok)
        return false;
    out = buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return true;
}

bool read_int(const std::string &path, long &value)
{
    std::string s;
    if (!read_line(path, s) || s.empty())
        return false;
    char *end;
    value = strtol(s.c_str(), &end, 10);
    // Trailing text makes the read fail although value is already overwritten, so callers use it
    // only on true.
    return *end == '\0';
}

// Position of `cpu` in a CPU list such as "0-1" or "3,67"; -1 when absent.
int position_in_list(const std::string &list, int cpu)
{
    // Counts the CPUs in the ranges already passed. For CPU 9 in "0-3,8-11" the first range adds 4
    // and the second gives 4 + 1 = 5.
    int pos = 0;
    const char *p = list.c_str();
    while (*p) {
        char *end;
        long a = strtol(p, &end, 10);
        if (end == p)
            return -1;
        long b = a;
        p = end;
        if (*p == '-') {
            b = strtol(p + 1, &end, 10);
            if (end == p + 1)
                return -1;
            p = end;
        }
        if (cpu >= a && cpu <= b)
            return pos + int(cpu - a);
        pos += int(b - a + 1);
        if (*p == ',')
            ++p;
        else if (*p)
            return -1;
    }
    return -1;
}

void read_signature()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return;
    // The extended model supplies the high four bits: eax 0x906ea gives family 6, model 0x9e,
    // stepping 10. The extended family is added only when the base field is 0xf, so the model test
    // below sees the sum.
    unsigned family = (eax >> 8) & 0xf;
    unsigned model = (eax >> 4) & 0xf;
    if (family == 0xf)
        family += (eax >> 20) & 0xff;
    if (family == 6 || family >= 0xf)
        model |= ((eax >> 16) & 0xf) << 4;
    app->family = uint8_t(family);
    app->model = uint16_t(model);
    app->stepping = uint8_t(eax & 0xf);
}
} // namespace

void fill_cpu_info_from_sysfs(cpu_info &ci, int cpu, const std::string &cpu_dir)
{
    // Must come first: a number that is missing, malformed or negative leaves its field as set
    // here.
    init_cpu_info_unknown(ci, cpu);
    std::string topo = cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/";
    long v;
    if (read_int(topo + "physical_package_id", v) && v >= 0)
        ci.package = int16_t(v);
    if (read_int(topo + "die_id", v) && v >= 0)
        ci.die = int16_t(v);
    if (read_int(topo + "core_id", v) && v >= 0)
        ci.core = int16_t(v);
    std::string siblings;
    if (read_line(topo + "thread_siblings_list", siblings)) {
        // The thread number is the CPU's rank among its siblings, so with "3,67" CPU 67 becomes
        // thread 1.
        int t = position_in_list(siblings, cpu);
        if (t >= 0)
            ci.thread = int8_t(t);
    }
}

void init_topology(const LogicalProcessorSet &set)
{
    read_signature();
    cpu_info_window = app->shmem->cpu_info_array;
    int n = 0;
    // Bit 3 of word 1 is CPU 67. Records are packed in ascending CPU order, so a set of CPUs 0 and
    // 2 fills records 0 and 1.
    for (size_t w = 0; w < set.size(); ++w)
        for (int b = 0; b < 64; ++b)
            if (set[w] & (uint64_t(1) << b))
                fill_cpu_info_from_sysfs(cpu_info_window[n++], int(w * 64 + b), "/sys/devices/system/cpu");
    // Stored before the sort and the build, which are passed no count.
    app->cpu_count = n;
    sort_cpu_info();
    Topology::topology() = build_topology();
}
