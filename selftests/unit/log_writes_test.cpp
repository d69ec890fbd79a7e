#include "logging/log_writes.h"
#include "logging_fixture.h"
#include "owned_fd.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The unit-test program is linked with --wrap=writev: every writev of the
// framework comes here. On the one descriptor a test picks, each call is
// first interrupted before writing anything, then writes at most a few
// bytes, or fails with the error the test asks for.
extern "C" ssize_t __real_writev(int fd, const struct iovec *iov, int count);

namespace {
int faulty_fd = -1;
size_t bytes_per_call = 0;
int fail_errno = 0;
bool interrupt_next = true;
int calls = 0;
} // namespace

extern "C" ssize_t __wrap_writev(int fd, const struct iovec *iov, int count)
{
    if (fd != faulty_fd || fd < 0)
        return __real_writev(fd, iov, count);
    ++calls;
    if (fail_errno) {
        errno = fail_errno;
        return -1;
    }
    if (interrupt_next) {
        interrupt_next = false;
        errno = EINTR;
        return -1;
    }
    interrupt_next = true;
    std::vector<struct iovec> part;
    size_t left = bytes_per_call;
    for (int i = 0; i < count && left; ++i) {
        size_t n = std::min(left, iov[i].iov_len);
        part.push_back({ iov[i].iov_base, n });
        left -= n;
    }
    return __real_writev(fd, part.data(), int(part.size()));
}

namespace {

struct Pipe {
    OwnedFd read_end, write_end;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
        }
    }
    std::string drain()
    {
        write_end.reset();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(read_end.get(), buf, sizeof(buf))) > 0)
            out.append(buf, size_t(n));
        return out;
    }
};

struct FaultyWrites : ::testing::Test {
    void TearDown() override
    {
        faulty_fd = -1;
        fail_errno = 0;
        interrupt_next = true;
        calls = 0;
    }
};

TEST_F(FaultyWrites, InterruptedAndShortWritesAreRetriedToTheEnd)
{
    const std::string big(5000, 'x');
    for (size_t per_call : { size_t(1), size_t(3), size_t(4096) }) {
        Pipe p;
        ASSERT_TRUE(p.write_end);
        faulty_fd = p.write_end.get();
        bytes_per_call = per_call;
        interrupt_next = true;
        calls = 0;
        write_pieces_to(faulty_fd, { "alpha ", "", "beta-gamma\n", big, "end\n" });
        int made = calls;
        faulty_fd = -1;
        EXPECT_EQ(p.drain(), "alpha beta-gamma\n" + big + "end\n") << per_call << " bytes a call";
        EXPECT_GT(made, 2) << "each write was cut short or interrupted";
    }
}

TEST_F(FaultyWrites, NothingForAClosedDescriptorOrNoPieces)
{
    Pipe p;
    faulty_fd = p.write_end.get();
    write_pieces_to(-1, { "lost" });
    write_pieces_to(faulty_fd, { "", "" });
    EXPECT_EQ(calls, 0);
    faulty_fd = -1;
    EXPECT_EQ(p.drain(), "");
}

// The first error on the log is told once on the operator's standard error;
// the flag it leaves for the exit status lasts the process, so a child runs
// this.
struct FailingLog : StreamBlockTest {};

TEST_F(FailingLog, FirstErrorIsToldOnceAndMarksTheRun)
{
    Pipe log, operator_err;
    ASSERT_TRUE(log.write_end && operator_err.write_end);
    app->output_log = "/var/log/run's.log";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        shmem()->main_pid = getpid();       // only the main process tells
        log_file_fd.lend(log.write_end.get());
        progress_fd.lend(operator_err.write_end.get() + 100);      // not the log
        set_operator_stderr(operator_err.write_end.get());
        faulty_fd = log_file_fd.get();
        fail_errno = ENOSPC;
        int bad = output_write_failed() ? 1 : 0;
        write_pieces_to(log_file_fd.get(), { "first\n" });
        fail_errno = EIO;
        write_pieces_to(log_file_fd.get(), { "second\n" });
        if (!bad && !output_write_failed())
            bad = 2;
        if (!bad && calls != 2)
            bad = 3;
        _exit(bad);
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(operator_err.drain(), std::string(program_invocation_name)
              + ": error: could not write to the log file '/var/log/run's.log': No space left on device; "
                "the log is incomplete\n");
    EXPECT_EQ(log.drain(), "");
    app->output_log.clear();
}

} // namespace
