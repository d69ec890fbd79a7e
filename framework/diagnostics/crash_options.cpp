// --on-crash and --on-hang: the actions, the context-dump socket pair and
// the core-file settings they need.
#include "diagnostics/crash_options.h"
#include "exit_status.h"
#include "app_state.h"
#include "owned_fd.h"

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

// Turns the two option words into action bits, checks that gdb can be found where an action needs
// it, and prepares the process accordingly. The parse looks each word up in a table, stores the
// result in on_hang_action or on_crash_action, then opens the context-dump socket pair, adjusts
// the core-file limit and may make the process undumpable. Those last steps read the final bits,
// so they follow the parsing. app->shmem must already hold its slice count, which sizes the socket
// buffers.
struct ActionWord {
    const char *word;
    uint8_t value;
};

constexpr ActionWord hang_words[] = {
    { "kill", hang_kill }, { "ps", hang_ps }, { "backtrace", hang_backtrace },
    { "gdb", hang_gdb },   { "attach-gdb", hang_gdb },
};

constexpr ActionWord crash_words[] = {
    { "kill", crash_kill },
    { "core", crash_core },
    { "coredump", crash_core },
    { "context", crash_context },
    { "context+core", crash_context | crash_core },
    { "core+context", crash_context | crash_core },
    { "gdb", crash_gdb },
    { "attach-gdb", crash_gdb },
    { "backtrace", crash_backtrace },
    { "backtrace+core", crash_backtrace | crash_core },
    { "core+backtrace", crash_backtrace | crash_core },
};

// The result for an unknown word is -1 because 0 is a valid action (kill). The match is exact and
// case-sensitive; "context+core" gives 0x02 | 0x01 = 3.
template <size_t N> int lookup(const ActionWord (&table)[N], const char *word)
{
    for (const ActionWord &w : table)
        if (strcmp(w.word, word) == 0)
            return w.value;
    return -1;
}

int32_t machine_xsave_size()
{
    // CPUID leaf 0xd describes the XSAVE area. A processor without it gets 512, the size of the
    // legacy FXSAVE image.
    if (__get_cpuid_max(0, nullptr) < 0xd)
        return 512;
    unsigned a, b, c, d;
    __cpuid_count(0xd, 0, a, b, c, d);
    return int32_t(b);
}

// Returns false when the pair is unusable; nothing is left open then.
bool create_context_socket()
{
    xsave_state_size = machine_xsave_size();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    OwnedFd receive_end(fds[0]), send_end(fds[1]);

    // Sized for one dump per slice and cut to whole KiB, in 64 bits so that the product cannot
    // overflow an int: 2696 bytes and 4 slices give 13024 + 1023 = 14047, masked to 13312.
    int64_t wanted64 = (int64_t(xsave_state_size) + 560) * app->shmem->slice_count + 1023;
    int wanted = wanted64 > INT_MAX ? (INT_MAX & ~1023) : int(wanted64 & ~int64_t(1023));
    int current = 0;
    socklen_t len = sizeof(current);
    bool big_enough = getsockopt(receive_end.get(), SOL_SOCKET, SO_SNDBUF, &current, &len) == 0 && current >= wanted;
    if (!big_enough && wanted != 0) {
        if (setsockopt(send_end.get(), SOL_SOCKET, SO_SNDBUF, &wanted, sizeof(wanted)) != 0
                || setsockopt(receive_end.get(), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted)) != 0)
            return false;
    }

    // receive_context_dumps drains the queue until a read fails, so an empty socket has to fail at
    // once instead of blocking the parent.
    int flags = fcntl(receive_end.get(), F_GETFL);
    if (flags != -1)
        fcntl(receive_end.get(), F_SETFL, flags | O_NONBLOCK);
    // In this mode the sending end must survive the exec, so it loses the close-on-exec flag it
    // was created with.
    if (app->fork_mode == ForkMode::exec_each_test)
        fcntl(send_end.get(), F_SETFD, 0);

    // Both ends are published together, receiving end first.
    uint64_t both = uint32_t(receive_end.release()) | (uint64_t(uint32_t(send_end.release())) << 32);
    __atomic_store_n(reinterpret_cast<uint64_t *>(&app->shmem->context_dump_rx_fd), both, __ATOMIC_RELAXED);
    return true;
}

} // namespace

bool find_gdb()
{
    const char *path = getenv("PATH");
    std::string list = (path && *path) ? path : "/usr/bin:/bin";
    size_t start = 0;
    // For "/usr/bin:/bin" start goes 0, 9, 14, and the loop ends past the size of 13. Empty
    // entries are skipped, not taken as the current directory.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start) {
            std::string candidate = list.substr(start, end - start) + "/gdb";
            if (access(candidate.c_str(), X_OK) == 0)
                return true;
        }
        start = end + 1;
    }
    return false;
}

int parse_crash_hang_options(const char *on_hang, const char *on_crash)
{
    bool gdb_found = false;
    if (on_hang) {
        int v = lookup(hang_words, on_hang);
        if (v < 0) {
            fprintf(stderr, "%s: unknown action for --on-hang: %s\n", program_invocation_name, on_hang);
            return exit_usage;
        }
        on_hang_action = uint8_t(v);
        if (v == hang_backtrace || v == hang_gdb) {
            if (!find_gdb()) {
                fprintf(stderr, "%s: --on-hang=%s requires gdb but we couldn't find it.\n",
                        program_invocation_name, on_hang);
                return exit_usage;
            }
            gdb_found = true;
        }
    }

    if (on_crash) {
        int v = lookup(crash_words, on_crash);
        if (v < 0) {
            fprintf(stderr, "%s: unknown action for --on-crash: %s\n", program_invocation_name, on_crash);
            return exit_usage;
        }
        on_crash_action = uint8_t(v);
        // crash_backtrace contains the crash_gdb bit, so this test covers both; gdb_found spares a
        // second search of PATH.
        if ((v & crash_gdb) && !gdb_found && !find_gdb()) {
            fprintf(stderr, "%s: --on-crash=%s requires gdb but we couldn't find it.\n",
                    program_invocation_name, on_crash);
            return exit_usage;
        }
    } else if (gdb_found || find_gdb()) {
        on_crash_action = crash_backtrace;
    }

    // Both the context and the gdb actions depend on the socket pair. If it fails, their bits go
    // and the core bit stays: 0x13 becomes 0x01.
    if ((on_crash_action & (crash_context | crash_gdb)) && !create_context_socket())
        on_crash_action &= uint8_t(~crash_backtrace);

    struct rlimit core;
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
        if (on_crash_action & crash_core) {
            if (core.rlim_max == 0)
                fprintf(stderr, "%s: cannot honor --on-crash=%s: system hard core file size limit is 0.\n",
                        program_invocation_name, on_crash ? on_crash : "core");
            else if (core.rlim_cur < core.rlim_max)
                core.rlim_cur = core.rlim_max;
        } else if (on_crash_action == crash_kill) {
            core.rlim_cur = 0;
        }
        setrlimit(RLIMIT_CORE, &core);
    }

    // An undumpable process leaves no core file and refuses an ordinary debugger attach, so this
    // is done only when neither action needs either.
    if (on_crash_action == crash_kill && on_hang_action == hang_kill)
        prctl(PR_SET_DUMPABLE, 0);
    return 0;
}
