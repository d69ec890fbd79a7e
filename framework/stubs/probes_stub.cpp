// Stand-ins for the platform probes until they are built: nothing can be
// read, so every answer is "unknown".
#include "platform/platform.h"

bool read_msr(int, uint32_t, uint64_t *) { return false; }
std::vector<uint64_t> read_interrupt_counts(bool) { return {}; }
std::string detect_hypervisor() { return {}; }
std::string detect_container() { return {}; }
uint64_t virt_to_phys(const void *) { return 0; }
