#pragma once
#include <cstdint>
#include <sys/types.h>
#include <vector>

struct RecordedSignal {
    int signal;
    int count;
};

void ensure_stack_size(int argc, char **argv);
// A run holds a few descriptors per worker thread: the soft limit is raised
// to fd_limit_needed. Returns 0, or the status the
// program ends with (4 when the hard limit forbids it, 71 on other errors),
// the message printed.
int raise_fd_limit();
int fd_limit_needed(int threads);
// SIGHUP, SIGINT and SIGTERM are recorded once, the next one takes its
// default action; SIGPIPE is recorded once and then dropped, so that writes
// to a pipe whose reader has gone fail with EPIPE instead.
void install_parent_signal_handlers();
void record_signal(int sig);
RecordedSignal last_signal();
// Recorded signals that no wait or sleep has acted on yet: a signal that
// arrives while the parent is busy elsewhere is not lost.
bool signal_pending_action();
bool take_pending_signal(RecordedSignal *sig);
void record_next_sigint();
void restore_default_sigint();
void reset_child_signals();
// The same, unless this process has done it already.
void reset_child_signals_once();
// In a test child just forked from `parent`: its own session and process
// group, default signal handling, death with the parent. False when the
// parent is already gone.
bool enter_test_child_session(pid_t parent);
// Arms death by SIGKILL when the parent process ends; false when it has
// already ended.
bool end_with_parent();
void become_child_subreaper();
// The descriptors open in this process now.
std::vector<int> list_open_descriptors();
void exit_with_signal(int sig);
// While a test runs in this process it cannot be signalled like a child:
// every signal is then recorded (none ends the program mid-test or
// mid-record) and also stores 0 into *end_time, so that the test's loops
// stop at their next check. The end call brings back the one-shot handlers.
void record_signals_during_in_process_test(int64_t *end_time);
void end_in_process_test_signals();
// Ends the program by sig with its default action, or with code if that
// does not end it.
[[noreturn]] void end_by_signal(int sig, int code);
bool split_lock_faults();
const char *strerror_desc();

int open_tmpfile_in(const char *dir, int flags);
int open_named_tmpfile_in(const char *dir, int flags);
int open_memfd(bool cloexec);
