// Stand-ins for the crash and hang diagnostics until they are built:
// context dumps are off, so children die by their signals unreported.
#include "diagnostics/crash.h"
#include "app_state.h"

void parse_crash_hang_options(const char *, const char *)
{
    app->shmem->context_dump_rx_fd = -1;
    app->shmem->context_dump_tx_fd = -1;
}
void install_crash_handler() {}
void receive_context_dumps(const int *, size_t) {}
void on_child_hang(int, const int *, size_t) {}
