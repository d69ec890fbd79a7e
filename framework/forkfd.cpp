/*
 * Starts child processes and gives the caller a descriptor that becomes readable when the child
 * ends. Where the kernel supports it, that is a pidfd and waiting goes to waitid. Otherwise, or on
 * request, it is the read end of a pipe: a slot in a lock-free table ties the child's pid to the
 * write end, and the SIGCHLD handler reaps the child and writes an EndRecord there. A slot is
 * reserved, gets its write_fd and has its pid published last. forkfd_wait accepts both kinds of
 * descriptor; forkfd_spawn always uses the pipe.
 */
#include "forkfd.h"
#include "owned_fd.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLONE_PIDFD
#  define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#  define P_PIDFD 3
#endif

namespace {

// Written in one piece by the reaper and read in one piece by forkfd_wait. At 152 bytes it is
// below PIPE_BUF, so a pipe write is not split.
struct EndRecord {
    ForkfdInfo info;
    struct rusage usage;
};
static_assert(sizeof(EndRecord) == 152);

// pid is 0 for a free slot, -1 while someone holds it and the child's pid once published. Whoever
// changes it to -1 by compare-and-exchange owns the slot and may use write_fd.
struct Slot {
    std::atomic<int32_t> pid;
    int32_t write_fd;
};

struct ArrayHeader {
    std::atomic<struct BigArray *> next;
    std::atomic<int32_t> busy;
};

constexpr int static_slot_count = 16;
constexpr int big_slot_count = 256;

struct BigArray {
    ArrayHeader header;
    Slot slots[big_slot_count];
};

struct StaticArray {
    ArrayHeader header;
    Slot slots[static_slot_count];
};

StaticArray static_array;
std::atomic<int> pidfd_state;       // 0 unknown, 1 supported, -1 not
struct sigaction old_sigchld;
std::atomic<int> handler_state;
std::once_flag setup_once;

struct SlotRef {
    Slot *slot = nullptr;
    ArrayHeader *header = nullptr;
};

SlotRef try_slots(ArrayHeader *header, Slot *slots, int count)
{
    // Counts itself in before looking, so a full array is passed over without a scan. A successful
    // reservation keeps the count until free_slot; a failed one takes it back.
    if (header->busy.fetch_add(1) + 1 <= count) {
        for (int i = 0; i < count; ++i) {
            int32_t expected = 0;
            if (slots[i].pid.compare_exchange_strong(expected, -1))
                return { &slots[i], header };
        }
    }
    header->busy.fetch_sub(1);
    return {};
}

SlotRef reserve_slot()
{
    SlotRef r = try_slots(&static_array.header, static_array.slots, static_slot_count);
    if (r.slot)
        return r;
    ArrayHeader *prev = &static_array.header;
    for (;;) {
        BigArray *array = prev->next.load();
        if (!array) {
            auto *fresh = static_cast<BigArray *>(calloc(1, sizeof(BigArray)));
            if (!fresh)
                return {};
            BigArray *expected = nullptr;
            // Two threads may both try to add an array. The loser frees its own and goes on with
            // the winner's, which the failed exchange left in expected.
            if (prev->next.compare_exchange_strong(expected, fresh)) {
                array = fresh;
            } else {
                free(fresh);
                array = expected;
            }
        }
        r = try_slots(&array->header, array->slots, big_slot_count);
        if (r.slot)
            return r;
        prev = &array->header;
    }
}

void free_slot(SlotRef r)
{
    // write_fd is reset first: once pid is 0 another thread may reserve the slot, and its own
    // value would be overwritten.
    r.slot->write_fd = -1;
    r.slot->pid.store(0);
    r.header->busy.fetch_sub(1);
}

bool pidfd_supported()
{
    int s = pidfd_state.load();
    if (s == 0) {
        int saved = errno;
        // INT_MAX is not an open descriptor, so a kernel that knows P_PIDFD answers EBADF and one
        // that does not answers EINVAL. Threads probing at once store the same result.
        int ret = int(syscall(SYS_waitid, P_PIDFD, INT_MAX, nullptr, WEXITED | WNOHANG, nullptr));
        s = (ret == -1 && errno == EBADF) ? 1 : -1;
        errno = saved;
        pidfd_state.store(s);
    }
    return s > 0;
}

void apply_flags(int fd, int flags)
{
    if (!(flags & FFD_CLOEXEC))
        fcntl(fd, F_SETFD, 0);
    if (flags & FFD_NONBLOCK)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void close_retry(int fd)
{
    while (close(fd) == -1 && errno == EINTR) {
    }
}

ForkfdInfo info_from_status(int status)
{
    if (WIFEXITED(status))
        return { CLD_EXITED, WEXITSTATUS(status) };
    return { WCOREDUMP(status) ? CLD_DUMPED : CLD_KILLED, WTERMSIG(status) };
}

// Async-signal-safe: reaps the slot's child and writes its end record.
bool reap_and_notify(SlotRef r, int32_t pid)
{
    // The caller must hold the slot at -1. True means that the child was reaped and the slot
    // freed; false means that the pid is published again or that the handler took over.
    EndRecord rec = {};
    int status;
    while (wait4(pid, &status, WNOHANG, &rec.usage) <= 0) {
        r.slot->pid.store(pid);      // not ended after all: give it back
        // A child that ended before its pid was back found no slot in the
        // handler and sends no second signal: look once more.
        siginfo_t si = {};
        if (waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != pid)
            return false;
        int32_t expected = pid;
        if (!r.slot->pid.compare_exchange_strong(expected, -1))
            return false;           // the handler has taken it
    }
    rec.info = info_from_status(status);
    int fd = r.slot->write_fd;
    // If the reader has closed its end, write fails with EPIPE, because setup ignores SIGPIPE, and
    // the loop ends.
    while (write(fd, &rec, sizeof(rec)) == -1 && errno == EINTR) {
    }
    close_retry(fd);
    free_slot(r);
    return true;
}

template <typename F> bool for_each_slot(F &&f)
{
    for (Slot &s : static_array.slots)
        if (f(SlotRef{ &s, &static_array.header }))
            return true;
    for (BigArray *a = static_array.header.next.load(); a; a = a->header.next.load())
        for (Slot &s : a->slots)
            if (f(SlotRef{ &s, &a->header }))
                return true;
    return false;
}

void reap_children()
{
    for (;;) {
        siginfo_t info = {};
        // One SIGCHLD can stand for several ended children, hence the loop. WNOWAIT looks without
        // reaping, so a child started by other code is left for its owner.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return;
        int32_t pid = info.si_pid;
        bool found = for_each_slot([&](SlotRef r) {
            int32_t expected = pid;
            if (!r.slot->pid.compare_exchange_strong(expected, -1))
                return false;
            reap_and_notify(r, pid);
            return true;
        });
        if (found)
            continue;

        // Someone else's child ended first; ours may have ended too.
        for_each_slot([&](SlotRef r) {
            // waitid may keep naming the same foreign child, so the pids in the slots are asked
            // about one by one. Returning false keeps the scan going over the whole table.
            int32_t p = r.slot->pid.load();
            if (p <= 0)
                return false;
            siginfo_t si = {};
            if (waitid(P_PID, id_t(p), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == p) {
                int32_t expected = p;
                if (r.slot->pid.compare_exchange_strong(expected, -1))
                    reap_and_notify(r, p);
            }
            return false;
        });
        // Looping again could find the same foreign child for ever.
        return;
    }
}

// Passes the signal on to the handler installed earlier, then reaps. errno is restored after
// reaping because the interrupted code may be about to read it.
void sigchld_handler(int sig, siginfo_t *info, void *context)
{
    if (old_sigchld.sa_flags & SA_SIGINFO) {
        if (old_sigchld.sa_sigaction)
            old_sigchld.sa_sigaction(sig, info, context);
    } else if (old_sigchld.sa_handler != SIG_DFL && old_sigchld.sa_handler != SIG_IGN) {
        old_sigchld.sa_handler(sig);
    }
    if (handler_state.load() == 1) {
        int saved = errno;
        reap_children();
        errno = saved;
    }
}

__attribute__((destructor)) void forkfd_cleanup()
{
    // Order matters: the state goes to 0 so that the handler stops reaping, then the list is
    // detached, then freed.
    if (handler_state.exchange(0) != 1)
        return;
    BigArray *a = static_array.header.next.exchange(nullptr);
    while (a) {
        BigArray *next = a->header.next.load();
        free(a);
        a = next;
    }
}

// Start signal for a pipe-method child: an eventfd, or a pipe.
struct StartSignal {
    OwnedFd efd;
    OwnedFd pipe_read, pipe_write;

    bool open()
    {
        efd.reset(eventfd(0, EFD_CLOEXEC));
        if (efd)
            return true;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        pipe_read.reset(fds[0]);
        pipe_write.reset(fds[1]);
        return true;
    }
    void wait_in_child()
    {
        if (efd) {
            eventfd_t v;
            while (eventfd_read(efd.get(), &v) == -1 && errno == EINTR) {
            }
        } else {
            // Our write end must be shut for the parent's end to mean EOF.
            pipe_write.reset();
            char c;
            while (read(pipe_read.get(), &c, 1) == -1 && errno == EINTR) {
            }
        }
    }
    void release_child()
    {
        if (efd) {
            while (eventfd_write(efd.get(), 42) == -1 && errno == EINTR) {
            }
        } else {
            pipe_read.reset();
            char c = 0;
            while (write(pipe_write.get(), &c, 1) == -1 && errno == EINTR) {
            }
        }
    }
};

// What a pipe-method child is tracked by until it is started: its reserved
// slot and its pipe, the flags applied to the read end.
struct PipeChild {
    SlotRef slot;
    OwnedFd read_end, write_end;

    bool open(int flags)
    {
        forkfd_setup_signals();
        slot = reserve_slot();
        if (!slot.slot) {
            errno = ENOMEM;
            return false;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            give_up(errno);
            return false;
        }
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        apply_flags(read_end.get(), flags);
        return true;
    }
    // Frees the slot and closes the pipe; errno is e afterwards.
    void give_up(int e)
    {
        read_end.reset();
        write_end.reset();
        free_slot(slot);
        errno = e;
    }
};

// The pipe method: returns the read end, FFD_CHILD_PROCESS in the child.
int pipe_fork(int flags, int *ppid)
{
    PipeChild child;
    if (!child.open(flags))
        return -1;
    StartSignal start;
    if (!start.open()) {
        child.give_up(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        child.give_up(errno);
        return -1;
    }
    if (ppid)
        *ppid = pid;
    if (pid == 0) {
        // The child waits until the parent has published its pid; otherwise it could end while no
        // slot matched it.
        start.wait_in_child();
        return FFD_CHILD_PROCESS;
    }
    // write_fd must be set before the pid is stored, since the handler may claim the slot from
    // then on. The child is released last.
    child.slot.slot->write_fd = child.write_end.release();
    child.slot.slot->pid.store(pid);
    start.release_child();
    return child.read_end.release();
}

} // namespace

void forkfd_setup_signals()
{
    std::call_once(setup_once, [] {
        struct sigaction sa = {};
        sa.sa_sigaction = sigchld_handler;
        sa.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGCHLD, &sa, &old_sigchld);
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGPIPE, &ign, nullptr);
        // Set last, so that reaping starts after old_sigchld is filled in.
        handler_state.store(1);
    });
}

int forkfd(int flags, int *ppid)
{
    if ((flags & FFD_USE_PIPE) || !pidfd_supported())
        return pipe_fork(flags, ppid);

    int pidfd = -1;
    // Without a new stack or CLONE_VM this acts like fork, but pthread_atfork handlers do not run.
    // CLONE_PIDFD stores the pidfd through the parent-tid argument.
    long ret = syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &pidfd, nullptr, 0);
    if (ret < 0)
        return -1;
    if (ppid)
        *ppid = int(ret);
    if (ret == 0)
        return FFD_CHILD_PROCESS;
    // The kernel opens pidfds close-on-exec.
    apply_flags(pidfd, flags);
    return pidfd;
}

int forkfd_wait(int fd, ForkfdInfo *info, int options, struct rusage *usage)
{
    if (pidfd_state.load() == 1) {
        int fl = fcntl(fd, F_GETFL);
        if (fl == -1 && errno != EBADF)
            return -1;
        if (fl != -1) {
            int wopts = WEXITED;
            if (options & FFDW_NOWAIT)
                wopts |= WNOWAIT;
            if ((options & FFDW_NOHANG) || (fl & O_NONBLOCK))
                wopts |= WNOHANG;
            // Cleared because a WNOHANG call that finds no ended child also returns 0; si_signo is
            // then 0 and the result is -1 with EBADFD.
            siginfo_t si = {};
            struct rusage ru;
            long ret = syscall(SYS_waitid, P_PIDFD, fd, &si, wopts, usage ? usage : &ru);
            if (ret == 0) {
                if (info) {
                    info->code = si.si_code;
                    info->status = si.si_status;
                }
                if (si.si_signo == SIGCHLD)
                    return 0;
                errno = EBADFD;
                return -1;
            }
            // An open descriptor that is not a pidfd gives EBADF and is read as a pipe below.
            if (errno != EBADF)
                return -1;
        }
    }
    EndRecord rec;
    ssize_t n = read(fd, &rec, sizeof(rec));
    // End of file gives 0 bytes, for instance on a second wait after the record was read, and is
    // reported as EBADFD.
    if (n != ssize_t(sizeof(rec))) {
        if (n >= 0)
            errno = EBADFD;
        return -1;
    }
    if (info)
        *info = rec.info;
    if (usage)
        *usage = rec.usage;
    return 0;
}

// Gives up the descriptor, not the child: in the pipe method the slot stays in use until the child
// is reaped.
int forkfd_release(int fd)
{
    return close(fd);
}

namespace {
struct RunFunction {
    int (*function)(void *);
    void *argument;
};
int run_function_trampoline(void *p)
{
    auto *rf = static_cast<RunFunction *>(p);
    _exit(rf->function(rf->argument));
}
} // namespace

int forkfd_run_function(int flags, int *ppid, int (*function)(void *), void *argument)
{
    if (!(flags & FFD_USE_PIPE) && pidfd_supported()) {
        // CLONE_VFORK suspends the parent while the child runs on this array, so the stack and rf
        // stay valid. The function has to fit in 4096 bytes of stack, and with CLONE_VM the parent
        // sees its writes to memory. The stack grows down, hence the address of its end.
        alignas(16) char stack[4096];
        RunFunction rf{ function, argument };
        int pidfd = -1;
        int pid = clone(run_function_trampoline, stack + sizeof(stack),
                        CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &rf, &pidfd);
        if (pid < 0)
            return -1;
        if (ppid)
            *ppid = pid;
        apply_flags(pidfd, flags);
        return pidfd;
    }
    int fd = pipe_fork(flags, ppid);
    if (fd == FFD_CHILD_PROCESS)
        _exit(function(argument));
    return fd;
}

int forkfd_spawn(int flags, int *ppid, const char *path, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attrs, char *const argv[], char *const envp[])
{
    // posix_spawn offers no point at which to hold the child back, so the slot stays at -1 until
    // the pid is known.
    PipeChild child;
    if (!child.open(flags))
        return -1;
    pid_t pid;
    int r;
    if (flags & FFD_NONBLOCK)
        r = posix_spawnp(&pid, path, actions, attrs, argv, envp);
    else
        r = posix_spawn(&pid, path, actions, attrs, argv, envp);
    if (r != 0) {
        // posix_spawn returns the error number instead of setting errno.
        child.give_up(r);
        return -1;
    }
    if (ppid)
        *ppid = pid;
    // The slot is still reserved: if the child has already ended, report it
    // now, since the handler could not find it; otherwise publish the pid.
    child.slot.slot->write_fd = child.write_end.release();
    reap_and_notify(child.slot, pid);
    return child.read_end.release();
}
