// The SMI counter against fixture MSR device files.
#include "special_test_fixture.h"

namespace {

// --- smi_count ---

class SmiCount : public SpecialTest {
protected:
    void set_smi(int cpu, uint64_t value)
    {
        std::string regs(0x100, '\0');
        memcpy(&regs[0x34], &value, sizeof(value));
        root.write("/dev/cpu/" + std::to_string(cpu) + "/msr", regs);
    }
    int read() { return smi_count_test.test_preinit(&smi_count_test); }
    int run(int t)
    {
        thread_num = t;
        int r = smi_count_test.test_run(&smi_count_test, t);
        thread_num = -1;
        return r;
    }
    void all_cpus(uint64_t value)
    {
        for (int i = 0; i < 4; ++i)
            set_smi(cpus[i].cpu_number, value);
    }
};

TEST_F(SmiCount, UnreadableFirstCpuSkips)
{
    set_smi(2, 10);     // only the second thread's CPU has a device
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
    std::filesystem::remove(root.path("/dev/cpu/1/msr"));
    EXPECT_EQ(smi_count_test.test_cleanup(&smi_count_test), -255);
    clear_streams();
    set_smi(1, 9);
    EXPECT_EQ(run(0), 0);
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
    EXPECT_EQ(rec(-1)->failure_time, 0);
    EXPECT_EQ(rec(0)->failure_time, 0);

    // The run never moves the baseline; the cleanup does.
    clear_streams();
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(texts(-1).size(), 1u);
    clear_streams();
    EXPECT_EQ(smi_count_test.test_cleanup(&smi_count_test), 0);
    EXPECT_EQ(run(0), 0);
    EXPECT_EQ(texts(-1), Texts{});
}

TEST_F(SmiCount, OtherCpusMayBeUnreadable)
{
    set_smi(1, 5);
    ASSERT_EQ(read(), 0);           // CPUs 2, 4, 5 have no device: baseline 0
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
    run_as_one_slice(2);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(run(2), 0);           // no slice runs threads 2 and 3
    EXPECT_EQ(texts(-1), Texts{});

    // A test child of the second slice {records 2-3, 1 thread from thread 1}:
    // its thread 0 runs on CPU 4 and is thread 1 of the run.
    set_smi(4, 44);
    shmem()->main_pid = getpid() + 1;
    PerThreadState *parent_slices = app->main_thread_data;
    app->main_thread_data[1].slice.first_thread = 1;
    app->main_thread_data += 1;
    app->thread_data += 1;
    cpu_info_window = cpus + 2;
    app->cpu_count = 2;
    app->thread_count = 1;
    EXPECT_EQ(run(0), 0);
    Texts in_child = texts(-1);
    app->main_thread_data = parent_slices;
    app->thread_data -= 1;
    cpu_info_window = cpus;
    app->cpu_count = 4;
    shmem()->main_pid = getpid();
    EXPECT_EQ(in_child, Texts{ "I> Platform issue: SMI count difference detected: 4 new SMI detected on thread 1 cpu_number 4" });
}

} // namespace
