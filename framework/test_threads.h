#pragma once
// Running one test inside the process that executes it: the init thread, the
// worker threads on their preallocated stacks, the cleanup, and the outcome
// of each worker in its record of the shared block.
#include "app_state.h"
#include "test_descriptor.h"
#include "test_outcome.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

// One slice's run in this process (a test child, or the program itself
// without forking): a SliceResult.
int run_test_in_process(TestDescriptor *test, int slice);
// A TestFlagRunInParent test: slice 0's run in this process, its init on
// this thread.
int run_test_in_parent(TestDescriptor *test);

using ThreadEntry = intptr_t (*)(int thread);

struct TestThread {
    pthread_t handle;
    ThreadEntry entry;
    int thread;
};

// One-shot start barrier. A worker that could not be created is dropped by
// its creator so that the others are still released.
class StartBarrier {
public:
    explicit StartBarrier(int participants) : remaining(participants) {}
    void arrive_and_wait();
    void drop();
private:
    std::atomic<int> remaining;
};

// Maps the worker stacks for thread_count workers unless already done: a
// parent that calls it before forking spares every test child the mapping.
void prepare_worker_stacks();
int create_thread_on_stack(TestThread *t, ThreadEntry entry, int thread);
intptr_t thread_join(TestThread *t);

using ThreadCreator = int (*)(TestThread *t, ThreadEntry entry, int thread);
// Starts one worker per CPU of this process and waits for them; returns how
// many could not be started (each logged as an error of the slice).
int run_test_threads(ThreadCreator create = create_thread_on_stack);

intptr_t run_thread_slot(int thread);
void run_slots_serially(int first);
int invoke_test_run(TestDescriptor *test, int thread);

void emu_mark_run_begin();
void emu_mark_run_end(int state);

// The outcome of one worker from its record's failure time and, when the
// thread returned, what test_run returned.
ThreadState decide_thread_outcome(int64_t failure_time, int ret, bool cancelled);

struct FrequencySample {
    int64_t ns;
    uint64_t tsc, aperf, mperf;
    bool mperf_ok;
};
using MsrReader = bool (*)(int os_cpu, uint32_t msr, uint64_t *value);
// A null reader takes the clocks only, as if no MSR could be read.
FrequencySample take_frequency_sample(int os_cpu, MsrReader reader);
// MHz, or NaN unless every counter moved forward and MPERF could be read.
double effective_frequency_mhz(const FrequencySample &start, const FrequencySample &end);

// Runs a test callback on this thread. *aborted becomes true (and the result
// 0) when a failure report ended it (see TestCallbackAborted).
int call_test_callback(int (*callback)(TestDescriptor *), TestDescriptor *test, bool *aborted);
