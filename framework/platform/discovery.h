#pragma once
// CPU discovery: fills the cpu_info array at start-up, from CPUID executed on
// each CPU when its topology leaf is complete, otherwise from sysfs.
#include "platform/cpu_detect.h"
#include "platform/affinity.h"
#include "platform/sysfs_readers.h"

#include <cstdint>

void init_topology(const LogicalProcessorSet &set);

// What discovery asks of the processor. The default executes CPUID on the
// calling thread and pins with pin_to_logical_processor; the unit tests
// install one that answers from tables for the CPU last pinned to (through
// test_seams.h).
class CpuEnumerationSource {
public:
    virtual ~CpuEnumerationSource() = default;
    virtual CpuidRegisters cpuid(uint32_t leaf, uint32_t subleaf);
    virtual bool pin(int cpu_number);
    // Runs `body` on a new thread and waits for it; false when no thread
    // could be started.
    virtual bool run_on_new_thread(void *(*body)(void *), void *arg);
};

void *enumerate_cpus_thread(void *state);
