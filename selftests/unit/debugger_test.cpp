/*
 * Tests what the parent does when a child hangs or crashes: listing processes with ps, asking gdb
 * for a backtrace, and reading gdb's answers up to a marker. A hang or crash test picks an action
 * through on_hang_action or on_crash_action, starts a child or makes up pids, and reads the logged
 * text back with messages(). Two tests put a shell script named gdb first in PATH to steer the
 * conversation into trouble. The actions, PATH and the debuginfod variables are process-wide, so
 * they are set before the call that uses them.
 */
#include "crash_fixture.h"
#include "app_state.h"
#include "diagnostics/crash.h"
#include "diagnostics/register_dump.h"
#include "logging/logging.h"
#include "time_values.h"
#include "shmem.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>


namespace {

// ---------------------------------------------------------------------------
// Hang actions and the debugger

struct HangActions : CrashHandshake {};

TEST_F(HangActions, PsListingOnTheSliceMainThread)
{
    if (access("/usr/bin/ps", X_OK) != 0 && access("/bin/ps", X_OK) != 0)
        GTEST_SKIP() << "no ps";
    setenv("PATH", "/usr/bin:/bin", 1);
    pid_t pid = start_child(1, [] { pause(); });
    // The hung child sits at index 1, the number start_child() was given; messages(~1) below takes
    // the complement of that index.
    std::vector<int> pids = { 1, pid };
    on_hang_action = hang_ps;
    on_child_hang(pid, pids.data(), pids.size());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto msgs = messages(~1);
    ASSERT_EQ(msgs.size(), 1u);
    std::string heading = msgs[0].substr(0, msgs[0].find('\n'));
    EXPECT_NE(heading.find("PID"), std::string::npos) << msgs[0];
    EXPECT_NE(heading.find("WCHAN"), std::string::npos) << msgs[0];
    EXPECT_NE(msgs[0].find(format_string("%d", pid)), std::string::npos) << msgs[0];

    // The child is already reaped and the ps text is still counted, so a total of 1 means
    // hang_kill logged nothing of its own.
    on_hang_action = hang_kill;
    on_child_hang(pid, pids.data(), pids.size());
    EXPECT_EQ(messages(~1).size(), 1u);
}

TEST_F(HangActions, RunAndWaitReportsAMissingProgram)
{
    const char *argv[] = { "velmora-no-such-program", nullptr };
    int devnull = open("/dev/null", O_WRONLY);
    EXPECT_GT(run_and_wait(devnull, argv), 0);
    close(devnull);
}

TEST(MarkerReads, MarkersAtTheEndOnly)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd pfd = {};
    MarkerPoll ps = { &pfd, coarse_now_ns() + 60'000'000'000 };
    // Starts non-empty to show that a read replaces the old content instead of appending to it.
    std::string text = "stale";
    ASSERT_EQ(write(p[1], "abc\n(gdb) ", 10), 10);
    // 7 is the marker's length. Of the 10 bytes written the last 7 match, so they are cut off and
    // the 3 bytes "abc" remain.
    EXPECT_TRUE(read_until_marker(ps, p[0], text, 7, "\n(gdb) "));
    EXPECT_EQ(text, "abc");
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // An empty marker matches whatever has arrived, so the call returns with the first data.
    EXPECT_TRUE(read_until_marker(ps, p[0], text, 0, ""));
    EXPECT_EQ(text, "x");
    // A marker followed by more output is not seen; end of file ends the read.
    ASSERT_EQ(write(p[1], "\n\1\nmore", 7), 7);
    // Bytes already in the pipe stay readable. Closing the only write end turns the wait for more
    // into end of file; left open, the read would last until the 60-second deadline.
    close(p[1]);
    EXPECT_FALSE(read_until_marker(ps, p[0], text, 3, "\n\1\n"));
    close(p[0]);
    // A deadline in the past returns at once.
    ASSERT_EQ(pipe(p), 0);
    // The new pipe is empty and its write end stays open, so only the deadline can end this read.
    ps.deadline_ns = coarse_now_ns() - 1;
    EXPECT_FALSE(read_until_marker(ps, p[0], text, 1, "x"));
    close(p[0]);
    close(p[1]);
}

bool gdb_usable()
{
    return access("/usr/bin/gdb", X_OK) == 0;
}

TEST_F(HangActions, GdbBacktraceOfAHungChild)
{
    if (!gdb_usable())
        GTEST_SKIP() << "no gdb";
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("DEBUGINFOD_URLS", "http://127.0.0.1:9/", 1);
    pid_t pid = start_child(0, [] { pause(); });
    std::vector<int> pids = { pid };
    // Gives the child 100 ms to get into pause(), since the trace is expected to name that
    // function.
    usleep(100000);
    on_hang_action = hang_backtrace;
    on_child_hang(pid, pids.data(), pids.size());
    unsetenv("DEBUGINFOD_URLS");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto msgs = messages(~0);
    ASSERT_EQ(msgs.size(), 1u) << testing::PrintToString(msgs);
    EXPECT_EQ(msgs[0].substr(0, 10), "Backtrace:");
    EXPECT_NE(msgs[0].find("#0 "), std::string::npos) << msgs[0];
    EXPECT_NE(msgs[0].find("pause"), std::string::npos) << msgs[0];
}

void *deep_crash(void *)
{
    // The new thread takes number 0 itself, so that its crash is logged where messages(0) looks.
    thread_num = 0;
    // An undefined instruction: the kernel raises SIGILL (4) in this very frame, so the trace can
    // name both the function and the instruction.
    asm volatile("ud2");
    return nullptr;
}

TEST_F(HangActions, CrashBacktraceNamesTheFaultingFrame)
{
    if (!gdb_usable())
        GTEST_SKIP() << "no gdb";
    setenv("PATH", "/usr/bin:/bin", 1);
    on_crash_action = crash_backtrace;
    pid_t pid = start_child(0, [] {
        pthread_t t;
        pthread_create(&t, nullptr, deep_crash, nullptr);
        pthread_join(t, nullptr);
    });
    std::vector<int> pids = { pid };
    // A child ended by a signal is reported as 128 plus the signal number, here 128 + 4 = 132.
    EXPECT_EQ(serve(pids)[0], 128 + SIGILL);
    auto worker = messages(0);
    ASSERT_NE(starting(worker, "E> Received signal 4 (Illegal instruction) code=2 (ILL_ILLOPN)"), nullptr)
            << testing::PrintToString(worker);
    const std::string *frame = starting(worker, "W> ");
    ASSERT_NE(frame, nullptr) << testing::PrintToString(worker);
    EXPECT_NE(frame->find("deep_crash"), std::string::npos) << *frame;
    EXPECT_NE(frame->find("ud2"), std::string::npos) << *frame;
    auto main_msgs = messages(~0);
    ASSERT_EQ(main_msgs.size(), 1u) << testing::PrintToString(main_msgs);
    EXPECT_EQ(main_msgs[0].substr(0, 10), "Backtrace:");
    EXPECT_NE(main_msgs[0].find("deep_crash"), std::string::npos);
}

// A gdb that answers the conversation, then stops talking but never exits.
TEST_F(HangActions, StuckDebuggerIsEndedAndItsEnvironmentCleaned)
{
    std::string dir = fake_gdb_dir();
    std::string script = dir + "/gdb";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script saves its own pid, and exec keeps that pid for sleep, so the file names the
    // process that gets stuck. It reads five lines, sends the end byte, reads three more and
    // echoes the last one. Closing stdout and stderr gives the reader end of file while the
    // process lives on.
    fprintf(f, "#!/bin/sh\n"
               "echo \"$$\" > '%s/pid'\n"
               "printf 'Attaching to %%s\\n(gdb) ' \"$6\"\n"
               "read a; read b; read c; read d; read e\n"
               "printf '\\001\\n'\n"
               "read f; read g; read h\n"
               "printf 'Backtrace:[%%s][%%s][%%s]' \"$h\" \"$DEBUGINFOD_URLS\" \"${DEBUGINFO_URLS-unset}\"\n"
               "exec sleep 1000 >&- 2>&-\n", dir.c_str());
    fclose(f);
    // The script's directory comes first so that it wins over an installed gdb; the system
    // directories stay for sleep.
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    setenv("DEBUGINFOD_URLS", "http://127.0.0.1:9/", 1);
    setenv("DEBUGINFO_URLS", "http://127.0.0.1:9/", 1);

    on_hang_action = hang_backtrace;
    // Made-up pids are enough, because the script never attaches to anything.
    std::vector<int> pids = { 101, 202 };
    on_child_hang(202, pids.data(), pids.size());

    EXPECT_STREQ(getenv("DEBUGINFOD_URLS"), "http://127.0.0.1:9/");
    unsetenv("DEBUGINFOD_URLS");
    unsetenv("DEBUGINFO_URLS");
    auto msgs = messages(~1);
    ASSERT_EQ(msgs.size(), 1u) << testing::PrintToString(msgs);
    // The eighth line sent was "quit". The last pair of brackets would hold "unset" if
    // DEBUGINFO_URLS had been removed, so gdb must see it set but empty.
    EXPECT_EQ(msgs[0], "Backtrace:[quit][][]");

    // The stuck gdb was killed and reaped before the call returned.
    FILE *p = fopen((dir + "/pid").c_str(), "r");
    ASSERT_NE(p, nullptr);
    int gdb_pid = 0;
    ASSERT_EQ(fscanf(p, "%d", &gdb_pid), 1);
    fclose(p);
    // Signal 0 only tests for existence. It still succeeds on a zombie, so ESRCH proves the
    // process was reaped as well as killed.
    EXPECT_EQ(kill(gdb_pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Fake gdbs that talk as the real one does when things go wrong; neither
// may hold the caller until the conversation's deadline.
TEST_F(HangActions, DebuggerEndsAreRecognisedAtOnce)
{
    struct Case {
        const char *name;
        const char *body;       // after the prompt's preamble
        // What messages(~0) and messages(0) must return after the call; an empty list means
        // nothing may be logged there.
        std::vector<std::string> slice_messages, thread_messages;
    };
    const Case cases[] = {
        { "attach refused",
          "printf 'Attaching to process %s\\nwarning: process %s is already traced by process 1\\n"
          "ptrace: Operation not permitted.\\n(gdb) ' \"$6\" \"$6\"\n"
          "exec sleep 1000\n",
          { "W> gdb could not attach to process 4242: ptrace: Operation not permitted." }, {} },
        // The crashing thread is not among the inferior's: only the end byte
        // follows the continuation prompts.
        { "no such thread",
          "printf 'Attaching to process %s\\n(gdb) ' \"$6\"\n"
          "read a; read b; read c; read d; read e\n"
          "printf '\\001\\n'\n"
          "i=0; while [ $i -lt 22 ]; do read l; i=$((i+1)); done\n"
          "printf '>>>>>>>>>>>>>>>>>>>>>>>\\001\\n'\n"
          "read f; read g; read h\n"
          "printf 'Backtrace:none'\n",
          { "Backtrace:none" }, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = fake_gdb_dir();
        FILE *f = fopen((dir + "/gdb").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The body is an argument, not the format, so its percent signs reach the shell unchanged
        // and need no doubling.
        fprintf(f, "#!/bin/sh\n%s", c.body);
        fclose(f);
        setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
        // Logged text piles up between calls, so each case starts from emptied logs or it would
        // see the previous case's messages.
        reset_slice_record(app->main_thread_data);
        truncate_thread_log(app->main_thread_data);
        truncate_thread_log(thread_state_for(0));
        int64_t start = coarse_now_ns();
        gdb_backtrace("4242", 0, 77, 0);
        EXPECT_LT(coarse_now_ns() - start, 15'000'000'000) << "waited for the deadline";
        EXPECT_EQ(messages(~0), c.slice_messages);
        EXPECT_EQ(messages(0), c.thread_messages);
    }
}

} // namespace
