#pragma once
// What the framework core uses of the crash and hang diagnostics.
#include <cstddef>

void parse_crash_hang_options(const char *on_hang, const char *on_crash);
void install_crash_handler();
void receive_context_dumps(const int *pids, size_t count);
void on_child_hang(int pid, const int *pids, size_t count);
