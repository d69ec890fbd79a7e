#pragma once
// One run of one test on every selected CPU: the slices of its plan, each in
// a forked or exec'd test child (or in this process), the wait for them and
// the results handed to the loggers. Also the run's own end: whatever it
// started is ended, the frequencies are put back and the exit line written.
#include "platform/platform.h"
#include "run_end.h"
#include "test_descriptor.h"

#include <string>
#include <sys/types.h>
#include <vector>

// A test child's exit status for a slice result of run_test_in_process
// (71 for slice_not_run).
int slice_exit_status(int slice_result);

// The test's TestResult after one run on all selected CPUs. When the run
// cannot go on, end says how it must end and the result means nothing.
int run_one_test(TestDescriptor *test, RunEnd &end);

// Ends what the run started, puts the frequencies back and writes the exit
// line; returns the status the program exits with.
int cleanup_and_exit_code(int exit_code, std::vector<ThreadFailureMask> *history);
// Ends whatever the run started that is still alive (the parent only).
void end_run_processes();

// A test child just started: in the parent its pid and forkfd; in the child
// fd is FFD_CHILD_PROCESS. fd is -1 when no child could be started (the
// failure is reported).
struct ForkedChild {
    int pid;
    int fd;
};
ForkedChild fork_test_child();

// A --wrapper word with "@@" replaced by "<test>.<counter>[,<slice>]".
std::string substitute_wrapper_word(const std::string &word, const char *test_id, int counter, int slice);
