#pragma once
// Small probes of the platform: first lines of files, container and
// hypervisor names, interrupt counts, MSR access, physical addresses. None
// reports an error: an empty or zero answer means "not known". Also the
// hooks the unit tests use to start a probe afresh after they moved the
// platform root.
#include <cstdint>
#include <string>
#include <vector>

// First line of a platform file (below the platform root), at most 255 bytes.
std::string read_first_line(const char *path);
std::string detect_hypervisor();
std::string detect_container();
uint64_t virt_to_phys(const void *address);
// Per OS CPU number; empty when interrupts cannot be counted here.
std::vector<uint32_t> read_interrupt_counts(bool thermal);
bool read_msr(int os_cpu, uint32_t msr, uint64_t *value);
bool write_msr(int os_cpu, uint32_t msr, uint64_t value);

void load_msr_module();
// For a process started by one that has already tried to load the module:
// the module's state is the machine's, so trying again only costs a spawn.
void note_msr_module_load_attempted();

// read_msr for counters sampled in every run (APERF, MPERF): a CPU whose
// device does not exist is not tried again by this process, nor by the
// children it forks afterwards. Other failures are retried, as by read_msr.
bool read_counter_msr(int cpu, uint32_t msr, uint64_t *value);
// Looks once for the devices of these CPUs, so that children forked later
// start out knowing which are missing.
void find_missing_msr_devices(const int *cpus, int count);

// The physical address an entry of /proc/self/pagemap gives for `address`,
// or 0 when the page is absent or its frame number is hidden.
uint64_t pagemap_entry_to_phys(uint64_t entry, uint64_t address);

// Forget the open /proc/interrupts stream and its header cache.
void reset_interrupt_counts_state();
// Clear the "module load attempted" and "access denied" flags and forget
// the missing devices.
void reset_msr_state();
bool msr_access_was_denied();
