#pragma once
// What the framework core uses of the CPU and platform services.
#include "app_state.h"
#include "platform/failure_analysis.h"
#include "platform/frequency.h"

#include <cstdint>
#include <string>
#include <vector>

using LogicalProcessorSet = std::vector<uint64_t>;   // bit n = OS CPU n

std::string cpu_features_to_string(uint64_t low, uint64_t high);
inline std::string cpu_features_to_string(CpuFeatureMask m) { return cpu_features_to_string(m.low, m.high); }

// The ambient set and its count; 71 when it cannot be read (see ambient_cpu_set).
int init_ambient_cpu_set(LogicalProcessorSet &set);
void init_topology(const LogicalProcessorSet &set);
void topology_child_init();
// Narrows the selected CPUs by one --cpuset argument. False (the message
// printed) when the argument is invalid or selects nothing: exit status 64.
bool apply_cpuset_param(const char *arg);
void restrict_topology(uint64_t window);
inline uint64_t make_window(int32_t first, int32_t count)
{ return uint32_t(first) | (uint64_t(uint32_t(count)) << 32); }

struct ThreadRatio {
    enum Kind { Delta, Fraction } kind = Fraction;
    int32_t delta = 0;
    float fraction = 1.0f;
};

void build_slice_plans(SlicePlans &plans, int max_cores_per_slice);
int compute_slice_threads(SlicePlans &plans, ThreadRatio ratio);

class DeviceScheduler {
public:
    virtual ~DeviceScheduler() = default;
    virtual void reschedule_to_next_device() = 0;
    virtual void finish_reschedule() = 0;
};
void make_device_scheduler(int8_t mode);

bool pin_to_cpu_range(uint64_t window, const char *name);
bool pin_to_logical_processor(int os_cpu, const char *name);
bool read_msr(int os_cpu, uint32_t msr, uint64_t *value);
bool write_msr(int os_cpu, uint32_t msr, uint64_t value);
uint32_t cpu_topology_hash(int i);
void dump_cpu_info();
// Per OS CPU number; empty when interrupts cannot be counted here.
std::vector<uint32_t> read_interrupt_counts(bool thermal);
void wait_for_cpu_temperature();


// First line of a platform file (below the platform root), at most 255 bytes.
std::string read_first_line(const char *path);
std::string detect_hypervisor();
std::string detect_container();
uint64_t virt_to_phys(const void *address);

test_callback kvm_group_init();
int kvm_open_failed(TestDescriptor *test);

extern TestDescriptor smi_count_test;
extern TestDescriptor mce_check_test;
