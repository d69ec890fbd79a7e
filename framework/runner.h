#pragma once
// One run of one test on every selected CPU: the slices of its plan, each in
// a forked or exec'd test child (or in this process), the wait for them and
// the results handed to the loggers. Also the run's own end: whatever it
// started is ended, the frequencies are put back and the exit line written.
#include "platform/platform.h"
#include "forkfd.h"
#include "owned_fd.h"
#include "run_end.h"
#include "test_descriptor.h"
#include "test_outcome.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The test's TestResult after one run on all selected CPUs, and how the
// run must end when it cannot go on.
TestRunOutcome run_one_test(TestDescriptor *test);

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
    OwnedFd fd;
    bool in_child() const { return fd.get() == FFD_CHILD_PROCESS; }
};
ForkedChild fork_test_child();

// A --wrapper word with "@@" replaced by "<test>.<counter>[,<slice>]".
std::string substitute_wrapper_word(const std::string &word, const char *test_id, int counter, int slice);
