#pragma once
// What a test's callbacks call: which run this is, how long to keep looping,
// and how to report a failure. The failure reports never return: they end
// the calling test thread, whose outcome the framework then records.
#include "app_state.h"
#include "data_type.h"
#include "test_descriptor.h"

#include <cstddef>
#include <cstdint>

class DeviceScheduler;

// True while a failed test is being run again.
bool test_is_retry();
// True once the monotonic clock is past deadline_ns (or, with
// --strict-runtime, past the end of the whole run).
bool deadline_passed(int64_t deadline_ns);

// Marker code in EBX and value in RDI, then a no-operation the maker's
// emulator recognises.
inline void emu_mark(uint32_t code, uint64_t value)
{
    asm volatile(".byte 0x64, 0x67, 0x90" : : "b"(code), "D"(value) : "memory");
}

// Main-loop markers for instruction-level emulators; no other effect.
void test_loop_start();
void test_loop_iterate_mark();
void test_loop_end();

// Counts one loop and says whether to run another. Ask it after each body
// of a do-while loop, so a loop limit of N runs the body exactly N times.
bool test_time_condition();
// The same, after sleeping this call's share of the --inject-idle time;
// iterations is the number of work iterations one loop body does.
bool test_loop_condition(int iterations = 1);
// Marks the start of a worker's work for --inject-idle.
void test_loop_clock_start();

[[noreturn]] void report_fail_at(const TestDescriptor *test, const char *file, int line);
[[noreturn]] void report_fail_msg_at(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Reports that actual differs from expected (size bytes, elements of the
// given DataType); fmt may be null for no description.
[[noreturn]] void memcmp_fail_report(const void *actual, const void *expected, size_t size, int type,
                                     const char *fmt, ...) __attribute__((format(printf, 5, 6)));
// describe gets arg and the index of the first differing element; it must
// not return null.
[[noreturn]] void memcmp_fail_report_with_callback(const void *actual, const void *expected, size_t size, int type,
                                                   const char *(*describe)(void *arg, ptrdiff_t index), void *arg);
// Records the calling thread's first failure and ends the thread.
[[noreturn]] void abort_test_thread();

// Failure reports on threads the framework did not start for the test (the
// process's main thread) must not cancel it: they throw this instead, and
// call_test_callback turns it into the end of the callback.
struct TestCallbackAborted {};

// Offset of the first differing byte, -1 when the buffers are equal.
ptrdiff_t memcmp_offset(const void *actual, const void *expected, size_t size);

// Notes the CPU the caller runs on, then moves it to its next CPU.
void record_cpu_and_dispatch(DeviceScheduler *scheduler);
