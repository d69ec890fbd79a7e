#pragma once
// gdb and ps run on a crashed or hung child, their output brought into the log.
#include <cstddef>
#include <cstdint>
#include <string>

void on_child_hang(int pid, const int *pids, size_t count);

struct MarkerPoll {
    struct pollfd *pfd;
    int64_t deadline_ns;        // coarse monotonic clock
};
int run_and_wait(int out_fd, const char *const *argv);
bool read_until_marker(MarkerPoll &poll_state, int fd, std::string &text, size_t marker_length, const char *marker);
void gdb_backtrace(const char *pid_text, int slice, int tid, int thread);
