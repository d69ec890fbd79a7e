#pragma once
#include "platform/platform.h"
#include "test_descriptor.h"
#include "test_result.h"

#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

// 0 passed, 1 failed, -1 skipped, or slice_not_run: the operating system
// refused a thread, so the test could not run (never a verdict on a CPU).
constexpr int slice_not_run = 2;
int run_test_in_process(TestDescriptor *test, int slice);
// A test child's exit status for a slice result (71 for slice_not_run).
int slice_exit_status(int slice_result);
// A TestFlagRunInParent test: slice 0's run in this process, init on this thread.
int run_test_in_parent(TestDescriptor *test);
// The test's TestResult after one run on all selected CPUs.
int run_one_test(TestDescriptor *test);
int cleanup_and_exit_code(int exit_code, std::vector<ThreadFailureMask> *history);
// Ends whatever the run started that is still alive (the parent only).
void end_run_processes();

struct ChildSet {
    std::vector<struct pollfd> polls;
    std::vector<pid_t> pids;
    std::vector<ChildExitStatus> results;
};

struct ForkedChild {
    int pid;
    int fd;     // -2 in the child
};
ForkedChild fork_test_child();
void wait_for_children(ChildSet &children, TestDescriptor *test);
void classify_child_end(ChildExitStatus &rec, int code, int status);
std::string substitute_wrapper_word(const std::string &word, const char *test_id, int counter, int slice);
