#pragma once
// Child processes with a pollable descriptor: the child's pidfd where the
// kernel can wait on one, else the read end of a pipe that a SIGCHLD
// handler writes the child's end record into.
#include <spawn.h>
#include <stdint.h>
#include <sys/resource.h>

enum ForkfdFlags {
    FFD_CLOEXEC = 1,
    FFD_NONBLOCK = 2,
    FFD_USE_PIPE = 4,
};

enum ForkfdWaitOptions {
    FFDW_NOHANG = 1,
    FFDW_NOWAIT = 2,
};

constexpr int FFD_CHILD_PROCESS = -2;

struct ForkfdInfo {
    int32_t code;       // CLD_EXITED, CLD_KILLED, CLD_DUMPED
    int32_t status;     // exit status or signal number
};

int forkfd(int flags, int *pid);
int forkfd_wait(int fd, ForkfdInfo *info, int options, struct rusage *usage);
int forkfd_release(int fd);
int forkfd_run_function(int flags, int *pid, int (*function)(void *), void *argument);
int forkfd_spawn(int flags, int *pid, const char *path, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attrs, char *const argv[], char *const envp[]);
void forkfd_setup_signals();
