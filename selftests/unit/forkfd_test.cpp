/*
 * Exercises forkfd, which starts a child and gives back a descriptor that becomes readable when
 * the child ends. The parameterized cases run once with the pidfd method and once with the pipe
 * method, the latter inside a forked process. A typical case forks, holds the child on a pipe or
 * lets it end at once, waits through the descriptor, checks the result and then releases the
 * descriptor. Code in a child has to leave through _exit, or it would carry on as a second copy of
 * the test program.
 */
#include "forkfd.h"
#include "forked_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// Waiters retry on EINTR: SIGCHLD interrupts blocking reads in the pipe method.
int poll_one(struct pollfd *p, int timeout)
{
    // A retry starts with the full timeout again, so the timeout bounds each try and not the whole
    // call.
    int r;
    do {
        r = poll(p, 1, timeout);
    } while (r == -1 && errno == EINTR);
    return r;
}

// Only EINTR is retried. Other errors, EAGAIN among them, reach the caller with errno as
// forkfd_wait left it, which the nonblocking test relies on.
int wait_child(int fd, ForkfdInfo *info, int options = 0, struct rusage *ru = nullptr)
{
    int r;
    do {
        r = forkfd_wait(fd, info, options, ru);
    } while (r == -1 && errno == EINTR);
    return r;
}

class ForkfdMethods : public ::testing::TestWithParam<int> {
protected:
    // The pipe method sets up the process's SIGCHLD and SIGPIPE handling for
    // good: its cases run in a process of their own.
    void in_own_process(const std::function<void()> &body)
    {
        // For the pipe method the children made by body are grandchildren of the test program, and
        // body's assertions reach it through the exit status of the process between.
        if (GetParam() & FFD_USE_PIPE)
            in_forked_child(body);
        else
            body();
    }
};

TEST_P(ForkfdMethods, ExitStatusAndSignal)
{
    in_own_process([&] {
        // code and status are what the wait must report: status holds the exit code for CLD_EXITED
        // and the signal number for CLD_KILLED.
        struct Case { int exit_code; int signal; int code; int status; };
        const Case cases[] = {
            { 0, 0, CLD_EXITED, 0 },
            { 71, 0, CLD_EXITED, 71 },
            { 255, 0, CLD_EXITED, 255 },
            { 0, SIGKILL, CLD_KILLED, SIGKILL },
            { 0, SIGTERM, CLD_KILLED, SIGTERM },
        };
        for (const Case &c : cases) {
            int pid = 0;
            int fd = forkfd(GetParam() | FFD_CLOEXEC, &pid);
            ASSERT_NE(fd, -1) << strerror(errno);
            if (fd == FFD_CHILD_PROCESS) {
                if (c.signal) {
                    // An inherited handler or ignored signal would let the child outlive raise()
                    // and exit normally. SIGKILL cannot be changed, so the call has no effect for
                    // it.
                    signal(c.signal, SIG_DFL);
                    raise(c.signal);
                }
                _exit(c.exit_code);
            }
            EXPECT_GT(pid, 0);
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            ForkfdInfo info = {};
            struct rusage ru = {};
            ASSERT_EQ(wait_child(fd, &info, 0, &ru), 0) << strerror(errno);
            EXPECT_EQ(info.code, c.code);
            EXPECT_EQ(info.status, c.status);
            forkfd_release(fd);
            // Reaped: nothing of it is left for anyone else.
            EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
        }
    });
}

TEST_P(ForkfdMethods, DescriptorPollsReadableOnlyAtEnd)
{
    in_own_process([&] {
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        int pid;
        int fd = forkfd(GetParam() | FFD_CLOEXEC, &pid);
        ASSERT_NE(fd, -1);
        if (fd == FFD_CHILD_PROCESS) {
            char c;
            // The child drops its own copy of the write end. With it open, its read would never
            // see end of file after the parent closes the other copy, and the child would not
            // exit.
            close(go[1]);
            (void)!read(go[0], &c, 1);
            _exit(3);
        }
        close(go[0]);
        struct pollfd p = { fd, POLLIN, 0 };
        EXPECT_EQ(poll_one(&p, 20), 0) << "a live child must not look ended";
        // Closing the last write end is what ends the child: its read returns 0 and it exits with
        // 3.
        close(go[1]);
        EXPECT_EQ(poll_one(&p, 10000), 1);
        ForkfdInfo info;
        ASSERT_EQ(wait_child(fd, &info, 0, nullptr), 0);
        EXPECT_EQ(info.status, 3);
        forkfd_release(fd);
    });
}

TEST_P(ForkfdMethods, CloexecFlagIsHonoured)
{
    in_own_process([&] {
        int pid;
        int fd = forkfd(GetParam(), &pid);
        if (fd == FFD_CHILD_PROCESS)
            _exit(0);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        // The wait also takes a null info, for callers that only want the child reaped.
        ASSERT_EQ(wait_child(fd, nullptr, 0, nullptr), 0);
        forkfd_release(fd);
    });
}

// More children at once than the static slots hold, reaped out of order.
TEST_P(ForkfdMethods, ManyChildrenReapedOutOfOrder)
{
    in_own_process([&] {
        constexpr int N = 300;
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<int> fds, pids;
        for (int i = 0; i < N; ++i) {
            int pid;
            int fd = forkfd(GetParam() | FFD_CLOEXEC, &pid);
            ASSERT_NE(fd, -1) << i << ": " << strerror(errno);
            if (fd == FFD_CHILD_PROCESS) {
                // Each child must close the write end it inherited. One copy left open in any of
                // them would keep all the reads waiting after the parent closes its own.
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);
                // An exit status has only eight bits, so the numbers are kept below 200; child 299
                // exits with 99.
                _exit(i % 200);
            }
            fds.push_back(fd);
            pids.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);     // releases them all at once
        std::vector<int> order(N);
        // 7919 has no common factor with 300, so each child appears exactly once, in the order 0,
        // 119, 238, 57 and so on. A new N has to keep that property.
        for (int i = 0; i < N; ++i)
            order[i] = (i * 7919) % N;
        for (int i : order) {
            ForkfdInfo info;
            ASSERT_EQ(wait_child(fds[i], &info, 0, nullptr), 0) << i << ": " << strerror(errno);
            EXPECT_EQ(info.code, CLD_EXITED);
            EXPECT_EQ(info.status, i % 200) << "child " << i;
            forkfd_release(fds[i]);
        }
    });
}

TEST_P(ForkfdMethods, RunFunction)
{
    in_own_process([&] {
        int pid;
        static int value;
        value = 5;
        // The function runs in the child on its copy of value, and its return value becomes the
        // exit status: 5 + 1 = 6.
        int fd = forkfd_run_function(GetParam() | FFD_CLOEXEC, &pid, [](void *p) { return *static_cast<int *>(p) + 1; },
                                     &value);
        ASSERT_GE(fd, 0);
        ForkfdInfo info;
        ASSERT_EQ(wait_child(fd, &info, 0, nullptr), 0);
        EXPECT_EQ(info.status, 6);
        forkfd_release(fd);
    });
}

INSTANTIATE_TEST_SUITE_P(Forkfd, ForkfdMethods, ::testing::Values(0, int(FFD_USE_PIPE)),
                         [](const auto &info) { return info.param ? "Pipe" : "Pidfd"; });

TEST(Forkfd, NohangOnLivePidfd)
{
    int pid;
    int fd = forkfd(FFD_CLOEXEC, &pid);
    if (fd == FFD_CHILD_PROCESS) {
        pause();
        _exit(0);
    }
    ASSERT_GE(fd, 0);
    ForkfdInfo info;
    // The child sits in pause(), so it cannot have ended before this call. With FFDW_NOHANG the
    // pidfd method then fails at once with EBADFD instead of blocking.
    EXPECT_EQ(forkfd_wait(fd, &info, FFDW_NOHANG, nullptr), -1);
    EXPECT_EQ(errno, EBADFD);
    kill(pid, SIGKILL);
    ASSERT_EQ(wait_child(fd, &info, 0, nullptr), 0);
    EXPECT_EQ(info.code, CLD_KILLED);
    forkfd_release(fd);
}

TEST(Forkfd, NonblockingPipeReportsEagainWhileRunning)
{
    in_forked_child([&] {
        int pid;
        int fd = forkfd(FFD_USE_PIPE | FFD_CLOEXEC | FFD_NONBLOCK, &pid);
        if (fd == FFD_CHILD_PROCESS) {
            pause();
            _exit(0);
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(wait_child(fd, nullptr, 0, nullptr), -1);
        EXPECT_EQ(errno, EAGAIN);
        kill(pid, SIGKILL);
        // The descriptor does not block, so a wait straight after kill() could still find the
        // child running and fail with EAGAIN. Polling first makes the next wait certain to have a
        // result.
        struct pollfd p = { fd, POLLIN, 0 };
        ASSERT_EQ(poll_one(&p, 10000), 1);
        ForkfdInfo info;
        ASSERT_EQ(wait_child(fd, &info, 0, nullptr), 0);
        EXPECT_EQ(info.status, SIGKILL);
        forkfd_release(fd);
        // Once the pipe method is set up, SIGPIPE is ignored.
        struct sigaction sa;
        sigaction(SIGPIPE, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_IGN);
    });
}

TEST(Forkfd, SpawnReportsEvenAFastChild)
{
    // Spawning sets up the pipe method's signal handling for good.
    in_forked_child([&] {
        int pid;
        char *argv[] = { const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>("exit 9"), nullptr };
        // The shell may be gone before forkfd_spawn returns; its status must still be there for
        // the wait.
        int fd = forkfd_spawn(FFD_CLOEXEC, &pid, "/bin/sh", nullptr, nullptr, argv, environ);
        ASSERT_GE(fd, 0);
        ForkfdInfo info;
        ASSERT_EQ(wait_child(fd, &info, 0, nullptr), 0);
        EXPECT_EQ(info.code, CLD_EXITED);
        EXPECT_EQ(info.status, 9);
        forkfd_release(fd);
    });
}

} // namespace
