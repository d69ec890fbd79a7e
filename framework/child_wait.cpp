#include "child_wait.h"
#include "app_state.h"
#include "diagnostics/crash.h"
#include "exit_status.h"
#include "forkfd.h"
#include "logging/logging.h"
#include "process_setup.h"
#include "test_outcome.h"
#include "time_values.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

int default_timeout_ms(int duration_ms)
{
    if (app->timeout)
        return app->timeout;
    int64_t t = 5 * int64_t(duration_ms) + 30000;
    return int(std::min<int64_t>(std::max<int64_t>(t, 300000), INT_MAX));
}

void classify_child_end(ChildExitStatus &rec, int code, int status)
{
    TestResult result;
    int extra = 0;
    if (code == CLD_EXITED) {
        result = result_of_exit_status(status);
        if (result == TestOperatingSystemError)
            extra = status;
    } else {
        extra = status;
        if (status == SIGKILL)
            result = TestKilled;
        else if (status == SIGQUIT)
            result = TestTimedOut;
        else
            result = code == CLD_DUMPED ? TestCoreDumped : TestCrashed;
    }
    if (result > rec.result) {
        rec.result = result;
        rec.extra = extra;
    }
}

// Signals a child's process group; a child that has not become a group
// leader yet (a wrapper, or one that hangs before setsid) is signalled
// directly, so that none outlives its test.
static void signal_child(pid_t pid, int sig)
{
    if (pid <= 0)
        return;
    if (kill(-pid, sig) == -1 && errno == ESRCH)
        kill(pid, sig);
}

static void signal_remaining(ChildSet &c, int sig)
{
    for (size_t i = 0; i < c.pids.size(); ++i)
        if (c.results[i].end_time == 0)
            signal_child(c.pids[i], sig);
}

// A wrapper that does not exec reports a child's death by signal s as its
// own exit status 128 + s; the crash report already told us it was a crash.
static void classify_wrapped_crash(ChildExitStatus &rec, size_t slice, int code, int status)
{
    if (code == CLD_EXITED && status > exit_signal_base && status < exit_signal_base + NSIG
            && *crash_wait_word_for_slice(int(slice)) == crash_wait_released)
        classify_child_end(rec, CLD_KILLED, status - exit_signal_base);
    else
        classify_child_end(rec, code, status);
}

// Reaps every child whose descriptor reported its end; returns how many,
// or -1 when a wait failed (reported). polls[i] borrows c.fds[i].
static ssize_t reap_ended_children(ChildSet &c, std::vector<struct pollfd> &polls, size_t n)
{
    size_t reaped = 0;
    for (size_t i = 0; i < n; ++i) {
        if (polls[i].fd < 0 || polls[i].revents == 0)
            continue;
        // The child has ended, and until it is reaped its pid cannot name
        // another group: what its group still holds (a wrapper's
        // background jobs) ends with it.
        if (polls[i].revents & POLLIN)
            kill(-c.pids[i], SIGKILL);
        ForkfdInfo info;
        struct rusage usage;
        int w;
        do {
            w = forkfd_wait(c.fds[i].get(), &info, FFDW_NOHANG, &usage);
        } while (w == -1 && errno == EINTR);
        if (w == -1) {
            if (errno == EAGAIN || errno == EBADFD)
                continue;
            perror("forkfd_wait");
            return -1;
        }
        c.fds[i].reset();
        polls[i].fd = -1;
        polls[i].events = 0;
        c.pids[i] = 0;
        classify_wrapped_crash(c.results[i], i, info.code, info.status);
        c.results[i].end_time = monotonic_now_ns();
        c.results[i].usage = usage;
        ++reaped;
    }
    return ssize_t(reaped);
}

static RunEnd interrupted_by(ChildSet &c, int sig)
{
    int64_t now = monotonic_now_ns();
    for (ChildExitStatus &s : c.results) {
        s.result = TestInterrupted;
        if (s.end_time == 0)
            s.end_time = now;
    }
    return RunEnd::by_signal(sig);
}

namespace {
// What the wait gives overrunning children: their run's time-out, then the
// grace after SIGQUIT (--timeout-kill), then the grace after SIGKILL.
enum class WaitPhase { running, after_sigquit, after_sigkill };
} // namespace

// SIGKILL cannot be refused: a child it has not ended is stuck in the
// kernel (a driver's uninterruptible wait) and may never go. A slow death
// (a large test's memory being freed) gets this long before the run gives up on
// it rather than hang with it.
static constexpr int64_t after_sigkill_grace_ns = 20000000000LL;

RunEnd wait_for_children(ChildSet &c)
{
    const int64_t timeout_ms = default_timeout_ms(app->current_test_duration);
    const size_t n = c.pids.size();
    c.results.resize(n);
    size_t remaining = n;
    bool interrupted = false;
    if (remaining == 0)
        return {};
    // Each child's forkfd, borrowed from the set, then the crash socket.
    std::vector<struct pollfd> polls;
    polls.reserve(n + 1);
    for (size_t i = 0; i < n; ++i)
        polls.push_back({ c.fds[i].get(), POLLIN, 0 });
    polls.push_back({ app->shmem->context_dump_rx_fd, POLLIN, 0 });

    WaitPhase phase = WaitPhase::running;
    int64_t deadline = monotonic_now_ns() + timeout_ms * 1000000;
    auto serve_events = [&] {
        if (polls[n].revents & POLLIN) {
            // The time a report takes (a debugger, an interactive gdb) is
            // not the children's.
            int64_t report_start = monotonic_now_ns();
            receive_context_dumps(c.pids.data(), n);
            deadline += monotonic_now_ns() - report_start;
        }
        ssize_t reaped = reap_ended_children(c, polls, n);
        if (reaped < 0)
            return false;
        remaining -= size_t(reaped);
        return true;
    };
    // A failed poll or wait was reported; what is left of the run ends with
    // the program, and the children not seen to end have no result.
    auto failed = [&] {
        signal_remaining(c, SIGKILL);
        for (ChildExitStatus &s : c.results)
            if (s.end_time == 0)
                s = ChildExitStatus{ TestOperatingSystemError, exit_os_error, monotonic_now_ns(), {} };
        return RunEnd::exit_now(exit_os_error);
    };
    for (;;) {
        int64_t now = monotonic_now_ns();
        if (now >= deadline) {
            // A child that has already ended, or whose crash report is
            // waiting, is not judged by the clock.
            if (poll(polls.data(), polls.size(), 0) > 0) {
                if (!serve_events())
                    return failed();
                if (remaining == 0)
                    break;
                if (monotonic_now_ns() < deadline)
                    continue;
            }
            if (phase == WaitPhase::running) {
                for (size_t i = 0; i < n; ++i) {
                    if (c.results[i].end_time != 0)
                        continue;
                    on_child_hang(c.pids[i], c.pids.data(), n);
                    log_message(~int(i), "E> Child %d did not exit, sending signal SIGQUIT", c.pids[i]);
                    c.results[i].result = TestTimedOut;
                }
                signal_remaining(c, SIGQUIT);
                phase = WaitPhase::after_sigquit;
                deadline = monotonic_now_ns() + int64_t(app->timeout_kill) * 1000000;
            } else if (phase == WaitPhase::after_sigquit) {
                signal_remaining(c, SIGKILL);
                phase = WaitPhase::after_sigkill;
                deadline = monotonic_now_ns() + after_sigkill_grace_ns;
            } else {
                for (size_t i = 0; i < n; ++i) {
                    if (c.results[i].end_time != 0)
                        continue;
                    log_platform_issue("E> # Child %d is hung and won't exit", c.pids[i]);
                    c.results[i] = ChildExitStatus{ TestTimedOut, 0, 0, {} };
                }
                break;
            }
            continue;
        }

        // A signal that arrived outside poll (while logging or forking)
        // must not wait for a second one.
        RecordedSignal sig;
        int r;
        if (signal_pending_action()) {
            r = -1;
            errno = EINTR;
        } else {
            int64_t wait_ms = (deadline - now + 999999) / 1000000;
            r = poll(polls.data(), polls.size(), int(std::min<int64_t>(wait_ms, INT32_MAX)));
        }
        if (r == 0)
            continue;
        if (r < 0) {
            if (errno != EINTR) {
                perror("poll");
                return failed();
            }
            if (!take_pending_signal(&sig))
                continue;
            signal_remaining(c, sig.signal);
            if (sig.signal == SIGINT && sig.count == 1) {
                logging_printf(0, "# Caught SIGINT, stopping current test (press Ctrl+C again to exit without waiting)\n");
                print_log_file_notice();
                record_next_sigint();
                interrupted = true;
                continue;
            }
            return interrupted_by(c, sig.signal);
        }

        if (!serve_events())
            return failed();
        if (interrupted)
            return interrupted_by(c, SIGINT);
        if (remaining == 0)
            break;
    }
    return {};
}
