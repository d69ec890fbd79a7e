#pragma once
// The run of a KVM test on one worker: a VM with one vCPU, started again
// after every clean halt while the test's time lasts.
#include "platform/kvm.h"

#include <cstdint>

int kvm_generic_run(TestDescriptor *test, int cpu);

// The guest memory size a prot64 configuration gets; logs a warning when
// the configured size is replaced.
uint64_t kvm_prot64_ram_size(uint64_t configured);
