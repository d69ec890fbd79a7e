/*
 * Checks what parsing the crash and hang options leaves behind: the two action globals, the core
 * size limit, the dumpable flag and the socket pair in the shared block. Parsing changes limits
 * and flags of the whole process, so apart from the rejected words these tests parse in a child
 * and pack the findings into its exit status. Where a test makes bits for failures, 0 means that
 * all held. PATH is set before each parse because the result depends on whether gdb is found.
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
// Settings



using CrashOptions = CrashFixture;

// A null word means that the option was not given. Two bad words produce the message for the hang
// option, and a trailing space is not trimmed. The last four cases use valid words that need gdb,
// which the PATH below hides.
TEST_F(CrashOptions, BadWordsReturn64)
{
    struct Case { const char *hang, *crash, *message; };
    const Case cases[] = {
        { "Kill", nullptr, "unknown action for --on-hang: Kill" },
        { "bogus", "bogus", "unknown action for --on-hang: bogus" },
        { nullptr, "core+kill", "unknown action for --on-crash: core+kill" },
        { nullptr, "backtrace ", "unknown action for --on-crash: backtrace " },
        { "backtrace", nullptr, "--on-hang=backtrace requires gdb but we couldn't find it." },
        { "attach-gdb", nullptr, "--on-hang=attach-gdb requires gdb but we couldn't find it." },
        { "ps", "attach-gdb", "--on-crash=attach-gdb requires gdb but we couldn't find it." },
        { nullptr, "core+backtrace", "--on-crash=core+backtrace requires gdb but we couldn't find it." },
    };
    setenv("PATH", "::", 1);
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parse_crash_hang_options(c.hang, c.crash), 64);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(app->shmem->context_dump_rx_fd, -1) << "nothing is set up before the words are checked";
    }
}

TEST_F(CrashOptions, GdbSearch)
{
    std::string dir = fake_gdb_dir();
    // Empty and missing entries come first, so the search has to pass over them to reach the
    // directory with gdb.
    setenv("PATH", ("::/nonexistent:" + dir).c_str(), 1);
    EXPECT_TRUE(find_gdb());
    setenv("PATH", ":::", 1);
    EXPECT_FALSE(find_gdb());
    setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(find_gdb());
    // An empty or unset PATH falls back to the system directories, so the expected answer depends
    // on the machine. A PATH made only of colons does not fall back.
    bool system_gdb = access("/usr/bin/gdb", X_OK) == 0 || access("/bin/gdb", X_OK) == 0;
    setenv("PATH", "", 1);
    EXPECT_EQ(find_gdb(), system_gdb);
    unsetenv("PATH");
    EXPECT_EQ(find_gdb(), system_gdb);
}

struct Outcome {
    int crash;
    int hang;
    bool socket;
};

// Encodes the settings after parsing, as the child's exit status.
int parsed(const char *hang, const char *crash)
{
    parse_crash_hang_options(hang, crash);
    // Bits 0 to 4 hold the crash action, bits 5 and 6 the hang action and bit 7 whether the socket
    // exists. The defaults with gdb present give 0x12 | 1 << 5 | 1 << 7 = 0xb2. That fills the 8
    // bits of an exit status.
    return on_crash_action | (on_hang_action << 5) | ((app->shmem->context_dump_rx_fd >= 0) << 7);
}

TEST_F(CrashOptions, Settings)
{
    std::string dir = fake_gdb_dir();
    struct Case { const char *path, *hang, *crash; int crash_action, hang_action; bool socket; };
    // With no words given, the crash action is 0x12 if gdb is found and 0x02 if not. Only the
    // "kill" and plain core cases go without a socket.
    const Case cases[] = {
        { dir.c_str(), nullptr, nullptr, 0x12, 1, true },
        { "::", nullptr, nullptr, 0x02, 1, true },
        { "::", "kill", "kill", 0x00, 0, false },
        { "::", nullptr, "core", 0x01, 1, false },
        { "::", nullptr, "coredump", 0x01, 1, false },
        { "::", nullptr, "context+core", 0x03, 1, true },
        { dir.c_str(), "ps", "attach-gdb", 0x10, 1, true },
        { dir.c_str(), "backtrace", nullptr, 0x12, 2, true },
        { dir.c_str(), "gdb", "core+backtrace", 0x13, 3, true },
        { dir.c_str(), "attach-gdb", "context", 0x02, 3, true },
    };
    for (const Case &c : cases) {
        // The socket bit is masked off here and checked by a second child. A status of 128 or more
        // can then only mean that a signal killed this one.
        int status = in_child([&] {
            setenv("PATH", c.path, 1);
            struct rlimit core = { 0, RLIM_INFINITY };
            setrlimit(RLIMIT_CORE, &core);
            return parsed(c.hang, c.crash) & 0x7f;
        });
        EXPECT_EQ(status, c.crash_action | (c.hang_action << 5)) << (c.hang ? c.hang : "-") << " "
                                                                  << (c.crash ? c.crash : "-");
        int socket = in_child([&] {
            setenv("PATH", c.path, 1);
            return parsed(c.hang, c.crash) >> 7;
        });
        EXPECT_EQ(socket, c.socket) << (c.crash ? c.crash : "-");
    }
}

TEST_F(CrashOptions, CoreLimitAndDumpable)
{
    setenv("PATH", "::", 1);
    // kill/kill: no core file, no attaching.
    EXPECT_EQ(in_child([] {
        parse_crash_hang_options("kill", "kill");
        struct rlimit core;
        getrlimit(RLIMIT_CORE, &core);
        // Each failed check sets its own bit, so a status of 5 would mean a nonzero core limit and
        // an open socket.
        return (core.rlim_cur == 0 ? 0 : 1) | (prctl(PR_GET_DUMPABLE) == 0 ? 0 : 2)
                | (app->shmem->context_dump_rx_fd == -1 ? 0 : 4);
    }), 0);
    // core: the soft limit is raised to the hard one.
    EXPECT_EQ(in_child([] {
        // Lowering the hard limit cannot be undone without privilege, so it has to happen in a
        // child. Status 9 tells a failed preparation from a failed check.
        struct rlimit core = { 0, 1 << 20 };
        if (setrlimit(RLIMIT_CORE, &core) != 0)
            return 9;
        parse_crash_hang_options(nullptr, "core");
        getrlimit(RLIMIT_CORE, &core);
        return (core.rlim_cur == 1 << 20 ? 0 : 1) | (prctl(PR_GET_DUMPABLE) == 1 ? 0 : 2);
    }), 0);
    // context leaves the limits alone.
    EXPECT_EQ(in_child([] {
        struct rlimit core = { 4096, 1 << 20 };
        setrlimit(RLIMIT_CORE, &core);
        parse_crash_hang_options(nullptr, "context");
        getrlimit(RLIMIT_CORE, &core);
        return core.rlim_cur == 4096 && core.rlim_max == 1 << 20 ? 0 : 1;
    }), 0);
}

TEST_F(CrashOptions, HardCoreLimitZeroWarns)
{
    setenv("PATH", "::", 1);
    // Runs in the child process that EXPECT_EXIT creates, so neither the limit nor the exit
    // affects the test program.
    auto zero_hard_limit = [] {
        struct rlimit core = { 0, 0 };
        setrlimit(RLIMIT_CORE, &core);
        parse_crash_hang_options(nullptr, "core+context");
        // Action 3 is core and context together: the warning does not remove the core part.
        int status = on_crash_action == 3 ? 7 : 8;
        // The block is shared with the parent, which must not find this child's descriptor numbers
        // in it.
        app->shmem->context_dump_rx_fd = app->shmem->context_dump_tx_fd = -1;
        exit(status);
    };
    // The text is a regular expression matched against stderr, so the plus sign has to be escaped.
    EXPECT_EXIT(zero_hard_limit(), ::testing::ExitedWithCode(7),
                "cannot honor --on-crash=core\\+context: system hard core file size limit is 0.");
}

TEST_F(CrashOptions, SocketPairFailureDropsContext)
{
    setenv("PATH", "::", 1);
    struct Case { const char *crash; int action; bool soft_zero; };
    // Without the socket, "context" falls to action 0 with a soft core limit of 0, and
    // "core+context" keeps action 1 and a nonzero limit.
    const Case cases[] = { { "context", 0, true }, { "core+context", 1, false } };
    for (const Case &c : cases) {
        int status = in_child([&] {
            struct rlimit core;
            getrlimit(RLIMIT_CORE, &core);
            // Starts from a soft limit above 0 where the hard limit allows it, so that a 0 found
            // later comes from the parsing.
            core.rlim_cur = 4096 < core.rlim_max ? 4096 : core.rlim_max;
            setrlimit(RLIMIT_CORE, &core);
            // No descriptor left for the pair.
            int lowest = dup(0);
            close(lowest);
            struct rlimit files = { rlim_t(lowest), rlim_t(lowest) };
            setrlimit(RLIMIT_NOFILE, &files);
            parse_crash_hang_options(nullptr, c.crash);
            getrlimit(RLIMIT_CORE, &core);
            return on_crash_action | (app->shmem->context_dump_rx_fd == -1 ? 0 : 0x40)
                    | ((core.rlim_cur == 0) << 5);
        });
        EXPECT_EQ(status, c.action | (c.soft_zero << 5)) << c.crash;
    }
}

TEST_F(CrashOptions, SocketPairProperties)
{
    setenv("PATH", "::", 1);
    for (ForkMode mode : { ForkMode::fork_each_test, ForkMode::exec_each_test }) {
        int status = in_child([&] {
            app->fork_mode = mode;
            parse_crash_hang_options(nullptr, "context");
            int rx = app->shmem->context_dump_rx_fd, tx = app->shmem->context_dump_tx_fd;
            // Room for one dump from each slice, rounded up to a multiple of 1024. With 2688 bytes
            // of state and two slices, 3248 * 2 = 6496 becomes 7168.
            int wanted = ((xsave_state_size + 560) * app->shmem->slice_count + 1023) & ~1023;
            int rcv = 0;
            socklen_t len = sizeof(rcv);
            getsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
            int bad = 0;
            bad |= (fcntl(rx, F_GETFL) & O_NONBLOCK) ? 0 : 1;
            bad |= (fcntl(rx, F_GETFD) & FD_CLOEXEC) ? 0 : 2;
            // The sending end must survive an exec in the mode where children exec, and is closed
            // on exec otherwise. The receiving end is always close-on-exec.
            bool tx_cloexec = fcntl(tx, F_GETFD) & FD_CLOEXEC;
            bad |= tx_cloexec == (mode != ForkMode::exec_each_test) ? 0 : 4;
            // Linux reports twice the size that was requested, so the check is for at least the
            // wanted size.
            bad |= rcv >= wanted ? 0 : 8;
            // Setup cleared this size, so a value of at least the FXSAVE length shows that parsing
            // filled it in.
            bad |= xsave_state_size >= 512 ? 0 : 16;
            return bad;
        });
        EXPECT_EQ(status, 0) << "fork mode " << int(mode);
    }
}

} // namespace
