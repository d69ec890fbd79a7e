/*
 * Checks how the CPUs of a window are cut into slices under three plans, and how many threads
 * those slices get. The fixture installs made-up CPU records, sorts them, builds the topology and
 * then computes the plans; this order matters because the later steps work on what the earlier
 * ones left behind. Most tests compare the resulting {start, count} pairs, while the thread counts
 * are first tried on hand-written plans.
 */
#include "cpu_records_fixture.h"
#include "platform/slice_plans.h"

#include <string>

namespace {
using Slices = std::vector<std::pair<int, int>>;     // {starting_cpu, count}

// Drops the thread fields, so that the tests compare CPU ranges alone.
Slices cuts(const std::vector<CpuSlice> &plan)
{
    Slices s;
    for (const CpuSlice &c : plan)
        s.emplace_back(c.starting_cpu, c.count);
    return s;
}

class SlicePlanning : public CpuRecords {
protected:
    SlicePlans plans;

    // A max of 0 means that no explicit maximum is given. A test may call this repeatedly, as each
    // call replaces the records, the topology and the plans.
    void plan(const std::vector<RecordSpec> &specs, int max)
    {
        install(specs);
        sort_cpu_info();
        Topology::topology() = build_topology();
        plans = {};
        build_slice_plans(plans, max);
    }
    Slices fullsocket() const { return cuts(plans.plans[SlicePlans::FullSocket]); }
    Slices core_groups() const { return cuts(plans.plans[SlicePlans::CoreGroups]); }
    Slices heuristic() const { return cuts(plans.plans[SlicePlans::Heuristic]); }

    // Every plan covers the window exactly once, in order, without empty slices.
    void check_invariants() const
    {
        for (const auto &p : plans.plans) {
            // next is where the following slice must start. For {0,7}, {7,7}, {14,6} it goes 0, 7,
            // 14, 20, and the last value must equal the CPU count.
            int next = 0;
            for (const CpuSlice &s : p) {
                EXPECT_EQ(s.starting_cpu, next);
                EXPECT_GE(s.count, 1);
                next = s.starting_cpu + s.count;
            }
            EXPECT_EQ(next, num_cpus());
        }
        // A higher plan index means an equal or finer cut, so the number of slices may not fall
        // from one plan to the next.
        EXPECT_GE(plans.plans[2].size(), plans.plans[1].size());
        EXPECT_GE(plans.plans[1].size(), plans.plans[0].size());
    }
};

// Records from which build_topology makes an empty topology, as FlatCutWithoutTopology asserts.
std::vector<RecordSpec> no_topology(int n)
{
    std::vector<RecordSpec> v;
    for (int i = 0; i < n; ++i)
        v.push_back({ i, 0, i, -1 });
    return v;
}
} // namespace

TEST_F(SlicePlanning, FlatCutWithoutTopology)
{
    // The CPUs are spread evenly over the fewest slices that respect max: 20 CPUs with max 8 need
    // 3 slices and give 7, 7, 6 rather than 8, 8, 4. With max 0 even 200 CPUs stay in one slice.
    struct Case {
        int cpus, max;
        Slices expected;
    } cases[] = {
        { 6, 0, { { 0, 6 } } },
        { 20, 8, { { 0, 7 }, { 7, 7 }, { 14, 6 } } },
        { 33, 32, { { 0, 17 }, { 17, 16 } } },
        { 32, 32, { { 0, 32 } } },
        { 1, 1, { { 0, 1 } } },
        { 5, 1, { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 1 } } },
        { 200, 0, { { 0, 200 } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cpus << " CPUs, max " << c.max);
        plan(no_topology(c.cpus), c.max);
        ASSERT_TRUE(Topology::topology().empty());
        EXPECT_EQ(fullsocket(), c.expected);
        EXPECT_EQ(core_groups(), c.expected);
        EXPECT_EQ(heuristic(), c.expected);
        check_invariants();
    }
}

TEST_F(SlicePlanning, FewCpusPerPackageUseTheFlatCut)
{
    // Three CPUs per package are joined into one slice across the package border; the eight per
    // package in TwoPackagesWithSmt are split, also with max 0.
    plan(machine(2, 3, 1), 0);
    ASSERT_EQ(Topology::topology().packages.size(), 2u);
    EXPECT_EQ(fullsocket(), (Slices{ { 0, 6 } }));
    EXPECT_EQ(heuristic(), (Slices{ { 0, 6 } }));

    // An explicit maximum always cuts by topology.
    plan(machine(2, 3, 1), 2);
    // The maximum of 2 only affects the heuristic plan. The other two cut at the package border
    // and keep 3 CPUs together.
    EXPECT_EQ(fullsocket(), (Slices{ { 0, 3 }, { 3, 3 } }));
    EXPECT_EQ(core_groups(), (Slices{ { 0, 3 }, { 3, 3 } }));
    EXPECT_EQ(heuristic(), (Slices{ { 0, 2 }, { 2, 1 }, { 3, 2 }, { 5, 1 } }));
    check_invariants();
}

TEST_F(SlicePlanning, TwoPackagesWithSmt)
{
    plan(machine(2, 4, 2), 0);
    EXPECT_EQ(fullsocket(), (Slices{ { 0, 8 }, { 8, 8 } }));
    EXPECT_EQ(core_groups(), (Slices{ { 0, 8 }, { 8, 8 } }));
    EXPECT_EQ(heuristic(), (Slices{ { 0, 8 }, { 8, 8 } }));

    // Threads of a core stay together when cores are counted.
    plan(machine(2, 4, 2), 3);
    // The maximum counts cores, not CPUs: 4 cores with max 3 make two chunks of 2 cores, and each
    // chunk has 4 CPUs.
    EXPECT_EQ(heuristic(), (Slices{ { 0, 4 }, { 4, 4 }, { 8, 4 }, { 12, 4 } }));
    check_invariants();
}

TEST_F(SlicePlanning, HybridDomainsGetTheirOwnSlices)
{
    plan(hybrid(4, 8), 0);
    EXPECT_EQ(fullsocket(), (Slices{ { 0, 12 } }));
    EXPECT_EQ(core_groups(), (Slices{ { 0, 4 }, { 4, 8 } }));
    EXPECT_EQ(heuristic(), (Slices{ { 0, 4 }, { 4, 8 } }));

    plan(hybrid(4, 8), 3);
    // Each domain is divided on its own: 4 with max 3 gives 2, 2 and 8 gives 3, 3, 2. No slice
    // crosses the border at CPU 4.
    EXPECT_EQ(heuristic(), (Slices{ { 0, 2 }, { 2, 2 }, { 4, 3 }, { 7, 3 }, { 10, 2 } }));
    check_invariants();
}

TEST_F(SlicePlanning, LargeDomainsAreCutEvenly)
{
    // The chunk size is the core count divided by the number of chunks, rounded up: 65 cores with
    // max 32 need 3 chunks of at most 22, so 22, 22, 21. With max 0 the cut still happens for 40
    // cores but not for 32.
    struct Case {
        int cores, max;
        std::vector<int> chunk_cores;
    } cases[] = {
        { 65, 32, { 22, 22, 21 } },
        { 64, 32, { 32, 32 } },
        { 60, 32, { 30, 30 } },
        { 60, 0, { 30, 30 } },
        { 40, 0, { 20, 20 } },
        { 32, 0, { 32 } },
        { 100, 48, { 34, 34, 32 } },
        { 7, 2, { 2, 2, 2, 1 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cores << " cores, max " << c.max);
        plan(flat_cores(c.cores), c.max);
        // Size does not split a core group, not even 100 cores with max 48.
        EXPECT_EQ(core_groups(), (Slices{ { 0, c.cores } }));
        Slices expected;
        // Cores can be added up as CPU positions because flat_cores gives one CPU per core.
        int start = 0;
        for (int n : c.chunk_cores) {
            expected.emplace_back(start, n);
            start += n;
        }
        EXPECT_EQ(heuristic(), expected);
        check_invariants();
    }
}

TEST_F(SlicePlanning, ChunksEndAtModuleBoundaries)
{
    auto two_modules = flat_cores(8);
    for (auto &r : two_modules)
        r.module = r.core / 4;
    plan(two_modules, 3);
    // Chunks of 3 would end inside a module, so the first grows to take in core 3 as well. Keeping
    // a module whole wins over the maximum.
    EXPECT_EQ(heuristic(), (Slices{ { 0, 4 }, { 4, 4 } }));

    // Unknown module numbers do not glue cores together.
    auto unknown = flat_cores(8);
    for (auto &r : unknown)
        r.module = -1;
    plan(unknown, 3);
    EXPECT_EQ(heuristic(), (Slices{ { 0, 3 }, { 3, 3 }, { 6, 2 } }));
    check_invariants();
}

TEST_F(SlicePlanning, DeselectedPackageGivesNoSlice)
{
    // Only package 1 left in the window after a CPU selection.
    auto specs = machine(2, 4, 1);
    // The first four specs belong to package 0 and are dropped. Slice starts are positions in the
    // window, so package 1 then begins at 0.
    std::vector<RecordSpec> kept(specs.begin() + 4, specs.end());
    plan(kept, 0);
    EXPECT_EQ(fullsocket(), (Slices{ { 0, 4 } }));
    EXPECT_EQ(heuristic(), (Slices{ { 0, 4 } }));
    check_invariants();
}

TEST_F(SlicePlanning, ThreadsPerSlice)
{
    auto threads_of = [](const std::vector<CpuSlice> &p) {
        std::vector<std::pair<int, int>> v;
        for (const CpuSlice &s : p)
            v.emplace_back(s.starting_thread, s.threads);
        return v;
    };
    auto fraction = [](float f) { return ThreadRatio{ ThreadRatio::Fraction, 0, f }; };
    auto delta = [](int d) { return ThreadRatio{ ThreadRatio::Delta, d, 1.0f }; };

    SlicePlans p;
    // All three plans are alike here, so the returned total does not depend on which plan wins.
    for (auto &plan : p.plans)
        plan = { CpuSlice{ 0, 3, 0, 0 }, CpuSlice{ 3, 10, 0, 0 } };
    // 3 x 0.5 is cut down to 1 and 10 x 0.5 is 5. The second slice starts at thread 1, right after
    // the threads of the first.
    EXPECT_EQ(compute_slice_threads(p, fraction(0.5f)), 1 + 5);
    EXPECT_EQ(threads_of(p.plans[0]), (std::vector<std::pair<int, int>>{ { 0, 1 }, { 1, 5 } }));
    // 3 - 4 would be negative and is raised to 1, since a slice gets at least one thread; 10 - 4
    // is 6.
    EXPECT_EQ(compute_slice_threads(p, delta(-4)), 1 + 6);
    EXPECT_EQ(threads_of(p.plans[2]), (std::vector<std::pair<int, int>>{ { 0, 1 }, { 1, 6 } }));
    EXPECT_EQ(compute_slice_threads(p, fraction(1.0f)), 13);
    EXPECT_EQ(threads_of(p.plans[1]), (std::vector<std::pair<int, int>>{ { 0, 3 }, { 3, 10 } }));
    // Single precision: 10 x 0.7f rounds to 7.0f (in double it would truncate to 6).
    EXPECT_EQ(compute_slice_threads(p, fraction(0.7f)), 2 + 7);
    EXPECT_EQ(compute_slice_threads(p, fraction(0.01f)), 2);

    // The largest total wins, whichever plan gives it.
    plan(flat_cores(4), 1);
    // The full-socket plan has one slice with 4 - 3 = 1 thread. The heuristic plan has four slices
    // of one CPU, each raised to 1 thread, and its total of 4 is returned.
    EXPECT_EQ(compute_slice_threads(plans, delta(-3)), 4);
    EXPECT_EQ(threads_of(plans.plans[SlicePlans::FullSocket]), (std::vector<std::pair<int, int>>{ { 0, 1 } }));
    EXPECT_EQ(threads_of(plans.plans[SlicePlans::Heuristic]),
              (std::vector<std::pair<int, int>>{ { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 } }));
    EXPECT_EQ(compute_slice_threads(plans, fraction(1.0f)), 4);

    // Without slices the total is still 1, not 0.
    SlicePlans empty;
    EXPECT_EQ(compute_slice_threads(empty, fraction(1.0f)), 1);
}
