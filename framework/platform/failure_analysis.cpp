// Relating a test's failures to the machine's topology: the one-character-
// per-core failure map of the reports and the verbal analysis after retests.
#include "platform/failure_analysis.h"
#include "platform/topology.h"
#include "app_state.h"
#include "slice_threads.h"

#include <algorithm>
#include <stdarg.h>
#include <stdio.h>

// The worker thread that ran on a record, or -1.
static int thread_of(const std::vector<int> &threads, const cpu_info *ci)
{
    // The record's position in the window serves as the index, so ci must point into that window
    // and not to a copy of a record.
    ptrdiff_t i = ci - cpu_info_window;
    return i >= 0 && size_t(i) < threads.size() ? threads[size_t(i)] : -1;
}

static bool record_thread_failed(const std::vector<int> &threads, const cpu_info *ci)
{
    int t = thread_of(threads, ci);
    // The sign test comes first because a record without a thread has no entry in thread_data.
    return t >= 0 && app->thread_data[t].failure_time > 0;
}

// Builds one string per package, joined by ':', with a character per core, and returns an empty
// string if no thread failed. A failure of every thread shows as 'X', none as '.', and a partial
// one as a digit or letter that encodes which threads failed.
std::string format_topology_map(const Topology &topology, const TestDescriptor *)
{
    if (topology.empty())
        return {};
    size_t width = 0;
    for (const Topology::Package &p : topology.packages)
        width = std::max(width, p.all_cores.cores.size());

    const std::vector<int> threads = threads_by_cpu_index();
    bool any = false;
    std::string out;
    for (size_t pi = 0; pi < topology.packages.size(); ++pi) {
        const Topology::Package &p = topology.packages[pi];
        // All packages get the width of the largest one; positions without a core keep the '_'.
        std::string s(width, '_');
        for (size_t j = 0; j < p.all_cores.cores.size(); ++j) {
            const Topology::Core &core = p.all_cores.cores[j];
            unsigned bits = 0;
            int64_t failed = 0;
            for (int64_t t = 0; t < core.num_threads; ++t) {
                const cpu_info *ci = core.first_thread + t;
                if (record_thread_failed(threads, ci)) {
                    // One bit per thread number within the core. The mask keeps the shift valid
                    // even for an unknown thread of -1, which lands on bit 31.
                    bits |= 1u << (ci->thread & 31);
                    ++failed;
                }
            }
            if (failed == 0)
                s[j] = '.';
            else if (failed == core.num_threads)
                s[j] = 'X';
            else
                s[j] = char(bits < 10 ? '0' + bits : 'a' + (bits - 10));
            any |= failed != 0;
        }
        if (pi)
            out += ':';
        out += s;
    }
    return any ? out : std::string();
}

std::string topology_thread_map(const TestDescriptor *test)
{
    return format_topology_map(Topology::topology(), test);
}

static const ThreadFailureMask &history_of(const std::vector<ThreadFailureMask> &history,
                                           const std::vector<int> &threads, const cpu_info *ci)
{
    // A static object, so the returned reference stays valid. It stands for "no failures" when a
    // record had no thread or the history is too short, which spares callers a check.
    static const ThreadFailureMask none;
    int t = thread_of(threads, ci);
    return t >= 0 && size_t(t) < history.size() ? history[size_t(t)] : none;
}

static bool is_zero(const ThreadFailureMask &m) { return m.low == 0 && m.high == 0; }
static bool same(const ThreadFailureMask &a, const ThreadFailureMask &b) { return a.low == b.low && a.high == b.high; }

// One line of the analysis, printf-style.
static void add_line(std::vector<std::string> &lines, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void add_line(std::vector<std::string> &lines, const char *fmt, ...)
{
    char buffer[160];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 159 characters plus the terminator, never written past the buffer.
    vsnprintf(buffer, sizeof(buffer), fmt, ap);
    va_end(ap);
    lines.emplace_back(buffer);
}

// Reports either by package or by core, depending on a flag of the test. The history is indexed by
// thread number, so each record is first mapped to the thread that ran on it. An empty topology
// yields no lines, not even the heading.
std::vector<std::string> failure_topology_analysis(const TestDescriptor *test,
                                                   const std::vector<ThreadFailureMask> &history)
{
    std::vector<std::string> lines;
    const Topology &topology = Topology::topology();
    if (topology.empty())
        return lines;
    lines.emplace_back("# Topology analysis:");
    const std::vector<int> threads = threads_by_cpu_index();

    if (test->flags & TestFlagFailuresByPackage) {
        // With one package there is nothing to tell apart, so the line is written without looking
        // at the history.
        if (topology.packages.size() == 1) {
            add_line(lines, "# - Failures localised to package %d", topology.packages[0].id());
            return lines;
        }
        std::vector<int> marked;
        for (const Topology::Package &p : topology.packages) {
            bool failed = false;
            for (const Topology::Core &c : p.all_cores.cores)
                for (int64_t t = 0; t < c.num_threads; ++t)
                    failed |= !is_zero(history_of(history, threads, c.first_thread + t));
            if (failed)
                marked.push_back(p.id());
        }
        if (marked.size() == 1) {
            add_line(lines, "# - Failures localised to package %d", marked[0]);
            return lines;
        }
        add_line(lines, "# - Failure detected on multiple packages:");
        for (int id : marked)
            add_line(lines, "#   - Package %d failed", id);
        return lines;
    }

    for (size_t i = 0; i < topology.packages.size(); ++i) {
        const Topology::Package &p = topology.packages[i];
        for (size_t j = 0; j < p.all_cores.cores.size(); ++j) {
            const Topology::Core &c = p.all_cores.cores[j];
            // The first thread's record is read next, so a core without threads has to be skipped.
            if (c.num_threads <= 0)
                continue;
            // A copy, because the loop replaces it with the first nonzero mask it meets.
            ThreadFailureMask reference = history_of(history, threads, c.first_thread);
            bool all_same = true, all_failed = true;
            for (int64_t t = 0; t < c.num_threads; ++t) {
                const ThreadFailureMask &m = history_of(history, threads, c.first_thread + t);
                // Compare first: a later thread that alone failed differs from
                // the clean reference it met.
                all_same &= same(m, reference);
                all_failed &= !is_zero(m);
                if (is_zero(reference) && !is_zero(m))
                    reference = m;
            }
            // Still zero after the loop means that no thread of this core failed, so it gets no
            // line.
            if (is_zero(reference))
                continue;
            // The order of the cases matters: a lone thread also satisfies all_same, and all_same
            // with a nonzero reference implies all_failed, so the narrower statement is tested
            // first. The numbers printed are positions in the topology, whereas the package lines
            // above print id().
            if (c.num_threads == 1)
                add_line(lines, "# - Only thread of package %zu core %zu", i, j);
            else if (all_same)
                add_line(lines, "# - All threads of package %zu core %zu failed exactly the same way", i, j);
            else if (all_failed)
                add_line(lines, "# - All threads of package %zu core %zu failed at least once", i, j);
            else
                add_line(lines, "# - Some threads of package %zu core %zu failed but some others succeeded", i, j);
        }
    }
    // Holds just the heading when no core had a failure.
    return lines;
}
