// The framework-inserted tests mce_check and smi_count against fixture
// /proc/interrupts texts and MSR device files below a scratch platform root.
#include "app_state.h"
#include "logging/logging.h"
#include "logging_fixture.h"
#include "platform/platform.h"
#include "platform/probes.h"
#include "platform_fixture.h"
#include "test_api.h"
#include "test_threads.h"
#include "shmem.h"
#include "tests/common/mce_check/mce_check.h"
#include "tests/common/smi_count.h"

#include <cstring>
#include <string>
#include <vector>

namespace {
using Counts = std::vector<uint32_t>;

// Four test threads on OS CPUs 1, 2, 4 and 5 of a six-CPU machine.
class SpecialTest : public StreamBlockTest {
protected:
    // Must stay declared before guard, whose initializer reads root.dir; members are initialized
    // in declaration order.
    ScratchRoot root;
    RootGuard guard{ root.dir };
    cpu_info cpus[4] = {};
    // The window and the app fields are global, so TearDown puts the old values back for the tests
    // that follow.
    cpu_info *saved_window = nullptr;
    int saved_cpu_count = 0, saved_run_slices = 0;

    void SetUp() override
    {
        StreamBlockTest::SetUp();
        // The counter baselines outlive a test, so they are dropped here and again in TearDown.
        reset_interrupt_counts_state();
        reset_msr_state();
        root.mkdir("/sys/module/msr");
        saved_window = cpu_info_window;
        // Leaving out 0 and 3 makes thread numbers differ from OS CPU numbers (thread 2 is on CPU
        // 4), so code that mixes them up gives visibly wrong results.
        const int numbers[] = { 1, 2, 4, 5 };
        for (int i = 0; i < 4; ++i)
            cpus[i].cpu_number = numbers[i];
        // The window now points into this fixture object and would dangle if TearDown did not
        // restore it.
        cpu_info_window = cpus;
        saved_cpu_count = app->cpu_count;
        saved_run_slices = app->run_slice_count;
        app->cpu_count = 4;
        // Has to follow the saving above, because it overwrites run_slice_count.
        run_as_one_slice(4);
    }
    void TearDown() override
    {
        cpu_info_window = saved_window;
        app->cpu_count = saved_cpu_count;
        app->run_slice_count = saved_run_slices;
        reset_interrupt_counts_state();
        reset_msr_state();
        StreamBlockTest::TearDown();
    }

    // The single slice of a serial run over the four CPUs with this many threads.
    void run_as_one_slice(int threads)
    {
        PerThreadState &slice = app->main_thread_data[0];
        slice.slice.slice_window[0] = 0;
        // The window keeps all four records whatever the thread count, so with 2 threads the last
        // two CPUs are covered but have no thread.
        slice.slice.slice_window[1] = 4;
        slice.slice.first_thread = 0;
        slice.slice.slice_thread_count = threads;
        app->run_slice_count = 1;
        app->thread_count = threads;
    }
    void clear_streams()
    {
        // Stream -1 is the main thread, 0 to 3 are the test threads. Both the log text and the
        // record are reset, since the tests check messages as well as failure_time.
        for (int n = -1; n < 4; ++n) {
            truncate_thread_log(rec(n));
            if (n < 0)
                reset_slice_record(rec(n));
            else
                reset_worker_record(rec(n));
        }
    }
    // One line of the table: "MCE:" with counts 0 and 1 becomes "MCE:  0  1   some interrupts".
    // The words at the end follow the counts as in the real file.
    static std::string row(const char *name, const Counts &c)
    {
        std::string s = name;
        for (uint32_t v : c)
            s += "  " + std::to_string(v);
        return s + "   some interrupts\n";
    }
    // A /proc/interrupts text for CPUs 0-5; empty counts leave the line out.
    void interrupts(const Counts &mce, const Counts &thr, const Counts &trm)
    {
        // The header names six CPUs, so a count list that is not empty needs six values, indexed
        // by OS CPU number.
        std::string text = "       CPU0 CPU1 CPU2 CPU3 CPU4 CPU5\n"
                           "  0:  9 0 0 0 0 0  IO-APIC   2-edge      timer\n";
        text += row("NMI:", { 7, 7, 7, 7, 7, 7 });
        if (!thr.empty())
            text += row("THR:", thr);
        if (!trm.empty())
            text += row("TRM:", trm);
        if (!mce.empty())
            text += row("MCE:", mce);
        root.write("/proc/interrupts", text);
    }
    std::vector<std::string> texts(int n)
    {
        std::vector<std::string> out;
        for (const CopiedRecord &r : records(n))
            out.push_back(r.body);
        return out;
    }
    // Plays one test thread from the calling thread. thread_num goes back to -1, the main thread's
    // number, but not if test_run throws; a test that expects an exception must reset it itself.
    int call_run(int thread)
    {
        thread_num = thread;
        int r = mce_check_test.test_run(&mce_check_test, thread);
        thread_num = -1;
        return r;
    }
};

using Texts = std::vector<std::string>;

TEST_F(SpecialTest, MceCheckCountsSincePreinit)
{
    const Counts zero(6, 0);
    const Counts base = { 4, 0, 1, 0, 2, 0 };
    // The fields ending in 0 are the counts at preinit, those ending in 1 the counts at the run;
    // only the difference matters. In the case for thread 2, CPU 4 goes from 2 to 5, hence 3
    // interrupts. The difference is taken in 32 bits, so 4294967295 to 1 counts as 2.
    struct Case {
        const char *name;
        Counts mce0, thr0, trm0, mce1, thr1, trm1;
        // Stays 0 even where machine checks are found: the failure shows in the records, not in
        // the return value.
        int result;
        std::vector<Texts> streams;      // main thread, then threads 0-3
        // The same order. Only the threads whose CPUs took machine checks
        // fail, and the main thread through the platform-issue message: the
        // scanning thread 0 is not blamed for other CPUs.
        std::vector<bool> failed;
    } cases[] = {
        { "unchanged", base, base, base, base, base, base, 0,
          { {}, {}, {}, {}, {} }, { false, false, false, false, false } },
        { "no machine-check lines", {}, {}, {}, {}, {}, {}, 0,
          { {}, {}, {}, {}, {} }, { false, false, false, false, false } },
        { "three on the CPU of thread 2", base, zero, zero, { 4, 0, 1, 0, 5, 0 }, zero, zero, 0,
          { { "E> Platform issue: MCE interrupts detected on 1 CPUs" }, {}, {},
            { "E> MCE detected (3 interrupts since start)" }, {} },
          { true, false, false, true, false } },
        { "threshold interrupts count too", zero, base, zero, zero, { 4, 1, 1, 0, 2, 0 }, zero, 0,
          { { "E> Platform issue: MCE interrupts detected on 1 CPUs" },
            { "E> MCE detected (1 interrupts since start)" }, {}, {}, {} },
          { true, true, false, false, false } },
        { "a CPU outside the test set", zero, zero, zero, { 0, 0, 0, 2, 0, 1 }, zero, zero, 0,
          { { "E> MCE detected on OS CPU 3 that wasn't part of the test set",
              "E> Platform issue: MCE interrupts detected on 2 CPUs" }, {}, {}, {},
            { "E> MCE detected (1 interrupts since start)" } },
          { true, false, false, false, true } },
        { "counter wraps", { 0, 4294967295u, 0, 0, 0, 0 }, {}, {}, { 0, 1, 0, 0, 0, 0 }, {}, {}, 0,
          { { "E> Platform issue: MCE interrupts detected on 1 CPUs" },
            { "E> MCE detected (2 interrupts since start)" }, {}, {}, {} },
          { true, true, false, false, false } },
        { "thermal events only warn", zero, zero, base, zero, zero, { 4, 0, 1, 0, 7, 0 }, 0,
          { { "W> Platform issue: Thermal events detected (5 since start)." }, {}, {}, {}, {} },
          { false, false, false, false, false } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_streams();
        interrupts(c.mce0, c.thr0, c.trm0);
        // Preinit stores the first text as the baseline, so the second text may only be written
        // after it.
        EXPECT_EQ(mce_check_test.test_preinit(&mce_check_test), 0);
        interrupts(c.mce1, c.thr1, c.trm1);
        EXPECT_EQ(call_run(0), c.result);
        // The expectations start with the main thread, so stream n is found at index n + 1.
        for (int n = -1; n < 4; ++n) {
            EXPECT_EQ(texts(n), c.streams[size_t(n + 1)]) << "thread " << n;
            EXPECT_EQ(rec(n)->failure_time > 0, bool(c.failed[size_t(n + 1)])) << "thread " << n;
            // The thread record names the CPU that took the machine check
            // (thread 0 scans on its own CPU, which this test does not pin).
            if (n > 0 && rec(n)->failure_time > 0) {
                // failing_cpu holds the CPU number plus one: thread 2 on CPU 4 is recorded as 5.
                EXPECT_EQ(rec(n)->failing_cpu, cpus[n].cpu_number + 1) << "thread " << n;
            }
        }
        // In-process runs compare with the previous run from then on.
        clear_streams();
        // The text has not changed since the last run, which moved the baseline itself, so nothing
        // may be reported again.
        EXPECT_EQ(call_run(0), 0);
        for (int n = -1; n < 4; ++n)
            EXPECT_EQ(texts(n), Texts{}) << "thread " << n;
    }
}

TEST_F(SpecialTest, MceCheckOnlyThreadZeroLooks)
{
    interrupts(Counts(6, 0), {}, {});
    ASSERT_EQ(mce_check_test.test_preinit(&mce_check_test), 0);
    interrupts({ 0, 1, 0, 0, 0, 0 }, {}, {});
    // These threads go first on purpose: if one of them moved the baseline, thread 0 would find no
    // increase afterwards.
    for (int t = 1; t < 4; ++t)
        EXPECT_EQ(call_run(t), 0);
    EXPECT_EQ(call_run(0), 0);      // the increase is still there for thread 0
    EXPECT_EQ(texts(0), Texts{ "E> MCE detected (1 interrupts since start)" });
    EXPECT_GT(rec(0)->failure_time, 0);
}

// A thread ratio leaves CPUs without a slot in the serial run; their
// machine checks still fail the test and name the CPU.
TEST_F(SpecialTest, MceCheckCoversCpusWithoutThreads)
{
    run_as_one_slice(2);            // threads on CPUs 1 and 2; CPUs 4 and 5 have none
    interrupts(Counts(6, 0), {}, {});
    ASSERT_EQ(mce_check_test.test_preinit(&mce_check_test), 0);
    // CPU 2 belongs to thread 1 and gets its message there. CPU 5 has no thread, so its 3
    // interrupts are reported in the main thread's log, and both count towards the total of 2
    // CPUs.
    interrupts({ 0, 0, 1, 0, 0, 3 }, {}, {});
    EXPECT_EQ(call_run(0), 0);
    EXPECT_EQ(texts(-1), (Texts{ "E> MCE detected on OS CPU 5 (3 interrupts since start)",
                                 "E> Platform issue: MCE interrupts detected on 2 CPUs" }));
    EXPECT_EQ(texts(1), Texts{ "E> MCE detected (1 interrupts since start)" });
    EXPECT_GT(rec(-1)->failure_time, 0);
    // Thread 0 did the scan, but its own CPU 1 took no machine check.
    EXPECT_EQ(rec(0)->failure_time, 0);
    EXPECT_EQ(rec(1)->failing_cpu, 2 + 1);
}

TEST_F(SpecialTest, MceCheckReportsEachCpuOnce)
{
    cpus[1].cpu_number = 1;         // threads 0 and 1 share CPU 1
    interrupts(Counts(6, 0), {}, {});
    ASSERT_EQ(mce_check_test.test_preinit(&mce_check_test), 0);
    // The 6 interrupts on the shared CPU go to the first thread on it, and thread 1 stays silent.
    interrupts({ 0, 6, 0, 0, 0, 0 }, {}, {});
    EXPECT_EQ(call_run(0), 0);
    EXPECT_EQ(texts(0), Texts{ "E> MCE detected (6 interrupts since start)" });
    EXPECT_EQ(texts(1), Texts{});
}

TEST_F(SpecialTest, MceCheckFailsWhenCpuCountChanges)
{
    // The first round adds a seventh CPU to the table, the second empties the file. Either way the
    // counts no longer match the baseline taken for six CPUs.
    for (int shrink = 0; shrink < 2; ++shrink) {
        SCOPED_TRACE(shrink ? "counts vanish" : "highest CPU changes");
        clear_streams();
        reset_interrupt_counts_state();
        interrupts(Counts(6, 0), {}, {});
        ASSERT_EQ(mce_check_test.test_preinit(&mce_check_test), 0);
        if (shrink)
            root.write("/proc/interrupts", "");
        else
            root.write("/proc/interrupts", "  CPU0 CPU1 CPU2 CPU3 CPU4 CPU5 CPU6\n" + row("MCE:", Counts(7, 0)));
        // Set by hand instead of through call_run, which would leave thread_num at 0 when the
        // exception passes through it.
        thread_num = 0;
        EXPECT_THROW(mce_check_test.test_run(&mce_check_test, 0), TestCallbackAborted);
        thread_num = -1;
        Texts t = texts(0);
        // Stops here if there is no message, because t[0] is read below.
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].rfind("E> Failed at "), 0u);
        // With position 0, rfind only matches at the start of the text. The source line number
        // after the colon is left out, so edits to mce_check.cpp do not break this check.
        EXPECT_EQ(t[0].rfind("E> Failed at ../tests/common/mce_check/mce_check.cpp:", 0), 0u) << t[0];
        EXPECT_NE(t[0].find(": Number of CPUs changed during execution, test is not valid."), std::string::npos);
        EXPECT_GT(rec(0)->failure_time, 0);
    }
}

// --- smi_count ---

class SmiCount : public SpecialTest {
protected:
    void set_smi(int cpu, uint64_t value)
    {
        // In an msr device the file offset is the register number, so the 8-byte value goes to
        // offset 0x34, in the byte order of the host. The other registers read as zero.
        std::string regs(0x100, '\0');
        memcpy(&regs[0x34], &value, sizeof(value));
        root.write("/dev/cpu/" + std::to_string(cpu) + "/msr", regs);
    }
    // Takes the baseline that later runs are compared with, so a test sets its counters before
    // calling it.
    int read() { return smi_count_test.test_preinit(&smi_count_test); }
    int run(int t)
    {
        thread_num = t;
        int r = smi_count_test.test_run(&smi_count_test, t);
        thread_num = -1;
        return r;
    }
    // Gives all four CPUs a device, named by OS CPU number and not by index.
    void all_cpus(uint64_t value)
    {
        for (int i = 0; i < 4; ++i)
            set_smi(cpus[i].cpu_number, value);
    }
};

TEST_F(SmiCount, UnreadableFirstCpuSkips)
{
    set_smi(2, 10);     // only the second thread's CPU has a device
    // The first CPU decides whether the test can run at all: CPU 1 has no device, so preinit skips
    // although CPU 2 is readable.
    EXPECT_EQ(read(), -255);
    std::vector<CopiedRecord> r = records(-1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, Skip);
    EXPECT_NE(r[0].body.find("Could not read msr"), std::string::npos);
    EXPECT_EQ(smi_count_test.test_cleanup(&smi_count_test), -255);
}

TEST_F(SmiCount, FailedReadKeepsTheBaseline)
{
    all_cpus(7);
    ASSERT_EQ(read(), 0);
    // Without this device the cleanup cannot read the first CPU and fails. set_smi creates the
    // file again below.
    std::filesystem::remove(root.path("/dev/cpu/1/msr"));
    EXPECT_EQ(smi_count_test.test_cleanup(&smi_count_test), -255);
    clear_streams();
    set_smi(1, 9);
    EXPECT_EQ(run(0), 0);
    // 9 - 7 = 2 shows that the failed cleanup left the old baseline of 7 in place.
    EXPECT_EQ(texts(-1), Texts{ "I> Platform issue: SMI count difference detected: 2 new SMI detected on thread 0 cpu_number 1" });
}

TEST_F(SmiCount, ReportsNewSmisAndPasses)
{
    all_cpus(100);
    ASSERT_EQ(read(), 0);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(run(t), 0);
    for (int n = -1; n < 4; ++n)
        EXPECT_EQ(texts(n), Texts{}) << n;

    set_smi(1, 102);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(run(t), 0);
    EXPECT_EQ(texts(-1), Texts{ "I> Platform issue: SMI count difference detected: 2 new SMI detected on thread 0 cpu_number 1" });
    // New SMIs are only logged as information; unlike machine checks they mark neither the main
    // thread nor the test thread as failed.
    EXPECT_EQ(rec(-1)->failure_time, 0);
    EXPECT_EQ(rec(0)->failure_time, 0);

    // The run never moves the baseline; the cleanup does.
    clear_streams();
    // Reports the same 2 SMIs again, as the baseline is still 100.
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(texts(-1).size(), 1u);
    clear_streams();
    // The cleanup reads the counters anew and makes 102 the baseline, so the run after it has
    // nothing to report.
    EXPECT_EQ(smi_count_test.test_cleanup(&smi_count_test), 0);
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(texts(-1), Texts{});
}

TEST_F(SmiCount, OtherCpusMayBeUnreadable)
{
    set_smi(1, 5);
    ASSERT_EQ(read(), 0);           // CPUs 2, 4, 5 have no device: baseline 0
    // This device only appears after preinit, so its whole count of 3 is new against the baseline
    // of 0. Threads 1 and 3 still have no device, and their runs pass without a message.
    set_smi(4, 3);
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(run(t), 0);
    EXPECT_EQ(texts(-1), Texts{ "I> Platform issue: SMI count difference detected: 3 new SMI detected on thread 2 cpu_number 4" });
}

TEST_F(SmiCount, ThreadsBeyondTheBaselineAndSlices)
{
    // The preinit covers every selected CPU, also with fewer threads than CPUs.
    for (int i = 0; i < 4; ++i)
        set_smi(cpus[i].cpu_number, 10u * uint64_t(cpus[i].cpu_number));
    // Baselines are now 10, 20, 40 and 50, all different, so a comparison with the wrong CPU's
    // baseline would show in the reported number.
    run_as_one_slice(2);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(run(2), 0);           // no slice runs threads 2 and 3
    EXPECT_EQ(texts(-1), Texts{});

    // A test child of the second slice {records 2-3, 1 thread from thread 1}:
    // its thread 0 runs on CPU 4 and is thread 1 of the run.
    set_smi(4, 44);
    // Any pid other than our own makes the code take this process for a test child.
    shmem()->main_pid = getpid() + 1;
    PerThreadState *parent_slices = app->main_thread_data;
    app->main_thread_data[1].slice.first_thread = 1;
    // A child sees its own slice at index 0, so the pointers are moved on instead of passing an
    // index. With thread_data moved by one, thread 0 of the child is thread 1 of the run.
    app->main_thread_data += 1;
    app->thread_data += 1;
    // The child's window starts at record 2, so its first CPU is CPU 4: 44 - 40 gives 4 new SMIs.
    // Using the child's thread number as index into the baselines would give 44 - 10 = 34.
    cpu_info_window = cpus + 2;
    app->cpu_count = 2;
    app->thread_count = 1;
    EXPECT_EQ(run(0), 0);
    // Copied before the pointers are put back, since texts(-1) would read the first slice's log
    // afterwards.
    Texts in_child = texts(-1);
    app->main_thread_data = parent_slices;
    app->thread_data -= 1;
    cpu_info_window = cpus;
    app->cpu_count = 4;
    shmem()->main_pid = getpid();
    EXPECT_EQ(in_child, Texts{ "I> Platform issue: SMI count difference detected: 4 new SMI detected on thread 1 cpu_number 4" });
}
}
