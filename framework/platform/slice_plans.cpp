// How the selected CPUs are cut into slices, one test child per slice.
#include "platform/slice_plans.h"
#include "platform/topology.h"

#include <algorithm>

namespace {
// Ignores the topology: every plan gets the same contiguous slices, none longer than `max` CPUs.
// Needs n and max of at least 1. For n = 10 and max = 4, slices is 3 and per is 4, which gives
// CPUs 0-3, 4-7 and 8-9.
void flat_cut(SlicePlans &plans, int n, int max)
{
    std::vector<CpuSlice> cut;
    int slices = (n - 1) / max + 1;
    int per = (n + slices - 1) / slices;
    int start = 0;
    for (; start < n - per; start += per)
        cut.push_back(CpuSlice{ start, per, 0, 0 });
    // start is still below n here, so the last slice takes the remainder and is never empty.
    cut.push_back(CpuSlice{ start, n - start, 0, 0 });
    for (auto &p : plans.plans)
        p = cut;
}

CpuSlice slice_of_cores(const Topology::Core *a, const Topology::Core *b)
{
    // Slices hold offsets into the window, not CPU numbers, so the records from a to b must lie
    // next to each other.
    int start = int(a->first_thread - cpu_info_window);
    int end = int(b->first_thread + b->num_threads - cpu_info_window);
    return CpuSlice{ start, end - start, 0, 0 };
}

// Chunks of about `max` cores that do not end in the middle of a module.
void cut_domain(std::vector<CpuSlice> &out, const Topology::Domain &d, int max)
{
    const std::vector<Topology::Core> &cores = d.cores;
    int n = int(cores.size());
    int k = (n + max - 1) / max;
    int c = (n + k - 1) / k;
    if (c >= n) {
        out.push_back(slice_of_cores(&cores.front(), &cores.back()));
        return;
    }
    auto same_module = [](const Topology::Core &x, const Topology::Core &y) {
        // An unknown module number says nothing about sharing.
        return x.first_thread->module >= 0 && x.first_thread->module == y.first_thread->module;
    };
    int next = 0;
    while (true) {
        int first = next;
        int last = first + c - 1;
        // With c = 3 and two cores per module, the chunk 0-2 grows to 0-3, because core 3 shares
        // core 2's module.
        while (last + 1 < n && same_module(cores[last + 1], cores[last]))
            ++last;
        out.push_back(slice_of_cores(&cores[first], &cores[last]));
        next = last + 1;
        // Another chunk is cut only while more than c cores remain, which keeps `last` inside the
        // array on the next pass.
        if (n - next > c)
            continue;
        if (next < n)
            out.push_back(slice_of_cores(&cores[next], &cores.back()));
        return;
    }
}
} // namespace

void build_slice_plans(SlicePlans &plans, int max_cores_per_slice)
{
    int n = selected_cpu_count();
    const Topology &topo = Topology::topology();
    int max = max_cores_per_slice;
    if (n <= 0)
        return;
    if (topo.empty()) {
        if (max == 0) {
            for (auto &p : plans.plans)
                p = { CpuSlice{ 0, n, 0, 0 } };
        } else {
            flat_cut(plans, n, max);
        }
        return;
    }
    if (max == 0) {
        max = 32;
        // Integer division: 7 CPUs on 2 packages give 3 and are cut flat. An explicit limit skips
        // this test.
        if (n / int(topo.packages.size()) <= 3) {
            flat_cut(plans, n, max);
            return;
        }
    }

    // The plans are appended to here, while the flat cuts overwrite them, so they must arrive
    // empty.
    for (const Topology::Package &pkg : topo.packages) {
        const auto &all = pkg.all_cores.cores;
        if (all.empty())
            continue;
        plans.plans[SlicePlans::FullSocket].push_back(slice_of_cores(&all.front(), &all.back()));
        for (const Topology::Domain &d : pkg.domains) {
            if (d.cores.empty())
                continue;
            plans.plans[SlicePlans::CoreGroups].push_back(slice_of_cores(&d.cores.front(), &d.cores.back()));
            cut_domain(plans.plans[SlicePlans::Heuristic], d, max);
        }
    }
}

// Numbers the threads consecutively within a plan, starting again at 0 for the next, and returns
// the largest plan total. With a delta of -2, slices of 4 and 2 CPUs get 2 and 1 threads, starting
// at 0 and 2.
int compute_slice_threads(SlicePlans &plans, ThreadRatio ratio)
{
    int best = 1;
    for (auto &p : plans.plans) {
        int total = 0;
        for (CpuSlice &s : p) {
            int t;
            if (ratio.kind == ThreadRatio::Delta)
                t = s.count + ratio.delta;
            else
                t = int(float(s.count) * ratio.fraction);
            if (t <= 0)
                t = 1;
            s.starting_thread = total;
            s.threads = t;
            total += t;
        }
        best = std::max(best, total);
    }
    return best;
}
