#pragma once
// Process-wide run state and the block shared between the parent and its
// test children. The block's layout is read by exec'd children of the same
// build: every offset below is part of that contract.
#include "cpu_features.h"
#include "test_descriptor.h"
#include "ulog.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct cache_info {
    int32_t size_instruction;
    int32_t size_data;
    int16_t id;
    uint8_t unified;
};
static_assert(sizeof(cache_info) == 12);

struct __attribute__((packed)) cpu_info {
    uint64_t microcode;
    int32_t cpu_number;
    int8_t thread;
    int16_t core;
    int16_t module;
    int16_t die;
    uint8_t core_type;
    int16_t numa_node;
    int16_t package;
    uint32_t apic_id;
    cache_info cache[3];
};
static_assert(sizeof(cpu_info) == 64);
static_assert(offsetof(cpu_info, cpu_number) == 8);
static_assert(offsetof(cpu_info, thread) == 12);
static_assert(offsetof(cpu_info, core) == 13);
static_assert(offsetof(cpu_info, module) == 15);
static_assert(offsetof(cpu_info, die) == 17);
static_assert(offsetof(cpu_info, core_type) == 19);
static_assert(offsetof(cpu_info, numa_node) == 20);
static_assert(offsetof(cpu_info, package) == 22);
static_assert(offsetof(cpu_info, apic_id) == 24);
static_assert(offsetof(cpu_info, cache) == 28);

enum ThreadState : int32_t {
    thread_skipped = -2,
    thread_succeeded = -1,
    thread_not_started = 0,
    thread_running = 1,
    thread_failed = 2,
};

struct PerThreadState {
    int32_t thread_state;           // slice records: also the crash wait word
    int32_t log_fd;
    int32_t messages_logged;
    int32_t data_bytes_logged;
    uint32_t first_error_fired;
    int32_t failing_cpu;            // 1 + CPU of the first failure
    int64_t failure_time;           // > 0 failed, -1 skipped
    union {
        struct {
            uint32_t loop_count;
            uint32_t loop_count_at_failure;
            int32_t cpu;
            int32_t tid;
            double effective_freq_mhz;
            uint64_t reserved;
        } worker;
        struct {
            int32_t slice_window[2];    // first cpu_info index, CPU count
            int32_t first_thread;
            int32_t slice_thread_count;
            uint32_t finished;          // set by the child as its last act
            uint32_t reserved0;
            uint64_t reserved1;
        } slice;
    };
};
static_assert(sizeof(PerThreadState) == 64);
static_assert(offsetof(PerThreadState, log_fd) == 0x04);
static_assert(offsetof(PerThreadState, messages_logged) == 0x08);
static_assert(offsetof(PerThreadState, data_bytes_logged) == 0x0c);
static_assert(offsetof(PerThreadState, first_error_fired) == 0x10);
static_assert(offsetof(PerThreadState, failing_cpu) == 0x14);
static_assert(offsetof(PerThreadState, failure_time) == 0x18);
static_assert(offsetof(PerThreadState, worker.loop_count) == 0x20);
static_assert(offsetof(PerThreadState, worker.loop_count_at_failure) == 0x24);
static_assert(offsetof(PerThreadState, worker.cpu) == 0x28);
static_assert(offsetof(PerThreadState, worker.tid) == 0x2c);
static_assert(offsetof(PerThreadState, worker.effective_freq_mhz) == 0x30);
static_assert(offsetof(PerThreadState, slice.slice_window) == 0x20);
static_assert(offsetof(PerThreadState, slice.first_thread) == 0x28);
static_assert(offsetof(PerThreadState, slice.slice_thread_count) == 0x2c);
static_assert(offsetof(PerThreadState, slice.finished) == 0x30);

enum OutputFormat : uint8_t {
    OutputFormatNone = 0,
    OutputFormatTap = 1,
    OutputFormatKeyValue = 2,
    OutputFormatYaml = 3,
};

// The settings test children need; copied byte for byte onto offsets
// 0x08..0x22 of the shared block header.
struct SharedSettings {
    uint8_t test_set_flags = 0;
    uint8_t ud_on_failure = 0;
    uint8_t strict_runtime = 0;
    uint8_t sync_thread_start = 0;
    int8_t reschedule_mode = -1;
    uint8_t pad0[3] = {};
    uint32_t random_control = 0;
    int8_t verbosity = -1;
    uint8_t pad1[3] = {};
    int32_t max_messages = 5;
    uint32_t max_logdata = 128;
    uint8_t output_format = OutputFormatYaml;
    uint8_t output_yaml_indent = 0;
    uint8_t test_knobs_given = 0;
};
static_assert(sizeof(SharedSettings) == 28);    // includes one tail pad byte
static constexpr size_t shared_settings_copy_size = 27;
static_assert(offsetof(SharedSettings, test_knobs_given) + 1 == shared_settings_copy_size);

struct SharedMemory {
    uint64_t header_size;
    // settings block: 0x08 .. 0x22
    uint8_t test_set_flags;
    uint8_t ud_on_failure;
    uint8_t strict_runtime;
    uint8_t sync_thread_start;
    int8_t reschedule_mode;
    uint8_t pad0[3];
    uint32_t random_control;
    int8_t verbosity;
    uint8_t pad1[3];
    int32_t max_messages;
    uint32_t max_logdata;
    uint8_t output_format;
    uint8_t output_yaml_indent;
    uint8_t test_knobs_given;
    uint8_t pad2[5];
    int64_t current_test_endtime;
    int32_t current_max_loop_count;
    int32_t current_test_sleep_duration;
    int32_t context_dump_rx_fd;
    int32_t context_dump_tx_fd;
    int32_t main_pid;
    int32_t slice_count;
    int32_t shm_thread_count;
    int32_t shm_cpu_count;
    // What an exec'd child cannot inherit from the parent's memory.
    int64_t run_endtime;
    int32_t current_iteration;
    int32_t inject_idle;
    uint8_t pad3[32];
    struct cpu_info cpu_info_array[];
};
static_assert(offsetof(SharedMemory, test_set_flags) == 0x08);
static_assert(offsetof(SharedMemory, ud_on_failure) == 0x09);
static_assert(offsetof(SharedMemory, strict_runtime) == 0x0a);
static_assert(offsetof(SharedMemory, sync_thread_start) == 0x0b);
static_assert(offsetof(SharedMemory, reschedule_mode) == 0x0c);
static_assert(offsetof(SharedMemory, random_control) == 0x10);
static_assert(offsetof(SharedMemory, verbosity) == 0x14);
static_assert(offsetof(SharedMemory, max_messages) == 0x18);
static_assert(offsetof(SharedMemory, max_logdata) == 0x1c);
static_assert(offsetof(SharedMemory, output_format) == 0x20);
static_assert(offsetof(SharedMemory, output_yaml_indent) == 0x21);
static_assert(offsetof(SharedMemory, test_knobs_given) == 0x22);
static_assert(offsetof(SharedMemory, current_test_endtime) == 0x28);
static_assert(offsetof(SharedMemory, current_max_loop_count) == 0x30);
static_assert(offsetof(SharedMemory, current_test_sleep_duration) == 0x34);
static_assert(offsetof(SharedMemory, context_dump_rx_fd) == 0x38);
static_assert(offsetof(SharedMemory, context_dump_tx_fd) == 0x3c);
static_assert(offsetof(SharedMemory, main_pid) == 0x40);
static_assert(offsetof(SharedMemory, slice_count) == 0x44);
static_assert(offsetof(SharedMemory, shm_thread_count) == 0x48);
static_assert(offsetof(SharedMemory, shm_cpu_count) == 0x4c);
static_assert(offsetof(SharedMemory, run_endtime) == 0x50);
static_assert(offsetof(SharedMemory, current_iteration) == 0x58);
static_assert(offsetof(SharedMemory, inject_idle) == 0x5c);
static_assert(offsetof(SharedMemory, cpu_info_array) == 0x80);
static_assert(sizeof(SharedMemory) == 0x80);
// The settings block and the header's settings run must agree field by field.
static_assert(offsetof(SharedSettings, ud_on_failure) + 8 == offsetof(SharedMemory, ud_on_failure));
static_assert(offsetof(SharedSettings, reschedule_mode) + 8 == offsetof(SharedMemory, reschedule_mode));
static_assert(offsetof(SharedSettings, random_control) + 8 == offsetof(SharedMemory, random_control));
static_assert(offsetof(SharedSettings, verbosity) + 8 == offsetof(SharedMemory, verbosity));
static_assert(offsetof(SharedSettings, max_messages) + 8 == offsetof(SharedMemory, max_messages));
static_assert(offsetof(SharedSettings, max_logdata) + 8 == offsetof(SharedMemory, max_logdata));
static_assert(offsetof(SharedSettings, output_format) + 8 == offsetof(SharedMemory, output_format));
static_assert(offsetof(SharedSettings, output_yaml_indent) + 8 == offsetof(SharedMemory, output_yaml_indent));
static_assert(offsetof(SharedSettings, test_knobs_given) + 8 == offsetof(SharedMemory, test_knobs_given));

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

class RandomEngineWrapper;
class FrequencyManager;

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
    int shmem_fd = -1;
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

    RandomEngineWrapper *random_engine = nullptr;
    uint32_t *ulog_words[3] = {};
    UlogTarget ulog_targets[3];
    std::unique_ptr<FrequencyManager> frequency_manager;
    uint64_t *scan_timestamps = nullptr;
    size_t scan_timestamp_count = 0;
    float idle_threshold = 0;

    ApplicationState();
    ~ApplicationState();
};

extern ApplicationState *app;
extern thread_local int thread_num;
// Base of the cpu_info window of this process (record i is the i-th
// selected CPU, or the i-th CPU of the slice in a test child).
extern struct cpu_info *cpu_info_window;
// True while a test callback runs in this process.
extern bool test_code_running;
extern TestDescriptor *current_test;

inline int thread_count() { return app->thread_count; }
inline int num_cpus() { return app->cpu_count; }
inline int verbosity_level() { return app->shmem ? app->shmem->verbosity : -1; }
inline cpu_info *cpu_info_at(int i) { return cpu_info_window + i; }

// Thread number n >= 0 is a worker record, n < 0 the slice record ~n.
inline PerThreadState *thread_state_for(int n)
{
    return n >= 0 ? app->thread_data + n : app->main_thread_data + ~n;
}

// Shared block management.
uint64_t shmem_header_size_for(int cpus);
uint64_t shmem_grown_size(uint64_t header_size, int slices, int threads);
void create_shared_memory();
void grow_shared_memory();
void attach_shared_memory(int fd, size_t size);
void reset_slice_record(PerThreadState *s);
void reset_worker_record(PerThreadState *w);
void reset_thread_states();
void record_thread_failure(int n, int64_t now_ns, int cpu);
void record_thread_skip(int n);
// A test child's last word before it exits with the status: the parent
// trusts a pass, fail or skip only from a child that says so here.
void mark_slice_finished(int exit_status);
bool slice_finished_with(const PerThreadState *slice, int exit_status);
