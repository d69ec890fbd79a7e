// The per-CPU records: their order and their unknown values.
#include "platform/cpu_records.h"
#include "platform/topology.h"

#include <algorithm>
#include <string.h>

bool cpu_info_less(const cpu_info &a, const cpu_info &b)
{
    // cpu_number .. package form one little-endian 128-bit key, package most
    // significant; comparing it unsigned puts unknown (-1) fields last.
    static_assert(offsetof(cpu_info, package) + sizeof(int16_t) - offsetof(cpu_info, cpu_number) == 16);
    // The copies avoid reading 64-bit words through a pointer that may be misaligned inside the
    // record. A package of 0 puts 0x0000 in the top 16 bits of word 1 and -1 puts 0xffff there, so
    // the known package sorts first.
    uint64_t ka[2], kb[2];
    memcpy(ka, reinterpret_cast<const char *>(&a) + offsetof(cpu_info, cpu_number), 16);
    memcpy(kb, reinterpret_cast<const char *>(&b) + offsetof(cpu_info, cpu_number), 16);
    if (ka[1] != kb[1])
        return ka[1] < kb[1];
    return ka[0] < kb[0];
}

// Reorders the window in place, so an index or pointer taken earlier may name a different CPU
// afterwards.
void sort_cpu_info()
{
    std::sort(cpu_info_window, cpu_info_window + num_cpus(), cpu_info_less);
}

void init_cpu_info_unknown(cpu_info &ci, int cpu_number)
{
    // Clears the whole record first, so fields not named below start at zero instead of keeping
    // leftovers from the shared block.
    memset(&ci, 0, sizeof(ci));
    ci.microcode = 0;
    ci.cpu_number = cpu_number;
    ci.thread = -1;
    ci.core = ci.module = ci.die = -1;
    ci.core_type = 0;
    ci.numa_node = ci.package = -1;
    ci.apic_id = 0xffffffff;
    for (int l = 0; l < 3; ++l) {
        ci.cache[l].size_instruction = ci.cache[l].size_data = -1;
        ci.cache[l].id = -1;
        ci.cache[l].unified = 0;
    }
}

uint64_t cpu_info_ppin(const cpu_info &ci)
{
    for (const PackagePpin &p : app->package_ppins)
        if (p.package == ci.package)
            return p.ppin;
    return 0;
}
