/*
 * Drives write_pieces_to through writes that are interrupted, cut short or refused, and checks
 * what reaches the descriptor and what the operator is told. A test points faulty_fd at one
 * descriptor and sets the kind of fault; the wrapped writev acts on those globals and counts its
 * calls there, while other descriptors go straight to the real function. Cases where a stream
 * fails for good run in a forked child, whose exit status and output the parent checks.
 */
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

// The requested error comes before the interruption, so a failing call leaves interrupt_next as it
// was. Without an error the calls alternate between EINTR and a short write until the caller has
// nothing left.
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
        // An empty piece takes nothing from the budget, so the pieces after it still get their
        // share. With 8 bytes a call, "alpha ", "" and "beta-gamma\n" become "alpha ", "" and
        // "be".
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
    // Closes the write end first, since read() reports the end of a pipe only when no writer is
    // left; otherwise the loop would block. A forked child holds a copy too, so the tests wait for
    // it before draining.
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
        // The pieces add up to 6 + 0 + 11 + 5000 + 4 = 5021 bytes, which fit in the pipe with
        // nobody reading. At 4096 bytes a call that takes an interruption, 4096 bytes, another
        // interruption and the last 925: four calls.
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

// The first error on each stream is told once on the operator's standard
// error, saying whether the log is incomplete; nothing more is written to a
// stream that failed, and the flag it leaves for the exit status lasts the
// process, so a child runs each case.
struct FailingLog : StreamBlockTest {};

TEST_F(FailingLog, FirstErrorIsToldOnceAndStopsTheStream)
{
    const std::string me = program_invocation_name;
    struct Case {
        const char *name;
        bool log_fails;         // else standard output fails
        bool log_is_stdout;
        std::string told;
    } cases[] = {
        { "log file", true, false,
          me + ": error: could not write to the log file '/var/log/run's.log': No space left on device; "
               "the log is incomplete\n" },
        { "log on standard output", true, true,
          me + ": error: could not write to standard output: No space left on device; the log is incomplete\n" },
        { "standard output only", false, false,
          me + ": error: could not write to standard output: No space left on device; nothing more is written "
               "there, the log file '/var/log/run's.log' still gets the rest of the run\n" },
    };
    app->output_log = "/var/log/run's.log";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pipe log, out, operator_err;
        ASSERT_TRUE(log.write_end && out.write_end && operator_err.write_end);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            shmem()->main_pid = getpid();       // only the main process tells
            progress_fd.lend(out.write_end.get());
            // With log_is_stdout both streams share one descriptor, so failing and other are equal
            // and the "other" line below is skipped.
            log_file_fd.lend(c.log_is_stdout ? progress_fd.get() : log.write_end.get());
            set_operator_stderr(operator_err.write_end.get());
            int failing = c.log_fails ? log_file_fd.get() : progress_fd.get();
            int other = c.log_fails ? progress_fd.get() : log_file_fd.get();
            faulty_fd = failing;
            fail_errno = ENOSPC;
            // The child's exit status is 1 if the flag was set before anything failed, 2 if it is
            // unset after the failure, and 3 if writev was not called exactly once on the failing
            // descriptor.
            int bad = output_write_failed() ? 1 : 0;
            write_pieces_to(failing, { "first\n" });
            // A different error shows which one is told: the message must name ENOSPC, and calls
            // stays 1 because the second write is dropped before writev. The third goes to a
            // working descriptor, so it would show up in the drained text if it were not held
            // back.
            fail_errno = EIO;
            write_pieces_to(failing, { "second\n" });
            faulty_fd = -1;
            write_pieces_to(failing, { "third\n" });
            if (other != failing)
                write_pieces_to(other, { "other\n" });
            if (!bad && !output_write_failed())
                bad = 2;
            if (!bad && calls != 1)
                bad = 3;
            _exit(bad);
        }
        int status;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(operator_err.drain(), c.told);
        std::string log_text = log.drain(), out_text = out.drain();
        EXPECT_EQ(log_text + out_text, c.log_is_stdout ? "" : "other\n");
    }
    app->output_log.clear();
}

// A log file that stops growing keeps only its whole lines.
TEST_F(FailingLog, LogFileIsCutBackToItsLastWholeLine)
{
    char path[] = "/tmp/velmora-log-XXXXXX";
    OwnedFd file(mkstemp(path));
    ASSERT_TRUE(file);
    unlink(path);
    Pipe operator_err;
    app->output_log = "run.yaml";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        shmem()->main_pid = getpid();
        log_file_fd.lend(file.get());
        progress_fd.lend(operator_err.write_end.get() + 100);
        set_operator_stderr(operator_err.write_end.get());
        write_pieces_to(log_file_fd.get(), { "tests:\n", "- test: a\n" });
        // What a write that ran into the limit left of the next line.
        if (write(log_file_fd.get(), "  res", 5) != 5)
            _exit(1);
        // The file now holds 17 bytes of whole lines and 5 of a partial one. The failed write must
        // cut it from 22 back to 17.
        faulty_fd = log_file_fd.get();
        fail_errno = EFBIG;
        write_pieces_to(log_file_fd.get(), { "ult: pass\n" });
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    char buf[64] = {};
    // pread, because the child shares this file offset and has moved it. A failed read gives -1,
    // which the max turns into an empty string.
    ssize_t n = pread(file.get(), buf, sizeof(buf), 0);
    EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "tests:\n- test: a\n");
    EXPECT_NE(operator_err.drain().find("File too large; the log is incomplete"), std::string::npos);
    app->output_log.clear();
}

} // namespace
