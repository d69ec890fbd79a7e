// The process-wide globals of app_state.h. This file defines data and the
// test-child rule only, and calls no other file of the program but the clock:
// every file may read the run state without that closing a call loop.
#include "app_state.h"
#include "diagnostics/crash.h"
#include "platform/frequency.h"
#include "random.h"
#include "time_values.h"
#include "ulog.h"

#include <unistd.h>

ApplicationState *app;
thread_local constinit int thread_num = 0;
cpu_info *cpu_info_window;
TestDescriptor *current_test;
thread_local bool thread_is_cancellable;

StartBarrier *start_barrier;
TestSet *active_test_set;
DeviceScheduler *device_scheduler;
OwnedFd kvm_fd;
CpuFeatureMask detected_cpu_features;

uint8_t on_crash_action = crash_context;
uint8_t on_hang_action = hang_ps;
int32_t xsave_state_size = 0;

// Constant-initialised, so that they are closed only after every exit
// handler the run registers has written what it had to.
FdSlot log_file_fd;
FdSlot progress_fd(STDOUT_FILENO);
OwnedFd tty_fd;
OwnedFd stderr_capture_fd;
uint8_t progress_line_state;
bool delete_log_on_pass;
TestsHeaderState tests_header_state;
int64_t last_dot_time = -1;
const LogFormat *log_formats[256];
void (*restore_machine_settings)();

ApplicationState::ApplicationState() : starttime(monotonic_now_ns()) {}
ApplicationState::~ApplicationState() { delete random_engine; }

bool in_test_child()
{
    // An exec'd child is never the main process, whatever its pid; a forked
    // one is told apart by the pid the parent wrote into the block.
    const SharedMemory *s = app ? app->shmem : nullptr;
    return s && (app->fork_mode == ForkMode::child_exec_each_test || getpid() != s->main_pid);
}

bool is_main_process()
{
    return app && app->shmem && !in_test_child();
}
