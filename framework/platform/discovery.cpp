/*
 * Fills the CPU records at start-up and builds the topology from them. init_topology writes blank
 * records from the CPU set, then looks for a complete CPUID topology leaf; if there is one, a
 * helper thread pins itself to each CPU in turn and reads its identifiers and caches, otherwise
 * sysfs supplies them. NUMA nodes are added while the records are still in CPU number order, and
 * only then are they sorted. CPUID reads and pinning go through one replaceable source object, and
 * a CpuDiscoveryState carries the chosen leaf and the level shifts from step to step.
 */
#include "platform/discovery.h"
#include "platform/platform.h"
#include "platform/platform_root.h"
#include "platform/topology.h"
#include "test_seams.h"

#include <cpuid.h>
#include <dirent.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>

CpuidRegisters CpuEnumerationSource::cpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

bool CpuEnumerationSource::pin(int cpu_number)
{
    return pin_to_logical_processor(cpu_number, nullptr);
}

bool CpuEnumerationSource::run_on_new_thread(void *(*body)(void *), void *arg)
{
    // Pinning alters the affinity of the thread that does it, so the work runs on a thread that
    // ends afterwards and the caller keeps its own. The join lets arg point to a local of the
    // caller.
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, arg) != 0)
        return false;
    pthread_join(thread, nullptr);
    return true;
}

static CpuEnumerationSource native_enumeration_source;
static CpuEnumerationSource *enumeration_source = &native_enumeration_source;

void set_cpu_enumeration_source(CpuEnumerationSource *source)
{
    // Null restores the native source. The object is not owned here and must outlive its use.
    enumeration_source = source ? source : &native_enumeration_source;
}

// Smallest shift whose power of two reaches n: 1 gives 0, 2 gives 1 and 6 gives 3. The 64-bit
// operand keeps the loop finite for n above 2^31.
static unsigned ceil_log2(uint32_t n)
{
    unsigned shift = 0;
    while ((uint64_t(1) << shift) < n)
        ++shift;
    return shift;
}

static void read_processor_signature()
{
    // An eax of 0x906ea decodes to family 6, model 0x9e (extended 9, base 0xe) and stepping 10.
    // The extended fields count only for the base families tested below.
    uint32_t eax = enumeration_source->cpuid(1, 0).eax;
    uint32_t base_family = (eax >> 8) & 0xf;
    uint32_t family = base_family;
    if (base_family == 0xf)
        family = ((eax >> 20) & 0xff) + 15;
    uint32_t model = (eax >> 4) & 0xf;
    if (base_family == 6 || base_family == 0xf)
        model |= ((eax >> 16) & 0xf) << 4;
    app->family = uint8_t(family);
    app->model = uint16_t(model);
    app->stepping = uint8_t(eax & 0xf);
}

// Leaf 4 caches of the calling CPU; returns the sharing count of its L2, or 0.
static uint32_t read_cpuid_caches(cpu_info &ci)
{
    uint32_t l2_sharing = 0;
    for (uint32_t sub = 0; ; ++sub) {
        CpuidRegisters r = enumeration_source->cpuid(4, sub);
        uint32_t type = r.eax & 0x1f;
        uint32_t level = (r.eax >> 5) & 7;
        // Type 0 ends the list; a cache level above 3 has no slot in the record and ends it too.
        if (type < 1 || type > 3 || level < 1 || level > 3)
            break;
        uint32_t ways = (r.ebx >> 22) + 1;
        uint32_t partitions = ((r.ebx >> 12) & 0x3ff) + 1;
        uint32_t line = (r.ebx & 0xfff) + 1;
        // The fields hold each count minus one: 8 ways, 1 partition, 64-byte lines and 64 sets
        // give 32768 bytes.
        uint32_t size = ways * partitions * line * (r.ecx + 1);
        uint32_t sharing = ((r.eax >> 14) & 0xfff) + 1;

        cache_info c = ci.cache[level - 1];     // the record is packed
        // CPUs that share a cache agree in the upper APIC ID bits: with a sharing count of 2, IDs
        // 6 and 7 both give cache 3.
        c.id = int16_t(ci.apic_id >> ceil_log2(sharing));
        // Separate data and instruction caches of a level arrive as two entries and fill different
        // fields of the same slot.
        if (type == 1) {
            c.size_data = int32_t(size);
        } else if (type == 2) {
            c.size_instruction = int32_t(size);
        } else {
            c.size_data = c.size_instruction = int32_t(size);
            c.unified = 1;
        }
        ci.cache[level - 1] = c;
        if (level == 2)
            l2_sharing = sharing;
    }
    return l2_sharing;
}

void *enumerate_cpus_thread(void *arg)
{
    auto &state = *static_cast<CpuDiscoveryState *>(arg);
    for (int i = 0; i < num_cpus(); ++i) {
        cpu_info &ci = *cpu_info_at(i);
        // CPUID answers for the CPU it executes on, so the pin has to precede every read for this
        // record.
        enumeration_source->pin(ci.cpu_number);

        if (state.hybrid) {
            uint32_t kind = enumeration_source->cpuid(0x1a, 0).eax >> 24;
            if (kind == 0x40)
                ci.core_type = 1;
            else if (kind == 0x20)
                ci.core_type = 2;
        }

        // Must be stored before read_cpuid_caches, which derives the cache ids from it.
        ci.apic_id = enumeration_source->cpuid(state.topology_leaf, 0).edx;
        uint32_t l2_sharing = read_cpuid_caches(ci);

        uint32_t a = ci.apic_id;
        // Keeps the bits below the package level. With smt_shift 1 and package_shift 6, APIC ID
        // 0x47 gives package 1, p 7, thread 1 and core 3. A shift of 32 or more would be
        // undefined, so it is handled as a single package.
        uint32_t p = state.package_shift >= 32 ? a : a & ((uint32_t(1) << state.package_shift) - 1);
        ci.package = int16_t(state.package_shift >= 32 ? 0 : a >> state.package_shift);
        ci.thread = int8_t(a & ((uint32_t(1) << state.smt_shift) - 1));
        ci.core = int16_t(p >> state.smt_shift);
        if (state.module_shift)
            ci.module = int16_t(p >> state.core_shift);
        else if (l2_sharing)
            ci.module = int16_t(p >> ceil_log2(l2_sharing));
        else
            ci.module = ci.core;
        if (state.die_shift)
            ci.die = int16_t(p >> (state.module_shift ? state.module_shift : state.core_shift));

        read_sysfs_cpu_topology(state, ci);
        // Updated after the sysfs reader has run, so that reader still sees the package of the
        // previous record.
        state.last_package = ci.package;
    }
    return nullptr;
}

// Reads the levels of the topology leaf; true when it describes SMT, core
// and package, so that CPUID alone can place every CPU.
static bool read_topology_levels(CpuDiscoveryState &state)
{
    for (uint32_t sub = 0; ; ++sub) {
        CpuidRegisters r = enumeration_source->cpuid(state.topology_leaf, sub);
        if (r.ebx == 0)
            break;
        uint32_t type = (r.ecx >> 8) & 0xff;
        uint8_t shift = r.eax & 0x1f;
        switch (type) {
        case 1: state.smt_shift = shift; break;
        case 2: state.core_shift = shift; break;
        case 3: state.module_shift = shift; break;
        case 5: state.die_shift = shift; break;
        }
        // The widest shift of any level marks where the package number starts, including levels of
        // types not stored above.
        state.package_shift = std::max(state.package_shift, shift);
        if (sub == 255)
            break;      // a leaf that never ends is not a topology
    }
    // A shift of zero counts as missing, so such a machine is read through sysfs instead.
    return state.smt_shift && state.core_shift && state.package_shift;
}

static bool choose_topology_leaf(CpuDiscoveryState &state)
{
    uint32_t max_leaf = enumeration_source->cpuid(0, 0).eax;
    if (max_leaf >= 0x1f) {
        state.topology_leaf = 0x1f;
        state.hybrid = enumeration_source->cpuid(0x1a, 0).eax != 0;
    } else if (max_leaf >= 0x0b) {
        state.topology_leaf = 0x0b;
        // Leaf 0x1a is queried only when the processor reports it; the branch above needs no test
        // because 0x1f is higher.
        if (max_leaf >= 0x1a)
            state.hybrid = enumeration_source->cpuid(0x1a, 0).eax != 0;
    } else {
        return false;
    }
    return read_topology_levels(state);
}

// Without the enumeration thread no record has been visited, so the caller
// falls back to sysfs rather than leave the records half filled.
static bool enumerate_with_cpuid(CpuDiscoveryState &state)
{
    return enumeration_source->run_on_new_thread(enumerate_cpus_thread, &state);
}

static void enumerate_with_sysfs(CpuDiscoveryState &state)
{
    // Replaces whatever leaf a failed CPUID attempt left in the state before the sysfs reader
    // receives it.
    state.topology_leaf = 0xff;
    for (int i = 0; i < num_cpus(); ++i) {
        read_sysfs_cpu_topology(state, *cpu_info_at(i));
        state.last_package = cpu_info_at(i)->package;
    }
}

static bool parse_node_name(const char *name, int &node)
{
    // The length test refuses a bare "node", which has no digits to parse.
    if (strlen(name) <= 4 || strncmp(name, "node", 4) != 0)
        return false;
    int n = 0;
    for (const char *p = name + 4; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 0xfffffff)
            return false;
        n = n * 10 + (*p - '0');
    }
    node = n;
    return true;
}

// Records are still in ascending CPU number order here.
static void assign_numa_nodes()
{
    DIR *dir = opendir(platform_path("/sys/devices/system/node").c_str());
    if (!dir)
        return;
    int count = num_cpus();
    while (struct dirent *entry = readdir(dir)) {
        int node;
        if (!parse_node_name(entry->d_name, node))
            continue;
        std::string path = "/sys/devices/system/node/" + std::string(entry->d_name) + "/cpulist";
        int i = 0;
        for (const CpuRange &r : read_cpu_list_file(path.c_str())) {
            // When CPU numbers have no gaps, the record index equals the number and the search is
            // skipped. With records for CPUs 0, 2 and 4, the range 2-3 fails this test at index 2,
            // and the scan finds index 1 instead.
            if (r.first >= 0 && r.first < count && cpu_info_at(r.first)->cpu_number == r.first)
                i = r.first;
            else
                while (i < count && cpu_info_at(i)->cpu_number < r.first)
                    ++i;
            for (; i < count && cpu_info_at(i)->cpu_number <= r.last; ++i)
                cpu_info_at(i)->numa_node = int16_t(node);
        }
    }
    closedir(dir);
}

void init_topology(const LogicalProcessorSet &set)
{
    cpu_info_window = app->shmem->cpu_info_array;
    read_processor_signature();

    int count = num_cpus();
    int n = 0;
    // Walking words and bits upwards yields ascending CPU numbers, the order assign_numa_nodes
    // relies on. Bit 3 of word 1 is CPU 67.
    for (size_t w = 0; w < set.size() && n < count; ++w)
        for (int b = 0; b < 64 && n < count; ++b)
            if (set[w] & (uint64_t(1) << b))
                init_cpu_info_unknown(*cpu_info_at(n++), int(w * 64 + b));
    for (; n < count; ++n)
        init_cpu_info_unknown(*cpu_info_at(n), -1);

    CpuDiscoveryState state;
    // The helper thread starts only if the leaf is complete; if either step fails, sysfs fills the
    // records.
    bool by_cpuid = choose_topology_leaf(state) && enumerate_with_cpuid(state);
    if (!by_cpuid)
        enumerate_with_sysfs(state);

    assign_numa_nodes();
    // The NUMA node is part of the sort key, so sorting has to wait until the nodes are assigned.
    sort_cpu_info();
    Topology::topology() = build_topology();
}
