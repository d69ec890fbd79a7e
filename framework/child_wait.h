#pragma once
// The parent's wait for the children of one test run: it reaps each child
// through its forkfd, serves crash reports meanwhile, ends overrunning
// children (SIGQUIT, then SIGKILL) and classifies how each one ended.
#include "owned_fd.h"
#include "run_end.h"
#include "test_result.h"

#include <sys/types.h>
#include <vector>

// The children of one run, slice by slice. fds[i] is the forkfd of
// pids[i]; the wait fills results[i], closes fds[i] and sets pids[i] to 0
// once slice i's child is reaped. A child given up as hung keeps its
// descriptor until the set goes.
struct ChildSet {
    std::vector<OwnedFd> fds;
    std::vector<pid_t> pids;
    std::vector<ChildExitStatus> results;
};

// Time-out of a test run of this duration (--timeout, or the default).
int default_timeout_ms(int duration_ms);

// Waits until every child has ended or is given up as hung. A signal that
// interrupts the run marks every result TestInterrupted and returns
// RunEnd::Signal; a failed poll or wait is reported and returns RunEnd::Exit.
RunEnd wait_for_children(ChildSet &children);

// Folds a child's end (a CLD_* code and its status or signal) into rec; a
// worse result than the one recorded replaces it.
void classify_child_end(ChildExitStatus &rec, int code, int status);
