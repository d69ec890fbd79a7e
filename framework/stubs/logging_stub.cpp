// Stand-ins for the message streams and the log output until they are built:
// messages go to standard error, nothing is recorded.
#include "logging/logging.h"
#include "git_revision.h"

#include "time_values.h"

#include <sched.h>
#include <stdio.h>
#include <unistd.h>

// Prints messages as they arrive and passes failures and skips on to the thread records in the
// shared block. Those records, not the printed text, carry a thread's result. The hooks with empty
// bodies let callers run unchanged.
const char *program_version()
{
    return VELMORA_PROGRAM_NAME "-" VELMORA_GIT_REVISION "-dirty";
}

void print_version() { printf("%s\n", program_version()); }

void log_message(int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void log_skip(int thread, SkipCategory, const char *fmt, ...)
{
    // Recorded before printing; a failure already in the record stays.
    record_thread_skip(thread);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

std::string thread_find_skip_record(int) { return {}; }

void record_first_failure(int thread)
{
    // The positive time is what marks the record as failed; later calls for the same thread leave
    // the first time and CPU in place.
    record_thread_failure(thread, monotonic_now_ns(), sched_getcpu());
}
void mark_thread_skipped(int thread) { record_thread_skip(thread); }
void fire_first_error_hook() {}
void run_cleanup_hook() {}
void truncate_thread_log(PerThreadState *record) { record->messages_logged = 0; }

void logging_init_output() {}
void logging_init_child() {}
void logging_printf(int level, const char *fmt, ...)
{
    if (level > verbosity_level())
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    // Text still buffered at a fork would be copied into the child and could be printed twice.
    fflush(stdout);
}
void logging_print_header(int, char **, int, int) {}
void logging_print_version_and_time() {}
void logging_init_test(TestDescriptor *) {}
void logging_flush() {}
int logging_print_exit(int status) { return status; }
void kv_print_random_state() {}

void log_platform_issue(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void redirect_stderr_to_capture() {}
void print_log_file_notice() {}
