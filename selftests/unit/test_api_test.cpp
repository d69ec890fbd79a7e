/*
 * Runs small test descriptors through the real runner to check loop control, idle time, deadlines
 * and failure reports. A test that needs workers calls make_block() first and then sets its limits
 * in app->shmem. It starts the descriptor with run_here() or run_in_child() and reads the outcome
 * from the worker and slice records. Test bodies are lambdas without captures, as they must
 * convert to plain function pointers, so they hand results back through per-thread slots, return
 * values or globals.
 */
#include "test_run_fixture.h"
#include "test_api.h"
#include "time_values.h"

#include <atomic>

namespace {

// Each worker counts its loop bodies in its per-thread slot.
int counting_run(TestDescriptor *t, int thread)
{
    uintptr_t bodies = 0;
    test_loop_start();
    // The condition is tested after the body, so at least one body runs even when the end time has
    // already passed.
    do {
        ++bodies;
    } while (test_time_condition());
    test_loop_end();
    // The slot holds the count itself cast to a pointer, not an address, so it must never be
    // dereferenced or freed.
    t->per_thread[thread] = reinterpret_cast<void *>(bodies);
    return 0;
}

// One way of ending a loop. Rows with a positive max_loops use INT64_MAX as the end time so that
// only the count can stop them. Rows with -1 stop after one body for another reason: a
// desired_duration of -1, or an end time of 0.
struct LoopCase {
    const char *name;
    int32_t max_loops;
    int32_t desired_duration;
    int64_t endtime;
    uintptr_t bodies;
};

TEST_F(TestRunFixture, LoopCounts)
{
    const LoopCase cases[] = {
        { "limit 1", 1, 0, INT64_MAX, 1 },
        { "limit 3", 3, 0, INT64_MAX, 3 },
        { "limit 1000", 1000, 0, INT64_MAX, 1000 },
        { "one iteration test", -1, -1, INT64_MAX, 1 },
        { "end time passed", -1, 0, 0, 1 },
    };
    for (const LoopCase &c : cases) {
        SCOPED_TRACE(c.name);
        make_block(2);
        TestDescriptor t = {};
        t.id = "fixture_loops";
        t.test_run = counting_run;
        t.desired_duration = c.desired_duration;
        app->shmem->current_max_loop_count = c.max_loops;
        app->shmem->current_test_endtime = c.endtime;
        EXPECT_EQ(run_here(&t), 0);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(app->per_thread_data[k]), c.bodies) << "worker " << k;
            // The framework's own counter must agree with the number of bodies the worker counted
            // for itself.
            EXPECT_EQ(worker(k).worker.loop_count, c.bodies) << "worker " << k;
        }
        // Gives each row a fresh fixture. The calls stay balanced with those of GoogleTest: its
        // SetUp() came before the loop, and the last SetUp() here is matched by its final
        // TearDown().
        TearDown();
        SetUp();
    }
}

TEST_F(TestRunFixture, TimeConditionSequenceWithLimitThree)
{
    make_block(1);
    TestDescriptor t = {};
    t.id = "fixture_sequence";
    t.test_run = [](TestDescriptor *test, int) {
        // The result of call i is stored in bit i. With a limit of 3, the third body is the last,
        // so the calls give true, true, false, which is 1 + 2 + 0 = 0b011.
        uintptr_t bits = 0;
        for (int i = 0; i < 3; ++i)
            bits |= uintptr_t(test_time_condition()) << i;
        test->per_thread[0] = reinterpret_cast<void *>(bits);
        return 0;
    };
    app->shmem->current_max_loop_count = 3;
    EXPECT_EQ(run_here(&t), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(app->per_thread_data[0]), 0b011u) << "true, true, false";
}

// The loop counter of a thread without a worker record must not land in its
// slice record's layout words.
TEST_F(TestRunFixture, LoopInInitLeavesSliceLayout)
{
    make_block(2);
    TestDescriptor t = {};
    t.id = "fixture_init_loop";
    t.test_init = [](TestDescriptor *) {
        int n = 0;
        do {
            ++n;
        } while (test_time_condition());
        // With a limit of 2 the loop must also end after two bodies when it runs in the init
        // function; any other count makes the init fail.
        return n == 2 ? 0 : 1;
    };
    t.test_run = [](TestDescriptor *, int) { return 0; };
    app->shmem->current_max_loop_count = 2;
    EXPECT_EQ(run_in_child(&t), 0);
    // make_block(2) puts both workers in this slice, so the layout must still read 0 to 2,
    // starting at thread 0 with a count of 2.
    EXPECT_EQ(slice_record(0).slice.slice_window[0], 0);
    EXPECT_EQ(slice_record(0).slice.slice_window[1], 2);
    EXPECT_EQ(slice_record(0).slice.first_thread, 0);
    EXPECT_EQ(slice_record(0).slice.slice_thread_count, 2);
}

TEST_F(TestRunFixture, LoopConditionWithIdleTime)
{
    make_block(1);
    TestDescriptor t = {};
    t.id = "fixture_idle";
    t.test_run = [](TestDescriptor *, int) {
        int n = 0;
        do {
            ++n;
        } while (test_loop_condition(4));
        // Fewer iterations than microseconds, and none at all.
        app->thread_data[0].worker.loop_count = 0;
        // The result is ignored: with a loop count and an argument of 0, the call only has to
        // return.
        test_loop_condition(0);
        return n == 4 ? 0 : 1;
    };
    app->shmem->current_max_loop_count = 4;
    app->shmem->current_test_sleep_duration = 40;
    EXPECT_EQ(run_here(&t), 0);
    EXPECT_EQ(worker(0).thread_state, thread_succeeded);
}

namespace {
// Written by the lambda below and read after the run, which works because run_here() stays in this
// process.
int64_t idle_busy_ns, idle_slept_ns;
}

TEST_F(TestRunFixture, IdleTimeTakesTheAskedShare)
{
    // 25 % idle: one part of idle time to three parts of work, however long
    // the run's whole idle budget is.
    make_block(1);
    TestDescriptor t = {};
    t.id = "fixture_idle_share";
    t.test_run = [](TestDescriptor *, int) {
        int64_t start = monotonic_now_ns();
        // Spins for 60 ms instead of sleeping, so that the time counts as work. A 25 % idle share
        // then asks for at least 60 / 3 = 20 ms of sleep.
        while (monotonic_now_ns() - start < 60000000) {
        }
        int64_t before = monotonic_now_ns();
        idle_busy_ns = before - start;
        test_loop_condition(1);
        idle_slept_ns = monotonic_now_ns() - before;
        return 0;
    };
    app->shmem->inject_idle = 25;
    app->shmem->current_test_sleep_duration = 5000000;
    app->shmem->current_max_loop_count = 100;
    // An hour ahead, and with 100 loops allowed, so that neither limit ends the loop before it has
    // slept.
    app->shmem->current_test_endtime = monotonic_now_ns() + 3600 * int64_t(1000000000);
    EXPECT_EQ(run_here(&t), 0);
    app->shmem->inject_idle = 0;
    EXPECT_GE(idle_slept_ns, idle_busy_ns / 3);
    EXPECT_LT(idle_slept_ns, 2000000000) << "not the run's whole idle budget at once";
}

struct DeadlineCase {
    const char *name;
    bool strict;
    // Offsets from the current time in nanoseconds. A run_end_offset of 0 stands for a run with no
    // end time.
    int64_t deadline_offset, run_end_offset;
    bool passed;
};

TEST_F(TestRunFixture, DeadlinePassed)
{
    make_block(1);
    const int64_t hour = 3600 * int64_t(1000000000);
    const DeadlineCase cases[] = {
        { "own deadline passed", false, -hour, hour, true },
        { "neither passed", false, hour, hour, false },
        { "run ended, not strict", false, hour, -hour, false },
        { "run ended, strict", true, hour, -hour, true },
        { "strict, neither passed", true, hour, hour, false },
        { "strict without a run end", true, hour, 0, false },
    };
    for (const DeadlineCase &c : cases) {
        int64_t now = monotonic_now_ns();
        app->shmem->settings.strict_runtime = c.strict;
        // The 0 is passed on as it is; adding it to now would produce a run end that has already
        // been reached.
        app->endtime = c.run_end_offset ? now + c.run_end_offset : 0;
        EXPECT_EQ(deadline_passed(now + c.deadline_offset), c.passed) << c.name;
    }
    app->endtime = 0;
}

// The sign of the iteration number decides: 0 and above are ordinary runs, negative numbers are
// retests.
TEST_F(TestRunFixture, RetryDuringRetestsOnly)
{
    const struct { int iteration; bool retry; } cases[] = { { 0, false }, { 2, false }, { -1, true }, { -5, true } };
    for (auto c : cases) {
        app->current_iteration = c.iteration;
        EXPECT_EQ(test_is_retry(), c.retry) << c.iteration;
    }
}

TEST(MemcmpOffset, FirstDifferingByte)
{
    const unsigned char a[] = { 1, 2, 3, 4, 5, 6 };
    const unsigned char b[] = { 1, 2, 3, 9, 5, 0 };
    // The buffers differ at offsets 3 and 5, and the lower one is reported. Limiting the size to 3
    // hides both differences, and a size of 0 counts as equal.
    EXPECT_EQ(memcmp_offset(a, b, sizeof(a)), 3);
    EXPECT_EQ(memcmp_offset(a, b, 3), -1) << "equal over the compared size";
    EXPECT_EQ(memcmp_offset(a, a, sizeof(a)), -1);
    EXPECT_EQ(memcmp_offset(a, b, 0), -1);
}

// A miscompare report on equal buffers still fails the thread.
TEST_F(TestRunFixture, MiscompareReportsEndTheThread)
{
    make_block(3);
    TestDescriptor t = {};
    t.id = "fixture_miscompare";
    // Worker 0 reports identical buffers and worker 1 differing ones. Both calls end their thread,
    // so only worker 2 reaches the return, which shows that the others are unaffected.
    t.test_run = [](TestDescriptor *, int thread) -> int {
        static const int x[2] = { 1, 2 }, y[2] = { 1, 3 };
        if (thread == 0)
            memcmp_fail_report(x, x, sizeof(x), 0x43, nullptr);
        if (thread == 1)
            memcmp_fail_report_with_callback(x, y, sizeof(x), 0x43,
                                             [](void *, ptrdiff_t) { return "element"; }, nullptr);
        return 0;
    };
    t.desired_duration = -1;
    // The run itself returns 0 although two workers failed; the failures are visible only in the
    // worker records.
    EXPECT_EQ(run_in_child(&t), 0);
    EXPECT_EQ(worker(0).thread_state, thread_failed);
    EXPECT_EQ(worker(1).thread_state, thread_failed);
    EXPECT_EQ(worker(2).thread_state, thread_succeeded);
}

// A worker that reports a failure ends alone; the others keep looping until
// their own conditions end them.
TEST_F(TestRunFixture, FailureReportRecordsLoopCount)
{
    make_block(2);
    TestDescriptor t = {};
    t.id = "fixture_fail_loop";
    t.test_run = [](TestDescriptor *, int thread) -> int {
        int n = 0;
        do {
            // Only worker 1 increments n, because && stops early for worker 0. It reports in its
            // fifth body, when four passes have been counted, hence the 4 expected at failure.
            if (thread == 1 && ++n == 5)
                report_fail_msg_at(__FILE__, __LINE__, "iteration %d", n);
        } while (test_time_condition());
        return 0;
    };
    app->shmem->current_max_loop_count = 10;
    EXPECT_EQ(run_here(&t), 0);
    EXPECT_EQ(worker(1).thread_state, thread_failed);
    EXPECT_EQ(worker(1).worker.loop_count_at_failure, 4u);
    EXPECT_EQ(worker(0).thread_state, thread_succeeded);
    EXPECT_EQ(worker(0).worker.loop_count, 10u);
}

} // namespace
