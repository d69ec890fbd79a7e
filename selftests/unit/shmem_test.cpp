/*
 * Checks the size, layout and content of the shared memory block, then process-level helpers:
 * descriptor limits, signal recording, scratch files and duration text. BlockFixture swaps in a
 * fresh ApplicationState, creates the block for a number of CPUs and grows it once slices and
 * threads are known; tests then reach the records through app. Signal tests run in a forked child
 * that reports by its exit status or by the signal that ended it. Scratch-file tests switch on
 * faults in a global, which their fixture clears afterwards.
 */
#include "app_state.h"
#include "process_setup.h"
#include "time_values.h"
#include "shmem.h"
#include "test_seams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct SizeCase { int cpus; uint64_t header; };
// The size steps up after 62 and again after 126 CPUs. That fits 64 bytes a CPU behind a fixed
// part of at most 128 bytes: 62 * 64 + 128 = 4096.
TEST(SharedBlock, HeaderSizeRoundsToPages)
{
    const SizeCase cases[] = {
        { 1, 4096 }, { 2, 4096 }, { 62, 4096 }, { 63, 8192 }, { 64, 8192 }, { 126, 8192 }, { 127, 12288 },
        { 1024, 69632 },
    };
    for (const SizeCase &c : cases)
        EXPECT_EQ(shmem_header_size_for(c.cpus), c.header) << c.cpus << " CPUs";
}

struct GrowCase { uint64_t header; int slices, threads; uint64_t size; };
// The slice records and the worker records are each rounded up to whole pages behind the header.
// 64 threads fit one page and 65 need two, giving 4096 + 4096 + 8192; with no threads that part
// takes no page.
TEST(SharedBlock, GrownSize)
{
    const GrowCase cases[] = {
        { 4096, 3, 5, 4096 + 4096 + 4096 },
        { 4096, 1, 64, 4096 + 4096 + 4096 },
        { 4096, 1, 65, 4096 + 4096 + 8192 },
        { 8192, 65, 1, 8192 + 8192 + 4096 },
        { 4096, 1, 0, 4096 + 4096 },
    };
    for (const GrowCase &c : cases)
        EXPECT_EQ(shmem_grown_size(c.header, c.slices, c.threads), c.size)
            << c.slices << " slices, " << c.threads << " threads";
}

// Builds a block the way main does, for 'cpus' CPUs grown to the given counts.
struct BlockFixture : ::testing::Test {
    ApplicationState *saved = nullptr;
    void SetUp() override
    {
        saved = app;
        app = new ApplicationState;
    }
    void TearDown() override
    {
        // The block's address and size are kept in the state object, so unmapping has to come
        // before the delete. The pointer is null if a test never created a block.
        if (app->shmem)
            munmap(app->shmem, app->shmem_size);
        delete app;
        app = saved;
    }
    // The order matters: the header is sized from cpu_count, so that is set before creation, and
    // growing takes its counts from the slice plan and thread_count, so both are set before the
    // second step.
    void make_block(int cpus, int slices, int threads, ForkMode mode = ForkMode::fork_each_test)
    {
        app->cpu_count = cpus;
        app->fork_mode = mode;
        create_shared_memory();
        app->slice_plans.plans[SlicePlans::Heuristic].assign(slices, CpuSlice{});
        app->thread_count = threads;
        grow_shared_memory();
    }
};

TEST_F(BlockFixture, CreationDefaults)
{
    app->cpu_count = 4;
    create_shared_memory();
    SharedMemory *s = app->shmem;
    EXPECT_EQ(s->header_size, 4096u);
    EXPECT_EQ(s->settings.reschedule_mode, -1);
    EXPECT_EQ(s->settings.verbosity, -1);
    EXPECT_EQ(s->settings.max_messages, 5);
    EXPECT_EQ(s->settings.max_logdata, 128u);
    EXPECT_EQ(s->settings.output_format, OutputFormatYaml);
    EXPECT_EQ(s->context_dump_rx_fd, -1);
    EXPECT_EQ(s->context_dump_tx_fd, -1);
    EXPECT_EQ(s->main_pid, getpid());
    EXPECT_GE(app->shmem_fd.get(), 0);
    // Exec'd children inherit the descriptor: it must not be close-on-exec.
    EXPECT_EQ(fcntl(app->shmem_fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

// The header takes the first page, the three main-thread records start at 4096 and the five worker
// records at 8192, which makes 12288 bytes in all.
TEST_F(BlockFixture, GrowthPlacesRecords)
{
    make_block(4, 3, 5);
    auto *base = reinterpret_cast<char *>(app->shmem);
    EXPECT_EQ(app->shmem->slice_count, 3);
    EXPECT_EQ(app->shmem->shm_thread_count, 5);
    EXPECT_EQ(app->shmem->shm_cpu_count, 4);
    EXPECT_EQ(reinterpret_cast<char *>(app->main_thread_data) - base, 4096);
    EXPECT_EQ(reinterpret_cast<char *>(app->thread_data) - base, 8192);
    EXPECT_EQ(app->shmem_size, 12288u);
    struct stat st;
    EXPECT_EQ(app->shmem_fd.get(), -1) << "fork mode closes the block's descriptor";
    (void)st;
}

// The file must be as long as the mapping, since touching mapped pages beyond the end of a file
// raises SIGBUS.
TEST_F(BlockFixture, ExecModeKeepsDescriptor)
{
    make_block(2, 1, 2, ForkMode::exec_each_test);
    ASSERT_GE(app->shmem_fd.get(), 0);
    struct stat st;
    ASSERT_EQ(fstat(app->shmem_fd.get(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), app->shmem_size);
}

// Negative numbers select main threads, one per slice, at index -1 - n: -1 gives record 0 and -3
// gives record 2. Numbers from 0 up index the workers directly.
TEST_F(BlockFixture, ThreadNumbersSelectRecords)
{
    make_block(4, 3, 5);
    EXPECT_EQ(thread_state_for(-1), &app->main_thread_data[0]);
    EXPECT_EQ(thread_state_for(-3), &app->main_thread_data[2]);
    EXPECT_EQ(thread_state_for(0), &app->thread_data[0]);
    EXPECT_EQ(thread_state_for(4), &app->thread_data[4]);
}

TEST_F(BlockFixture, FailureAndSkipMarks)
{
    make_block(2, 1, 2);
    record_thread_skip(0);
    EXPECT_EQ(app->thread_data[0].failure_time, -1);
    // Set before the failure, because record_thread_failure() copies the current count into
    // loop_count_at_failure.
    app->thread_data[0].worker.loop_count = 7;
    record_thread_failure(0, 1000, 3);
    EXPECT_EQ(app->thread_data[0].failure_time, 1000) << "a failure replaces a skip mark";
    EXPECT_EQ(app->thread_data[0].failing_cpu, 4);
    EXPECT_EQ(app->thread_data[0].worker.loop_count_at_failure, 7u);
    record_thread_failure(0, 2000, 5);
    EXPECT_EQ(app->thread_data[0].failure_time, 1000) << "only the first failure is kept";
    record_thread_skip(0);
    EXPECT_EQ(app->thread_data[0].failure_time, 1000) << "a skip after a failure changes nothing";
}

// A reset clears the results of the last test but keeps the thread id and the log descriptor. The
// CPU goes back to -1, not 0, because 0 is a valid CPU number.
TEST_F(BlockFixture, ResetKeepsTidAndLogFd)
{
    make_block(2, 1, 2);
    PerThreadState &w = app->thread_data[1];
    w.thread_state = thread_failed;
    w.log_fd = 42;
    w.messages_logged = 3;
    w.failure_time = 5;
    w.worker.loop_count = 9;
    w.worker.tid = 1234;
    w.worker.cpu = 3;
    w.worker.effective_freq_mhz = 2000;
    reset_thread_states();
    EXPECT_EQ(w.thread_state, 0);
    EXPECT_EQ(w.messages_logged, 0);
    EXPECT_EQ(w.failure_time, 0);
    EXPECT_EQ(w.worker.loop_count, 0u);
    EXPECT_EQ(w.worker.cpu, -1);
    EXPECT_EQ(w.worker.effective_freq_mhz, 0);
    EXPECT_EQ(w.log_fd, 42);
    EXPECT_EQ(w.worker.tid, 1234);
}

// A private mapping would be copied on the child's first write and the parent would still read the
// old values, so this holds only for a shared one. Waiting for the child first makes sure that its
// writes are done.
TEST_F(BlockFixture, ForkedChildWritesAreSeen)
{
    make_block(2, 1, 2);
    pid_t pid = fork();
    if (pid == 0) {
        app->thread_data[1].worker.loop_count = 77;
        app->main_thread_data[0].thread_state = thread_succeeded;
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(app->thread_data[1].worker.loop_count, 77u);
    EXPECT_EQ(app->main_thread_data[0].thread_state, thread_succeeded);
}

// The values fit four descriptors per unit plus 64, rounded up to a multiple of 256: 48 gives
// exactly 256, 49 gives 260 and so 512, and 1024 gives 4160 and so 4352.
TEST(ProcessSetup, FdLimitNeeded)
{
    EXPECT_EQ(fd_limit_needed(8), 256);
    EXPECT_EQ(fd_limit_needed(48), 256);
    EXPECT_EQ(fd_limit_needed(49), 512);
    EXPECT_EQ(fd_limit_needed(1024), 4352);
}

// Signal recording is process-wide and never cleared: check it in a child.
TEST(ProcessSetup, SignalRecording)
{
    pid_t pid = fork();
    if (pid == 0) {
        install_parent_signal_handlers();
        raise(SIGINT);
        RecordedSignal r = last_signal();
        if (r.signal != SIGINT || r.count != 1)
            _exit(10);
        // The first signal stays on record while the count goes on: after SIGTERM it is still
        // SIGINT, now with a count of 2.
        raise(SIGTERM);
        r = last_signal();
        if (r.signal != SIGINT || r.count != 2)
            _exit(11);
        raise(SIGINT);      // reset on delivery: the default action now
        _exit(12);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child has to die from the second SIGINT. An exit status of 10, 11 or 12 tells which step
    // it reached instead.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(ProcessSetup, RecordNextSigintRearms)
{
    pid_t pid = fork();
    if (pid == 0) {
        install_parent_signal_handlers();
        raise(SIGINT);
        // Without this call the second SIGINT would end the child, as in the test above, and
        // WIFEXITED would be false.
        record_next_sigint();
        raise(SIGINT);
        RecordedSignal r = last_signal();
        _exit(r.signal == SIGINT && r.count == 2 ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A reader of standard output that went away is recorded once; later
// writes to its pipe fail with EPIPE instead of ending the program.
TEST(ProcessSetup, BrokenPipeIsRecordedOnceAndNeverKills)
{
    pid_t pid = fork();
    if (pid == 0) {
        install_parent_signal_handlers();
        int fds[2];
        if (pipe(fds) != 0)
            _exit(10);
        // With the read end closed, each write to the pipe raises SIGPIPE and, if the process
        // survives it, fails with EPIPE.
        close(fds[0]);
        for (int i = 0; i < 3; ++i)
            if (write(fds[1], "x", 1) != -1 || errno != EPIPE)
                _exit(11);
        raise(SIGPIPE);
        // Installing the handlers again must not bring back the recording of SIGPIPE. If it did,
        // the next write would raise the count to 2 and the child would exit with 13.
        install_parent_signal_handlers();       // as after an in-process test
        if (write(fds[1], "x", 1) != -1 || errno != EPIPE)
            _exit(12);
        RecordedSignal r = last_signal();
        _exit(r.signal == SIGPIPE && r.count == 1 ? 0 : 13);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct ScratchFileTest : ::testing::Test {
    // Runs even when an ASSERT ends a test early, so a fault does not reach the tests after it.
    void TearDown() override { scratch_file_faults = {}; }
    static bool is_unlinked_regular(int fd)
    {
        struct stat st;
        return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
    }
};

TEST_F(ScratchFileTest, MemfdByDefault)
{
    int fd = open_memfd(true);
    ASSERT_GE(fd, 0);
    char link[64], target[256] = {};
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink() adds no terminator; the zeroed buffer and the byte held back keep target a valid
    // string.
    ASSERT_GT(readlink(link, target, sizeof(target) - 1), 0);
    EXPECT_EQ(strncmp(target, "/memfd:", 7), 0) << target;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    fd = open_memfd(false);
    EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
}

TEST_F(ScratchFileTest, FallsBackToUnnamedTemporaryFile)
{
    scratch_file_faults.no_memfd = true;
    int fd = open_memfd(true);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_unlinked_regular(fd));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
}

TEST_F(ScratchFileTest, FallsBackToNamedUnlinkedFile)
{
    scratch_file_faults.no_memfd = true;
    scratch_file_faults.no_tmpfile = true;
    char dir[] = "/tmp/velmora-scratch-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    setenv("TMPDIR", dir, 1);
    int fd = open_memfd(false);
    // Done before the assertion, which could otherwise leave the test with TMPDIR still set.
    unsetenv("TMPDIR");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_unlinked_regular(fd));
    EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    // rmdir() succeeds only on an empty directory, so it shows that the file's name was removed.
    EXPECT_EQ(rmdir(dir), 0) << "the named file must already be gone";
}

// Nanoseconds are printed as milliseconds with three decimals, cut off and not rounded: 1000999
// gives 1.000 and 1001000 gives 1.001. A second argument of 1 adds the unit.
TEST(TimeValues, FormatDuration)
{
    EXPECT_EQ(format_duration(0), "0.000");
    EXPECT_EQ(format_duration(999), "0.000");
    EXPECT_EQ(format_duration(1234567), "1.234");
    EXPECT_EQ(format_duration(1000999), "1.000");
    EXPECT_EQ(format_duration(1001000), "1.001");
    EXPECT_EQ(format_duration(5000000000), "5000.000");
    EXPECT_EQ(format_duration(120000000000, 1), "120000.000 ms");
}

} // namespace
