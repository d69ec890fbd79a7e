#pragma once
// The block shared between the parent and its test children: a header, the
// per-CPU records, then one record per slice and one per worker thread. An
// exec'd child of the same build maps the block from a descriptor and reads
// it by these offsets, so every offset asserted here is part of that
// contract; nothing in this file may hold a pointer or a C++ object.
#include <cstddef>
#include <cstdint>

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

// The settings test children need: parsed into the options, then copied in
// one move into the shared block header, where they sit at 0x08..0x22 (the
// struct's one tail pad byte falls on 0x23).
struct SharedSettings {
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
};
static_assert(sizeof(SharedSettings) == 28);    // includes one tail pad byte
static_assert(offsetof(SharedSettings, test_knobs_given) == 26);

// Before any option changes them. The block stays a plain C layout (no
// member initialisers), so that it may be cleared and copied as bytes.
constexpr SharedSettings default_shared_settings = {
    .test_set_flags = 0,
    .ud_on_failure = 0,
    .strict_runtime = 0,
    .sync_thread_start = 0,
    .reschedule_mode = -1,
    .pad0 = {},
    .random_control = 0,
    .verbosity = -1,
    .pad1 = {},
    .max_messages = 5,
    .max_logdata = 128,
    .output_format = OutputFormatYaml,
    .output_yaml_indent = 0,
    .test_knobs_given = 0,
};

struct SharedMemory {
    uint64_t header_size;
    SharedSettings settings;        // 0x08 .. 0x22 and a tail pad byte at 0x23, copied in one move from the options
    uint8_t pad2[4];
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
static_assert(offsetof(SharedMemory, settings.test_set_flags) == 0x08);
static_assert(offsetof(SharedMemory, settings.ud_on_failure) == 0x09);
static_assert(offsetof(SharedMemory, settings.strict_runtime) == 0x0a);
static_assert(offsetof(SharedMemory, settings.sync_thread_start) == 0x0b);
static_assert(offsetof(SharedMemory, settings.reschedule_mode) == 0x0c);
static_assert(offsetof(SharedMemory, settings.random_control) == 0x10);
static_assert(offsetof(SharedMemory, settings.verbosity) == 0x14);
static_assert(offsetof(SharedMemory, settings.max_messages) == 0x18);
static_assert(offsetof(SharedMemory, settings.max_logdata) == 0x1c);
static_assert(offsetof(SharedMemory, settings.output_format) == 0x20);
static_assert(offsetof(SharedMemory, settings.output_yaml_indent) == 0x21);
static_assert(offsetof(SharedMemory, settings.test_knobs_given) == 0x22);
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
