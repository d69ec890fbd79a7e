// The test child's half of a crash: one context-dump datagram to the
// parent, then a wait until the parent has written its report, then the
// signal's own default action so the child still dies by it.
#include "diagnostics/crash_handler.h"
#include "exit_status.h"
#include "diagnostics/crash_options.h"
#include "app_state.h"
#include "logging/logging.h"

#include <cpuid.h>
#include <errno.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static uint8_t crash_in_progress;

void machine_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    unsigned a, b, c, d;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
}

size_t context_image_length(const void *fpregs, unsigned long uc_flags, CpuidFunction cpuid)
{
    if (!fpregs)
        return 0;
    uint32_t r[4];
    cpuid(0, 0, r);
    if (!(uc_flags & 1) || r[0] < 13)
        return 512;
    cpuid(0xd, 0, r);
    uint64_t supported = r[0] | (uint64_t(r[3]) << 32);
    size_t enabled_size = r[1];
    uint64_t bv;
    memcpy(&bv, static_cast<const uint8_t *>(fpregs) + 512, sizeof(bv));
    if ((bv & supported) == supported)
        return enabled_size;
    size_t n = 512;
    for (uint32_t i = 2; i < 64; ++i) {
        if (!(bv & (uint64_t(1) << i)))
            continue;
        cpuid(0xd, i, r);
        size_t end = size_t(r[0]) + r[1];
        if (end > n)
            n = end;
    }
    return n;
}

int32_t *crash_wait_word_for_slice(int slice)
{
    return &app->main_thread_data[slice].thread_state;
}

static pid_t handler_parent;

static void futex_wait(int32_t *word, int32_t expected)
{
    struct timespec limit = { 1, 0 };
    syscall(SYS_futex, word, FUTEX_WAIT, expected, &limit, nullptr, 0);
}

// The parent (or the wrapper between us) has gone: nobody will answer.
static bool parent_gone()
{
    if (getppid() != handler_parent)
        return true;
    pid_t main_pid = app->shmem->main_pid;
    return main_pid > 0 && kill(main_pid, 0) != 0 && errno == ESRCH;
}

static void crash_signal_handler(int sig, siginfo_t *info, void *context)
{
    auto *uc = static_cast<ucontext_t *>(context);
    int code = info->si_code;

    if (sig == SIGBUS && app->ignore_mce_errors && (code == BUS_MCEERR_AR || code == BUS_MCEERR_AO)) {
        log_skip(-1, IgnoredMceCategory, "Caught signal SIGBUS for MCE Error (%s)",
                 code == BUS_MCEERR_AO ? "Action Optional" : "Action Required");
        log_message(thread_num, "W> MCE was delivered to or is related to this thread");
        thread_state_for(thread_num)->thread_state = thread_skipped;
        _exit(exit_test_skipped);
    }

    record_first_failure(thread_num);
    int32_t *word = crash_wait_word_for_slice(0);
    __atomic_store_n(word, crash_wait_pending, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&crash_in_progress, 1, __ATOMIC_SEQ_CST)) {
        // Another thread is reporting; this process ends with its signal.
        for (;;)
            poll(nullptr, 0, -1);
    }

    ContextDumpHeader h;
    memset(&h, 0, sizeof(h));
    h.trap_number = -1;
    h.pid = getpid();
    h.tid = int32_t(syscall(SYS_gettid));
    h.fault_address = uintptr_t(info->si_addr);
    h.rip = uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
    // A worker's global index; a slice's main thread travels as -1 and the
    // parent files it under the sending slice's own main thread.
    h.thread_number = thread_num >= 0 ? thread_num + app->main_thread_data->slice.first_thread : -1;
    h.signal_number = info->si_signo;
    h.signal_code = code;
    h.trap_number = int32_t(uc->uc_mcontext.gregs[REG_TRAPNO]);
    h.error_code = uint64_t(uc->uc_mcontext.gregs[REG_ERR]);

    struct iovec iov[3];
    int parts = 1;
    iov[0] = { &h, sizeof(h) };
    if (on_crash_action & crash_context) {
        size_t n = context_image_length(uc->uc_mcontext.fpregs, uc->uc_flags, machine_cpuid);
        iov[1] = { uc->uc_mcontext.gregs, sizeof(uc->uc_mcontext.gregs) };
        iov[2] = { n ? static_cast<void *>(uc->uc_mcontext.fpregs) : nullptr, n };
        parts = 3;
    }
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = parts;
    ssize_t sent;
    do {
        sent = sendmsg(app->shmem->context_dump_tx_fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);

    // Without a datagram in the parent's queue no answer can come.
    if (sent >= 0) {
        while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == crash_wait_pending) {
            if (parent_gone()) {
                signal(sig, SIG_DFL);
                raise(sig);
                _exit(exit_signal_base + sig);
            }
            futex_wait(word, crash_wait_pending);
        }
    }

    signal(sig, SIG_DFL);
    if (code < 0)
        raise(sig);
}

static_assert(sizeof(mcontext_t::gregs) == 8 * context_register_count);

void install_crash_handler()
{
    if (app->shmem->context_dump_rx_fd == -1)
        return;
    handler_parent = getppid();
    struct sigaction sa = {};
    sa.sa_sigaction = crash_signal_handler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : { SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV })
        sigaction(sig, &sa, nullptr);

    // The debugger runs as a child of the main process, which may not be
    // our direct parent when a wrapper script starts us.
    pid_t tracer = app->shmem->main_pid > 0 ? app->shmem->main_pid : getppid();
    prctl(PR_SET_PTRACER, tracer);
}
