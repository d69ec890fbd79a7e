/*
 * Creates the frequency manager stamped with the creating process's id, and at exit puts CPU and
 * uncore settings back only in that process.
 */
#include "platform/frequency.h"

#include "app_state.h"

#include <unistd.h>

void make_frequency_manager(std::unique_ptr<FrequencyManager> &owner)
{
    owner = std::make_unique<FrequencyManager>();
    owner->owner_pid = getpid();
}

void restore_frequencies_at_exit()
{
    if (!app || !app->frequency_manager)
        return;
    FrequencyManager &m = *app->frequency_manager;
    if (m.owner_pid != getpid())
        return;
    m.restore_cpu();
    m.restore_uncore();
}
