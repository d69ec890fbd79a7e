/*
 * Decides when a test's main loop stops and turns a detected failure into a log entry and the end
 * of the thread. A worker calls test_loop_condition or test_time_condition after each loop body;
 * both count the loop and check it against limits in the shared block. The failure reports trap
 * first if that was requested, then log, and end in abort_test_thread, which cancels the thread or
 * throws. thread_num selects the record used; a negative one means the thread has no worker
 * record.
 */
#include "test_api.h"
#include "failure_trap.h"
#include "logging/logging.h"
#include "logging/miscompare.h"
#include "platform/platform.h"
#include "time_values.h"

#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

// Loop counter of a thread without a worker record (the init thread): its
// record's words at that place belong to the slice layout.
static thread_local uint32_t non_worker_loop_count;


bool test_is_retry()
{
    return app->current_iteration < 0;
}

bool deadline_passed(int64_t deadline_ns)
{
    int64_t now = monotonic_now_ns();
    if (now > deadline_ns)
        return true;
    // Without -T there is no run end for --strict-runtime to keep.
    return app->shmem->settings.strict_runtime && app->endtime != 0 && now > app->endtime;
}

void test_loop_start() { emu_mark(0x153, 0); }
void test_loop_iterate_mark() { emu_mark(0x149, 0); }

static uint32_t *loop_counter()
{
    if (thread_num >= 0)
        return &thread_state_for(thread_num)->worker.loop_count;
    return &non_worker_loop_count;
}

void test_loop_end() { emu_mark(0x145, *loop_counter()); }

bool test_time_condition()
{
    test_loop_iterate_mark();
    // Counted before the exits below, so the value test_loop_end emits includes the last loop.
    // With a limit of 3 the calls return true, true, false. The unsigned comparison turns a limit
    // of -1 into 4294967295, in effect no limit.
    uint32_t count = ++*loop_counter();
    if (count >= uint32_t(app->shmem->current_max_loop_count))
        return false;
    if (current_test && current_test->desired_duration == -1)
        return false;
    return !deadline_passed(app->shmem->current_test_endtime);
}

// Start of the work that the next idle time of this thread balances.
static thread_local int64_t busy_since;

void test_loop_clock_start()
{
    busy_since = monotonic_now_ns();
}

bool test_loop_condition(int)
{
    // --inject-idle p: p parts of idle time to every 100 - p parts of work,
    // whatever the size of one loop.
    int p = app->shmem->inject_idle;
    if (p > 0 && p < 100 && app->shmem->current_test_sleep_duration != 0) {
        int64_t now = monotonic_now_ns();
        // With p = 20, 80 ms of work gives 80 * 20 / 80 = 20 ms of idle time, a fifth of the
        // total. A busy_since of 0 means no start was marked, so the first call only starts the
        // measurement.
        int64_t idle = busy_since ? (now - busy_since) * p / (100 - p) : 0;
        // Never sleeps past the end of the test; once that time has passed, idle is negative and
        // the sleep is skipped.
        idle = std::min(idle, app->shmem->current_test_endtime - now);
        if (idle > 0) {
            struct timespec ts = { time_t(idle / 1000000000), long(idle % 1000000000) };
            // clock_nanosleep returns the error instead of setting errno. After a signal it has
            // stored the remaining time in ts, so the next round sleeps only the rest.
            while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
                ;
        }
        // Taken after the sleep, so idle time is not counted as work in the next share.
        busy_since = monotonic_now_ns();
    }
    return test_time_condition();
}

static void trap_if_requested()
{
    if (trap_on_failure())
        __builtin_trap();
}

void abort_test_thread()
{
    // Comes before either way out, since nothing after the throw or the cancellation runs here.
    record_first_failure(thread_num);
    if (!thread_is_cancellable)
        throw TestCallbackAborted{};
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    // Asynchronous cancellation lets the request to self act without waiting for a cancellation
    // point; the two calls after it also end the thread.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    pthread_cancel(pthread_self());
    pthread_testcancel();
    pthread_exit(PTHREAD_CANCELED);
}

void report_fail_at(const TestDescriptor *, const char *file, int line)
{
    trap_if_requested();
    log_message(thread_num, "E> Failed at %s:%d", file, line);
    abort_test_thread();
}

static std::string vformat(const char *fmt, va_list ap)
{
    std::string s;
    vformat_string(s, fmt, ap);
    return s;
}

void report_fail_msg_at(const char *file, int line, const char *fmt, ...)
{
    trap_if_requested();
    std::string msg;
    {
        va_list ap;
        va_start(ap, fmt);
        msg = vformat(fmt, ap);
        va_end(ap);
    }
    log_message(thread_num, "E> Failed at %s:%d: %s", file, line, msg.c_str());
    abort_test_thread();
}

ptrdiff_t memcmp_offset(const void *actual, const void *expected, size_t size)
{
    auto *a = static_cast<const unsigned char *>(actual);
    auto *e = static_cast<const unsigned char *>(expected);
    for (size_t i = 0; i < size; ++i)
        if (a[i] != e[i])
            return ptrdiff_t(i);
    return -1;
}

static std::string describe_printf(void *fmt, void *ap, ptrdiff_t)
{
    // Reads a copy, so the caller's argument list stays unread and can be formatted again.
    va_list copy;
    va_copy(copy, *static_cast<va_list *>(ap));
    std::string s = vformat(static_cast<const char *>(fmt), copy);
    va_end(copy);
    return s;
}

struct CallbackDescription {
    const char *(*describe)(void *, ptrdiff_t);
    void *arg;
};

static std::string describe_via_callback(void *cb, void *, ptrdiff_t index)
{
    auto *c = static_cast<CallbackDescription *>(cb);
    const char *text = c->describe(c->arg, index);
    // Constructing a std::string from a null pointer is undefined, hence the empty text.
    return text ? text : "";
}

void memcmp_fail_report(const void *actual, const void *expected, size_t size, int type, const char *fmt, ...)
{
    trap_if_requested();
    record_first_failure(thread_num);
    // Compares the buffers anew, so the offset is -1 if they are equal by now.
    ptrdiff_t offset = memcmp_offset(actual, expected, size);
    va_list ap;
    va_start(ap, fmt);
    if (fmt)
        log_memcmp_failure(type, actual, expected, size, offset, describe_printf, const_cast<char *>(fmt), &ap);
    else
        log_memcmp_failure(type, actual, expected, size, offset, nullptr, nullptr, nullptr);
    // Must follow the logging, because describe_printf reads the arguments through the pointer to
    // ap.
    va_end(ap);
    abort_test_thread();
}

void memcmp_fail_report_with_callback(const void *actual, const void *expected, size_t size, int type,
                                      const char *(*describe)(void *arg, ptrdiff_t index), void *arg)
{
    trap_if_requested();
    record_first_failure(thread_num);
    ptrdiff_t offset = memcmp_offset(actual, expected, size);
    // Lives in this stack frame, so it may be used only while log_memcmp_failure runs.
    CallbackDescription cb = { describe, arg };
    log_memcmp_failure(type, actual, expected, size, offset, describe_via_callback, &cb, nullptr);
    abort_test_thread();
}

void record_cpu_and_dispatch(DeviceScheduler *scheduler)
{
    // Read before rescheduling, which may change the CPU; a thread without a worker record has
    // nowhere to store it.
    if (thread_num >= 0)
        thread_state_for(thread_num)->worker.cpu = sched_getcpu();
    if (scheduler)
        scheduler->reschedule_to_next_device();
}
