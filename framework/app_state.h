#pragma once
// The process-wide state of a run, declared in this one place: the run's
// settings and bookkeeping (ApplicationState, reached through `app`), the
// few globals that every layer reads, and whether this process is a test
// child. They are defined in app_state.cpp, which calls only the clock, so
// that any file may use them without closing a call loop. The block shared
// with the test children is laid out in shared_block.h.
#include "cpu_features.h"
#include "owned_fd.h"
#include "shared_block.h"
#include "test_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The YAML "tests:" line above the first test.
enum class TestsHeaderState : uint8_t {
    not_written = 0,
    in_log_only = 1,
    done = 2,
};

class LogFormat;

enum class ForkMode : uint8_t {
    no_fork = 0,
    fork_each_test = 1,
    exec_each_test = 2,
    child_exec_each_test = 3,
};

struct CpuSlice {
    int32_t starting_cpu;
    int32_t count;
    int32_t starting_thread;
    int32_t threads;
};

struct SlicePlans {
    enum Type { FullSocket = 0, CoreGroups = 1, Heuristic = 2 };
    std::vector<CpuSlice> plans[3];
};

struct PackagePpin {
    int32_t package;
    uint64_t ppin;
};

// Declared only: the run state holds them through pointers and a vector, so
// that a change to one of them rebuilds its own users rather than every file
// that reads the run state.
class FrequencyManager;
class RandomEngineWrapper;
struct UlogTarget;

struct ApplicationState {
    int requested_quality = QualityProduction;
    std::string output_log;
    const char *syslog_ident = nullptr;
    int64_t starttime = 0;
    int64_t endtime = 0;
    int test_time = 0;
    int timeout = 0;
    int timeout_kill = 20000;
    int test_delay = 5;
    std::vector<std::string> wrapper_argv;
    ForkMode fork_mode = ForkMode::fork_each_test;
    bool fatal_skips = false;
    bool ignore_mce_errors = false;
    bool ignore_os_errors = false;
    bool force_test_time = false;
    bool service_background_scan = false;
    bool vary_frequency = false;
    bool vary_uncore_frequency = false;
    bool include_optional = false;
    int inject_idle = 0;
    int retest_count = 10;
    // -2: not given, so main makes it 10 x retest_count once the options
    // are read; -1 is the user's "unlimited".
    int total_retest_count = -2;
    int max_test_count = 2147483647;
    int max_test_loop_count = 0;
    int thermal_throttle_temp = -1;
    int thread_count = 0;
    int cpu_count = 0;

    std::vector<PackagePpin> package_ppins;
    uint16_t model = 0;
    uint8_t family = 0;
    uint8_t stepping = 0;

    SlicePlans slice_plans;
    // Slice records the current test's run has set up (from slice 0 on).
    int run_slice_count = 0;
    std::vector<void *> per_thread_data;
    PerThreadState *main_thread_data = nullptr;
    PerThreadState *thread_data = nullptr;
    SharedMemory *shmem = nullptr;
    size_t shmem_size = 0;
    OwnedFd shmem_fd;               // kept only while exec'd children need it
    // Descriptors the program was started with: a wrapper may be given one
    // (perf --log-fd), the program's own stay with it.
    std::vector<int> inherited_fds;

    int current_iteration = 0;
    int test_counter = 0;
    int current_test_duration = 0;
    int64_t current_test_starttime = 0;
    int thermal_throttle_budget = 30000;

    void (*first_error_hook)(void *) = nullptr;
    void (*cleanup_hook)(void *) = nullptr;
    void *hook_data = nullptr;

    RandomEngineWrapper *random_engine = nullptr;     // owned
    uint32_t *ulog_words[3] = {};
    std::vector<UlogTarget> ulog_targets;           // the three words' files; empty without --ulog
    std::unique_ptr<FrequencyManager> frequency_manager;
    uint64_t *scan_timestamps = nullptr;
    size_t scan_timestamp_count = 0;
    float idle_threshold = 0;

    // Out of line: destroying the members needs the complete types above.
    ApplicationState();
    ~ApplicationState();
    ApplicationState(const ApplicationState &) = delete;
    ApplicationState &operator=(const ApplicationState &) = delete;
};

// ---- Process-wide globals --------------------------------------------------
extern ApplicationState *app;
// constinit: other files then read it directly, with no check for a
// per-thread initialiser on every access.
extern thread_local constinit int thread_num;
// Base of the cpu_info window of this process (record i is the i-th
// selected CPU, or the i-th CPU of the slice in a test child).
extern struct cpu_info *cpu_info_window;
extern TestDescriptor *current_test;
// True on the init thread and on worker threads: the threads the framework
// started for a test, which a failure report may cancel.
extern thread_local bool thread_is_cancellable;

class StartBarrier;
class TestSet;
class DeviceScheduler;
// Released once every worker of the current run has started (--sync-thread-start).
extern StartBarrier *start_barrier;
extern TestSet *active_test_set;
// How workers move between devices (--reschedule); null when they stay.
extern DeviceScheduler *device_scheduler;
// /dev/kvm opened by kvm_group_init, or ~errno of the failed open (-1: not tried).
extern OwnedFd kvm_fd;
// Set before main() by the start-up check.
extern CpuFeatureMask detected_cpu_features;

// Crash and hang handling (--on-crash, --on-hang).
extern uint8_t on_crash_action;     // CrashAction bits
extern uint8_t on_hang_action;      // HangAction
extern int32_t xsave_state_size;    // XSAVE area size for XCR0's components

// The log and the terminal.
extern FdSlot log_file_fd;          // the log: a file (owned), the progress stream, or fd 1 (/dev/null)
extern FdSlot progress_fd;          // the standard output the program was started with
extern OwnedFd tty_fd;              // /dev/tty for the progress indicator, -1 none
extern OwnedFd stderr_capture_fd;   // standard error of test runs
extern uint8_t progress_line_state; // bit 0: indicator wrote on this line; bit 1: spinner showing
extern bool delete_log_on_pass;
extern TestsHeaderState tests_header_state;
extern int64_t last_dot_time;       // CLOCK_MONOTONIC_COARSE ns of the last progress dot, -1 none
// The log formats by OutputFormat value, each entered by its own file
// before main() (logging/log_format.h).
extern const LogFormat *log_formats[256];

// Puts back the machine settings the run has changed (CPU and uncore
// frequencies); null while it has changed none. An abort runs no exit
// handler, so the parent's paths that abort call it first.
extern void (*restore_machine_settings)();

// ---- Which process this is ----------------------------------------------------
// A test child (forked, or exec'd with the parent's block) as opposed to the
// run's main process. Both are false before the shared block exists.
bool in_test_child();
bool is_main_process();

inline int thread_count() { return app->thread_count; }
inline int num_cpus() { return app->cpu_count; }
inline int verbosity_level() { return app->shmem ? app->shmem->settings.verbosity : -1; }
inline cpu_info *cpu_info_at(int i) { return cpu_info_window + i; }

// Thread number n >= 0 is a worker record, n < 0 the slice record ~n.
inline PerThreadState *thread_state_for(int n)
{
    return n >= 0 ? app->thread_data + n : app->main_thread_data + ~n;
}
