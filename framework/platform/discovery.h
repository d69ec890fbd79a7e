#pragma once
// CPU discovery: fills the cpu_info array at start-up, from CPUID executed on
// each CPU when its topology leaf is complete, otherwise from sysfs.
#include "platform/sysfs_readers.h"

#include <cstdint>

struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};

// What discovery asks of the processor. The default executes CPUID on the
// calling thread and pins with pin_to_logical_processor; the unit tests
// install one that answers from tables for the CPU last pinned to.
class CpuidSource {
public:
    virtual ~CpuidSource() = default;
    virtual CpuidResult cpuid(uint32_t leaf, uint32_t subleaf);
    virtual bool pin(int cpu_number);
};

// Null restores the native source.
void set_cpuid_source(CpuidSource *source);

void *enumerate_cpus_thread(void *state);
