/*
 * Runs one slice of a test: topology check, init, the worker threads, cleanup, and a result for
 * the slice. run_slice drives this for both a confined child and the parent process. Workers run
 * on guarded stacks set up at first use, and each passes through run_thread_slot, which pins it,
 * waits at the optional start barrier, calls the test and records the outcome in the thread's own
 * record. The slice result covers init, cleanup and thread creation, while test failures are
 * recorded by the workers. Global state such as current_test and start_barrier must outlive the
 * workers, so they are joined before it is cleared.
 */
#include "test_threads.h"
#include "diagnostics/crash.h"
#include "failure_trap.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "platform/probes.h"
#include "process_setup.h"
#include "random.h"
#include "test_api.h"
#include "test_preinit.h"
#include "time_values.h"
#include "shmem.h"

#include <cxxabi.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

static constexpr size_t worker_stack_size = 8 << 20;
static constexpr size_t guard_size = 8 << 10;
// One guard plus one stack: 8 MiB + 8 KiB, or 8396800 bytes. Multiples of this from the base of
// the area are the guard positions.
static constexpr size_t stack_stride = worker_stack_size + guard_size;
#ifndef MADV_GUARD_INSTALL
#  define MADV_GUARD_INSTALL 102
#endif

static constexpr uint32_t msr_mperf = 0xe7;
static constexpr uint32_t msr_aperf = 0xe8;

// fetch_sub returns the value before the subtraction, so the caller that sees 1 is the last and
// wakes the rest. With three threads the first two see 3 and 2 and wait. Waiters reload in a loop
// because a wake-up or an intermediate count such as 1 does not mean that everyone has arrived.
void StartBarrier::arrive_and_wait()
{
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        remaining.notify_all();
        return;
    }
    for (int v = remaining.load(std::memory_order_acquire); v > 0; v = remaining.load(std::memory_order_acquire))
        remaining.wait(v, std::memory_order_acquire);
}

// Counts for a thread that will never arrive, without waiting. If it is the last one missing, it
// has to wake the others itself.
void StartBarrier::drop()
{
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
        remaining.notify_all();
}

void emu_mark_run_begin() { emu_mark(0x53, 0); }
void emu_mark_run_end(int state) { emu_mark(0x45, uint64_t(int64_t(state))); }

// The sign of failure_time carries the meaning: positive for a failure, negative for a skip, 0 for
// neither. A logged skip outranks the return value: -1 with ret 3 is skipped, while 0 with ret 3
// is failed. A cancelled thread has no return value and counts as failed unless it had logged a
// skip.
ThreadState decide_thread_outcome(int64_t failure_time, int ret, bool cancelled)
{
    if (cancelled)
        return failure_time < 0 ? thread_skipped : thread_failed;
    if (failure_time > 0 || (failure_time == 0 && ret > 0))
        return thread_failed;
    if (failure_time < 0 || ret < 0)
        return thread_skipped;
    return thread_succeeded;
}

FrequencySample take_frequency_sample(int os_cpu, MsrReader reader)
{
    FrequencySample s;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    s.ns = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    unsigned aux;
    s.tsc = __rdtscp(&aux);
    // Without APERF the frequency is NaN whatever MPERF says: spare the
    // second open of a device that is most likely missing.
    s.aperf = s.mperf = 0;
    s.mperf_ok = false;
    if (reader && reader(os_cpu, msr_aperf, &s.aperf))
        s.mperf_ok = reader(os_cpu, msr_mperf, &s.mperf);
    else
        s.aperf = 0;
    if (!s.mperf_ok)
        s.mperf = 0;
    return s;
}

// The time-stamp rate scaled by APERF/MPERF. Over one second, 2e9 TSC ticks with APERF up by 3e9
// and MPERF by 2e9 give 2000 * 1.5 = 3000 MHz. Any counter that did not advance gives NaN, which
// also prevents a division by zero.
double effective_frequency_mhz(const FrequencySample &start, const FrequencySample &end)
{
    if (!end.mperf_ok || end.mperf <= start.mperf || end.aperf <= start.aperf || end.tsc <= start.tsc
        || end.ns <= start.ns)
        return std::numeric_limits<double>::quiet_NaN();
    double d_ns = double(uint64_t(end.ns - start.ns));
    double d_tsc = double(end.tsc - start.tsc);
    double d_aperf = double(end.aperf - start.aperf);
    double d_mperf = double(end.mperf - start.mperf);
    return (d_tsc / (d_ns / 1e9)) * (d_aperf / d_mperf) / 1e6;
}

int invoke_test_run(TestDescriptor *test, int thread)
{
    return test->test_run(test, thread);
}

// The state is stored before anything else, so it is already in the record if the trap stops the
// process. The trap comes before the failure is recorded and the hook fires.
static void record_outcome(int k, ThreadState state)
{
    PerThreadState *r = thread_state_for(k);
    r->thread_state = state;
    if (state == thread_failed) {
        if (trap_on_failure())
            __builtin_trap();
        record_first_failure(k);
        fire_first_error_hook();
    } else if (state == thread_skipped) {
        mark_thread_skipped(k);
    }
    emu_mark_run_end(state);
}

static void finish_reschedule()
{
    if (device_scheduler)
        device_scheduler->finish_reschedule();
}

// A forced unwind carries no C++ object, so its catch binds a null
// reference by design: nothing to report under the sanitizer.
__attribute__((no_sanitize("null"))) intptr_t run_thread_slot(int k)
{
    TestDescriptor *test = current_test;
    PerThreadState *r = thread_state_for(k);
    // A slot beyond the CPU table has no processor: -1 is passed on to the pinning and the counter
    // reads.
    int os_cpu = k < num_cpus() ? cpu_info_at(k)->cpu_number : -1;
    pin_to_logical_processor(os_cpu, test->id);
    random_init_thread(k);
    // Sampled before the barrier, so the interval also includes the wait for the other threads.
    FrequencySample start = take_frequency_sample(os_cpu, read_counter_msr);
    r->thread_state = thread_running;
    if (start_barrier)
        start_barrier->arrive_and_wait();

    int ret;
    try {
        emu_mark_run_begin();
        test_loop_clock_start();
        ret = invoke_test_run(test, k);
    } catch (abi::__forced_unwind &) {
        // A failure report cancelled this thread: the outcome is recorded
        // while it unwinds, but no frequency is measured.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
        record_outcome(k, decide_thread_outcome(r->failure_time, 0, true));
        finish_reschedule();
        // The C library requires a forced unwind to continue; swallowing it would abort the
        // process.
        throw;
    }

    record_outcome(k, decide_thread_outcome(r->failure_time, ret, false));
    finish_reschedule();
    // Counters that could not be read at the start leave nothing to measure
    // against: the frequency is NaN without trying the device again.
    FrequencySample end = take_frequency_sample(os_cpu, start.mperf_ok ? read_counter_msr : nullptr);
    r->worker.effective_freq_mhz = effective_frequency_mhz(start, end);
    return ret;
}

// Runs all slots on the calling thread. The trampoline has set thread_num for the first slot; each
// pass then sets it for the next. A cancelled slot unwinds through this loop, so the slots after
// it do not run.
void run_slots_serially(int first)
{
    for (int k = first; k < thread_count(); ++k) {
        run_thread_slot(k);
        thread_num = k + 1;
    }
}

// The worker stacks: guard, stack, guard, ... guard. Worker 0 has the
// highest stack.
static char *stack_area;
static int stack_area_slots;
static pthread_attr_t worker_attr;
static bool worker_attr_ready;

// Does its work once, so the area is sized by the thread count at the first call. If the mapping
// fails, stack_area stays null and worker_attr still makes the library allocate stacks of the same
// size.
void prepare_worker_stacks()
{
    if (worker_attr_ready)
        return;
    worker_attr_ready = true;
    pthread_attr_init(&worker_attr);
    pthread_attr_setstacksize(&worker_attr, worker_stack_size);

    int n = thread_count();
    size_t total = size_t(n) * stack_stride + guard_size;
    // Reserved without access first, so that the fallback below gets its guards simply by leaving
    // those gaps closed.
    void *p = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return;
    char *base = static_cast<char *>(p);
    // The lowest guard doubles as a probe for kernel support. On success the whole area becomes
    // writable and remains one mapping, with guards at each multiple of the stride; for n = 2
    // these are at 0, 1 and 2 strides. Otherwise each stack is opened separately, which splits the
    // mapping.
    if (madvise(base, guard_size, MADV_GUARD_INSTALL) == 0) {
        mprotect(base, total, PROT_READ | PROT_WRITE);
        for (int k = 1; k <= n; ++k)
            madvise(base + size_t(k) * stack_stride, guard_size, MADV_GUARD_INSTALL);
    } else {
        for (int k = 0; k < n; ++k)
            mprotect(base + size_t(k) * stack_stride + guard_size, worker_stack_size, PROT_READ | PROT_WRITE);
    }
    stack_area = base;
    stack_area_slots = n;
}

// Gives the new thread its identity before the entry runs: its number, that it may be cancelled,
// and its thread id in the shared record. A negative number has no worker record, so no id is
// published.
static void *thread_trampoline(void *arg)
{
    auto *t = static_cast<TestThread *>(arg);
    thread_num = t->thread;
    thread_is_cancellable = true;
    int32_t *tid = t->thread >= 0 ? &thread_state_for(t->thread)->worker.tid : nullptr;
    if (tid)
        std::atomic_ref<int32_t>(*tid).exchange(int32_t(gettid()));
    // A destructor, so that the id is also withdrawn when cancellation unwinds the thread and the
    // return is never reached.
    struct TidReset {
        int32_t *tid;
        ~TidReset() { if (tid) std::atomic_ref<int32_t>(*tid).store(0); }
    } reset{ tid };
    return reinterpret_cast<void *>(t->entry(t->thread));
}

// Returns 0 or the error number from pthread_create. The new thread reads *t, so it must stay in
// place until the join. worker_attr is rewritten for each thread, so threads must be created one
// at a time, and a slot's stack may be reused only after its previous thread was joined.
int create_thread_on_stack(TestThread *t, ThreadEntry entry, int k)
{
    prepare_worker_stacks();
    t->entry = entry;
    t->thread = k;
    pthread_attr_t *attr = &worker_attr;
    pthread_attr_t library_stack;
    if (stack_area && k >= 0 && k < stack_area_slots) {
        // For two slots, worker 0 starts at top - stack size, which is base + stride + guard, and
        // worker 1 lies one stride lower at base + guard.
        char *top = stack_area + size_t(stack_area_slots) * stack_stride;
        pthread_attr_setstack(&worker_attr, top - size_t(k) * stack_stride - worker_stack_size, worker_stack_size);
    } else if (stack_area) {
        // More workers than at the first use: give this one a library stack.
        pthread_attr_init(&library_stack);
        pthread_attr_setstacksize(&library_stack, worker_stack_size);
        attr = &library_stack;
    }
    // The worker pins itself: having the creator move each new thread
    // costs more per thread than the migration does in parallel.
    int rc = pthread_create(&t->handle, attr, thread_trampoline, t);
    if (attr == &library_stack)
        pthread_attr_destroy(&library_stack);
    return rc;
}

// A cancelled thread yields PTHREAD_CANCELED, which is -1 here, in place of an entry result.
intptr_t thread_join(TestThread *t)
{
    void *result = nullptr;
    pthread_join(t->handle, &result);
    return reinterpret_cast<intptr_t>(result);
}

// Logged and recorded under -1 rather than k, so that the failure is not charged to the CPU of a
// thread that never ran.
static void report_thread_not_started(int k, int rc)
{
    log_message(-1, "E> Could not start test thread %d: %s", k, strerror(rc));
    record_first_failure(-1);
}

int run_test_threads(ThreadCreator create)
{
    int n = thread_count();
    StartBarrier *barrier = nullptr;
    if (app->shmem->settings.sync_thread_start)
        start_barrier = barrier = new StartBarrier(n);

    // Sized before the loop and never grown: running threads hold pointers to their elements.
    std::vector<TestThread> threads(static_cast<size_t>(n));
    std::vector<bool> started(static_cast<size_t>(n));
    int not_started = 0;
    for (int k = 0; k < n; ++k) {
        int rc = create(&threads[k], run_thread_slot, k);
        started[k] = rc == 0;
        if (rc != 0) {
            ++not_started;
            // The barrier expects n arrivals; without this the threads that did start would wait
            // for ever.
            if (barrier)
                barrier->drop();
            report_thread_not_started(k, rc);
        }
    }
    for (int k = 0; k < n; ++k)
        if (started[k])
            thread_join(&threads[k]);
    // Only after the joins, since a woken worker may still be reading the barrier.
    start_barrier = nullptr;
    delete barrier;
    return not_started;
}

// The init thread's result; a failure report ends it instead of returning.
struct InitThreadResult {
    TestDescriptor *test;
    int code = 0;
    // Starts true and is cleared only after test_init returns, so a thread cancelled on the way
    // leaves it set.
    bool aborted = true;
};

static void *init_thread_entry(void *arg)
{
    auto *r = static_cast<InitThreadResult *>(arg);
    pin_to_logical_processor(num_cpus() > 0 ? cpu_info_at(0)->cpu_number : -1, nullptr);
    // Messages and failures from init belong to the control record, not to a worker.
    thread_num = -1;
    thread_is_cancellable = true;
    r->code = r->test->test_init(r->test);
    r->aborted = false;
    return nullptr;
}

// Turns an aborting failure report into a flag. The 0 returned then is no success: callers must
// look at aborted first.
int call_test_callback(int (*callback)(TestDescriptor *), TestDescriptor *test, bool *aborted)
{
    *aborted = false;
    try {
        return callback(test);
    } catch (TestCallbackAborted &) {
        *aborted = true;
        return 0;
    }
}

// Makes this process see only its slice: after the pointers move, index 0 is the slice's own
// control record and its own first worker. The moves are relative, so this must run once per
// process, and the record can be read only after the first move. The shared header becomes
// read-only, so a stray write by a test faults instead of changing it.
static void confine_to_slice(int slice)
{
    SharedMemory *s = app->shmem;
    mprotect(s, s->header_size, PROT_READ);
    app->main_thread_data += slice;
    PerThreadState *rec = app->main_thread_data;
    app->thread_data += rec->slice.first_thread;
    uint64_t window = make_window(rec->slice.slice_window[0], rec->slice.slice_window[1]);
    pin_to_cpu_range(window, "control");
    restrict_topology(window);
    app->thread_count = rec->slice.slice_thread_count;
    reset_child_signals_once();
    install_crash_handler();
}

// Reduces init to a slice result, strongest evidence first: an abort, then a positive code, then a
// negative one, and the control record only if the code was 0. A code of -255 is a skip that is
// already logged; other negative codes are taken as errno values, so -12 (ENOMEM) logs "Cannot
// allocate memory" and skips.
static int run_init(TestDescriptor *test, bool on_this_thread)
{
    InitThreadResult r{ test };
    if (on_this_thread) {
        r.code = call_test_callback(test->test_init, test, &r.aborted);
    } else {
        pthread_t init_thread;
        int rc = pthread_create(&init_thread, nullptr, init_thread_entry, &r);
        if (rc != 0) {
            log_message(thread_num, "E> Could not start the init thread: %s", strerror(rc));
            record_first_failure(-1);
            return slice_not_run;
        }
        pthread_join(init_thread, nullptr);
    }

    if (r.aborted)
        return slice_failed;
    if (r.code > 0) {
        record_first_failure(-1);
        log_message(thread_num, "E> Init function failed with code %i", r.code);
        return slice_failed;
    }
    if (r.code == -255)
        return slice_skipped;
    if (r.code < 0) {
        log_skip(thread_num, RuntimeSkipCategory, "Unexpected OS error: %s", strerror(-r.code));
        return slice_skipped;
    }
    // Init may log a failure or a skip and still return 0, so the record has the last word.
    int64_t ft = thread_state_for(-1)->failure_time;
    if (ft < 0)
        return slice_skipped;
    if (ft > 0) {
        record_first_failure(-1);
        return slice_failed;
    }
    return slice_passed;
}

static int run_cleanup(TestDescriptor *test)
{
    bool aborted;
    int rc = call_test_callback(test->test_cleanup, test, &aborted);
    int64_t ft = thread_state_for(-1)->failure_time;
    // Failures are tested before skips: a return of -5 with a failure in the control record fails
    // the slice.
    if (aborted || rc > 0 || ft > 0)
        return slice_failed;
    if (ft < 0 || rc == -255) {
        log_skip(thread_num, RuntimeSkipCategory, "SKIP requested in cleanup");
        return slice_skipped;
    }
    if (rc < 0) {
        log_skip(thread_num, RuntimeSkipCategory, "Unexpected OS error in cleanup: %s", strerror(-rc));
        return slice_skipped;
    }
    return slice_passed;
}

static int run_slice(TestDescriptor *test, bool init_on_this_thread)
{
    current_test = test;
    size_t slots = size_t(thread_count());
    // Grows but never shrinks, so the pointer given to the test is taken after this and the used
    // slots are cleared for each slice.
    if (app->per_thread_data.size() < slots)
        app->per_thread_data.resize(slots);
    test->per_thread = app->per_thread_data.data();
    std::fill_n(app->per_thread_data.begin(), slots, nullptr);
    reset_thread_states();

    int result = check_test_topology_requirements(test);
    if (result == slice_passed && test->test_init)
        result = run_init(test, init_on_this_thread);
    if (result == slice_passed) {
        int not_started = 0;
        // Serial mode uses one thread on the first worker stack for all slots, so there is no
        // barrier and only one creation that can fail.
        if (test->run_mode() == RunSerially) {
            TestThread t;
            int rc = create_thread_on_stack(&t, [](int first) { run_slots_serially(first); return intptr_t(0); }, 0);
            if (rc == 0) {
                thread_join(&t);
            } else {
                report_thread_not_started(0, rc);
                ++not_started;
            }
        } else {
            not_started = run_test_threads();
        }
        // Cleanup runs even if workers failed or did not start, but not when the topology check or
        // init ended the slice early.
        if (test->test_cleanup)
            result = run_cleanup(test);
        // A worker that never ran must not let the slice pass, nor fail a CPU.
        if (not_started)
            result = slice_not_run;
    }

    run_cleanup_hook();
    current_test = nullptr;
    return result;
}

// With forking, this process is a child that can be narrowed to its slice for good. Without it the
// process goes on to serve other tests, so it keeps its full view.
int run_test_in_process(TestDescriptor *test, int slice)
{
    if (app->fork_mode != ForkMode::no_fork)
        confine_to_slice(slice);
    return run_slice(test, false);
}

// Init runs on the calling thread here, so an aborting report is caught as an exception instead of
// ending a separate init thread.
int run_test_in_parent(TestDescriptor *test)
{
    return run_slice(test, true);
}
