#pragma once
// The replaceable calls and pretend kernel faults through which the unit
// tests reach paths a real machine seldom takes. The program itself never
// changes them: each is defined, holding the real call, in the one file that
// uses it (named above it), which includes this header only for that; only
// the unit tests set them.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// platform/thermal.cpp: one 100 ms step of the temperature wait; false when
// a recorded signal cut it short.
extern bool (*thermal_sleep_step)();

// platform/affinity.cpp: what the pinning calls use to change an affinity,
// so that the masks can be checked. Returns 0 or -1 with errno, like
// sched_setaffinity.
extern int (*set_affinity_call)(pid_t tid, size_t bytes, const void *mask);

// random.cpp: whether the processor has the AES instructions (CPUID leaf 1,
// ECX bit 25). Every supported build requires them at start-up, so the paths
// for a CPU without them are reachable only through this.
extern bool (*random_cpu_has_aes)();

// process_setup.cpp: pretend the kernel lacks these so the fallbacks run.
struct ScratchFileFaults {
    bool no_memfd = false;
    bool no_tmpfile = false;
};
extern ScratchFileFaults scratch_file_faults;

// platform/discovery.cpp: what CPU discovery asks of the processor (the
// class is in platform/discovery.h); null restores the native source.
class CpuEnumerationSource;
void set_cpu_enumeration_source(CpuEnumerationSource *source);

// main_loop.cpp: the clock, sleep and load average of the background scan
// (--service).
struct BackgroundScanHooks {
    int64_t (*now_ns)();
    bool (*sleep_ns)(int64_t ns);       // false when interrupted by a signal
    float (*read_load)();               // five-minute load average, or +inf
};
extern BackgroundScanHooks background_scan_hooks;

// tests/cpu/csx/csx_driver.cpp: what the protocol's writes call, so that a
// driver's answers that plain files cannot give (a refused batch) can be
// played.
extern ssize_t (*csx_write_call)(int fd, const void *buffer, size_t count);
