/*
 * Checks how package temperatures are found, read and printed, and how a run waits while the
 * processor is too hot. Zones are files below a scratch root, so the code under test walks a tree
 * that the test controls. For the waiting tests a fixture swaps the app's shared block, log
 * descriptor and sleep step for its own and puts them back at the end; a test then sets a
 * threshold, calls wait_for_cpu_temperature and compares steps, budget and log text. The list of
 * zones is kept between calls, so a changed tree needs reset_thermal_zone_paths first.
 */
#include "app_state.h"
#include "logging/logging.h"
#include "platform/thermal.h"
#include "platform/platform.h"
#include "platform_fixture.h"
#include "process_setup.h"
#include "forked_test.h"
#include "test_seams.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>

namespace {

const std::string base = "/sys/devices/virtual/thermal";

// A thermal tree below a scratch root: zone n gets a type and, when given,
// a temperature.
struct ThermalTree {
    ScratchRoot root;
    // Declared after root because its initializer reads root.dir; the guard is also destroyed
    // before the directory object.
    RootGuard guard{ root.dir };
    void zone(int n, const char *type, const char *temp = nullptr) const
    {
        std::string dir = base + "/thermal_zone" + std::to_string(n);
        root.mkdir(dir);
        if (type)
            root.write(dir + "/type", type);
        if (temp)
            root.write(dir + "/temp", temp);
    }
    // The double slash is expected: the search is given a root that ends in a slash, and the paths
    // are compared as text.
    static std::string temp_path(int n) { return base + "//thermal_zone" + std::to_string(n) + "/temp"; }
};

TEST(ThermalZones, FindsPackageZonesByNumber)
{
    ThermalTree t;
    t.zone(0, "acpitz\n", "40000\n");
    t.zone(1, "x86_pkg_temp\n", "85000\n");
    t.zone(2, "x86_pkg_temp", "79500\n");
    t.zone(3, nullptr, "99000\n");              // no type file
    t.zone(4, "x86_pkg_temp_x\n", "99000\n");   // not exactly the type
    t.zone(12, "x86_pkg_temp\n");
    t.root.mkdir(base + "/thermal_zonefoo");     // no number
    t.root.write(base + "/thermal_zonefoo/type", "x86_pkg_temp\n");
    t.root.write(base + "/thermal_zone7", "x86_pkg_temp\n");   // a file, not a directory
    t.root.mkdir(base + "/cooling_device0");
    t.root.write(base + "/cooling_device0/type", "x86_pkg_temp\n");

    std::vector<std::string> zones;
    find_package_thermal_zones(zones, "/sys/devices/virtual/thermal/");
    // The zone number is the index, so 12 as the highest match gives 13 entries, with empty
    // strings in the gaps. Zone 12 is listed although it has no temp file: the search goes by type
    // and does not look for a reading.
    std::vector<std::string> expected(13);
    expected[1] = ThermalTree::temp_path(1);
    expected[2] = ThermalTree::temp_path(2);
    expected[12] = ThermalTree::temp_path(12);
    EXPECT_EQ(zones, expected);

    // Nothing found: the list stays as it was.
    std::vector<std::string> kept = { "x" };
    find_package_thermal_zones(kept, "/sys/class/nothing/");
    EXPECT_EQ(kept, std::vector<std::string>{ "x" });
}

TEST(ThermalZones, ReadsTrailingDigits)
{
    ScratchRoot root;
    RootGuard guard(root.dir);
    struct Case {
        const char *text;   // nullptr: no file
        int expected;
    };
    // The value is the run of digits at the very end, before an optional newline, so temp=42 gives
    // 42 and a space after the digits makes the reading invalid.
    const Case cases[] = {
        { "85000\n", 85000 },
        { "-5000\n", 5000 },          // the sign is not read
        { "-999999\n", 999999 },
        { "temp=42", 42 },
        { "0\n", 0 },
        { "\n", invalid_temperature },
        { "", invalid_temperature },
        { "hot\n", invalid_temperature },
        { "12345 \n", invalid_temperature },
        { "99999999999\n", invalid_temperature },   // beyond an int
        { nullptr, invalid_temperature },
    };
    // An empty path, as left by a gap in the zone numbers, must give an invalid reading. It takes
    // index 0, so case i is found at i + 1.
    std::vector<std::string> zones = { "" };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string p = "/t" + std::to_string(i);
        if (cases[i].text)
            root.write(p, cases[i].text);
        zones.push_back(p);
    }
    std::vector<int> temps = read_temperatures(zones);
    ASSERT_EQ(temps.size(), zones.size());
    EXPECT_EQ(temps[0], invalid_temperature);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(temps[i + 1], cases[i].expected) << (cases[i].text ? cases[i].text : "(missing)");
}

TEST(ThermalZones, FormatsValidReadings)
{
    // Readings are thousandths of a degree, and the number after P is the index, which skipped
    // entries still use up.
    EXPECT_EQ(format_package_temperatures({ invalid_temperature, 85000, 79500 }), "P1:85.0oC P2:79.5oC ");
    EXPECT_EQ(format_package_temperatures({ 5000, -1200 }), "P0:5.0oC P1:-1.2oC ");
    EXPECT_EQ(format_package_temperatures({ invalid_temperature, invalid_temperature }), "");
    EXPECT_EQ(format_package_temperatures({}), "");
}

// wait_for_cpu_temperature over a scratch tree, with the log in a memfd and
// the 100 ms steps replaced by a counter (that may cool a zone down).
class ThermalWait : public ::testing::Test {
protected:
    ThermalTree tree;
    SharedMemory *block = nullptr;
    SharedMemory *saved_block = nullptr;
    int saved_progress = -1, saved_log = -1;
    int saved_temp = -1, saved_budget = 0;
    bool (*saved_sleep)() = nullptr;
    int capture = -1;

    // Static because thermal_sleep_step is a plain function pointer, and a lambda that captured
    // the fixture could not convert to one.
    static inline int steps;
    static inline std::function<bool(int)> on_step;

    void SetUp() override
    {
        reset_thermal_zone_paths();
        block = static_cast<SharedMemory *>(calloc(1, sizeof(SharedMemory)));
        block->settings.output_format = OutputFormatYaml;
        saved_block = app->shmem;
        app->shmem = block;
        saved_progress = progress_fd.get();
        saved_log = log_file_fd.get();
        capture = memfd_create("thermal", MFD_CLOEXEC);
        progress_fd.lend(-1);
        log_file_fd.lend(capture);
        saved_temp = app->thermal_throttle_temp;
        saved_budget = app->thermal_throttle_budget;
        // In milliseconds: enough for 300 steps of 100.
        app->thermal_throttle_budget = 30000;
        saved_sleep = thermal_sleep_step;
        steps = 0;
        on_step = nullptr;
        thermal_sleep_step = [] {
            ++steps;
            return on_step ? on_step(steps) : true;
        };
    }
    void TearDown() override
    {
        thermal_sleep_step = saved_sleep;
        app->thermal_throttle_temp = saved_temp;
        app->thermal_throttle_budget = saved_budget;
        // The descriptors go back before capture is closed, and app->shmem before the block is
        // freed, so neither is left dangling.
        progress_fd.lend(saved_progress);
        log_file_fd.lend(saved_log);
        close(capture);
        app->shmem = saved_block;
        free(block);
        reset_thermal_zone_paths();
    }
    void clear_log()
    {
        // Truncating does not move the file offset; without the seek the next write would leave a
        // gap of zero bytes at the start.
        ASSERT_EQ(ftruncate(capture, 0), 0);
        lseek(capture, 0, SEEK_SET);
    }
    std::string log()
    {
        std::string out(1 << 16, '\0');
        // pread leaves the offset alone, so later log lines still go to the end.
        out.resize(size_t(pread(capture, out.data(), out.size(), 0)));
        return out;
    }
    static std::string throttling(const char *hot, const char *limit, const char *left, const char *all)
    {
        return std::string("# CPU temperature (") + hot + "oC) above threshold (" + limit + "oC), throttling ("
            + left + " s remaining)\n# All CPU temperatures: " + all + "\n";
    }
    void two_packages(const char *p1, const char *p2)
    {
        // This zone is hotter than both packages, but its type does not match, so it must neither
        // cause a wait nor show up in the log.
        tree.zone(0, "acpitz\n", "99000\n");
        tree.zone(1, "x86_pkg_temp\n", p1);
        tree.zone(2, "x86_pkg_temp\n", p2);
    }
};

TEST_F(ThermalWait, ThrottlesUntilCool)
{
    two_packages("85000\n", "79500\n");
    app->thermal_throttle_temp = 80000;
    on_step = [this](int n) {
        // 80000 equals the threshold, and waiting needs a reading above it, so this ends the wait.
        // The 25 steps cost 2500 of the 30000 budget, and a progress message comes at 30000, 29000
        // and 28000, once per full second.
        if (n == 25)
            tree.root.write(base + "/thermal_zone1/temp", "80000\n");
        return true;
    };
    wait_for_cpu_temperature();
    EXPECT_EQ(steps, 25);
    EXPECT_EQ(app->thermal_throttle_budget, 27500);
    EXPECT_EQ(log(), throttling("85.0", "80.0", "30.0", "P1:85.0oC P2:79.5oC ")
                  + throttling("85.0", "80.0", "29.0", "P1:85.0oC P2:79.5oC ")
                  + throttling("85.0", "80.0", "28.0", "P1:85.0oC P2:79.5oC ")
                  + "# CPU temperatures: P1:80.0oC P2:79.5oC \n");
}

TEST_F(ThermalWait, NoWaitCases)
{
    struct Case {
        const char *name;
        int threshold;
        const char *p1, *p2;    // nullptr: no temp file
        const char *logged;
    };
    const Case cases[] = {
        { "at the threshold", 85000, "85000\n", "79500\n", "# CPU temperatures: P1:85.0oC P2:79.5oC \n" },
        { "below", 160000, "85000\n", "79500\n", "# CPU temperatures: P1:85.0oC P2:79.5oC \n" },
        { "unreadable zone ignored", 80000, nullptr, "79500\n", "# CPU temperatures: P2:79.5oC \n" },
        { "every reading invalid", 0, nullptr, "cold\n", "# CPU temperatures: \n" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThermalTree t;
        t.zone(0, "acpitz\n", "99000\n");
        t.zone(1, "x86_pkg_temp\n", c.p1);
        t.zone(2, "x86_pkg_temp\n", c.p2);
        reset_thermal_zone_paths();
        clear_log();
        app->thermal_throttle_temp = c.threshold;
        wait_for_cpu_temperature();
        EXPECT_EQ(steps, 0);
        EXPECT_EQ(app->thermal_throttle_budget, 30000);
        EXPECT_EQ(log(), c.logged);
    }
}

TEST_F(ThermalWait, ThresholdZeroWaitsForAnyWarmth)
{
    // One thousandth of a degree is above 0 but prints as 0.0.
    tree.zone(3, "x86_pkg_temp\n", "1\n");
    app->thermal_throttle_temp = 0;
    on_step = [this](int) {
        tree.root.write(base + "/thermal_zone3/temp", "0\n");
        return true;
    };
    wait_for_cpu_temperature();
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(log(), throttling("0.0", "0.0", "30.0", "P3:0.0oC ") + "# CPU temperatures: P3:0.0oC \n");
}

TEST_F(ThermalWait, SilentWithoutThresholdOrPackageZones)
{
    // Off: the zones are not even looked for, so zones that appear later
    // are found by the first call with a threshold.
    app->thermal_throttle_temp = -1;
    wait_for_cpu_temperature();
    two_packages("85000\n", "79500\n");
    wait_for_cpu_temperature();
    EXPECT_EQ(log(), "");
    EXPECT_EQ(steps, 0);

    app->thermal_throttle_temp = 80000;
    // Ends the wait after one step, which is enough to show that the zones were found. An empty
    // list remembered from the calls with -1 would give no step.
    on_step = [](int) { return false; };
    wait_for_cpu_temperature();
    EXPECT_EQ(steps, 1);

    // Only zones of other types: nothing logged, even at threshold 0.
    ThermalTree other;
    other.zone(0, "acpitz\n", "99000\n");
    reset_thermal_zone_paths();
    clear_log();
    app->thermal_throttle_temp = 0;
    wait_for_cpu_temperature();
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(log(), "");
}

TEST_F(ThermalWait, BudgetSharedByTheWholeRun)
{
    two_packages("90000\n", nullptr);
    app->thermal_throttle_temp = 80000;
    wait_for_cpu_temperature();
    // 30000 / 100 = 300 steps, with a message at 30000, 29000 and so on down to 1000, which makes
    // 30.
    EXPECT_EQ(steps, 300);
    EXPECT_EQ(app->thermal_throttle_budget, 0);
    std::string first = log();
    size_t lines = 0;
    for (size_t p = 0; (p = first.find("# CPU temperature (90.0oC)", p)) != std::string::npos; ++p)
        ++lines;
    EXPECT_EQ(lines, 30u);
    EXPECT_NE(first.find("throttling (1.0 s remaining)\n# All CPU temperatures: P1:90.0oC \n"
                         "# CPU temperatures: P1:90.0oC \n"),
              std::string::npos)
        << first;

    // Used up: later calls only log the temperatures.
    wait_for_cpu_temperature();
    EXPECT_EQ(steps, 300);
    EXPECT_EQ(log(), first + "# CPU temperatures: P1:90.0oC \n");

    // A budget left over from uneven steps prints no progress line.
    app->thermal_throttle_budget = 250;
    wait_for_cpu_temperature();
    // 250, 150 and 50 are above zero and allow a step each; the third takes the budget to -50.
    // None is a whole number of seconds, hence no message.
    EXPECT_EQ(steps, 303);
    EXPECT_EQ(app->thermal_throttle_budget, -50);
}

TEST_F(ThermalWait, SignalEndsTheWait)
{
    two_packages("85000\n", "79500\n");
    app->thermal_throttle_temp = 80000;
    on_step = [](int n) { return n < 3; };
    wait_for_cpu_temperature();
    EXPECT_EQ(steps, 3);
    // The step that reports the signal is charged as well: 3 * 100 off 30000.
    EXPECT_EQ(app->thermal_throttle_budget, 29700);
    EXPECT_EQ(log(), throttling("85.0", "80.0", "30.0", "P1:85.0oC P2:79.5oC ")
                  + "# CPU temperatures: P1:85.0oC P2:79.5oC \n");

    // The real step does not sleep at all once a signal waits to be acted on
    // (in a child: the recorded signal stays with the process).
    in_forked_child([&] {
        record_signal(SIGHUP);
        // saved_sleep is the real function, since the fixture has replaced the global pointer. It
        // must leave the signal pending, which the take below confirms.
        EXPECT_FALSE(saved_sleep());
        RecordedSignal sig;
        EXPECT_TRUE(take_pending_signal(&sig));
    });
}

} // namespace
