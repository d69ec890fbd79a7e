#include "cpu_records_fixture.h"
#include "logging/logging.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

class FailureMap : public CpuRecords {
protected:
    std::vector<PerThreadState> workers;
    PerThreadState *saved_threads = nullptr;
    int saved_thread_count = 0;
    int saved_progress = -1, saved_log = -1;
    int capture = -1;

    void SetUp() override
    {
        CpuRecords::SetUp();
        saved_threads = app->thread_data;
        saved_thread_count = app->thread_count;
    }
    void TearDown() override
    {
        app->thread_data = saved_threads;
        app->thread_count = saved_thread_count;
        if (capture >= 0) {
            close(capture);
            progress_fd = saved_progress;
            log_file_fd = saved_log;
        }
        CpuRecords::TearDown();
    }
    void machine_of(std::vector<RecordSpec> specs)
    {
        install(specs, int(specs.size()));
        sort_cpu_info();
        Topology::topology() = build_topology();
        workers.assign(specs.size(), PerThreadState{});
        app->thread_data = workers.data();
        app->thread_count = int(specs.size());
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
        saved_progress = progress_fd;
        saved_log = log_file_fd;
        capture = memfd_create("analysis", MFD_CLOEXEC);
        progress_fd = -1;
        log_file_fd = capture;
        app->shmem->output_format = OutputFormatYaml;   // lines without time stamps
        analyze_failure_topology(&t, h);
        std::string out(4096, '\0');
        out.resize(size_t(pread(capture, out.data(), out.size(), 0)));
        return out;
    }
    // A history word per record, from (package, core, thread) -> runs.
    std::vector<ThreadFailureMask> history(std::initializer_list<std::tuple<int, int, int, uint64_t>> marks)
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
    fail(1, 2, 1);
    EXPECT_EQ(topology_thread_map(nullptr), "....:..2.");
    fail(0, 0, 0);
    fail(0, 0, 1);
    EXPECT_EQ(topology_thread_map(nullptr), "X...:..2.");
}

TEST_F(FailureMap, ShorterPackagesArePadded)
{
    std::vector<RecordSpec> specs;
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
    EXPECT_EQ(analysis(t, history({ { 0, 1, 0, 1 }, { 0, 1, 1, 5 } })),
              "# Topology analysis:\n# - All threads of package 0 core 1 failed at least once\n");
    close(capture);
    capture = -1;
    progress_fd = saved_progress;
    log_file_fd = saved_log;
    EXPECT_EQ(analysis(t, history({ { 0, 2, 0, 1 }, { 0, 2, 1, 1 }, { 0, 3, 0, 1 } })),
              "# Topology analysis:\n# - All threads of package 0 core 2 failed exactly the same way\n"
              "# - Some threads of package 0 core 3 failed but some others succeeded\n");
}

TEST_F(FailureMap, AnalysisByPackage)
{
    machine_of(machine(2, 2, 1));
    TestDescriptor t = {};
    t.flags = TestFlagFailuresByPackage;
    EXPECT_EQ(analysis(t, history({ { 0, 0, 0, 1 }, { 1, 1, 0, 2 } })),
              "# Topology analysis:\n# - Failure detected on multiple packages:\n"
              "#   - Package 0 failed\n#   - Package 1 failed\n");
}

} // namespace
