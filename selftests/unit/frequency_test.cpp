/*
 * Tests the stepping of CPU and uncore frequencies against a made-up /sys tree in a scratch
 * directory. The fixture writes the files a machine would offer and installs records of the
 * selected CPUs; a FrequencyManager then saves the settings, steps through its lists and puts the
 * settings back, and the tests read the files to see what it did. Many files start with a trailing
 * newline that the manager does not write, so "performance\n" means untouched and "performance"
 * means written. Set-up has to come before stepping, and restoring last. Failures are checked by
 * return value and by the exact text on standard error.
 */
#include "app_state.h"
#include "platform/frequency.h"
#include "platform/frequency_steps.h"
#include "child_capture.h"
#include "cpu_records_fixture.h"
#include "platform_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

const std::string cpu_base = "/sys/devices/system/cpu";
const std::string uncore_base = "/sys/devices/system/cpu/morvik_uncore_frequency";

std::string cpufreq(int cpu, const char *file)
{
    return cpu_base + "/cpu" + std::to_string(cpu) + "/cpufreq/" + file;
}

// The package number takes at least two digits in the directory name, so package 3 is
// /package_03_die_00/ and package 11 is /package_11_die_00/.
std::string uncore(int package, const char *file)
{
    char dir[32];
    snprintf(dir, sizeof(dir), "/package_%02d_die_00/", package);
    return uncore_base + dir + file;
}

// Captures what the code under test prints on standard error.
class StderrCapture {
public:
    // The real standard error is kept as a duplicate, and descriptor 2 is pointed at a temporary
    // file. Working on the descriptor also catches output that does not go through stderr's
    // stream.
    StderrCapture()
    {
        fflush(stderr);
        file = tmpfile();
        saved = dup(STDERR_FILENO);
        dup2(fileno(file), STDERR_FILENO);
    }
    // Ends the capture and returns what was printed. Meant to be called once: it gives the saved
    // descriptor back and closes it, so anything printed afterwards is no longer caught.
    std::string text()
    {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
        return read_whole(file);
    }
    ~StderrCapture()
    {
        // A test that returns early, at a failed ASSERT for example, never calls text(); standard
        // error is put back here instead.
        if (saved >= 0)
            text();
    }

private:
    FILE *file = nullptr;
    int saved = -1;
};

// A cpufreq and uncore tree below a scratch root, with the selected CPUs'
// records installed.
class Frequency : public CpuRecords {
protected:
    ScratchRoot root;
    // Declared after root because it is built from root.dir; members are set up in the order of
    // their declaration.
    RootGuard guard{ root.dir };
    FrequencyManager m;
    std::string program_name = "velmora";
    char *saved_name = nullptr;

    void SetUp() override
    {
        CpuRecords::SetUp();
        saved_name = program_invocation_name;
        // Messages start with the program's name, and a fixed one lets the tests compare whole
        // lines. glibc's pointer now refers to program_name, so TearDown has to put the old one
        // back before this object is gone.
        program_invocation_name = program_name.data();
    }
    void TearDown() override
    {
        program_invocation_name = saved_name;
        CpuRecords::TearDown();
    }

    // A file that cannot be opened gives "<missing>", so a comparison fails with a readable value
    // and not with an empty string.
    std::string read(const std::string &path) const
    {
        std::ifstream f(root.path(path));
        if (!f)
            return "<missing>";
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // One CPU's cpufreq directory with the governor and speed it starts with.
    void cpu(int n, const char *governor = "performance\n", const char *speed = "<unsupported>\n") const
    {
        root.write(cpufreq(n, "scaling_governor"), governor);
        root.write(cpufreq(n, "scaling_setspeed"), speed);
    }
    // Only CPU 0 gets these files: the range and the governors on offer are taken from it for all
    // CPUs. Without userspace in the list, set-up has to go through the pstate driver's status
    // file.
    void limits(int min_khz, int max_khz, bool userspace = true) const
    {
        root.write(cpufreq(0, "cpuinfo_min_freq"), std::to_string(min_khz) + "\n");
        root.write(cpufreq(0, "cpuinfo_max_freq"), std::to_string(max_khz) + "\n");
        root.write(cpufreq(0, "scaling_available_governors"),
                   userspace ? "performance powersave userspace\n" : "performance powersave\n");
        root.write(cpu_base + "/morvik_pstate/status", "active\n");
    }
    // Records of the CPUs numbered `numbers`, all in package 0.
    void select(const std::vector<int> &numbers)
    {
        std::vector<RecordSpec> specs;
        for (int n : numbers)
            specs.push_back({ n, 0, n, 0 });
        install(specs);
    }
    // The initial minimum is a file of its own, which stepping and restoring leave alone; min and
    // max are the two that get written.
    void package(int p, const std::string &min_khz, const std::string &max_khz) const
    {
        root.write(uncore(p, "initial_min_freq_khz"), min_khz);
        root.write(uncore(p, "min_freq_khz"), min_khz);
        root.write(uncore(p, "max_freq_khz"), max_khz);
    }
    std::vector<std::string> speeds(const std::vector<int> &numbers) const
    {
        std::vector<std::string> out;
        for (int n : numbers)
            out.push_back(read(cpufreq(n, "scaling_setspeed")));
        return out;
    }
    // Minimum and maximum in one string. A package held at one speed shows it twice, as in
    // "2400000/2400000", and a restored one shows its range.
    std::string pinned(int p) const
    {
        return read(uncore(p, "min_freq_khz")) + "/" + read(uncore(p, "max_freq_khz"));
    }
};

using StepList = std::vector<int32_t>;

// Passes are completed once begun, so a list can be longer than the count asked for. With 800000
// to 2400000 the passes add 1, 2, 4 and 8 midpoints to the two ends, making lists of 3, 5, 9 and
// 17. A count of 16 is not met by 9 entries and so gives 17; a count of 1 is already met by the
// two ends.
TEST_F(Frequency, StepListsAreMaxMinThenMidpointsOfEachPass)
{
    struct Case {
        int32_t min, max, count;
        StepList expected;
    } cases[] = {
        { 800000, 2400000, 16,
          { 2400000, 800000, 1600000, 2000000, 1200000, 2200000, 1800000, 1400000, 1000000, 2300000, 2100000,
            1900000, 1700000, 1500000, 1300000, 1100000, 900000 } },
        { 1200000, 2000000, 8, { 2000000, 1200000, 1600000, 1800000, 1400000, 1900000, 1700000, 1500000, 1300000 } },
        { 1000000, 1300000, 3, { 1300000, 1000000, 1150000 } },
        { 1000000, 1300001, 3, { 1300001, 1000000, 1150000 } },      // truncated midpoint
        { 1000000, 1150000, 1, { 1150000, 1000000 } },
        { 1000000, 1000000, 0, { 1000000, 1000000 } },
    };
    for (const Case &c : cases) {
        make_frequency_steps(m, { c.min, c.max }, true, c.count);
        EXPECT_EQ(m.cpu_steps, c.expected) << c.min << "-" << c.max;
        // The CPU list is replaced by each call, while an uncore call appends one more list, the
        // next package's. Hence back() here and the total after the loop.
        make_frequency_steps(m, { c.min, c.max }, false, c.count);
        EXPECT_EQ(m.uncore_steps.back(), c.expected);
    }
    EXPECT_EQ(m.uncore_steps.size(), std::size(cases));
}

TEST_F(Frequency, CpuStepCountFollowsTheRange)
{
    // The count is the range divided by 100000 and rounded down, held between 1 and 16: 1599999
    // gives 15 and 4200000 is cut to 16. list is the length of the step list, which whole passes
    // can make longer than the count, as with 15 and 17.
    struct Case {
        int32_t min, max, count;
        size_t list;
    } cases[] = {
        { 800000, 2400000, 16, 17 }, { 800000, 2399999, 15, 17 }, { 800000, 5000000, 16, 17 },
        { 800000, 1600000, 8, 9 },   { 1000000, 1300000, 3, 3 },  { 1000000, 1199999, 1, 2 },
        // Under 100 MHz, or no range at all: one step, the maximum.
        { 1000000, 1050000, 1, 2 },  { 2000000, 2000000, 1, 2 },
    };
    select({ 0 });
    for (const Case &c : cases) {
        FrequencyManager fm;
        limits(c.min, c.max);
        cpu(0);
        ASSERT_EQ(fm.init_cpu(), 0);
        EXPECT_EQ(fm.cpu_max_khz, c.max);
        EXPECT_EQ(fm.cpu_min_khz, c.min);
        EXPECT_EQ(fm.cpu_step_count, c.count) << c.min << "-" << c.max;
        EXPECT_EQ(fm.cpu_steps.size(), c.list);
        // Three steps run past the end of the list where the count is 1, so the cursor's wrap is
        // covered in the smallest case as well.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(fm.next_cpu_step(), 0);
        EXPECT_EQ(fm.restore_cpu(), 0);
    }
}

TEST_F(Frequency, StepsEverySelectedCpuAndPutsItAllBack)
{
    // Four selected CPUs out of six, numbered apart from their records.
    const std::vector<int> selected = { 1, 2, 4, 5 };
    // The files start out different on each CPU, so that a value restored to the wrong CPU would
    // show.
    limits(800000, 2400000);
    cpu(0, "schedutil\n", "<unsupported>\n");
    cpu(1, "performance\n", "<unsupported>\n");
    cpu(2, "powersave\n", "<unsupported>\n");
    cpu(3, "schedutil\n", "<unsupported>\n");
    cpu(4, "userspace\n", "1800000\n");
    cpu(5, "performance extra words\n", "<unsupported>\n");
    select(selected);

    ASSERT_EQ(m.init_cpu(), 0);
    // One entry for each selected CPU, in the order of the records and not by CPU number: index 2
    // belongs to CPU 4. Only the first word of a governor file is kept, so "performance extra
    // words" is saved as "performance".
    EXPECT_EQ(m.saved_governors, (std::vector<std::string>{ "performance", "powersave", "userspace", "performance" }));
    EXPECT_EQ(m.saved_setspeeds,
              (std::vector<std::string>{ "<unsupported>", "<unsupported>", "1800000", "<unsupported>" }));
    EXPECT_TRUE(m.saved_pstate_status.empty());
    EXPECT_EQ(read(cpu_base + "/morvik_pstate/status"), "active\n");    // userspace offered: left alone
    for (int n : selected)
        EXPECT_EQ(read(cpufreq(n, "scaling_governor")), "userspace");
    // CPUs 0 and 3 are not selected. The newline is still there, so their files were not written
    // at all.
    EXPECT_EQ(read(cpufreq(0, "scaling_governor")), "schedutil\n");
    EXPECT_EQ(read(cpufreq(3, "scaling_governor")), "schedutil\n");

    // Five runs of one entry take steps 0 to 4; the next entry starts again.
    const char *expected[] = { "2400000", "800000", "1600000", "2000000", "1200000" };
    for (const char *step : expected) {
        ASSERT_EQ(m.next_cpu_step(), 0);
        EXPECT_EQ(speeds(selected), std::vector<std::string>(4, step));
        EXPECT_EQ(m.current_cpu_step_khz, atoi(step));
    }
    m.restart_steps();
    ASSERT_EQ(m.next_cpu_step(), 0);
    EXPECT_EQ(speeds(selected), std::vector<std::string>(4, "2400000"));
    // The cursor wraps after the 16 steps in use; the 17th entry is never used.
    for (int i = 1; i < 16; ++i)
        ASSERT_EQ(m.next_cpu_step(), 0);
    // One step after the restart and fifteen in the loop end at index 15, which is 1100000. Index
    // 16, 900000, would be next in the list, but the cursor goes back to 0.
    EXPECT_EQ(m.current_cpu_step_khz, 1100000);
    ASSERT_EQ(m.next_cpu_step(), 0);
    EXPECT_EQ(m.current_cpu_step_khz, 2400000);
    EXPECT_EQ(read(cpufreq(0, "scaling_setspeed")), "<unsupported>\n");

    EXPECT_EQ(m.restore_cpu(), 0);
    // The missing newline shows that each value was written back, even where it equals the text
    // the file began with.
    EXPECT_EQ(read(cpufreq(1, "scaling_governor")), "performance");
    EXPECT_EQ(read(cpufreq(2, "scaling_governor")), "powersave");
    EXPECT_EQ(read(cpufreq(4, "scaling_governor")), "userspace");
    EXPECT_EQ(read(cpufreq(5, "scaling_governor")), "performance");
    EXPECT_EQ(speeds(selected), (std::vector<std::string>{ "<unsupported>", "<unsupported>", "1800000", "<unsupported>" }));
    EXPECT_EQ(read(cpu_base + "/morvik_pstate/status"), "active\n");
    EXPECT_FALSE(m.cpu_settings_changed());
}

TEST_F(Frequency, PassivePstateWhenUserspaceIsNotOffered)
{
    // userspace is not among the governors, so the driver has to be made passive first.
    limits(800000, 1600000, false);
    root.write(cpu_base + "/morvik_pstate/status", "active\n");
    for (int n = 0; n < 64; ++n)
        cpu(n);
    std::vector<int> all(64);
    for (int n = 0; n < 64; ++n)
        all[size_t(n)] = n;
    select(all);

    ASSERT_EQ(m.init_cpu(), 0);
    EXPECT_EQ(m.saved_pstate_status, "active");
    EXPECT_EQ(read(cpu_base + "/morvik_pstate/status"), "passive");
    // The count of saved governors follows the 64 records installed; nothing in the manager may
    // assume a smaller machine.
    EXPECT_EQ(m.saved_governors.size(), 64u);
    EXPECT_EQ(m.cpu_step_count, 8);
    ASSERT_EQ(m.next_cpu_step(), 0);
    ASSERT_EQ(m.next_cpu_step(), 0);
    // The second step is the minimum, 800000, and has to reach every one of the 64 CPUs.
    EXPECT_EQ(speeds(all), std::vector<std::string>(64, "800000"));
    EXPECT_EQ(m.restore_cpu(), 0);
    EXPECT_EQ(read(cpu_base + "/morvik_pstate/status"), "active");
    EXPECT_EQ(read(cpufreq(63, "scaling_governor")), "performance");
    // Restored once: a second call (the exit hook after the run's cleanup) writes nothing.
    root.write(cpu_base + "/morvik_pstate/status", "changed since");
    EXPECT_EQ(m.restore_cpu(), 0);
    EXPECT_EQ(read(cpu_base + "/morvik_pstate/status"), "changed since");
}

// Runs fn without root's override of file permissions, so that a file
// without write permission cannot be opened for writing.
int unprivileged(const std::string &dir, const std::function<int()> &fn, std::string &err)
{
    // The child may run under another user id, which needs search and write permission on each
    // directory to reach the files.
    for (auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_directory())
            chmod(e.path().c_str(), 0777);
    chmod(dir.c_str(), 0777);
    ChildResult r = run_in_child([&](std::string &) {
        // The group ids go first: once the user id is no longer root, the process may not change
        // them. 250 differs from the statuses the tests expect, so a failed drop of rights cannot
        // pass for a result of fn.
        if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
            return 250;
        return fn();
    });
    err = r.err;
    return r.status;
}

// The files belong to the user running the tests, and the child may be another one; without this,
// writes would fail in places the case did not intend.
void make_writable(const std::string &dir)
{
    for (auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            chmod(e.path().c_str(), 0666);
}

TEST_F(Frequency, FailedSetUpPutsBackWhatItChanged)
{
    // The expected statuses separate the two kinds of failure: 74 when a file cannot be read or
    // understood, 4 when one cannot be written. restored lists the CPUs already switched to
    // userspace when the failure came.
    struct Case {
        const char *name;
        std::function<void(const ScratchRoot &)> damage;
        int status;
        std::string message;       // after "velmora: "
        std::vector<int> restored;   // CPUs switched before the failure, put back
    };
    // These three helpers return the damage as a function, because the tree it applies to is built
    // later, inside the loop.
    auto missing = [](const std::string &path) {
        return [path](const ScratchRoot &r) { std::filesystem::remove(r.path(path)); };
    };
    auto read_only = [](const std::string &path) {
        return [path](const ScratchRoot &r) { chmod(r.path(path).c_str(), 0444); };
    };
    auto content = [](const std::string &path, const char *text) {
        return [path, text](const ScratchRoot &r) { r.write(path, text); };
    };
    const std::string read_msg = "cannot read from file: ";
    const std::string status = cpu_base + "/morvik_pstate/status";
    // The lists of restored CPUs also fix the order of work. CPU 2 without a speed file is not in
    // its own list, so its speed is read before its governor is changed, and CPUs 0 and 1 were
    // finished before it.
    Case cases[] = {
        { "no cpufreq", [](const ScratchRoot &r) { std::filesystem::remove_all(r.path(cpu_base)); }, 74,
          read_msg + "%R" + cpufreq(0, "scaling_available_governors") + ": No such file or directory", {} },
        { "no maximum", missing(cpufreq(0, "cpuinfo_max_freq")), 74,
          read_msg + "%R" + cpufreq(0, "cpuinfo_max_freq") + ": No such file or directory", {} },
        { "unreadable minimum", content(cpufreq(0, "cpuinfo_min_freq"), "fast\n"), 74,
          read_msg + "%R" + cpufreq(0, "cpuinfo_min_freq") + ": Invalid argument", {} },
        { "speed file missing on one CPU", missing(cpufreq(2, "scaling_setspeed")), 74,
          read_msg + "%R" + cpufreq(2, "scaling_setspeed") + ": No such file or directory", { 0, 1 } },
        { "read-only governor", read_only(cpufreq(3, "scaling_governor")), 4,
          "cannot write \"userspace\" to file \"%R" + cpufreq(3, "scaling_governor")
              + "\". Make sure the user is root: Permission denied",
          { 0, 1, 2 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchRoot fresh;
        // Each case gets an empty tree, so damage from the one before cannot leak in. The
        // fixture's helpers follow root.dir and the code under test follows the platform root, so
        // both have to change together.
        root.dir.swap(fresh.dir);
        set_platform_root(root.dir);
        limits(800000, 2400000);
        for (int n = 0; n < 4; ++n)
            cpu(n, n == 1 ? "userspace\n" : "schedutil\n", n == 1 ? "1200000\n" : "<unsupported>\n");
        select({ 0, 1, 2, 3 });
        // This has to come before the damage: it opens all files for writing and would undo the
        // case that makes a governor file read-only.
        make_writable(root.dir);
        c.damage(root);

        std::string err;
        // The manager is created and lost within the child, so only the files and the message can
        // show whether set-up cleaned up after itself.
        int r = unprivileged(root.dir, [] { return FrequencyManager().init_cpu(); }, err);
        EXPECT_EQ(r, c.status);
        std::string message = c.message;
        // %R stands for the scratch directory, which is new for each case and not known when the
        // table is written. Each message must contain it once.
        message.replace(message.find("%R"), 2, root.dir);
        EXPECT_EQ(err, "velmora: " + message + "\n");
        for (int n = 0; n < 4; ++n) {
            // The case without any cpufreq files has nothing to compare.
            if (!std::filesystem::exists(root.path(cpufreq(n, "scaling_governor"))))
                continue;
            std::string governor = read(cpufreq(n, "scaling_governor"));
            bool was_restored = std::find(c.restored.begin(), c.restored.end(), n) != c.restored.end();
            // A restored governor has lost its newline, an untouched one still has it. CPU 1
            // started in userspace, so for it the newline is the only visible difference.
            EXPECT_EQ(governor, was_restored ? (n == 1 ? "userspace" : "schedutil")
                                             : (n == 1 ? "userspace\n" : "schedutil\n"))
                << "cpu" << n;
        }
        // The fixture takes its own directory back before fresh goes out of scope, and the
        // platform root follows it again.
        root.dir.swap(fresh.dir);
        set_platform_root(root.dir);
    }

    // The driver switched to passive, then a CPU cannot be set up: the
    // driver's status is put back too.
    limits(800000, 2400000, false);
    // CPU 1 is selected below but gets no files, so set-up gets through CPU 0 and fails on the
    // second.
    cpu(0);
    select({ 0, 1 });
    StderrCapture capture;
    EXPECT_EQ(m.init_cpu(), 74);
    EXPECT_NE(capture.text().find(cpufreq(1, "scaling_governor")), std::string::npos);
    // No newline: the status was written to "passive" and back, and not merely left as it was.
    EXPECT_EQ(read(status), "active");
    EXPECT_EQ(read(cpufreq(0, "scaling_governor")), "performance");
    EXPECT_FALSE(m.cpu_settings_changed());
}

TEST_F(Frequency, PstateThatCannotBeMadePassive)
{
    limits(800000, 2400000, false);
    cpu(0);
    select({ 0 });
    make_writable(root.dir);
    // Must follow make_writable(), which would give the write permission back.
    chmod(root.path(cpu_base + "/morvik_pstate/status").c_str(), 0444);
    std::string err;
    EXPECT_EQ(unprivileged(root.dir, [] { return FrequencyManager().init_cpu(); }, err), 4);
    EXPECT_EQ(err, "velmora: cannot write \"passive\" to file \"" + root.path(cpu_base + "/morvik_pstate/status")
                       + "\". Make sure the user is root: Permission denied\n");
    // The newline is still there: the driver comes first, and no governor is touched when it
    // refuses.
    EXPECT_EQ(read(cpufreq(0, "scaling_governor")), "performance\n");

    // Without "userspace" and without the pstate driver: unreadable.
    std::filesystem::remove(root.path(cpu_base + "/morvik_pstate/status"));
    StderrCapture capture;
    EXPECT_EQ(m.init_cpu(), 74);
    EXPECT_NE(capture.text().find("cannot read from file: " + root.path(cpu_base + "/morvik_pstate/status")),
              std::string::npos);
}

TEST_F(Frequency, StepAndRestoreFailures)
{
    limits(800000, 2400000);
    for (int n = 0; n < 3; ++n)
        cpu(n);
    select({ 0, 1, 2 });
    ASSERT_EQ(m.init_cpu(), 0);

    // The file is removed after set-up, so stepping meets an error that set-up could not have
    // seen. The write must fail and not create the file anew.
    std::filesystem::remove(root.path(cpufreq(1, "scaling_setspeed")));
    {
        StderrCapture capture;
        EXPECT_EQ(m.next_cpu_step(), 4);
        EXPECT_EQ(capture.text(), "velmora: cannot write \"2400000\" to file \"" + root.path(cpufreq(1, "scaling_setspeed"))
                                      + "\". Make sure the user is root: No such file or directory\n");
    }
    // One CPU that cannot be put back does not keep the others in userspace.
    std::filesystem::remove(root.path(cpufreq(1, "scaling_governor")));
    StderrCapture capture;
    // Restoring goes on after an error and returns 4 at the end. CPU 1 now lacks both files and
    // each is reported, while CPU 2, which comes after it, is still put back.
    EXPECT_EQ(m.restore_cpu(), 4);
    std::string err = capture.text();
    EXPECT_NE(err.find("cannot write \"performance\" to file \"" + root.path(cpufreq(1, "scaling_governor"))),
              std::string::npos);
    EXPECT_NE(err.find("cannot write \"<unsupported>\" to file \"" + root.path(cpufreq(1, "scaling_setspeed"))),
              std::string::npos);
    EXPECT_EQ(read(cpufreq(0, "scaling_governor")), "performance");
    EXPECT_EQ(read(cpufreq(2, "scaling_governor")), "performance");
    EXPECT_EQ(read(cpufreq(2, "scaling_setspeed")), "<unsupported>");
}

TEST_F(Frequency, UncoreWithoutTheDriver)
{
    select({ 0 });
    StderrCapture capture;
    // A missing initial_min_freq_khz is taken as a sign that the driver is absent, so this message
    // carries a hint. The other uncore files give the plain message, as later tests show.
    EXPECT_EQ(m.init_uncore(), 74);
    EXPECT_EQ(capture.text(), "velmora: cannot read from file: " + root.path(uncore(0, "initial_min_freq_khz"))
                                  + ". Please check if morvik_uncore_frequency directory is present in the file "
                                    "path /sys/devices/system/cpu: No such file or directory\n");
}

TEST_F(Frequency, UncoreOnePackage)
{
    package(0, "800000\n", "2400000\n");
    install(machine(1, 4, 2));
    ASSERT_EQ(m.init_uncore(), 0);
    EXPECT_EQ(m.uncore_package_count, 1);
    // The uncore count is cut at 8, where the CPUs allow 16: the range of 1600000 would give 16
    // steps of 100000.
    EXPECT_EQ(m.uncore_step_count, 8);
    // The list has exactly as many entries as the count. Whole passes would give nine, but the
    // last midpoint, 1000000, is left out.
    EXPECT_EQ(m.uncore_steps,
              (std::vector<StepList>{ { 2400000, 800000, 1600000, 2000000, 1200000, 2200000, 1800000, 1400000 } }));
    for (const char *step : { "2400000", "800000", "1600000" }) {
        ASSERT_EQ(m.next_uncore_step(), 0);
        EXPECT_EQ(pinned(0), std::string(step) + "/" + step);
    }
    // The cursor goes back to the start, so the next step is the maximum again and not the fourth
    // entry, 2000000.
    m.restart_steps();
    ASSERT_EQ(m.next_uncore_step(), 0);
    EXPECT_EQ(pinned(0), "2400000/2400000");
    EXPECT_EQ(m.restore_uncore(), 0);
    EXPECT_EQ(pinned(0), "800000/2400000");
    // The initial minimum keeps its newline: it is read but not written.
    EXPECT_EQ(read(uncore(0, "initial_min_freq_khz")), "800000\n");
}

TEST_F(Frequency, UncorePackagesTakeConsecutiveStepsOfTheirOwnLists)
{
    package(0, "800000", "2400000");
    package(1, "800000", "2400000");
    install(machine(2, 2, 2));
    ASSERT_EQ(m.init_uncore(), 0);
    // All packages draw from one cursor, which moves on by one for each package. With two packages
    // the first call uses entries 0 and 1 and the second uses 2 and 3, so the packages run at
    // different speeds at the same time.
    ASSERT_EQ(m.next_uncore_step(), 0);
    EXPECT_EQ(pinned(0), "2400000/2400000");
    EXPECT_EQ(pinned(1), "800000/800000");
    ASSERT_EQ(m.next_uncore_step(), 0);
    EXPECT_EQ(pinned(0), "1600000/1600000");
    EXPECT_EQ(pinned(1), "2000000/2000000");

    // A package whose range allows fewer steps than the last package's is
    // indexed within its own list.
    FrequencyManager fm;
    package(0, "1000000", "1300000");      // 3 steps
    package(1, "800000", "2400000");       // 8 steps
    ASSERT_EQ(fm.init_uncore(), 0);
    // The single count is the one of the last package, 8, although package 0 has only three steps.
    // It must not be used to index the list of package 0.
    EXPECT_EQ(fm.uncore_step_count, 8);
    EXPECT_EQ(fm.uncore_steps[0], (StepList{ 1300000, 1000000, 1150000 }));
    const StepList p1 = { 2400000, 800000, 1600000, 2000000, 1200000, 2200000, 1800000, 1400000 };
    const StepList p0 = fm.uncore_steps[0];
    // In call j the cursor is 2j for package 0 and 2j + 1 for package 1, each reduced by the
    // length of that package's own list. For j = 4 package 0 uses 8 % 3 = 2; a cursor wrapped at 8
    // would give 0 instead.
    for (int j = 0; j < 12; ++j) {
        ASSERT_EQ(fm.next_uncore_step(), 0);
        EXPECT_EQ(pinned(0), std::to_string(p0[size_t(2 * j) % 3]) + "/" + std::to_string(p0[size_t(2 * j) % 3]));
        EXPECT_EQ(pinned(1), std::to_string(p1[size_t(2 * j + 1) % 8]) + "/" + std::to_string(p1[size_t(2 * j + 1) % 8]));
    }
    EXPECT_EQ(fm.restore_uncore(), 0);
    EXPECT_EQ(pinned(0), "1000000/1300000");
    EXPECT_EQ(pinned(1), "800000/2400000");
}

TEST_F(Frequency, UncoreStepsOnlyTheSelectedCpusPackagesByTheirIds)
{
    // All twelve directories exist, so a write to the wrong package would succeed and has to be
    // caught by reading the others.
    for (int p = 0; p < 12; ++p)
        package(p, "1000000", "1800000");
    // CPUs of packages 3 and 11 only.
    install(std::vector<RecordSpec>{ { 6, 3, 0, 0 }, { 7, 3, 1, 0 }, { 22, 11, 0, 0 } });
    ASSERT_EQ(m.init_uncore(), 0);
    EXPECT_EQ(m.uncore_package_count, 2);
    // The package id picks the directory, and the position in this list picks the step. Package 11
    // is at position 1 and so starts at the minimum, 1000000.
    EXPECT_EQ(m.uncore_packages, (std::vector<int>{ 3, 11 }));
    ASSERT_EQ(m.next_uncore_step(), 0);
    EXPECT_EQ(pinned(3), "1800000/1800000");
    EXPECT_EQ(pinned(11), "1000000/1000000");
    for (int p : { 0, 1, 2, 4, 10 })
        EXPECT_EQ(pinned(p), "1000000/1800000") << p;
    EXPECT_EQ(m.restore_uncore(), 0);
    EXPECT_EQ(pinned(3), "1000000/1800000");
    EXPECT_EQ(pinned(11), "1000000/1800000");
}

// A CPU without a known package counts as one more package: the distinct
// values are numbered from 0, so the uncore is stepped and put back rather
// than left alone.
TEST_F(Frequency, UncoreWithUnknownPackagesCountsTheDistinctValues)
{
    // stepped holds the packages that are written to. A single CPU with package -1 is enough to
    // replace the known ids by 0, 1 and so on: -1 and 3 are two distinct values, so packages 0 and
    // 1 are stepped.
    struct Case {
        const char *name;
        std::vector<RecordSpec> cpus;
        std::vector<int> stepped;
    } cases[] = {
        { "every package unknown", { { 0, -1, 0, 0 }, { 1, -1, 1, 0 }, { 2, -1, 2, 0 } }, { 0 } },
        { "one CPU unknown", { { 0, -1, 0, 0 }, { 4, 3, 0, 0 }, { 5, 3, 1, 0 } }, { 0, 1 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int p = 0; p < 4; ++p)
            package(p, "1000000", "1800000");
        install(c.cpus);
        FrequencyManager fm;
        ASSERT_EQ(fm.init_uncore(), 0);
        EXPECT_EQ(fm.uncore_package_count, c.stepped.size());
        EXPECT_EQ(fm.uncore_packages, c.stepped);
        ASSERT_EQ(fm.next_uncore_step(), 0);
        EXPECT_EQ(pinned(0), "1800000/1800000");
        if (c.stepped.size() > 1) {
            EXPECT_EQ(pinned(1), "1000000/1000000");
        }
        // Package 3 is named by two of the CPUs in the second case and is still left alone,
        // because its id was replaced by a number.
        EXPECT_EQ(pinned(3), "1000000/1800000");
        EXPECT_EQ(fm.restore_uncore(), 0);
        for (int p = 0; p < 4; ++p)
            EXPECT_EQ(pinned(p), "1000000/1800000") << p;
    }

    // Without the directory the count names, the run ends and says why.
    std::filesystem::remove_all(root.path(uncore_base + "/package_01_die_00"));
    install(cases[1].cpus);
    FrequencyManager fm;
    StderrCapture capture;
    EXPECT_EQ(fm.init_uncore(), 74);
    EXPECT_EQ(capture.text(), "velmora: cannot read from file: " + root.path(uncore(1, "min_freq_khz"))
                                  + ": No such file or directory\n");
}

TEST_F(Frequency, UncoreStepCountsAndFailures)
{
    // The same division as for CPUs but with a limit of 8: 799999 / 100000 gives 7. Ranges under
    // 100000 give 1, and the list is then just the maximum.
    struct Case {
        const char *min, *max;
        int32_t count;
    } cases[] = {
        { "800000", "1600000", 8 }, { "800000", "1599999", 7 }, { "800000", "1100000", 3 },
        { "800000", "850000", 1 },  { "800000", "800000", 1 },
    };
    install(machine(1, 2, 1));
    for (const Case &c : cases) {
        // A new manager for each case, because set-up appends its lists to those already there.
        FrequencyManager fm;
        package(0, c.min, c.max);
        ASSERT_EQ(fm.init_uncore(), 0);
        EXPECT_EQ(fm.uncore_step_count, c.count) << c.min << "-" << c.max;
        EXPECT_EQ(fm.uncore_steps[0].size(), size_t(c.count));
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(fm.next_uncore_step(), 0);
        EXPECT_EQ(fm.restore_uncore(), 0);
        EXPECT_EQ(pinned(0), std::string(c.min) + "/" + c.max);
    }

    install(machine(2, 2, 1));
    package(0, "800000", "2400000");
    package(1, "800000", "2400000");
    // Package 0 is complete, so the error comes from the second package, after the first was read.
    std::filesystem::remove(root.path(uncore(1, "max_freq_khz")));
    {
        StderrCapture capture;
        EXPECT_EQ(m.init_uncore(), 74);
        EXPECT_EQ(capture.text(), "velmora: cannot read from file: " + root.path(uncore(1, "max_freq_khz"))
                                      + ": No such file or directory\n");
    }
    FrequencyManager fm;
    root.write(uncore(1, "max_freq_khz"), "2400000");
    ASSERT_EQ(fm.init_uncore(), 0);
    // Removed after set-up, so that both the step and the restore meet the failure.
    std::filesystem::remove(root.path(uncore(0, "min_freq_khz")));
    // One capture spans both calls, so err holds the message of the step, which names 2400000, and
    // that of the restore, which names 800000.
    StderrCapture capture;
    EXPECT_EQ(fm.next_uncore_step(), 4);
    EXPECT_EQ(fm.restore_uncore(), 4);
    std::string err = capture.text();
    EXPECT_NE(err.find("velmora: cannot write \"2400000\" to file \"" + root.path(uncore(0, "min_freq_khz"))
                       + "\". Make sure the user is root: No such file or directory\n"),
              std::string::npos);
    EXPECT_NE(err.find("cannot write \"800000\" to file \"" + root.path(uncore(0, "min_freq_khz"))), std::string::npos);
    EXPECT_EQ(pinned(1), "800000/2400000");    // the other package still put back
}

TEST_F(Frequency, ExitHookRestoresOnlyInTheProcessThatSetUp)
{
    limits(800000, 2400000);
    cpu(0);
    package(0, "800000", "2400000");
    install(machine(1, 1, 1));
    // The exit hook takes no argument and works on the manager in the global app, so the test's
    // own one has to be put there. The previous one is kept aside and moved back at the end.
    std::unique_ptr<FrequencyManager> saved = std::move(app->frequency_manager);
    make_frequency_manager(app->frequency_manager);
    FrequencyManager &fm = *app->frequency_manager;
    ASSERT_EQ(fm.init_cpu(), 0);
    ASSERT_EQ(fm.init_uncore(), 0);
    ASSERT_EQ(fm.next_cpu_step(), 0);
    ASSERT_EQ(fm.next_uncore_step(), 0);

    // A forked test child that exits runs the hook too: it must not restore.
    ChildResult child = run_in_child([](std::string &) {
        restore_frequencies_at_exit();
        return 0;
    });
    EXPECT_EQ(child.status, 0);
    // Still the stepped values: the hook in the child wrote nothing.
    EXPECT_EQ(read(cpufreq(0, "scaling_governor")), "userspace");
    EXPECT_EQ(pinned(0), "2400000/2400000");

    restore_frequencies_at_exit();
    EXPECT_EQ(read(cpufreq(0, "scaling_governor")), "performance");
    EXPECT_EQ(read(cpufreq(0, "scaling_setspeed")), "<unsupported>");
    EXPECT_EQ(pinned(0), "800000/2400000");
    // This destroys the manager used above, so fm must not be used after it. The settings were
    // restored while the scratch tree still existed.
    app->frequency_manager = std::move(saved);
}

} // namespace
