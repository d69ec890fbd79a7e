/*
 * Drives the thread runner with small made-up tests and checks what it leaves behind: the value a
 * run returns, the worker records and the text in the log streams. One table of outcomes goes
 * through three entry points, run_here, run_test_in_parent and run_in_child, with the same
 * expectations. Callbacks get nothing beyond the descriptor and a thread number, so a test points
 * the globals active_case or seen at its data before it starts a run. The last tests call the
 * outcome decision and the frequency calculation directly, with no threads involved.
 */
#include "test_run_fixture.h"
#include "logging/logging.h"
#include "runner.h"
#include "test_api.h"
#include "shmem.h"

#include <atomic>
#include <cmath>
#include <errno.h>

namespace {

// What one callback does.
struct Step {
    enum Kind { Absent, Return, FailReport, FailMsgReport, MemcmpReport, SkipThenReturn, SkipThenFail } kind;
    int value = 0;
};

struct OutcomeCase {
    const char *name;
    Step init, run, cleanup;        // run: what worker 1 does; the others pass
    // What the run returns for the slice. It reflects init and cleanup: a worker that fails or is
    // skipped leaves it at 0.
    int result;
    ThreadState worker1;
    const char *slice_text = nullptr;   // in the slice's stream; "" nothing at all
    const char *worker1_text = nullptr;
    const char *slice_absent = nullptr;  // must not appear there
};

// Read without a null check by the callbacks below, so it must be set before a run starts.
const OutcomeCase *active_case;

int perform(const Step &s)
{
    static const unsigned char a[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    static const unsigned char e[8] = { 1, 2, 3, 4, 5, 0, 7, 8 };
    switch (s.kind) {
    case Step::Absent:
    case Step::Return:
        return s.value;
    // The report cases have neither break nor return, so they rely on the report call leaving this
    // function; one that came back would run on into the next case.
    case Step::FailReport:
        report_fail_at(current_test, __FILE__, __LINE__);
    case Step::FailMsgReport:
        report_fail_msg_at(__FILE__, __LINE__, "value %d", s.value);
    case Step::MemcmpReport:
        memcmp_fail_report(a, e, sizeof(a), 0, "buffer %d", s.value);
    case Step::SkipThenReturn:
        log_skip(thread_num, RuntimeSkipCategory, "fixture skip");
        return s.value;
    case Step::SkipThenFail:
        log_skip(thread_num, RuntimeSkipCategory, "fixture skip");
        report_fail_msg_at(__FILE__, __LINE__, "after skip");
    }
    return 0;
}

int case_init(TestDescriptor *) { return perform(active_case->init); }
int case_run(TestDescriptor *, int thread) { return thread == 1 ? perform(active_case->run) : 0; }
int case_cleanup(TestDescriptor *) { return perform(active_case->cleanup); }

TestDescriptor descriptor_for(const OutcomeCase &c)
{
    TestDescriptor t = {};
    t.id = "fixture_outcomes";
    t.description = "fixture";
    t.test_init = c.init.kind == Step::Absent ? nullptr : case_init;
    t.test_run = case_run;
    t.test_cleanup = c.cleanup.kind == Step::Absent ? nullptr : case_cleanup;
    // With this value a worker is expected to call test_run once; the run counts checked further
    // down depend on it.
    t.desired_duration = -1;
    return t;
}

const Step none = { Step::Absent };
const Step pass = { Step::Return, 0 };

// Texts left out at the end of a row stay null and are not checked. The sign of an init or cleanup
// code sets the result: 3 from init gives 1, while -ENOMEM and -255 give -1. Because cleanup comes
// after the workers, a cleanup that returns 2 gives result 1 and still leaves worker 1 at
// thread_succeeded.
const OutcomeCase outcome_cases[] = {
    { "init -255 skips quietly", { Step::Return, -255 }, pass, none, -1, thread_not_started, "" },
    { "init -12 is an OS error", { Step::Return, -ENOMEM }, pass, none, -1, thread_not_started,
      "Unexpected OS error: Cannot allocate memory" },
    { "init positive fails", { Step::Return, 3 }, pass, none, 1, thread_not_started,
      "E> Init function failed with code 3" },
    { "failure report in init", { Step::FailMsgReport, 1 }, pass, pass, 1, thread_not_started,
      "E> Failed at", nullptr, "Unexpected OS error" },
    { "skip in init then 0", { Step::SkipThenReturn, 0 }, pass, pass, -1, thread_not_started, "fixture skip" },
    { "all pass", pass, pass, pass, 0, thread_succeeded, "" },
    { "worker returns positive", none, { Step::Return, 1 }, none, 0, thread_failed },
    { "worker returns negative", none, { Step::Return, -1 }, none, 0, thread_skipped },
    { "failure report in worker", pass, { Step::FailReport }, none, 0, thread_failed, "", "E> Failed at" },
    { "miscompare in worker", none, { Step::MemcmpReport }, none, 0, thread_failed },
    { "skip in worker then 0", none, { Step::SkipThenReturn, 0 }, none, 0, thread_skipped, "", "fixture skip" },
    { "skip in worker outweighs positive", none, { Step::SkipThenReturn, 1 }, none, 0, thread_skipped },
    { "failure report after skip", none, { Step::SkipThenFail }, none, 0, thread_failed, "",
      "E> Failed at" },
    { "cleanup -255", none, pass, { Step::Return, -255 }, -1, thread_succeeded, "SKIP requested in cleanup" },
    { "skip in cleanup then 0", none, pass, { Step::SkipThenReturn, 0 }, -1, thread_succeeded,
      "SKIP requested in cleanup" },
    { "cleanup 0 after worker failure", none, { Step::Return, 1 }, pass, 0, thread_failed, "" },
    { "cleanup positive", none, pass, { Step::Return, 2 }, 1, thread_succeeded },
    { "cleanup -12", none, pass, { Step::Return, -ENOMEM }, -1, thread_succeeded,
      "Unexpected OS error in cleanup: Cannot allocate memory" },
    { "failure report in cleanup", none, pass, { Step::FailReport }, 1, thread_succeeded, "E> Failed at" },
};

bool cancelled_in_run(const OutcomeCase &c)
{
    // These steps leave the worker through a failure report instead of a return, so its frequency
    // is expected to stay at 0.0. SkipThenFail belongs here because its report comes after the
    // skip.
    return c.run.kind == Step::FailReport || c.run.kind == Step::FailMsgReport || c.run.kind == Step::MemcmpReport
        || c.run.kind == Step::SkipThenFail;
}

struct TestThreads : TestRunFixture {
    void check_outcome(const OutcomeCase &c, int result)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(result, c.result);
        bool workers_ran = c.worker1 != thread_not_started;
        for (int k = 0; k < 3; ++k) {
            ThreadState expected = k == 1 ? c.worker1 : workers_ran ? thread_succeeded : thread_not_started;
            EXPECT_EQ(worker(k).thread_state, expected) << "worker " << k;
            EXPECT_EQ(worker(k).worker.tid, 0) << "worker " << k;
            double mhz = worker(k).worker.effective_freq_mhz;
            // Exactly 0.0 stands for no measurement stored. A worker that returned normally has a
            // positive frequency or NaN, the latter when the counters gave nothing usable, so the
            // check does not depend on the machine granting access to them.
            if (!workers_ran || (k == 1 && cancelled_in_run(c))) {
                EXPECT_EQ(mhz, 0.0) << "worker " << k;
            } else {
                EXPECT_TRUE(std::isnan(mhz) || mhz > 0) << "worker " << k;
            }
        }
        // failure_time also carries the kind of outcome: positive is the time of a failure, -1
        // marks a skip.
        if (c.worker1 == thread_failed) {
            EXPECT_GT(worker(1).failure_time, 0);
        }
        if (c.worker1 == thread_skipped) {
            EXPECT_EQ(worker(1).failure_time, -1);
        }
        std::string slice_text = stream_text(slice_record(0));
        if (c.slice_text && !*c.slice_text) {
            EXPECT_EQ(slice_text, "");
        } else if (c.slice_text) {
            EXPECT_NE(slice_text.find(c.slice_text), std::string::npos) << slice_text;
        }
        if (c.slice_absent) {
            EXPECT_EQ(slice_text.find(c.slice_absent), std::string::npos) << slice_text;
        }
        if (c.worker1_text) {
            std::string text = stream_text(worker(1));
            EXPECT_NE(text.find(c.worker1_text), std::string::npos) << text;
        }
        // Of the four rows with result 1, two reach this check: init returning 3 and the failure
        // report in cleanup. Rows whose cleanup step is a plain Return are left out.
        if (c.result == 1 && c.cleanup.kind != Step::Return) {
            EXPECT_GT(slice_record(0).failure_time, 0);
        }
    }
};

TEST_F(TestThreads, OutcomesInProcess)
{
    for (const OutcomeCase &c : outcome_cases) {
        make_block(3);
        active_case = &c;
        TestDescriptor t = descriptor_for(c);
        int result = run_here(&t);
        check_outcome(c, result);
        EXPECT_EQ(current_test, nullptr);
        // Rebuilding the fixture by hand gives the next row fresh records. The closing SetUp
        // leaves a live fixture for the TearDown that GoogleTest calls at the end.
        TearDown();
        SetUp();
    }
}

// Init on the calling thread: the same rules, and a failure report there
// ends only the run.
TEST_F(TestThreads, OutcomesInParent)
{
    for (const OutcomeCase &c : outcome_cases) {
        make_block(3);
        active_case = &c;
        TestDescriptor t = descriptor_for(c);
        check_outcome(c, run_test_in_parent(&t));
        EXPECT_EQ(thread_num, -1);
        TearDown();
        SetUp();
    }
}

TEST_F(TestThreads, OutcomesInChild)
{
    for (const OutcomeCase &c : outcome_cases) {
        make_block(3);
        active_case = &c;
        TestDescriptor t = descriptor_for(c);
        // The records are read here after the child has finished, so what it writes has to land in
        // memory shared with this process.
        check_outcome(c, run_in_child(&t));
        TearDown();
        SetUp();
    }
}

// A child works only on its own slice's records.
TEST_F(TestThreads, ChildUsesItsSliceRecords)
{
    // Two workers in each of three slices, numbered through: slice 1 owns workers 2 and 3, slice 2
    // owns 4 and 5.
    make_block(2, 3);
    TestDescriptor t = {};
    t.id = "fixture_slices";
    t.test_run = [](TestDescriptor *, int thread) { return thread == 1 ? 1 : 0; };
    t.desired_duration = -1;
    worker(0).thread_state = 77;
    EXPECT_EQ(run_in_child(&t, 1), 0);
    EXPECT_EQ(worker(0).thread_state, 77) << "slice 0's worker was touched";
    EXPECT_EQ(worker(2).thread_state, thread_succeeded);
    EXPECT_EQ(worker(3).thread_state, thread_failed);
    EXPECT_EQ(worker(4).thread_state, thread_not_started);

    t.test_init = [](TestDescriptor *) { return 5; };
    EXPECT_EQ(run_in_child(&t, 2), 1);
    EXPECT_GT(slice_record(2).failure_time, 0);
    // Worker 3 failed in slice 1, but a worker's failure stays in its own record and does not mark
    // the slice.
    EXPECT_EQ(slice_record(1).failure_time, 0);
    EXPECT_EQ(slice_record(1).slice.first_thread, 2) << "the slice layout must survive";
}

// Seen from inside test_run: the thread's number, its record and its slot.
struct Observation {
    // Atomic because several workers count at once. Mismatches are counted in the workers and
    // judged by the test after the run.
    std::atomic<int> bad_thread_num{ 0 }, bad_tid{ 0 }, bad_slot{ 0 }, early_start{ 0 }, runs{ 0 };
};
Observation *seen;

int observe_run(TestDescriptor *t, int thread)
{
    seen->runs++;
    if (thread_num != thread)
        seen->bad_thread_num++;
    if (app->thread_data[thread].worker.tid != gettid())
        seen->bad_tid++;
    if (t->per_thread[thread] != nullptr)
        seen->bad_slot++;
    t->per_thread[thread] = t;
    return 0;
}

TEST_F(TestThreads, WorkersSeeTheirNumberRecordAndSlot)
{
    make_block(4);
    Observation obs;
    seen = &obs;
    TestDescriptor t = {};
    t.id = "fixture_observe";
    t.test_run = observe_run;
    t.desired_duration = -1;
    app->per_thread_data.assign(4, &t);     // stale slots from an earlier run
    EXPECT_EQ(run_here(&t), 0);
    EXPECT_EQ(obs.runs, 4);
    EXPECT_EQ(obs.bad_thread_num, 0);
    EXPECT_EQ(obs.bad_tid, 0);
    EXPECT_EQ(obs.bad_slot, 0) << "per-thread slots must be zeroed before the run";
    EXPECT_EQ(t.per_thread, app->per_thread_data.data());
}

int fail_in_slot_one(TestDescriptor *, int thread)
{
    seen->runs++;
    if (thread_num != thread)
        seen->bad_thread_num++;
    if (thread == 1)
        report_fail_at(current_test, __FILE__, __LINE__);
    return 0;
}

TEST_F(TestThreads, SerialSlotsStopAtFailureReport)
{
    make_block(3);
    Observation obs;
    seen = &obs;
    TestDescriptor t = {};
    t.id = "fixture_serial";
    t.test_run = fail_in_slot_one;
    t.flags = RunSerially;
    t.desired_duration = -1;
    EXPECT_EQ(run_here(&t), 0);
    // Slots 0 and 1 run and count, then the report in slot 1 ends the sequence before slot 2
    // starts.
    EXPECT_EQ(obs.runs, 2);
    EXPECT_EQ(obs.bad_thread_num, 0);
    EXPECT_EQ(worker(0).thread_state, thread_succeeded);
    EXPECT_EQ(worker(1).thread_state, thread_failed);
    EXPECT_EQ(worker(2).thread_state, thread_not_started);
    EXPECT_EQ(worker(1).worker.effective_freq_mhz, 0.0);
}

// With the start barrier, no worker may be in test_run while another that
// was started has not yet reached it.
int check_all_started(TestDescriptor *, int)
{
    // Worker 1 is left out because fail_to_create_second keeps it from starting, so its record
    // rightly stays at thread_not_started.
    for (int k = 0; k < thread_count(); ++k)
        if (k != 1 && app->thread_data[k].thread_state == thread_not_started)
            seen->early_start++;
    seen->runs++;
    return 0;
}

int fail_to_create_second(TestThread *t, ThreadEntry entry, int thread)
{
    if (thread == 1)
        return EAGAIN;
    return create_thread_on_stack(t, entry, thread);
}

TEST_F(TestThreads, BarrierReleasesWhenAThreadCannotStart)
{
    make_block(4);
    Observation obs;
    seen = &obs;
    TestDescriptor t = {};
    t.id = "fixture_barrier";
    t.test_run = check_all_started;
    t.desired_duration = -1;
    // run_test_threads is called directly here to pass in the creator, so the test sets
    // current_test and resets the states itself.
    current_test = &t;
    app->shmem->settings.sync_thread_start = 1;
    reset_thread_states();
    EXPECT_EQ(run_test_threads(fail_to_create_second), 1);
    EXPECT_EQ(start_barrier, nullptr);
    // Three of the four workers get through; a barrier still waiting for the fourth would hold
    // them forever.
    EXPECT_EQ(obs.runs, 3);
    EXPECT_EQ(obs.early_start, 0);
    EXPECT_EQ(worker(1).thread_state, thread_not_started);
    EXPECT_EQ(worker(0).thread_state, thread_succeeded);
    EXPECT_GT(slice_record(0).failure_time, 0) << "a worker that never ran must fail the slice";
    EXPECT_NE(stream_text(slice_record(0)).find("E> Could not start test thread 1"), std::string::npos);
}

TEST_F(TestThreads, BarrierHoldsEveryWorker)
{
    make_block(6);
    Observation obs;
    seen = &obs;
    TestDescriptor t = {};
    t.id = "fixture_barrier";
    t.test_run = [](TestDescriptor *, int) {
        for (int k = 0; k < thread_count(); ++k)
            if (app->thread_data[k].thread_state == thread_not_started)
                seen->early_start++;
        return 0;
    };
    t.desired_duration = -1;
    app->shmem->settings.sync_thread_start = 1;
    // A child process counts in its own copy of obs, so early_start below reflects the run in this
    // process, while the child is judged by its result.
    EXPECT_EQ(run_in_child(&t), 0);
    EXPECT_EQ(run_here(&t), 0);
    EXPECT_EQ(obs.early_start, 0);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(worker(k).thread_state, thread_succeeded);
}

TEST_F(TestThreads, UndefinedInstructionOnFailureOnlyInChildren)
{
    make_block(2);
    TestDescriptor t = {};
    t.id = "fixture_ud";
    t.test_run = [](TestDescriptor *, int thread) -> int {
        if (thread == 1)
            report_fail_at(current_test, __FILE__, __LINE__);
        return 0;
    };
    t.desired_duration = -1;
    app->shmem->settings.ud_on_failure = 1;
    // A child killed by a signal is reported as 1000 plus the signal number, which keeps it apart
    // from the results -1, 0 and 1.
    EXPECT_EQ(run_in_child(&t), 1000 + SIGILL);
    EXPECT_EQ(run_here(&t), 0) << "the program itself must not trap";
    EXPECT_EQ(worker(1).thread_state, thread_failed);
}

struct OutcomeRule { int64_t failure_time; int ret; bool cancelled; ThreadState state; };
TEST(ThreadOutcome, FailureTimeDecidesFirst)
{
    // A non-zero failure time settles the outcome: { 5, -1 } is failed and { -1, 1 } is skipped,
    // whatever was returned. At 0 a cancelled worker counts as failed even with return value 0,
    // and otherwise the sign of the return value decides.
    const OutcomeRule rules[] = {
        { 0, 0, false, thread_succeeded },  { 0, 1, false, thread_failed },
        { 0, -1, false, thread_skipped },   { 5, 0, false, thread_failed },
        { 5, -1, false, thread_failed },    { -1, 0, false, thread_skipped },
        { -1, 1, false, thread_skipped },   { 5, 0, true, thread_failed },
        { 0, 0, true, thread_failed },      { -1, 0, true, thread_skipped },
    };
    for (const OutcomeRule &r : rules)
        EXPECT_EQ(decide_thread_outcome(r.failure_time, r.ret, r.cancelled), r.state)
            << r.failure_time << " " << r.ret << " " << r.cancelled;
}

// Fake MSR counters: APERF runs at half the MPERF rate, plus a step per call.
uint64_t fake_aperf, fake_mperf;
bool fake_msrs_readable;
// A failed read leaves *value untouched, so the zeros expected later have to come from
// take_frequency_sample.
bool fake_reader(int, uint32_t msr, uint64_t *value)
{
    if (!fake_msrs_readable)
        return false;
    *value = msr == 0xe8 ? fake_aperf : fake_mperf;
    return true;
}

TEST(EffectiveFrequency, Formula)
{
    // Fields in order: ns, tsc, aperf, mperf, mperf_ok. From a to b that is 1.5e9 ticks in 0.5e9
    // ns, with APERF up by 300 and MPERF by 600.
    FrequencySample a = { 1000000000, 1000, 100, 200, true };
    FrequencySample b = { 1500000000, 1000 + 1500000000, 400, 800, true };
    // TSC at 3 GHz over 0.5 s, APERF/MPERF = 0.5: 1500 MHz.
    EXPECT_DOUBLE_EQ(effective_frequency_mhz(a, b), 1500.0);

    // Unusable samples give NaN, not 0: a missing MPERF, an APERF that did not advance, and two
    // samples at one time, which would mean dividing by zero.
    FrequencySample no_mperf = b;
    no_mperf.mperf_ok = false;
    EXPECT_TRUE(std::isnan(effective_frequency_mhz(a, no_mperf)));
    FrequencySample stalled = b;
    stalled.aperf = a.aperf;
    EXPECT_TRUE(std::isnan(effective_frequency_mhz(a, stalled)));
    FrequencySample same_time = b;
    same_time.ns = a.ns;
    EXPECT_TRUE(std::isnan(effective_frequency_mhz(a, same_time)));
}

TEST(EffectiveFrequency, SamplesThroughTheReader)
{
    fake_msrs_readable = true;
    fake_aperf = 1000;
    fake_mperf = 2000;
    FrequencySample a = take_frequency_sample(0, fake_reader);
    EXPECT_EQ(a.aperf, 1000u);
    EXPECT_EQ(a.mperf, 2000u);
    EXPECT_TRUE(a.mperf_ok);
    fake_aperf = 3000;
    fake_mperf = 6000;
    FrequencySample b = take_frequency_sample(0, fake_reader);
    double tsc_mhz = double(b.tsc - a.tsc) / (double(b.ns - a.ns) / 1e9) / 1e6;
    // Both clocks must have advanced for the formula to give a number. The 0.5 comes from APERF
    // rising by 2000 and MPERF by 4000.
    if (b.ns > a.ns && b.tsc > a.tsc) {
        EXPECT_DOUBLE_EQ(effective_frequency_mhz(a, b), tsc_mhz * 0.5);
    }

    fake_msrs_readable = false;
    FrequencySample c = take_frequency_sample(0, fake_reader);
    EXPECT_EQ(c.aperf, 0u);
    EXPECT_EQ(c.mperf, 0u);
    EXPECT_FALSE(c.mperf_ok);
    EXPECT_TRUE(std::isnan(effective_frequency_mhz(a, c)));

    FrequencySample d = take_frequency_sample(0, nullptr);
    EXPECT_FALSE(d.mperf_ok);
    EXPECT_EQ(d.aperf, 0u);
    EXPECT_TRUE(std::isnan(effective_frequency_mhz(a, d)));
}

// A missing APERF makes the sample worthless: MPERF is not tried.
TEST(EffectiveFrequency, NoSecondReadWithoutAperf)
{
    // Static, so the lambda can count without a capture and still convert to a plain function
    // pointer. It is reset because a repeated run of the test would keep the old count.
    static int calls;
    calls = 0;
    auto reader = [](int, uint32_t, uint64_t *) {
        ++calls;
        return false;
    };
    FrequencySample s = take_frequency_sample(0, reader);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(s.mperf_ok);
}

} // namespace
