// Stand-ins for the platform services that later work builds: frequency
// control.
#include "platform/platform.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

FrequencyManager::~FrequencyManager() = default;
// Does not return: after the message the process ends with status 4, so nothing after a call to it
// runs.
void FrequencyManager::init_cpu()
{
    fprintf(stderr, "%s: --vary-frequency is not supported by this build\n", program_invocation_name);
    exit(4);
}
void FrequencyManager::init_uncore()
{
    fprintf(stderr, "%s: --vary-uncore-frequency is not supported by this build\n", program_invocation_name);
    exit(74);
}
// Stepping and restoring do nothing, so cleanup_and_exit_code can call the restores without a
// prior init.
void FrequencyManager::next_cpu_step() {}
void FrequencyManager::next_uncore_step() {}
void FrequencyManager::restore_cpu() {}
void FrequencyManager::restore_uncore() {}
void make_frequency_manager(std::unique_ptr<FrequencyManager> &owner) { owner = std::make_unique<FrequencyManager>(); }
