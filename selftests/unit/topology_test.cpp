/*
 * Checks how CPU records are put in order, grouped into packages, domains and cores, and given
 * hashes, cache shares and package PPINs. A test installs a record table through the fixture,
 * sorts it where the order matters, then calls build_topology() or restrict_topology() and
 * compares the result with the records. Sorting comes before building when the records start in OS
 * numbering or have been changed, because a core refers to its threads as adjacent records. The
 * record block, the window pointer and app are state shared by the tests and the code they
 * exercise.
 */
#include "cpu_records_fixture.h"

#include <algorithm>
#include <random>

namespace {
std::vector<int> cpu_order()
{
    std::vector<int> v;
    for (int i = 0; i < num_cpus(); ++i)
        v.push_back(cpu_info_at(i)->cpu_number);
    return v;
}
} // namespace

TEST_F(CpuRecords, SortsIntoTopologyOrder)
{
    // 2 packages x 4 cores x 2 threads, given in OS numbering, shuffled.
    auto specs = machine(2, 4, 2);
    // The fixed seed keeps the input repeatable; the sorted result must not depend on it.
    std::shuffle(specs.begin(), specs.end(), std::mt19937(7));
    install(specs);
    sort_cpu_info();
    // Thread siblings end up side by side: CPUs 0 and 8 share a core. CPU 4, the first one of
    // package 1, comes after the eight records of package 0.
    EXPECT_EQ(cpu_order(), (std::vector<int>{ 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15 }));

    // Unknown package last; P cores before E cores; equal keys fall back to the CPU number.
    install(std::vector<RecordSpec>{
            { 5, -1, 0, 0 }, { 4, 0, 1, 0, 0, 0, 2 }, { 3, 0, 9, 0, 0, 0, 1 }, { 2, 1, 0, 0 },
            { 7, 0, 0, 0, 0, 0, 1 }, { 6, 0, 0, 0, 0, 0, 1 }, { 1, 0, 0, -1, 0, 0, 1 } });
    sort_cpu_info();
    // CPU 3 has core 9 yet precedes CPU 4 with core 1, as the core type outranks the core. CPU 1
    // has thread -1 and still follows 6 and 7, so an unknown thread sorts after thread 0.
    EXPECT_EQ(cpu_order(), (std::vector<int>{ 6, 7, 1, 3, 4, 2, 5 }));

    // The key order, most significant first: package, NUMA node, core type, die, module, core, thread.
    cpu_info a = make({ 0, 0, 0, 0 }), b = a;
    // Besides the key under test, a setter gives a less significant key the opposite order, so
    // swapping the two in the comparison would fail here.
    auto check = [&](auto set_field) {
        cpu_info lo = a, hi = b;
        set_field(lo, 0);
        set_field(hi, 1);
        EXPECT_TRUE(cpu_info_less(lo, hi));
        EXPECT_FALSE(cpu_info_less(hi, lo));
    };
    check([](cpu_info &c, int v) { c.package = int16_t(v); c.cpu_number = 100 - v; c.numa_node = int16_t(9 - v); });
    check([](cpu_info &c, int v) { c.numa_node = int16_t(v); c.core_type = uint8_t(2 - v); });
    check([](cpu_info &c, int v) { c.core_type = uint8_t(v); c.die = int16_t(9 - v); });
    check([](cpu_info &c, int v) { c.die = int16_t(v); c.module = int16_t(9 - v); });
    check([](cpu_info &c, int v) { c.module = int16_t(v); c.core = int16_t(9 - v); });
    check([](cpu_info &c, int v) { c.core = int16_t(v); c.thread = int8_t(9 - v); });
    check([](cpu_info &c, int v) { c.thread = int8_t(v); c.cpu_number = 9 - v; });
    // Equal records must not compare as less in either position, which a strict ordering requires.
    EXPECT_FALSE(cpu_info_less(a, b));
}

TEST_F(CpuRecords, TwoPackagesWithSmt)
{
    install(machine(2, 4, 2));
    sort_cpu_info();
    Topology t = build_topology();
    ASSERT_EQ(t.packages.size(), 2u);
    for (int p = 0; p < 2; ++p) {
        const Topology::Package &pkg = t.packages[p];
        EXPECT_EQ(pkg.id(), p);
        ASSERT_EQ(pkg.all_cores.cores.size(), 4u);
        for (int c = 0; c < 4; ++c) {
            const Topology::Core &core = pkg.all_cores.cores[c];
            EXPECT_EQ(core.num_threads, 2);
            // With 8 records per package and 2 per core, package 1, core 3 starts at record 1 * 8
            // + 3 * 2 = 14.
            EXPECT_EQ(index_of(core.first_thread), p * 8 + c * 2);
            EXPECT_EQ(core.first_thread[1].thread, 1);
        }
        ASSERT_EQ(pkg.domains.size(), 1u);
        EXPECT_EQ(pkg.domains[0].cores.size(), 4u);
        // A domain refers to the same records as all_cores, not to copies of them.
        EXPECT_EQ(pkg.domains[0].cores[3].first_thread, pkg.all_cores.cores[3].first_thread);
    }
}

TEST_F(CpuRecords, HybridPackageSplitsIntoDomains)
{
    install(hybrid(4, 8));
    Topology t = build_topology();
    ASSERT_EQ(t.packages.size(), 1u);
    const auto &pkg = t.packages[0];
    EXPECT_EQ(pkg.all_cores.cores.size(), 12u);
    ASSERT_EQ(pkg.domains.size(), 2u);
    EXPECT_EQ(pkg.domains[0].cores.size(), 4u);
    EXPECT_EQ(pkg.domains[1].cores.size(), 8u);
    // The first four cores take one record apiece, so the second domain begins at record 4.
    EXPECT_EQ(index_of(pkg.domains[1].cores[0].first_thread), 4);
}

TEST_F(CpuRecords, IncompleteRecordsGiveNoTopology)
{
    install(std::vector<RecordSpec>{});
    EXPECT_TRUE(build_topology().empty());

    // First, inner and last of the 16 records: a single incomplete one empties the whole topology.
    for (int where : { 0, 5, 15 }) {
        for (int field = 0; field < 3; ++field) {
            SCOPED_TRACE(testing::Message() << "record " << where << " field " << field);
            auto specs = machine(2, 4, 2);
            install(specs);
            sort_cpu_info();
            cpu_info &r = cpu_info_window[where];
            if (field == 0)
                r.thread = -1;
            else if (field == 1)
                r.core = -1;
            else
                r.package = -1;
            // The cleared field changes the sort key, so the record may move; r must not be used
            // after this.
            sort_cpu_info();
            EXPECT_TRUE(build_topology().empty());
        }
    }
}

TEST_F(CpuRecords, L3ShareSplitsTheCacheByRecords)
{
    constexpr int32_t mib32 = 32 << 20;
    auto with_l3 = [](std::vector<RecordSpec> specs, bool unified) {
        std::vector<cpu_info> r;
        for (auto &s : specs) {
            cpu_info ci = make(s);
            ci.cache[2].id = 0;
            ci.cache[2].unified = unified;
            // Split halves of 16 MiB add up to 32 MiB, while a unified cache carries its full size
            // in both fields and must not be counted twice.
            ci.cache[2].size_data = unified ? mib32 : mib32 / 2;
            ci.cache[2].size_instruction = unified ? mib32 : mib32 / 2;
            r.push_back(ci);
        }
        return r;
    };
    auto one_package = flat_cores(8);

    for (bool unified : { true, false }) {
        install(with_l3(one_package, unified), 8);
        Topology t = build_topology();
        ASSERT_EQ(t.packages.size(), 1u);
        EXPECT_EQ(t.packages[0].all_cores.l3_share, uint64_t(mib32));
        EXPECT_EQ(t.packages[0].domains[0].l3_share, uint64_t(mib32));
    }

    auto two_nodes = one_package;
    for (int i = 4; i < 8; ++i)
        two_nodes[i].numa = 1;
    install(with_l3(two_nodes, true), 8);
    Topology t = build_topology();
    ASSERT_EQ(t.packages[0].domains.size(), 2u);
    // Each node holds 4 of the 8 records that share the cache: 32 MiB * 4 / 8 = 16 MiB.
    EXPECT_EQ(t.packages[0].domains[0].l3_share, uint64_t(mib32 / 2));
    EXPECT_EQ(t.packages[0].domains[1].l3_share, uint64_t(mib32 / 2));
    EXPECT_EQ(t.packages[0].all_cores.l3_share, uint64_t(mib32));

    // Before main records the selected CPU count, nothing is attributed.
    install(with_l3(two_nodes, true), 0);
    EXPECT_EQ(build_topology().packages[0].all_cores.l3_share, 0u);

    // A narrower window still divides by every record sharing the cache.
    install(with_l3(one_package, true), 8);
    app->cpu_count = 2;
    // Two of eight records give 32 MiB * 2 / 8 = 8 MiB.
    EXPECT_EQ(build_topology().packages[0].all_cores.l3_share, uint64_t(mib32 / 4));
}

TEST_F(CpuRecords, RestrictRebuildsOnlyWhenTheWindowMoves)
{
    install(machine(2, 4, 2), 16);
    sort_cpu_info();
    restrict_topology(make_window(0, 16));
    // The reference is kept across the rebuilds below, which change the object in place.
    Topology &t = Topology::topology();
    ASSERT_EQ(t.packages.size(), 2u);

    t.packages[0].all_cores.l3_share = 12345;       // marks this build
    restrict_topology(make_window(0, 16));
    EXPECT_EQ(t.packages[0].all_cores.l3_share, 12345u);

    restrict_topology(make_window(8, 8));
    EXPECT_EQ(num_cpus(), 8);
    EXPECT_EQ(cpu_info_window, block->cpu_info_array + 8);
    ASSERT_EQ(t.packages.size(), 1u);
    // Records 8 to 15 belong to package 1, so packages[0] now has id 1: position and id differ in
    // a narrowed window.
    EXPECT_EQ(t.packages[0].id(), 1);

    restrict_topology(make_window(8, 2));
    ASSERT_EQ(t.packages.size(), 1u);
    EXPECT_EQ(t.packages[0].all_cores.cores.size(), 1u);

    // The block mapped elsewhere (it grows): the topology must follow it,
    // even though the caller already moved the window pointer.
    restrict_topology(make_window(0, 16));
    auto *moved = static_cast<SharedMemory *>(malloc(sizeof(SharedMemory) + 16 * sizeof(cpu_info)));
    memcpy(moved, block, sizeof(SharedMemory) + 16 * sizeof(cpu_info));
    free(block);
    block = moved;
    app->shmem = moved;
    cpu_info_window = moved->cpu_info_array;
    restrict_topology(make_window(0, 16));
    ASSERT_EQ(t.packages.size(), 2u);
    // Pointers left over from the freed block would fail here; package 1 starts at record 8 of the
    // new one.
    EXPECT_EQ(t.packages[1].all_cores.cores[0].first_thread, moved->cpu_info_array + 8);
}

TEST_F(CpuRecords, TopologyHash)
{
    install(std::vector<RecordSpec>{ { 0, 0, 0, 0 }, { 1, 0, 0, 1 }, { 2, 0, 1, 0 }, { 3, 1, 0, 0 },
                                     { 4, 0, 0, 4 }, { 5, -1, -1, -1 } });
    EXPECT_EQ(cpu_topology_hash(0), 0xE6546B64u);
    EXPECT_EQ(cpu_topology_hash(1), 0xB3013E31u);
    EXPECT_EQ(cpu_topology_hash(2), 0x26CF0576u);
    EXPECT_EQ(cpu_topology_hash(3), 0x2507F139u);
    // Thread 4 hashes like thread 0, although thread 1 on the same core gives a different value.
    EXPECT_EQ(cpu_topology_hash(4), cpu_topology_hash(0));
    EXPECT_NE(cpu_topology_hash(5), cpu_topology_hash(0));
}

TEST_F(CpuRecords, PpinOfThePackage)
{
    // Lookup goes by package number, not position, and the first entry wins for the repeated
    // package 1. Package 2 has no entry and yields 0.
    app->package_ppins = { { 1, 0x1111 }, { 0, 0x2222 }, { 1, 0x3333 } };
    EXPECT_EQ(cpu_info_ppin(make({ 0, 1, 0, 0 })), 0x1111u);
    EXPECT_EQ(cpu_info_ppin(make({ 0, 0, 0, 0 })), 0x2222u);
    EXPECT_EQ(cpu_info_ppin(make({ 0, 2, 0, 0 })), 0u);
    app->package_ppins.clear();
}
