/*
 * Checks the choice of a test's duration and loop limit, and how the background scan spaces its
 * tests. The fixtures swap in an ApplicationState of their own for the program's. The scan cases
 * also replace the clock, sleep and load hooks, so that hours of waiting pass at once, and keep
 * the state file in a temporary directory. A typical one opens the state, sets stamps or loads,
 * waits, and then looks at the recorded sleeps.
 */
#include "app_state.h"
#include "main_loop.h"
#include "shmem.h"
#include "test_seams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

struct LoopState : ::testing::Test {
    ApplicationState *saved;
    void SetUp() override
    {
        saved = app;
        app = new ApplicationState;
    }
    void TearDown() override
    {
        delete app;
        app = saved;
    }
};

TEST_F(LoopState, DurationChoice)
{
    // In the last row a negative test_time gives the default of 1000, not the desired 700.
    struct Case { int test_time, entry, desired, min, max; bool force; int expected; };
    const Case cases[] = {
        { 0, 0, 500, 1000, 0, false, 1000 },        // raised to the minimum
        { 200, 0, 500, 1000, 0, true, 200 },        // --force-test-time wins
        { 5000, 300, 0, 0, 0, false, 300 },         // the entry's own duration
        { 0, 0, 0, 0, 0, false, 1000 },             // default
        { 0, 0, -1, 0, 0, false, 1000 },            // one iteration, 1 s deadline
        { 9000, 0, 0, 0, 4000, false, 4000 },       // lowered to the maximum
        { 9000, 0, 0, 5000, 4000, false, 5000 },    // the minimum wins over the maximum
        { -5, 0, 700, 0, 0, false, 1000 },
    };
    for (const Case &c : cases) {
        TestDescriptor t = {};
        t.desired_duration = c.desired;
        t.minimum_duration = c.min;
        t.maximum_duration = c.max;
        app->test_time = c.test_time;
        app->force_test_time = c.force;
        TestRunEntry e = { &t, -1, c.entry };
        EXPECT_EQ(choose_test_duration(e), c.expected)
            << c.test_time << "/" << c.entry << "/" << c.desired << "/" << c.min << "/" << c.max;
    }
}

TEST_F(LoopState, LoopLimit)
{
    // A nonzero max_loop comes first, so { 5, -1, 7 } gives 5. Without it, a desired duration of
    // -1 or a fracture count of -1 gives -1, and a fracture count of 7 gives 7. With all three at
    // 0 the limit is 40 and the automatic flag is set.
    struct Case { int max_loop, desired, fracture, expected; bool autof; };
    const Case cases[] = {
        { 0, 0, 0, 40, true },
        { 0, -1, 0, -1, false },
        { 0, 1000, 7, 7, false },
        { 0, 1000, -1, -1, false },
        { 5, -1, 7, 5, false },
        { 2147483647, 0, 0, 2147483647, false },
    };
    for (const Case &c : cases) {
        TestDescriptor t = {};
        t.desired_duration = c.desired;
        t.fracture_loop_count = c.fracture;
        app->max_test_loop_count = c.max_loop;
        // Has no value yet: choose_loop_limit must set it in each case, also when the answer is
        // false.
        bool autof;
        EXPECT_EQ(choose_loop_limit(&t, &autof), c.expected);
        EXPECT_EQ(autof, c.autof);
    }
}

// The background scan with an injected clock, sleep and load.
struct ScanFixture : LoopState {
    static inline int64_t clock_ns;
    static inline std::vector<int64_t> sleeps;
    static inline std::vector<float> loads;
    static inline bool interrupt_next;
    BackgroundScanHooks saved_hooks;
    char dir[64];

    void SetUp() override
    {
        LoopState::SetUp();
        app->cpu_count = 1;
        create_shared_memory();
        app->shmem->settings.output_format = OutputFormatNone;
        app->shmem->settings.verbosity = -1;
        saved_hooks = background_scan_hooks;
        // One million seconds, so that a stamp a day (86,400 s) back is still positive.
        clock_ns = int64_t(1000000) * 1000000000;
        sleeps.clear();
        loads.clear();
        interrupt_next = false;
        background_scan_hooks.now_ns = [] { return clock_ns; };
        background_scan_hooks.sleep_ns = [](int64_t ns) {
            sleeps.push_back(ns);
            clock_ns += ns;
            return !interrupt_next;
        };
        background_scan_hooks.read_load = [] {
            // With no loads left the machine looks endlessly busy, so a case that gives too few
            // waits on instead of passing as idle.
            float l = loads.empty() ? INFINITY : loads.front();
            if (!loads.empty())
                loads.erase(loads.begin());
            return l;
        };
        strcpy(dir, "/tmp/velmora-scan-XXXXXX");
        ASSERT_TRUE(mkdtemp(dir));
        chmod(dir, 0700);
        setenv("RUNTIME_DIRECTORY", dir, 1);
        forget_background_scan_directory();
    }
    void TearDown() override
    {
        background_scan_hooks = saved_hooks;
        forget_background_scan_directory();
        unsetenv("RUNTIME_DIRECTORY");
        // rmdir needs an empty directory, so the state file goes first; where none was made,
        // unlink just fails.
        std::string f = std::string(dir) + "/timestamps";
        unlink(f.c_str());
        rmdir(dir);
        munmap(app->shmem, app->shmem_size);
        LoopState::TearDown();
    }
};

TEST_F(ScanFixture, StateFileLayoutAndFirstWait)
{
    open_background_scan_state();
    std::string path = std::string(dir) + "/timestamps";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 8 bytes of header and 24 stamps of 8 bytes: 8 + 192 = 200.
    EXPECT_EQ(st.st_size, 200);
    ASSERT_EQ(app->scan_timestamp_count, 24u);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(int64_t(app->scan_timestamps[i]), clock_ns - 86400 * int64_t(1000000000));

    // 24 stamps a day old: a short 300 s +/- 30 s wait, then the load check.
    loads = { 0.1f };
    EXPECT_TRUE(background_scan_wait());
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_GE(sleeps[0], 270 * int64_t(1000000000));
    EXPECT_LE(sleeps[0], 330 * int64_t(1000000000));
    EXPECT_FLOAT_EQ(app->idle_threshold, 0.2f);

    int fd = open(path.c_str(), O_RDONLY);
    uint32_t word;
    ASSERT_EQ(pread(fd, &word, 4, 0), 4);
    EXPECT_EQ(word, 1u);
    // The stamps start after the 8-byte header. Nothing but the sleep moved the clock, so clock_ns
    // - sleeps[0] is the time at which the wait began.
    uint64_t newest;
    ASSERT_EQ(pread(fd, &newest, 8, 8), 8);
    EXPECT_EQ(int64_t(newest), clock_ns - sleeps[0]) << "entry 0 is the start of the wait";
    close(fd);
}

TEST_F(ScanFixture, BusyMachineWaitsUntilForced)
{
    open_background_scan_state();
    // A load of 5.0 stays above even the final threshold of 0.8. Twelve hours are 43,200 s, which
    // at 270 to 330 s a sleep makes about 131 to 160 checks: inside the bounds of 100 and 170, and
    // fewer than the 200 loads given.
    loads = std::vector<float>(200, 5.0f);
    EXPECT_TRUE(background_scan_wait());
    // Every check sleeps about 5 minutes; the 12-hour rule forces a test.
    EXPECT_GT(sleeps.size(), 100u);
    EXPECT_LT(sleeps.size(), 170u);
    EXPECT_FLOAT_EQ(app->idle_threshold, 0.8f);
}

TEST_F(ScanFixture, RecentTestsMakeALongWait)
{
    open_background_scan_state();
    // Pretend 24 tests ran within the last hour.
    for (int i = 0; i < 24; ++i)
        app->scan_timestamps[i] = uint64_t(clock_ns - int64_t(i + 1) * 60 * 1000000000LL);
    loads = { 0.0f };
    EXPECT_TRUE(background_scan_wait());
    ASSERT_EQ(sleeps.size(), 1u);
    // From entry 0, one minute old, to entry 23, 24 minutes old, are 23 minutes or 1380 s. That
    // gives a base of 86700 - 1380 = 85320 s, and a sleep between 85020 and 85620 s.
    int64_t elapsed = 23 * 60 * 1000000000LL;
    int64_t base = 86700 * 1000000000LL - elapsed;
    EXPECT_GE(sleeps[0], base - 300 * 1000000000LL);
    EXPECT_LE(sleeps[0], base + 300 * 1000000000LL);
}

TEST_F(ScanFixture, StateSurvivesInTheFile)
{
    open_background_scan_state();
    loads = { 0.0f };
    EXPECT_TRUE(background_scan_wait());
    uint64_t newest = app->scan_timestamps[0];
    open_background_scan_state();       // a later run
    EXPECT_EQ(app->scan_timestamps[0], newest);
}

TEST_F(ScanFixture, InterruptedWaitStopsTheLoop)
{
    open_background_scan_state();
    interrupt_next = true;
    EXPECT_FALSE(background_scan_wait());
}

TEST_F(ScanFixture, StampsFromBeforeARebootAreStale)
{
    open_background_scan_state();
    // An hour ahead of the clock, as old stamps look to a clock that started again from a lower
    // value.
    for (int i = 0; i < 24; ++i)
        app->scan_timestamps[i] = uint64_t(clock_ns + 1000000000LL * 3600);
    uint64_t *first = app->scan_timestamps;
    open_background_scan_state();
    // The first mapping still exists here, so a new one cannot get the same address.
    EXPECT_NE(app->scan_timestamps, first) << "mapped again from the file";
    for (int i = 0; i < 24; ++i)
        EXPECT_LT(int64_t(app->scan_timestamps[i]), clock_ns);
    // The stamps lie 8 bytes into the mapping, so its start is 8 bytes before them.
    munmap(reinterpret_cast<char *>(first) - 8, 200);
}

TEST_F(ScanFixture, UnsafeDirectoryFallsBackToMemory)
{
    chmod(dir, 0755);
    open_background_scan_state();
    std::string path = std::string(dir) + "/timestamps";
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "a group- or world-readable directory is not used";
    EXPECT_EQ(app->scan_timestamp_count, 24u);
}

} // namespace
