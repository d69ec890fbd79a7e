/*
 * Prepares the process and its forked children for a test run: stack and descriptor limits, signal
 * handling, ties between parent and child, and scratch files. The recording handlers keep the
 * first signal and a count in one atomic word; ordinary code polls it and compares the count with
 * the one it last acted on. A test child goes back to default signal handling and arranges to die
 * with its parent. The stack check may replace the running image through exec, which loses
 * whatever was set up in memory before it.
 */
#include "process_setup.h"
#include "exit_status.h"
#include "app_state.h"
#include "test_seams.h"

#include <atomic>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#ifndef MFD_NOEXEC_SEAL
#  define MFD_NOEXEC_SEAL 0x0008U
#endif

static constexpr rlim_t wanted_stack = 0x800000;
// The upper 32 bits hold the number of the first recorded signal, the lower 32 the count. One
// atomic word gives readers a matching pair even if a handler interrupts them; zero means nothing
// was recorded.
static std::atomic<uint64_t> signal_word;
static int split_lock_cache;

static int memfd_extra_flags = MFD_NOEXEC_SEAL;
static const char *named_tmpfile_dir;
static std::atomic<uint32_t> named_tmpfile_counter;
ScratchFileFaults scratch_file_faults;

static void stack_warning(const char *argv0)
{
    fprintf(stderr, "%s: warning: stack size in this system is too small and this tool could not\n"
                    "find a way to increase it. Some tests may fail at runtime.\n", argv0);
}

static __attribute__((noinline)) size_t context_stack_size()
{
    // Zeroed first, so a size that getcontext leaves unset reads as 0, like a failure; the caller
    // treats 0 as unknown.
    ucontext_t ctx = {};
    if (getcontext(&ctx) != 0)
        return 0;
    return ctx.uc_stack.ss_size;
}

// Raises the limit and runs the program again, so that the new image starts under it. The
// environment mark holds the pid, which exec keeps: the new image knows its own mark and does not
// loop, while a child that inherits the variable has another pid and ignores it.
void ensure_stack_size(int, char **argv)
{
    size_t ctx_stack = context_stack_size();
    if (ctx_stack >= wanted_stack)
        return;

    const char *env = getenv("STACK_SIZE_UPDATED");
    bool already = false;
    if (env && *env) {
        char *end;
        long v = strtol(env, &end, 10);
        already = *end == '\0' && v == getpid();
    }

    struct rlimit lim;
    if (getrlimit(RLIMIT_STACK, &lim) != 0) {
        stack_warning(argv[0]);
        return;
    }
    if (lim.rlim_cur >= wanted_stack) {
        if (ctx_stack != 0)
            stack_warning(argv[0]);
        return;
    }
    if (already) {
        stack_warning(argv[0]);
        return;
    }
    lim.rlim_cur = wanted_stack;
    if (lim.rlim_max < wanted_stack)
        lim.rlim_max = wanted_stack;
    if (setrlimit(RLIMIT_STACK, &lim) != 0) {
        stack_warning(argv[0]);
        return;
    }

    char *text;
    if (asprintf(&text, "%s=%d", "STACK_SIZE_UPDATED", int(getpid())) < 0) {
        stack_warning(argv[0]);
        return;
    }
    // putenv keeps this very pointer, so the text may be freed only after unsetenv has removed it.
    // Control passes the execv only when that fails.
    putenv(text);
    execv("/proc/self/exe", argv);
    unsetenv("STACK_SIZE_UPDATED");
    free(text);
    stack_warning(argv[0]);
}

int fd_limit_needed(int threads)
{
    // Rounds up to a multiple of 256: 48 threads need 192 + 64 = 256 and get 256, while 49 need
    // 260 and get 512.
    return (4 * threads + 64 + 255) & ~255;
}

int raise_fd_limit()
{
    rlim_t need = rlim_t(fd_limit_needed(thread_count()));
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        perror("getrlimit");
        return exit_os_error;
    }
    if (lim.rlim_cur >= need)
        return 0;
    struct rlimit old = lim;
    lim.rlim_cur = need;
    if (lim.rlim_max < need)
        lim.rlim_max = need;
    if (setrlimit(RLIMIT_NOFILE, &lim) == 0)
        return 0;
    // Saved before fprintf can change it, because EPERM selects a different exit status below.
    int err = errno;
    fprintf(stderr, "%s: failed to increase file descriptor limit: %s\n", program_invocation_name, strerror(err));
    fprintf(stderr, "The number of file descriptors for this system (soft %zu, hard %zu) is too low for the number of CPUs being tested (%d).\n"
                    "Either increase the number of allowed file descriptors to %zu or decrease the number of CPUs being tested, using taskset(1), or schedtool(1), or the --cpuset command-line option.\n"
                    "If using bash, type 'help ulimit' for information on increasing the file descriptor limit.\n",
            size_t(old.rlim_cur), size_t(old.rlim_max), thread_count(), size_t(need));
    return err == EPERM ? exit_needs_root : exit_os_error;
}

static const int recorded_signals[] = { SIGHUP, SIGINT, SIGTERM, SIGPIPE };

// A reader of standard output that went away is told once; every later
// write to that pipe fails with EPIPE, which the writers handle, instead of
// ending the program in the middle of a log record.
static std::atomic<bool> broken_pipe_seen;

// Only the first signal finds the word at zero and stores its number; later ones just add to the
// count. SIGINT (2) followed by SIGTERM leaves 2 in the upper half and 2 in the lower, so
// last_signal reports SIGINT with count 2.
void record_signal(int sig)
{
    if (sig == SIGPIPE && broken_pipe_seen.exchange(true))
        return;
    uint64_t expected = 0;
    if (!signal_word.compare_exchange_strong(expected, (uint64_t(sig) << 32) + 1))
        signal_word.fetch_add(1);
}

RecordedSignal last_signal()
{
    uint64_t w = signal_word.load();
    return { int(w >> 32), int(uint32_t(w)) };
}

static int signals_acted_on;

bool signal_pending_action()
{
    return last_signal().count != signals_acted_on;
}

// Several signals since the last call are taken together: with 1 acted on and a count of 3, this
// returns true once and moves on to 3. One arriving after the snapshot raises the count again and
// stays pending. *sig is filled even when the result is false.
bool take_pending_signal(RecordedSignal *sig)
{
    *sig = last_signal();
    if (sig->count == signals_acted_on)
        return false;
    signals_acted_on = sig->count;
    return true;
}

void install_parent_signal_handlers()
{
    struct sigaction sa = {};
    sa.sa_handler = record_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : recorded_signals)
        sigaddset(&sa.sa_mask, s);
    for (int s : recorded_signals) {
        // The three ending signals return to their default after one delivery, so a second one
        // ends a program that is stuck. SIGPIPE keeps its handler, or the second write to a closed
        // pipe would kill the process.
        sa.sa_flags = s == SIGPIPE ? 0 : SA_RESETHAND;
        sigaction(s, &sa, nullptr);
    }
}

void record_next_sigint()
{
    struct sigaction sa = {};
    sa.sa_handler = record_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaction(SIGINT, &sa, nullptr);
}

void restore_default_sigint()
{
    signal(SIGINT, SIG_DFL);
}

// Set once this process has put its signals back to the defaults of a
// test child: a forked child does it on entry and need not again.
static bool child_signals_reset;

void reset_child_signals()
{
    child_signals_reset = true;
    // A parent started with SIGQUIT ignored (any "cmd &" of a script) must
    // still be able to end a child with the time-out's SIGQUIT, and the
    // fault signals must reach the crash handler or their default action.
    static const int child_defaults[] = { SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGQUIT,
                                          SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV };
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : child_defaults)
        sigaction(s, &sa, nullptr);
    // A blocked-signal mask is inherited across fork and exec, so restoring the handlers alone
    // could leave signals undelivered.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void reset_child_signals_once()
{
    if (!child_signals_reset)
        reset_child_signals();
}

bool enter_test_child_session(pid_t parent)
{
    // The parent signals this process group: a wrapper exec'd from here
    // leads it, and whatever the wrapper starts stays in it.
    setsid();
    reset_child_signals();
    if (!end_with_parent())
        return false;
    // end_with_parent can compare only with the parent it finds when it starts. If the real parent
    // died before that, it has taken the adopting process for the parent; the pid given by the
    // caller exposes this case.
    return getppid() == parent;
}

bool end_with_parent()
{
    pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return false;
    // The parent may have gone before the death signal was armed.
    return getppid() == parent;
}

void become_child_subreaper()
{
    // Orphans of wrappers and of crashed test children come back to this
    // process, so that the final sweep finds them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void exit_with_signal(int sig)
{
    _exit(sig);
}

static int64_t *volatile in_process_test_end;

static void record_signal_and_stop_test(int sig)
{
    record_signal(sig);
    if (int64_t *end = in_process_test_end)
        __atomic_store_n(end, 0, __ATOMIC_RELAXED);
}

void record_signals_during_in_process_test(int64_t *end_time)
{
    // Set before the handlers go in, so that even the first signal finds the end time to clear.
    // The end call works in reverse: it replaces the handlers, then drops the pointer.
    in_process_test_end = end_time;
    struct sigaction sa = {};
    sa.sa_handler = record_signal_and_stop_test;
    sigemptyset(&sa.sa_mask);
    for (int s : recorded_signals)
        sigaddset(&sa.sa_mask, s);
    for (int s : recorded_signals)
        sigaction(s, &sa, nullptr);
}

void end_in_process_test_signals()
{
    install_parent_signal_handlers();
    in_process_test_end = nullptr;
}

// Whoever waits for this process sees a death by sig, not a plain exit. The signal is unblocked
// because a blocked one would only stay pending after raise, as when this runs inside the handler
// for sig.
void end_by_signal(int sig, int code)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(code);
}

bool split_lock_faults()
{
    if (split_lock_cache)
        return split_lock_cache > 0;
    // The child tries the access so that a fault cannot harm this process; its signal handlers are
    // its own, though it shares memory until it exits. A failed vfork is not cached, so the next
    // call tries again.
    pid_t pid = vfork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        signal(SIGSEGV, exit_with_signal);
        signal(SIGBUS, exit_with_signal);
        alignas(64) static unsigned char buffer[256];
        // The buffer is 64-byte aligned, so this int covers bytes 126 to 129 and straddles the
        // line boundary at 128. xchg with a memory operand locks implicitly.
        auto *word = reinterpret_cast<int *>(buffer + 126);
        int v = 1;
        asm volatile("xchg %0, %1" : "+r"(v), "+m"(*word) : : "memory");
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The mask drops only the core-dump bit. A SIGBUS (7) caught by the handler exits with 7,
    // giving status 0x0700 and true; a clean exit gives 0 and false.
    bool faults = (status & 0xff7f) != 0;
    split_lock_cache = faults ? 1 : -1;
    return faults;
}

const char *strerror_desc()
{
    const char *d = strerrordesc_np(errno);
    return d ? d : "Unknown error";
}

int open_tmpfile_in(const char *dir, int flags)
{
    if (!dir)
        return -1;
    if (scratch_file_faults.no_tmpfile) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return open(dir, flags | O_TMPFILE | O_RDWR, 0600);
}

// The name is removed as soon as the file is open, so the file lasts only as long as its
// descriptors. O_EXCL refuses a path that already exists, and errno is kept from the open, not
// from the cleanup.
int open_named_tmpfile_in(const char *dir, int flags)
{
    if (!dir)
        return -1;
    const char *base = strrchr(program_invocation_name, '/');
    base = base ? base + 1 : program_invocation_name;
    char *name;
    if (asprintf(&name, "%s/%s.tmp.%ld.%u", dir, base, long(gettid()), named_tmpfile_counter.fetch_add(1)) < 0)
        return -1;
    int fd = open(name, flags | O_RDWR | O_CREAT | O_EXCL, 0600);
    int saved = errno;
    if (fd >= 0)
        unlink(name);
    free(name);
    errno = saved;
    return fd;
}

int open_memfd(bool cloexec)
{
    unsigned mfd_flags = cloexec ? MFD_CLOEXEC : 0;
    int file_flags = cloexec ? O_CLOEXEC : 0;
    int fd;
    if (!scratch_file_faults.no_memfd) {
        if (memfd_extra_flags) {
            fd = memfd_create("", mfd_flags | memfd_extra_flags);
            if (fd >= 0)
                return fd;
            // EINVAL means the kernel does not know the extra flag; clearing it spares later calls
            // the failing attempt.
            if (errno == EINVAL)
                memfd_extra_flags = 0;
        }
        fd = memfd_create("", mfd_flags);
        if (fd >= 0)
            return fd;
    } else {
        errno = ENOSYS;
    }
    int memfd_errno = errno;

    const char *xdg = getenv("XDG_RUNTIME_DIR");
    const char *tmpdir = getenv("TMPDIR");
    fd = -1;
    if (!named_tmpfile_dir)
        fd = open_tmpfile_in(xdg, file_flags);
    if (fd < 0)
        fd = open_tmpfile_in(tmpdir, file_flags);
    if (fd < 0)
        fd = open_tmpfile_in("/tmp", file_flags);
    if (fd < 0)
        fd = open_tmpfile_in("/var/tmp", file_flags);
    if (fd >= 0)
        return fd;

    for (const char *dir : { xdg, tmpdir, "/tmp", "/var/tmp" }) {
        fd = open_named_tmpfile_in(dir, file_flags);
        if (fd >= 0) {
            named_tmpfile_dir = dir;
            return fd;
        }
    }
    int file_errno = errno;
    // strerror_desc and %m both read errno, so it is switched to the memfd error for the first and
    // back to the file error for the second.
    errno = memfd_errno;
    const char *desc = strerror_desc();
    errno = file_errno;
    fprintf(stderr, "Could not open memfd (%s) nor regular file (%m)\n", desc);
    if (restore_machine_settings)
        restore_machine_settings();
    abort();
}

std::vector<int> list_open_descriptors()
{
    std::vector<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    int own = dirfd(d);
    while (struct dirent *de = readdir(d)) {
        char *end;
        long fd = strtol(de->d_name, &end, 10);
        if (*end == '\0' && end != de->d_name && fd != own)
            fds.push_back(int(fd));
    }
    closedir(d);
    return fds;
}
