/*
 * Checks how failed threads are shown on the CPU topology, both as a map with one character per
 * core and as a written analysis. A test installs a machine of cpu_info records, marks failures
 * and compares the resulting text. The map takes failures from the worker states, the analysis
 * from a history passed in. After machine_of() worker i belongs to record i; run_in_plan() ends
 * that match, and thread numbers must then be translated through the slice records.
 */
#include "cpu_records_fixture.h"
#include "logging/logging.h"
#include "platform/platform.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class FailureMap : public CpuRecords {
protected:
    // app points into these two vectors during a test, so whoever reassigns one must store its
    // data() in app again.
    std::vector<PerThreadState> workers;
    std::vector<PerThreadState> slices;
    PerThreadState *saved_threads = nullptr;
    PerThreadState *saved_slices = nullptr;
    int saved_thread_count = 0;
    int saved_run_slices = 0;
    int saved_progress = -1, saved_log = -1;
    int capture = -1;

    void SetUp() override
    {
        CpuRecords::SetUp();
        saved_threads = app->thread_data;
        saved_slices = app->main_thread_data;
        saved_thread_count = app->thread_count;
        saved_run_slices = app->run_slice_count;
    }
    void TearDown() override
    {
        // The vectors die with the fixture, so app must stop pointing at them. The descriptors are
        // put back just when a capture is still open, as the saved values mean nothing otherwise.
        app->thread_data = saved_threads;
        app->main_thread_data = saved_slices;
        app->thread_count = saved_thread_count;
        app->run_slice_count = saved_run_slices;
        if (capture >= 0) {
            close(capture);
            progress_fd.lend(saved_progress);
            log_file_fd.lend(saved_log);
        }
        CpuRecords::TearDown();
    }
    // Gives each record one worker in sorted order, so that fail() and history() can use a
    // record's index as the thread number. Reassigning the workers also clears earlier failures.
    void machine_of(std::vector<RecordSpec> specs)
    {
        install(specs, int(specs.size()));
        sort_cpu_info();
        Topology::topology() = build_topology();
        workers.assign(specs.size(), PerThreadState{});
        app->thread_data = workers.data();
        app->thread_count = int(specs.size());
    }
    // The parent's view of a run over these slices.
    void run_in_plan(const std::vector<CpuSlice> &plan)
    {
        block->main_pid = getpid();
        slices.assign(plan.size(), PerThreadState{});
        int total = 0;
        for (size_t s = 0; s < plan.size(); ++s) {
            slices[s].slice.slice_window[0] = plan[s].starting_cpu;
            slices[s].slice.slice_window[1] = plan[s].count;
            slices[s].slice.first_thread = plan[s].starting_thread;
            slices[s].slice.slice_thread_count = plan[s].threads;
            // Threads are numbered across the whole run, so the total is the highest end of a
            // slice: threads 0-3 and 4-7 give 8, even on 16 records.
            total = std::max(total, plan[s].starting_thread + plan[s].threads);
        }
        app->main_thread_data = slices.data();
        app->run_slice_count = int(plan.size());
        workers.assign(size_t(total), PerThreadState{});
        app->thread_data = workers.data();
        app->thread_count = total;
    }
    // Slices {first record, records, threads}, thread numbers running on
    // across them as the plans number them.
    void run_in_slices(std::initializer_list<std::tuple<int, int, int>> cuts)
    {
        std::vector<CpuSlice> plan;
        int next = 0;
        for (auto [first, count, threads] : cuts) {
            // Cuts {0, 8, 4} and {8, 8, 4} start at threads 0 and 4, so thread 5 is the second of
            // its slice and runs on record 8 + 1 = 9.
            plan.push_back(CpuSlice{ first, count, next, threads });
            next += threads;
        }
        run_in_plan(plan);
    }
    // Takes a thread number, whereas fail() finds a record index, which equals the thread number
    // just after machine_of().
    void fail_thread(int t) { workers[size_t(t)].failure_time = 1000; }
    void reset_capture()
    {
        // Needed between two calls of analysis(): the next call saves the descriptors in force,
        // and would otherwise save the capture in place of the real log.
        close(capture);
        capture = -1;
        progress_fd.lend(saved_progress);
        log_file_fd.lend(saved_log);
    }
    // Marks the worker of the record with this package, core and thread.
    void fail(int package, int core, int thread)
    {
        for (int i = 0; i < num_cpus(); ++i) {
            const cpu_info *ci = cpu_info_at(i);
            if (ci->package == package && ci->core == core && ci->thread == thread)
                workers[size_t(i)].failure_time = 1000;
        }
    }
    std::string analysis(const TestDescriptor &t, const std::vector<ThreadFailureMask> &h)
    {
        saved_progress = progress_fd.get();
        saved_log = log_file_fd.get();
        capture = memfd_create("analysis", MFD_CLOEXEC);
        progress_fd.lend(-1);
        log_file_fd.lend(capture);
        app->shmem->settings.output_format = OutputFormatYaml;   // lines without time stamps
        analyze_failure_topology(&t, h);
        // pread() reads from offset 0 whatever position the writes left. Output beyond 4096 bytes
        // would be cut off.
        std::string out(4096, '\0');
        out.resize(size_t(pread(capture, out.data(), out.size(), 0)));
        return out;
    }
    // A history word per record, from (package, core, thread) -> runs.
    std::vector<ThreadFailureMask> history(const std::vector<std::tuple<int, int, int, uint64_t>> &marks)
    {
        std::vector<ThreadFailureMask> h(static_cast<size_t>(num_cpus()));
        for (auto [p, c, t, runs] : marks)
            for (int i = 0; i < num_cpus(); ++i) {
                const cpu_info *ci = cpu_info_at(i);
                if (ci->package == p && ci->core == c && ci->thread == t)
                    h[size_t(i)].low = runs;
            }
        return h;
    }
};

TEST_F(FailureMap, OneCharacterPerCore)
{
    machine_of(machine(2, 4, 2));
    EXPECT_EQ(topology_thread_map(nullptr), "") << "no failure, empty map";
    // A failing thread sets its own bit in the core's digit: thread 1 gives 1 << 1 = 2. Once both
    // threads of a core have failed, X replaces the digit.
    fail(1, 2, 1);
    EXPECT_EQ(topology_thread_map(nullptr), "....:..2.");
    fail(0, 0, 0);
    fail(0, 0, 1);
    EXPECT_EQ(topology_thread_map(nullptr), "X...:..2.");
}

TEST_F(FailureMap, ShorterPackagesArePadded)
{
    std::vector<RecordSpec> specs;
    // Package 0 gets one core fewer than package 1, so its part of the map is padded with an
    // underscore, distinct from the dot of a core without failures. With one thread per core a
    // single failure already gives X.
    for (int c = 0; c < 3; ++c)
        specs.push_back({ c, 0, c, 0, 0 });
    for (int c = 0; c < 4; ++c)
        specs.push_back({ 10 + c, 1, c, 0, 1 });
    machine_of(specs);
    fail(0, 0, 0);
    EXPECT_EQ(topology_thread_map(nullptr), "X.._:....");
}

TEST_F(FailureMap, ThreadMasksAboveNine)
{
    machine_of(machine(1, 1, 4));
    // Threads 0 and 2 give 1 + 4 = 5. All four would make 15, shown as X and not f, while threads
    // 1 and 3 give 2 + 8 = 10, shown as a.
    fail(0, 0, 0);
    fail(0, 0, 2);
    EXPECT_EQ(topology_thread_map(nullptr), "5");
    fail(0, 0, 1);
    fail(0, 0, 3);
    EXPECT_EQ(topology_thread_map(nullptr), "X");
    machine_of(machine(1, 1, 4));
    fail(0, 0, 1);
    fail(0, 0, 3);
    EXPECT_EQ(topology_thread_map(nullptr), "a");
}

TEST_F(FailureMap, AnalysisByCore)
{
    machine_of(machine(1, 4, 2));
    TestDescriptor t = {};
    // Both threads failed, but their history words 1 and 5 differ, hence "at least once". Equal
    // words, as for core 2 below, are reported as failing exactly the same way.
    EXPECT_EQ(analysis(t, history({ { 0, 1, 0, 1 }, { 0, 1, 1, 5 } })),
              "# Topology analysis:\n# - All threads of package 0 core 1 failed at least once\n");
    close(capture);
    capture = -1;
    progress_fd.lend(saved_progress);
    log_file_fd.lend(saved_log);
    EXPECT_EQ(analysis(t, history({ { 0, 2, 0, 1 }, { 0, 2, 1, 1 }, { 0, 3, 0, 1 } })),
              "# Topology analysis:\n# - All threads of package 0 core 2 failed exactly the same way\n"
              "# - Some threads of package 0 core 3 failed but some others succeeded\n");
}

// With fewer threads than CPUs per slice, thread numbers and record indices
// part after the first slice: the map must follow the slice records.
TEST_F(FailureMap, ThreadsOfLaterSlicesMapThroughThePlan)
{
    machine_of(machine(2, 4, 2));   // records 0-7 package 0, 8-15 package 1
    struct Case {
        const char *name;
        std::vector<int> failed_threads;
        const char *map;
    } cases[] = {
        { "first thread of the second slice", { 4 }, "....:1..." },
        { "its second thread", { 5 }, "....:2..." },
        { "last thread of each slice", { 3, 7 }, ".2..:.2.." },
        { "both threads of a core", { 4, 5 }, "....:X..." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Thread 4 runs on record 8. Mistaken for a record index, 4 would show up on package 0
        // core 2.
        run_in_slices({ { 0, 8, 4 }, { 8, 8, 4 } });
        for (int t : c.failed_threads)
            fail_thread(t);
        EXPECT_EQ(topology_thread_map(nullptr), c.map);
    }

    // Records no thread ran on never show, and a thread's failure never
    // lands on another record.
    run_in_slices({ { 0, 8, 1 }, { 8, 8, 1 } });
    // Thread 1 runs on record 8. Its sibling, record 9, had no worker, yet the core shows 1 and
    // not X: the map goes by the threads the core has, not by those that ran.
    fail_thread(1);
    EXPECT_EQ(topology_thread_map(nullptr), "....:1...");
}

// Machines of 16 to 1024 CPUs cut by their own slice plans: the last worker
// of a late slice shows on its own record, in the map and the analysis.
TEST_F(FailureMap, LargeMachinesFollowTheirSlicePlans)
{
    struct Case {
        int packages, cores, threads, max_cores;
        float ratio;
    } cases[] = {
        { 2, 4, 2, 0, 1.0f }, { 2, 4, 2, 1, 0.5f }, { 2, 16, 4, 0, 0.5f },
        { 4, 64, 2, 8, 0.5f }, { 2, 256, 2, 0, 0.5f }, { 2, 256, 2, 0, 1.0f },
    };
    TestDescriptor test = {};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.packages << "x" << c.cores << "x" << c.threads << " max "
                                        << c.max_cores << " ratio " << c.ratio);
        machine_of(machine(c.packages, c.cores, c.threads));
        SlicePlans plans;
        build_slice_plans(plans, c.max_cores);
        compute_slice_threads(plans, ThreadRatio{ ThreadRatio::Fraction, 0, c.ratio });
        const std::vector<CpuSlice> &plan = plans.plans[SlicePlans::Heuristic];
        ASSERT_GT(plan.size(), 1u);
        // Takes the second and the last slice, which coincide when the plan has two. The last
        // worker is the one furthest from the slice's start, where a wrong offset shows.
        for (size_t s : { size_t(1), plan.size() - 1 }) {
            const CpuSlice &slice = plan[s];
            int j = slice.threads - 1;
            run_in_plan(plan);
            fail_thread(slice.starting_thread + j);

            const cpu_info *ci = cpu_info_at(slice.starting_cpu + j);
            std::string expected;
            for (int p = 0; p < c.packages; ++p) {
                if (p)
                    expected += ':';
                // The digit is the bit of the one failing thread, at most 1 << 3 = 8. X cannot
                // occur, since the cores in these cases have at least two threads.
                for (int core = 0; core < c.cores; ++core)
                    expected += p == ci->package && core == ci->core ? char('0' + (1 << ci->thread)) : '.';
            }
            EXPECT_EQ(topology_thread_map(nullptr), expected) << "slice " << s;

            std::vector<ThreadFailureMask> h(workers.size());
            // Indexed by thread number, unlike the result of history(), whose entries go by
            // record.
            h[size_t(slice.starting_thread + j)].low = 1;
            EXPECT_EQ(analysis(test, h),
                      "# Topology analysis:\n# - Some threads of package " + std::to_string(ci->package) + " core "
                          + std::to_string(ci->core) + " failed but some others succeeded\n");
            reset_capture();
        }
    }
}

TEST_F(FailureMap, AnalysisOfLaterThreadsAndSlices)
{
    TestDescriptor t = {};
    struct Case {
        const char *name;
        int threads_per_core;
        // Each mark is package, core, thread and history word. Equal words on two of four threads
        // still read as "some threads", because the other wording needs the whole core to fail.
        std::vector<std::tuple<int, int, int, uint64_t>> marks;
        const char *line;
    } cases[] = {
        { "SMT2, second thread alone", 2, { { 0, 1, 1, 1 } },
          "# - Some threads of package 0 core 1 failed but some others succeeded\n" },
        { "SMT2, first thread alone", 2, { { 0, 1, 0, 1 } },
          "# - Some threads of package 0 core 1 failed but some others succeeded\n" },
        { "SMT4, fourth thread alone", 4, { { 0, 2, 3, 3 } },
          "# - Some threads of package 0 core 2 failed but some others succeeded\n" },
        { "SMT4, two later threads alike", 4, { { 0, 0, 2, 1 }, { 0, 0, 3, 1 } },
          "# - Some threads of package 0 core 0 failed but some others succeeded\n" },
        { "SMT4, all alike", 4, { { 0, 0, 0, 6 }, { 0, 0, 1, 6 }, { 0, 0, 2, 6 }, { 0, 0, 3, 6 } },
          "# - All threads of package 0 core 0 failed exactly the same way\n" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        machine_of(machine(1, 4, c.threads_per_core));
        EXPECT_EQ(analysis(t, history(c.marks)),
                  std::string("# Topology analysis:\n") + c.line);
        reset_capture();
    }

    // The history is per thread: a later slice's thread names its own core.
    machine_of(machine(2, 4, 2));
    run_in_slices({ { 0, 8, 4 }, { 8, 8, 4 } });
    std::vector<ThreadFailureMask> h(8);
    h[5].low = 1;                   // record 9: package 1, core 0, thread 1
    EXPECT_EQ(analysis(t, h),
              "# Topology analysis:\n# - Some threads of package 1 core 0 failed but some others succeeded\n");
}

TEST_F(FailureMap, AnalysisByPackage)
{
    machine_of(machine(2, 2, 1));
    TestDescriptor t = {};
    // The flag switches the report from cores to packages: cores 0 and 1 are not named, and the
    // differing history words 1 and 2 leave no trace in the text.
    t.flags = TestFlagFailuresByPackage;
    EXPECT_EQ(analysis(t, history({ { 0, 0, 0, 1 }, { 1, 1, 0, 2 } })),
              "# Topology analysis:\n# - Failure detected on multiple packages:\n"
              "#   - Package 0 failed\n#   - Package 1 failed\n");
}

} // namespace
