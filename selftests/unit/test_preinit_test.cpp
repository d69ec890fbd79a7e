/*
 * Checks what happens to test descriptors before a run: pre-initialisation, group initialisers,
 * captured skip messages and the SMT requirement. preinitialize_run_list() walks a TestSet and
 * rewrites the callbacks, flags and data of the descriptors, and the tests compare those fields
 * with the originals. The class points app at its own slice and worker records for the length of a
 * test, so that logged skips can be read from them. The call counters are process-wide and start
 * from zero in each test.
 */
#include "app_state.h"
#include "logging/logging.h"
#include "test_api.h"
#include "test_preinit.h"
#include "test_registry_fixture.h"
#include "test_set.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {
int preinit_calls;
int failing_preinit(TestDescriptor *) { ++preinit_calls; return 1; }
int passing_preinit(TestDescriptor *) { ++preinit_calls; return 0; }
// Has no return statement, so it relies on report_fail_msg_at() not coming back.
int reporting_preinit(TestDescriptor *) { ++preinit_calls; report_fail_msg_at("fixture.cpp", 7, "no device"); }
// This function and the next two serve mainly as recognisable addresses: a test can tell whether a
// descriptor still has its own callback or was given another.
int own_init(TestDescriptor *) { return 0; }
int own_postcleanup(TestDescriptor *) { return 0; }
int run(TestDescriptor *, int) { return 0; }

int null_group_calls;
// Returning null means that the group has no replacement init, so its tests keep their own.
test_callback null_group_init() { ++null_group_calls; return nullptr; }
const TestGroup null_group = { "fxnull", "Initialiser that lets tests run", null_group_init };

// The lists end with a null pointer. The group without a replacement comes first, so a null result
// must not stop the search before fx_group_init has its turn.
const TestGroup *const init_groups[] = { &null_group, &fx_group_init, nullptr };
const TestGroup *const null_groups[] = { &null_group, nullptr };

TestDescriptor make(const char *id, test_callback preinit, const TestGroup *const *groups)
{
    TestDescriptor t = {};
    t.id = id;
    t.test_preinit = preinit;
    t.test_init = own_init;
    t.test_run = run;
    t.test_postcleanup = own_postcleanup;
    t.groups = groups;
    return t;
}

class PreinitTest : public ::testing::Test {
protected:
    PerThreadState slice[1] = {};
    PerThreadState workers[4] = {};
    PerThreadState *saved_main = nullptr, *saved_workers = nullptr;
    void SetUp() override
    {
        // The old pointers must be saved before they are replaced, as TearDown() puts them back;
        // app would otherwise keep pointing into a destroyed fixture.
        saved_main = app->main_thread_data;
        saved_workers = app->thread_data;
        app->main_thread_data = slice;
        app->thread_data = workers;
        preinit_calls = 0;
        null_group_calls = 0;
        fx_group_init_calls = 0;
    }
    void TearDown() override
    {
        app->main_thread_data = saved_main;
        app->thread_data = saved_workers;
    }
};
}

// The failing test is listed twice around a passing one. Two calls in total therefore mean one for
// each descriptor, not one for each entry.
TEST_F(PreinitTest, FailedPreinitTurnsTestIntoReplayedSkip)
{
    TestDescriptor failing = make("fx_pre_fail", failing_preinit, nullptr);
    TestDescriptor passing = make("fx_pre_pass", passing_preinit, null_groups);
    TestSet set(0, 0);
    set.add(&failing, 0);
    set.add(&passing, 0);
    set.add(&failing, 0);
    // A nonzero count beforehand, so that the 0 expected later proves a reset.
    slice[0].messages_logged = 7;
    preinitialize_run_list(set);

    EXPECT_EQ(preinit_calls, 2) << "a test listed twice is pre-initialised once";
    EXPECT_EQ(null_group_calls, 1);
    EXPECT_EQ(failing.test_preinit, nullptr);
    EXPECT_EQ(passing.test_preinit, nullptr);
    EXPECT_TRUE(failing.flags & TestFlagInitOnly);
    EXPECT_EQ(failing.test_init, skip_with_preinit_message);
    // The data now holds the captured message, so the cleanup is replaced by the one that frees
    // it. The passing test has no such data and keeps its own.
    EXPECT_EQ(failing.test_postcleanup, free_test_data);
    ASSERT_NE(failing.data, nullptr);

    EXPECT_FALSE(passing.flags & TestFlagInitOnly);
    EXPECT_EQ(passing.test_init, own_init);
    EXPECT_EQ(passing.test_postcleanup, own_postcleanup);
    EXPECT_EQ(passing.data, nullptr);
    EXPECT_EQ(slice[0].messages_logged, 0) << "the preinit's messages are not kept in the log";

    // The descriptor is never run here, so the test has to release the captured message itself.
    EXPECT_EQ(free_test_data(&failing), 0);
    EXPECT_EQ(failing.data, nullptr);
}

TEST_F(PreinitTest, FailureReportStopsTheRunAndIsShown)
{
    TestDescriptor reporting = make("fx_pre_report", reporting_preinit, nullptr);
    TestDescriptor later = make("fx_pre_later", passing_preinit, nullptr);
    TestSet set(0, 0);
    set.add(&reporting, 0);
    set.add(&later, 0);
    testing::internal::CaptureStderr();
    bool ok = preinitialize_run_list(set);
    // Ends the capture as well, so it comes before the checks, whose own output then goes to the
    // real stderr.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(preinit_calls, 1) << "nothing runs after the failure";
    EXPECT_NE(err.find("test fx_pre_report failed in its pre-initialisation"), std::string::npos) << err;
}

TEST_F(PreinitTest, GroupInitialiserRunsOnceAndReplacesInit)
{
    TestDescriptor a = make("fx_grp_a", nullptr, init_groups);
    // This test has both a failing preinit and a group that replaces the init, to show which of
    // the two takes effect.
    TestDescriptor b = make("fx_grp_b", failing_preinit, init_groups);
    TestDescriptor c = make("fx_grp_c", nullptr, null_groups);
    TestSet set(0, 0);
    set.add(&a, 0);
    set.add(&b, 0);
    set.add(&c, 0);
    preinitialize_run_list(set);

    EXPECT_EQ(fx_group_init_calls, 1);
    // All three tests share this group, so one call means that its null answer was remembered and
    // not asked for again.
    EXPECT_EQ(null_group_calls, 1) << "a null result is cached too";
    for (TestDescriptor *t : { &a, &b }) {
        EXPECT_TRUE(t->flags & TestFlagInitOnly) << t->id;
        EXPECT_NE(t->test_init, own_init) << t->id;
        EXPECT_NE(t->test_init, skip_with_preinit_message) << "the group's replacement wins";
        // Calling the replacement gives the skip result -255. It needs no captured text, so data
        // stays null and the test's own cleanup stays in place, even for the test whose preinit
        // failed.
        EXPECT_EQ(t->test_init(t), -255);
        EXPECT_EQ(t->data, nullptr);
        EXPECT_EQ(t->test_postcleanup, own_postcleanup);
    }
    EXPECT_EQ(c.test_init, own_init);
    EXPECT_FALSE(c.flags & TestFlagInitOnly);
}

TEST_F(PreinitTest, SkipWithPreinitMessage)
{
    TestDescriptor t = make("fx_skip", nullptr, nullptr);
    // The literal is split because a hex escape takes in every hex digit that follows: the C of
    // "Could" would otherwise become part of it.
    const char text[] = "\x04" "Could not open the device";
    // Must come from malloc() because free_test_data() releases it below. sizeof includes the
    // terminating null.
    t.data = malloc(sizeof(text));
    memcpy(t.data, text, sizeof(text));
    // thread_num selects the record that receives the skip: 2 goes to workers[2], and -1 further
    // down goes to slice[0].
    thread_num = 2;
    EXPECT_EQ(skip_with_preinit_message(&t), -255);
    EXPECT_EQ(workers[2].failure_time, -1) << "skip logged on the calling thread";
    thread_num = -1;
    EXPECT_EQ(skip_with_preinit_message(&t), -255);
    EXPECT_EQ(slice[0].failure_time, -1);
    free_test_data(&t);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(skip_with_preinit_message(&t), -255) << "no captured text: empty skip";
}

// SMT counts as present when two neighbouring records share package and core. In the first SMT
// row, records 1 and 2 are both package 0, core 1, so the test may run. Siblings with another core
// between them are not recognised, and a package of -1 never matches, not even another -1.
TEST_F(PreinitTest, TopologyRequirements)
{
    struct Cpu { int16_t package, core; int8_t thread; };
    struct Case { const char *name; uint32_t flags; std::vector<Cpu> cpus; int result; } cases[] = {
        { "flag absent", 0, {}, 0 },
        { "SMT siblings adjacent", TestFlagRequiresSmt, { { 0, 0, 0 }, { 0, 1, 0 }, { 0, 1, 1 } }, 0 },
        { "no SMT", TestFlagRequiresSmt, { { 0, 0, 0 }, { 0, 1, 0 }, { 0, 2, 0 } }, -1 },
        { "same core, other package", TestFlagRequiresSmt, { { 0, 0, 0 }, { 1, 0, 0 } }, -1 },
        { "same core not adjacent", TestFlagRequiresSmt, { { 0, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }, -1 },
        { "unknown package", TestFlagRequiresSmt, { { -1, 0, 0 }, { -1, 0, 1 } }, -1 },
        { "no CPUs", TestFlagRequiresSmt, {}, -1 },
    };
    cpu_info *saved_window = cpu_info_window;
    int saved_count = app->cpu_count;
    for (const Case &c : cases) {
        std::vector<cpu_info> records(c.cpus.size());
        for (size_t i = 0; i < c.cpus.size(); ++i) {
            records[i] = {};
            records[i].cpu_number = int32_t(i);
            records[i].package = c.cpus[i].package;
            records[i].core = c.cpus[i].core;
            records[i].thread = c.cpus[i].thread;
        }
        // The window points into a vector that lives for one round only, so it has to be set again
        // each time and restored after the loop.
        cpu_info_window = records.data();
        app->cpu_count = int(records.size());
        // Clears the skip left by the previous row, which would otherwise look like one logged by
        // this row.
        slice[0] = {};
        TestDescriptor t = make("fx_smt", nullptr, nullptr);
        t.flags = c.flags;
        thread_num = -1;
        EXPECT_EQ(check_test_topology_requirements(&t), c.result) << c.name;
        EXPECT_EQ(slice[0].failure_time, c.result ? -1 : 0) << c.name << ": skip logged exactly on refusal";
    }
    cpu_info_window = saved_window;
    app->cpu_count = saved_count;
}
