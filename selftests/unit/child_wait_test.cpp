#include "app_state.h"
#include "diagnostics/crash.h"
#include "forkfd.h"
#include "process_setup.h"
#include "child_wait.h"
#include "runner.h"
#include "shmem.h"
#include "forked_test.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

TEST(ChildWait, Classification)
{
    struct Case { int code, status; TestResult result; int extra; };
    const Case cases[] = {
        { CLD_EXITED, 0, TestPassed, 0 },
        { CLD_EXITED, 1, TestFailed, 0 },
        { CLD_EXITED, 255, TestSkipped, 0 },
        { CLD_EXITED, 71, TestOperatingSystemError, 71 },
        { CLD_EXITED, 2, TestOperatingSystemError, 2 },
        { CLD_EXITED, 64, TestOperatingSystemError, 64 },
        { CLD_KILLED, SIGSEGV, TestCrashed, SIGSEGV },
        { CLD_DUMPED, SIGSEGV, TestCoreDumped, SIGSEGV },
        { CLD_KILLED, SIGKILL, TestKilled, SIGKILL },
        { CLD_KILLED, SIGQUIT, TestTimedOut, SIGQUIT },
        { CLD_DUMPED, SIGQUIT, TestTimedOut, SIGQUIT },
        { CLD_KILLED, SIGTERM, TestCrashed, SIGTERM },
    };
    for (const Case &c : cases) {
        ChildExitStatus rec;
        classify_child_end(rec, c.code, c.status);
        EXPECT_EQ(rec.result, c.result) << c.code << "/" << c.status;
        EXPECT_EQ(rec.extra, c.extra) << c.code << "/" << c.status;
    }
    // A child the parent marked timed out stays so whatever it dies of.
    ChildExitStatus rec;
    rec.result = TestTimedOut;
    classify_child_end(rec, CLD_KILLED, SIGKILL);
    EXPECT_EQ(rec.result, TestTimedOut);
    EXPECT_EQ(rec.extra, 0);
}

TEST(Runner, WrapperWordSubstitution)
{
    struct Case { const char *word; int counter, slice; const char *expected; };
    const Case cases[] = {
        { "quor-debugtrace.@@.out", 7, 0, "quor-debugtrace.zlib.7.out" },
        { "quor-debugtrace.@@.out", 7, 1, "quor-debugtrace.zlib.7,1.out" },
        { "@@", 1, 12, "zlib.1,12" },
        { "a@@b@@c", 3, 0, "azlib.3b@@c" },
        { "--plain", 3, 2, "--plain" },
        { "@", 3, 2, "@" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(substitute_wrapper_word(c.word, "zlib", c.counter, c.slice), c.expected) << c.word;
}

struct WaitFixture : ::testing::Test {
    ApplicationState *saved;
    TestDescriptor test = {};
    void SetUp() override
    {
        saved = app;
        app = new ApplicationState;
        app->cpu_count = 2;
        create_shared_memory();
        app->slice_plans.plans[SlicePlans::Heuristic].assign(4, CpuSlice{});
        app->thread_count = 2;
        grow_shared_memory();
        app->shmem->settings.output_format = OutputFormatNone;
        test.id = "fixture";
    }
    void TearDown() override
    {
        munmap(app->shmem, app->shmem_size);
        delete app;
        app = saved;
    }

    // Starts a child that runs body and exits with its value.
    template <typename F> void start(ChildSet &c, F body)
    {
        int pid;
        int fd = forkfd(FFD_CLOEXEC, &pid);
        ASSERT_NE(fd, -1);
        if (fd == FFD_CHILD_PROCESS) {
            setsid();
            _exit(body());
        }
        c.pids.push_back(pid);
        c.fds.emplace_back(fd);
    }
};

TEST_F(WaitFixture, DefaultTimeout)
{
    EXPECT_EQ(default_timeout_ms(1000), 300000);
    EXPECT_EQ(default_timeout_ms(60000), 330000);
    app->timeout = 10000;
    EXPECT_EQ(default_timeout_ms(60000), 10000);
}

TEST_F(WaitFixture, ReapsEveryChildAndKeepsSliceOrder)
{
    ChildSet c;
    start(c, [] { usleep(30000); return 0; });
    start(c, [] { return 1; });
    start(c, [] { return 255; });
    start(c, [] { signal(SIGSEGV, SIG_DFL); raise(SIGSEGV); return 0; });
    EXPECT_FALSE(wait_for_children(c));
    ASSERT_EQ(c.results.size(), 4u);
    EXPECT_EQ(c.results[0].result, TestPassed);
    EXPECT_EQ(c.results[1].result, TestFailed);
    EXPECT_EQ(c.results[2].result, TestSkipped);
    EXPECT_TRUE(c.results[3].result == TestCrashed || c.results[3].result == TestCoreDumped);
    EXPECT_EQ(c.results[3].extra, SIGSEGV);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GT(c.results[i].end_time, 0);
        EXPECT_FALSE(c.fds[i]) << "closed once reaped";
        EXPECT_EQ(c.pids[i], 0);
    }
    EXPECT_EQ(c.fds.size(), 4u) << "the wait adds nothing to the set";
}

TEST_F(WaitFixture, OverrunningChildIsQuitThenKilled)
{
    app->timeout = 100;
    app->timeout_kill = 100;
    ChildSet c;
    start(c, [] { return 0; });
    start(c, [] { for (;;) pause(); return 0; });                              // dies of SIGQUIT
    start(c, [] { signal(SIGQUIT, SIG_IGN); for (;;) pause(); return 0; });    // needs SIGKILL
    EXPECT_FALSE(wait_for_children(c));
    EXPECT_EQ(c.results[0].result, TestPassed);
    // Marked timed out by the parent first: its death by SIGQUIT adds nothing.
    EXPECT_EQ(c.results[1].result, TestTimedOut);
    EXPECT_EQ(c.results[1].extra, 0);
    EXPECT_EQ(c.results[2].result, TestTimedOut);
    EXPECT_EQ(c.results[2].extra, 0);
}

TEST_F(WaitFixture, ChildThatIsNotAGroupLeaderIsSignalledToo)
{
    app->timeout = 100;
    app->timeout_kill = 100;
    ChildSet c;
    int pid;
    int fd = forkfd(FFD_CLOEXEC, &pid);
    ASSERT_NE(fd, -1);
    if (fd == FFD_CHILD_PROCESS) {
        for (;;)
            pause();            // never calls setsid
    }
    c.pids.push_back(pid);
    c.fds.emplace_back(fd);
    EXPECT_FALSE(wait_for_children(c));
    EXPECT_EQ(c.results[0].result, TestTimedOut);
    EXPECT_GT(c.results[0].end_time, 0) << "reaped, not abandoned";
}

TEST_F(WaitFixture, KilledFromOutside)
{
    ChildSet c;
    start(c, [] { raise(SIGKILL); return 0; });
    EXPECT_FALSE(wait_for_children(c));
    EXPECT_EQ(c.results[0].result, TestKilled);
    EXPECT_EQ(c.results[0].extra, SIGKILL);
}

// Neither gone nor a zombie.
bool process_alive(pid_t pid)
{
    char path[32], buf[256] = {};
    snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (!f)
        return false;
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    const char *p = strrchr(buf, ')');
    return n && p && p[1] == ' ' && p[2] != 'Z' && p[2] != 'X';
}

TEST_F(WaitFixture, WhatTheChildsGroupHoldsEndsWithIt)
{
    // A wrapper's background job: in the child's group, not waited for.
    auto *job = static_cast<pid_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(job, MAP_FAILED);
    ChildSet c;
    start(c, [job] {
        pid_t g = fork();
        if (g == 0) {
            for (;;)
                pause();
        }
        *job = g;
        return 0;
    });
    EXPECT_FALSE(wait_for_children(c));
    EXPECT_EQ(c.results[0].result, TestPassed);
    ASSERT_GT(*job, 0);
    bool alive = true;
    for (int i = 0; i < 500 && (alive = process_alive(*job)); ++i)
        usleep(10000);
    EXPECT_FALSE(alive);
    if (alive)
        kill(*job, SIGKILL);
    munmap(job, 4096);
}

TEST_F(WaitFixture, WrapperStatusAfterACrashReportIsTheCrash)
{
    // A wrapper that does not exec exits 128 + the signal its child died of.
    *crash_wait_word_for_slice(0) = crash_wait_released;
    ChildSet c;
    start(c, [] { return 128 + SIGSEGV; });
    start(c, [] { return 128 + SIGSEGV; });     // no crash was reported here
    EXPECT_FALSE(wait_for_children(c));
    EXPECT_EQ(c.results[0].result, TestCrashed);
    EXPECT_EQ(c.results[0].extra, SIGSEGV);
    EXPECT_EQ(c.results[1].result, TestOperatingSystemError);
    EXPECT_EQ(c.results[1].extra, 128 + SIGSEGV);
}

TEST_F(WaitFixture, SignalEndsTheWaitAsInterrupted)
{
    // The recorded signal stays with the process that records it.
    in_forked_child([&] {
        ChildSet c;
        start(c, [] { return 0; });
        start(c, [] { for (;;) pause(); return 0; });
        record_signal(SIGTERM);     // as the parent's handler does
        RunEnd end = wait_for_children(c);
        EXPECT_EQ(end.how, RunEnd::Signal);
        EXPECT_EQ(end.status, SIGTERM);
        ASSERT_EQ(c.results.size(), 2u);
        for (const ChildExitStatus &r : c.results) {
            EXPECT_EQ(r.result, TestInterrupted);
            EXPECT_GT(r.end_time, 0);
        }
        EXPECT_EQ(c.fds.size(), 2u) << "the wait adds nothing to the set";
        // The signal went on to the children: nothing of them outlives the wait's caller.
        for (size_t i = 0; i < 2; ++i) {
            if (!c.fds[i])
                continue;
            ForkfdInfo info;
            while (forkfd_wait(c.fds[i].get(), &info, 0, nullptr) == -1 && errno == EINTR) {
            }
            c.fds[i].reset();
            if (i == 1) {
                EXPECT_TRUE(info.code == CLD_KILLED && info.status == SIGTERM) << info.code << " " << info.status;
            }
        }
    });
}

TEST_F(WaitFixture, NoChildrenReturnsAtOnce)
{
    ChildSet c;
    EXPECT_FALSE(wait_for_children(c));
    EXPECT_TRUE(c.results.empty());
    EXPECT_TRUE(c.fds.empty());
}

} // namespace
