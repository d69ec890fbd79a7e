/*
 * Runs trap_on_failure() over a table of settings, fork modes and process identities, with the
 * global app pointed at a local state while the loop runs.
 */
#include "failure_trap.h"
#include "app_state.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(FailureTrap, OnlyTestChildrenTrap)
{
    struct Case { bool shmem; uint8_t ud; ForkMode mode; bool main_process; bool traps; };
    const Case cases[] = {
        { false, 0, ForkMode::fork_each_test, true, false },
        { true, 0, ForkMode::child_exec_each_test, false, false },
        { true, 1, ForkMode::fork_each_test, true, false },             // the program itself
        { true, 1, ForkMode::no_fork, true, false },                    // in-process runs too
        { true, 1, ForkMode::fork_each_test, false, true },             // a forked test child
        { true, 1, ForkMode::child_exec_each_test, true, true },        // an exec'd one
    };
    ApplicationState *saved = app;
    ApplicationState state;
    SharedMemory block = {};
    app = &state;
    for (const Case &c : cases) {
        state.shmem = c.shmem ? &block : nullptr;
        block.settings.ud_on_failure = c.ud;
        // getpid() + 1 makes this process look like a child without a fork, since the recorded
        // main pid no longer matches its own.
        block.main_pid = c.main_process ? getpid() : getpid() + 1;
        state.fork_mode = c.mode;
        EXPECT_EQ(trap_on_failure(), c.traps) << int(c.ud) << " " << int(c.mode) << " " << c.main_process;
    }
    // block is declared after state and so destroyed before it; the pointer is cleared first.
    state.shmem = nullptr;
    app = saved;
}

} // namespace
