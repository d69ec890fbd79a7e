// The structured view of the current window of CPU records.
#include "platform/topology.h"

#include <map>

// restrict_topology assigns to this object in place, so a held reference stays valid but its
// contents are replaced by a rebuild.
Topology &Topology::topology()
{
    static Topology singleton;
    return singleton;
}

namespace {
// Index 2 is level 3. A negative size means unknown, while 0 counts as known.
bool has_l3_size(const cpu_info &ci)
{
    return ci.cache[2].size_instruction >= 0 || ci.cache[2].size_data >= 0;
}

uint64_t l3_size(const cpu_info &ci)
{
    const cache_info &c = ci.cache[2];
    // A unified cache has the same size in both fields, so only one is counted.
    if (c.unified)
        return uint64_t(int64_t(c.size_data));
    uint64_t s = 0;
    if (c.size_instruction >= 0)
        s += uint64_t(c.size_instruction);
    if (c.size_data >= 0)
        s += uint64_t(c.size_data);
    return s;
}

// What the topology was last built over: a rebuild is needed whenever any
// of these moved (the block is remapped when it grows).
struct BuiltFor {
    const cpu_info *first = nullptr;
    int count = -1;
    const SharedMemory *block = nullptr;
    int block_cpu_count = -1;
    bool operator==(const BuiltFor &) const = default;
};
BuiltFor built_for;

BuiltFor current_window()
{
    BuiltFor b;
    b.first = cpu_info_window;
    b.count = num_cpus();
    b.block = app->shmem;
    b.block_cpu_count = app->shmem ? app->shmem->shm_cpu_count : 0;
    return b;
}
} // namespace

// Groups neighbouring records with equal core numbers, so the threads of a core must be adjacent.
// Then adds this domain's part of each L3 it touches, in proportion to its records.
void Topology::Domain::add_cores(cpu_info *first, cpu_info *last)
{
    for (cpu_info *p = first; p < last;) {
        cpu_info *q = p + 1;
        while (q < last && q->core == p->core)
            ++q;
        cores.push_back(Core{ p, q - p });
        p = q;
    }

    const SharedMemory *block = app->shmem;
    int block_count = block ? block->shm_cpu_count : 0;
    if (block_count <= 0)
        return;

    std::map<int16_t, uint64_t> per_id;     // L3 id -> records of this domain
    for (cpu_info *p = first; p < last; ++p)
        if (has_l3_size(*p))
            ++per_id[p->cache[2].id];
    for (auto [id, n] : per_id) {
        uint64_t total = 0, size = 0;
        // Counts over the whole shared block, not just the window, so CPUs outside the window
        // still reduce the share.
        for (int i = 0; i < block_count; ++i) {
            const cpu_info &ci = block->cpu_info_array[i];
            if (ci.cache[2].id == id && has_l3_size(ci)) {
                ++total;
                size = l3_size(ci);
            }
        }
        if (total)
            l3_share += size * n / total;
    }
}

// Needs the records grouped by package. One record with an unknown package, core or thread makes
// the whole result empty, and build_slice_plans then cuts without topology.
Topology build_topology()
{
    Topology t;
    int n = num_cpus();
    cpu_info *r = cpu_info_window;
    if (n <= 0 || !r || r[n - 1].package < 0)
        return t;
    t.packages.reserve(size_t(r[n - 1].package) + 1);

    int s = 0;
    while (true) {
        if (r[s].package < 0 || r[s].core < 0 || r[s].thread < 0)
            return Topology{};
        Topology::Package &pkg = t.packages.emplace_back();
        int f = s, q = s;
        bool split = false;
        for (; q < n && r[q].package == r[s].package; ++q) {
            if (r[q].core < 0 || r[q].thread < 0)
                return Topology{};
            // A change of NUMA node, die or core type closes the current domain. Dies 0,0,1,1
            // within one package give two domains of two records each.
            if (r[q].numa_node != r[f].numa_node || r[q].die != r[f].die || r[q].core_type != r[f].core_type) {
                pkg.domains.emplace_back().add_cores(r + f, r + q);
                f = q;
                split = true;
            }
        }
        pkg.all_cores.add_cores(r + s, r + q);
        if (split)
            pkg.domains.emplace_back().add_cores(r + f, r + q);
        else
            pkg.domains.push_back(pkg.all_cores);
        if (q == n)
            return t;
        s = q;
    }
}

void restrict_topology(uint64_t window)
{
    // The first index is in the low half and the count in the high half: 0x400000008 means 4 CPUs
    // from index 8.
    int32_t first = int32_t(uint32_t(window));
    int32_t count = int32_t(uint32_t(window >> 32));
    app->cpu_count = count;
    if (app->shmem)
        cpu_info_window = app->shmem->cpu_info_array + first;

    // The window must already be set, since current_window and build_topology both read it.
    Topology &topo = Topology::topology();
    BuiltFor now = current_window();
    // Only pointers and counts are compared, so records changed in place do not cause a rebuild.
    // An empty topology is always tried again.
    if (now == built_for && !topo.empty())
        return;
    topo = build_topology();
    built_for = now;
}

void topology_child_init() {}

// Depends on the package, core and thread numbers, not on the position, so a CPU keeps its hash
// when the window moves.
uint32_t cpu_topology_hash(int index)
{
    const cpu_info &ci = cpu_info_window[index];
    auto rotl = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    auto mix = [&](uint32_t k) { return rotl(k * 0xcc9e2d51u, 15) * 0x1b873593u; };
    uint32_t p = uint32_t(int32_t(ci.package));
    uint32_t c = uint32_t(int32_t(ci.core));
    // Two bits are kept, and the multiplication below spreads them over the word, so threads 0 to
    // 3 of a core get different hashes while thread 4 repeats thread 0's.
    uint32_t t = uint32_t(ci.thread) & 3;
    uint32_t h = rotl(mix(c), 13) * 5 + 0xe6546b64u;
    return h ^ mix(p) ^ (t * 0x55555555u);
}
