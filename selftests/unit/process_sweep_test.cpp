/*
 * Checks that descendants are found by parent links and that a sweep ends them. The first test
 * uses a made-up table and the second looks up the test process itself, while the sweep runs in a
 * forked helper, so that only the helper's descendants are killed.
 */
#include "process_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sorted, so the tests don't depend on the order in which descendants are found.
std::vector<pid_t> pids_of(const std::vector<ProcessEntry> &v)
{
    std::vector<pid_t> out;
    for (const ProcessEntry &e : v)
        out.push_back(e.pid);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ProcessSweep, DescendantsFollowTheParentLinks)
{
    // The zombie 12 still counts as a descendant, and an unknown root such as 99 has none.
    const std::vector<ProcessEntry> table = {
        { 1, 0, false },  { 10, 1, false }, { 11, 10, false }, { 12, 11, true },
        { 13, 10, false }, { 20, 1, false }, { 21, 20, false },
        { 30, 30, false },      // its own parent must not loop
    };
    struct Case { pid_t root; std::vector<pid_t> expected; };
    const Case cases[] = {
        { 10, { 11, 12, 13 } },
        { 11, { 12 } },
        { 20, { 21 } },
        { 13, {} },
        { 30, {} },
        { 99, {} },
    };
    for (const Case &c : cases)
        EXPECT_EQ(pids_of(descendants_of(c.root, table)), c.expected) << c.root;
}

TEST(ProcessSweep, TableHoldsThisProcessAndItsParent)
{
    auto table = read_process_table();
    auto self = std::find_if(table.begin(), table.end(), [](const ProcessEntry &e) { return e.pid == getpid(); });
    ASSERT_NE(self, table.end());
    EXPECT_EQ(self->ppid, getppid());
    EXPECT_FALSE(self->zombie);
}

TEST(ProcessSweep, EndsEveryDescendantAlsoInOtherSessions)
{
    // In a helper that stands for the parent: a child, a grandchild that
    // left for a session of its own and an orphan that came back.
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        // Makes orphans below the helper its children instead of init's, so the sweep can still
        // find them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        signal(SIGCHLD, SIG_DFL);
        if (fork() == 0) {
            if (fork() == 0) {
                setsid();
                for (;;)
                    pause();
            }
            if (fork() == 0) {
                setsid();
                if (fork() == 0) {
                    for (;;)
                        pause();
                }
                _exit(0);       // its child comes back to the helper
            }
            for (;;)
                pause();
        }
        // Gives the tree time to form; a process forked after the check would be missed.
        usleep(100000);
        int left = kill_descendants(5000);
        bool none = descendants_of(getpid(), read_process_table()).empty();
        _exit(left == 0 && none ? 0 : 1);
    }
    int st = 0;
    waitpid(helper, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

} // namespace
