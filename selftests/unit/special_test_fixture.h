#pragma once
// What the tests of the framework-inserted tests share: four test threads
// on OS CPUs 1, 2, 4 and 5 below a scratch platform root, with fixture
// /proc/interrupts texts and MSR device files.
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

using Counts = std::vector<uint32_t>;

// Four test threads on OS CPUs 1, 2, 4 and 5 of a six-CPU machine.
class SpecialTest : public StreamBlockTest {
protected:
    ScratchRoot root;
    RootGuard guard{ root.dir };
    cpu_info cpus[4] = {};
    cpu_info *saved_window = nullptr;
    int saved_cpu_count = 0, saved_run_slices = 0;

    void SetUp() override
    {
        StreamBlockTest::SetUp();
        reset_interrupt_counts_state();
        reset_msr_state();
        root.mkdir("/sys/module/msr");
        saved_window = cpu_info_window;
        const int numbers[] = { 1, 2, 4, 5 };
        for (int i = 0; i < 4; ++i)
            cpus[i].cpu_number = numbers[i];
        cpu_info_window = cpus;
        saved_cpu_count = app->cpu_count;
        saved_run_slices = app->run_slice_count;
        app->cpu_count = 4;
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
        slice.slice.slice_window[1] = 4;
        slice.slice.first_thread = 0;
        slice.slice.slice_thread_count = threads;
        app->run_slice_count = 1;
        app->thread_count = threads;
    }
    void clear_streams()
    {
        for (int n = -1; n < 4; ++n) {
            truncate_thread_log(rec(n));
            if (n < 0)
                reset_slice_record(rec(n));
            else
                reset_worker_record(rec(n));
        }
    }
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
    int call_run(int thread)
    {
        thread_num = thread;
        int r = mce_check_test.test_run(&mce_check_test, thread);
        thread_num = -1;
        return r;
    }
};

using Texts = std::vector<std::string>;
