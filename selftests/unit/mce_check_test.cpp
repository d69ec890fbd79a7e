// The machine-check counter against fixture /proc/interrupts texts.
#include "special_test_fixture.h"

namespace {

TEST_F(SpecialTest, MceCheckCountsSincePreinit)
{
    const Counts zero(6, 0);
    const Counts base = { 4, 0, 1, 0, 2, 0 };
    struct Case {
        const char *name;
        Counts mce0, thr0, trm0, mce1, thr1, trm1;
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
        EXPECT_EQ(mce_check_test.test_preinit(&mce_check_test), 0);
        interrupts(c.mce1, c.thr1, c.trm1);
        EXPECT_EQ(call_run(0), c.result);
        for (int n = -1; n < 4; ++n) {
            EXPECT_EQ(texts(n), c.streams[size_t(n + 1)]) << "thread " << n;
            EXPECT_EQ(rec(n)->failure_time > 0, bool(c.failed[size_t(n + 1)])) << "thread " << n;
            // The thread record names the CPU that took the machine check
            // (thread 0 scans on its own CPU, which this test does not pin).
            if (n > 0 && rec(n)->failure_time > 0) {
                EXPECT_EQ(rec(n)->failing_cpu, cpus[n].cpu_number + 1) << "thread " << n;
            }
        }
        // In-process runs compare with the previous run from then on.
        clear_streams();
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
    interrupts({ 0, 0, 1, 0, 0, 3 }, {}, {});
    EXPECT_EQ(call_run(0), 0);
    EXPECT_EQ(texts(-1), (Texts{ "E> MCE detected on OS CPU 5 (3 interrupts since start)",
                                 "E> Platform issue: MCE interrupts detected on 2 CPUs" }));
    EXPECT_EQ(texts(1), Texts{ "E> MCE detected (1 interrupts since start)" });
    EXPECT_GT(rec(-1)->failure_time, 0);
    EXPECT_EQ(rec(0)->failure_time, 0);
    EXPECT_EQ(rec(1)->failing_cpu, 2 + 1);
}

TEST_F(SpecialTest, MceCheckReportsEachCpuOnce)
{
    cpus[1].cpu_number = 1;         // threads 0 and 1 share CPU 1
    interrupts(Counts(6, 0), {}, {});
    ASSERT_EQ(mce_check_test.test_preinit(&mce_check_test), 0);
    interrupts({ 0, 6, 0, 0, 0, 0 }, {}, {});
    EXPECT_EQ(call_run(0), 0);
    EXPECT_EQ(texts(0), Texts{ "E> MCE detected (6 interrupts since start)" });
    EXPECT_EQ(texts(1), Texts{});
}

TEST_F(SpecialTest, MceCheckFailsWhenCpuCountChanges)
{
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
        thread_num = 0;
        EXPECT_THROW(mce_check_test.test_run(&mce_check_test, 0), TestCallbackAborted);
        thread_num = -1;
        Texts t = texts(0);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].rfind("E> Failed at "), 0u);
        EXPECT_EQ(t[0].rfind("E> Failed at ../tests/common/mce_check/mce_check.cpp:", 0), 0u) << t[0];
        EXPECT_NE(t[0].find(": Number of CPUs changed during execution, test is not valid."), std::string::npos);
        EXPECT_GT(rec(0)->failure_time, 0);
    }
}

} // namespace
