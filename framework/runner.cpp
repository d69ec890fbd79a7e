#include "runner.h"
#include "app_state.h"
#include "child_wait.h"
#include "exit_status.h"
#include "forkfd.h"
#include "knobs.h"
#include "owned_fd.h"
#include "logging/logging.h"
#include "platform/frequency.h"
#include "process_setup.h"
#include "process_sweep.h"
#include "random.h"
#include "test_outcome.h"
#include "test_threads.h"
#include "time_values.h"
#include "shmem.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

// Whether test children are tracked by their pidfds, decided by the first
// child of the run. The value is the forkfd flag that picks the method.
enum class PidfdProbe : int {
    not_yet = -1,
    use_pidfd = 0,
    use_pipe = FFD_USE_PIPE,
};
static PidfdProbe pidfd_probe_state = PidfdProbe::not_yet;

std::string substitute_wrapper_word(const std::string &word, const char *test_id, int counter, int slice)
{
    size_t at = word.find("@@");
    if (at == std::string::npos)
        return word;
    std::string replacement = std::string(test_id) + "." + std::to_string(counter);
    if (slice > 0)
        replacement += "," + std::to_string(slice);
    return word.substr(0, at) + replacement + word.substr(at + 2);
}

static uint64_t word_of(const char *text)
{
    uint64_t w = 0;
    memcpy(&w, text, strnlen(text, 8));
    return w;
}

static uint64_t read_counter(int fd)
{
    uint64_t v = 0;
    while (read(fd, &v, sizeof(v)) == -1 && errno == EINTR) {
    }
    return v;
}

static void write_counter(int fd, const char *text)
{
    uint64_t v = word_of(text);
    while (write(fd, &v, sizeof(v)) == -1 && errno == EINTR) {
    }
}

static ForkedChild start_child(PidfdProbe method)
{
    int pid = 0;
    OwnedFd fd(forkfd(int(method) | FFD_CLOEXEC, &pid));
    if (fd.get() == -1) {
        int err = errno;
        perror("fork");
        errno = err;
        pid = 0;
    }
    return { pid, std::move(fd) };
}

// The probe's verdict against pidfds: this child and every later one use
// the pipe method.
static ForkedChild start_by_pipe()
{
    pidfd_probe_state = PidfdProbe::use_pipe;
    return start_child(PidfdProbe::use_pipe);
}

ForkedChild fork_test_child()
{
    if (pidfd_probe_state != PidfdProbe::not_yet)
        return start_child(pidfd_probe_state);

    // First child of the run: check that the C library renews its cached
    // pid in a raw-clone child and that the pidfd of a live child does not
    // poll readable; otherwise every child uses the pipe method.
    pid_t parent_pid = getpid();
    OwnedFd to_parent(eventfd(0, EFD_CLOEXEC));
    OwnedFd to_child(eventfd(0, EFD_CLOEXEC));
    if (!to_parent || !to_child) {
        to_parent.reset();
        to_child.reset();
        return start_by_pipe();
    }
    int pid = 0;
    OwnedFd fd(forkfd(FFD_CLOEXEC, &pid));
    if (fd.get() == -1) {
        to_parent.reset();
        to_child.reset();
        return start_by_pipe();
    }
    if (fd.get() == FFD_CHILD_PROCESS) {
        uint64_t word = read_counter(to_child.get());
        to_child.reset();
        if (word == word_of("BadPoll"))
            _exit(exit_probe_failed);
        bool good = getpid() != parent_pid;
        write_counter(to_parent.get(), good ? "GoodPid" : "BadPid");
        to_parent.reset();
        if (!good)
            _exit(exit_probe_failed);
        return { 0, std::move(fd) };
    }

    struct pollfd p = { fd.get(), POLLIN, 0 };
    int r;
    do {
        r = poll(&p, 1, 1);
    } while (r == -1 && errno == EINTR);
    bool good = false;
    if (r > 0) {
        write_counter(to_child.get(), "BadPoll");
        to_child.reset();
    } else {
        write_counter(to_child.get(), "GoodPoll");
        to_child.reset();
        good = read_counter(to_parent.get()) == word_of("GoodPid");
    }
    to_parent.reset();
    if (good) {
        pidfd_probe_state = PidfdProbe::use_pidfd;
        return { pid, std::move(fd) };
    }
    ForkfdInfo info;
    while (forkfd_wait(fd.get(), &info, 0, nullptr) == -1 && errno == EINTR) {
    }
    fd.reset();
    return start_by_pipe();
}

static void set_slice_record(int i, const CpuSlice &s)
{
    PerThreadState &r = app->main_thread_data[i];
    r.slice.slice_window[0] = s.starting_cpu;
    r.slice.slice_window[1] = s.count;
    r.slice.first_thread = s.starting_thread;
    r.slice.slice_thread_count = s.threads;
    app->run_slice_count = std::max(app->run_slice_count, i + 1);
}

static CpuSlice whole_selection()
{
    return CpuSlice{ 0, app->cpu_count, 0, app->thread_count };
}

static const std::vector<CpuSlice> *plan_for(TestRunMode mode)
{
    switch (mode) {
    case RunFullSocketSlices:
        return &app->slice_plans.plans[SlicePlans::FullSocket];
    case RunCoreGroupSlices:
        return &app->slice_plans.plans[SlicePlans::CoreGroups];
    case RunSerially:
    case RunOneSlice:
        return nullptr;
    default:
        return &app->slice_plans.plans[SlicePlans::Heuristic];
    }
}

// The record of a slice that ran in this process, as its child's would be.
static ChildExitStatus single_result(int slice_result, int64_t now)
{
    const SliceOutcome &o = outcome_of_slice(slice_result);
    ChildExitStatus s;
    s.result = o.result;
    if (o.result == TestOperatingSystemError)
        s.extra = o.exit_status;
    s.end_time = now;
    return s;
}

// A pass, fail or skip counts only from a child that finished its test: one
// that a wrapper never started, or that a library's exit() ended half-way,
// is an operating-system error of the test.
static void reject_unfinished_children(std::vector<ChildExitStatus> &results)
{
    for (size_t i = 0; i < results.size(); ++i) {
        ChildExitStatus &s = results[i];
        int status = exit_status_of_result(s.result);
        if (status < 0)
            continue;
        if (slice_finished_with(&app->main_thread_data[i], status))
            continue;
        log_message(~int(i), "E> Child exited with status %d before its test finished", status);
        s.result = TestOperatingSystemError;
        s.extra = status;
    }
}

// What an exec'd slice needs from this process: the shared block, the
// crash socket's sending end and its own slice's message streams, besides
// what the program itself was given. Nothing else of the parent's reaches
// the wrapper and what it leaves behind.
static void keep_only_child_descriptors(int slice)
{
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        int top = int(sysconf(_SC_OPEN_MAX));
        for (int fd = 3; fd < top; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    auto keep = [](int fd) {
        if (fd > 2)
            fcntl(fd, F_SETFD, 0);
    };
    for (int fd : app->inherited_fds)
        keep(fd);
    keep(app->shmem_fd.get());
    keep(app->shmem->context_dump_tx_fd);
    const PerThreadState &rec = app->main_thread_data[slice];
    keep(rec.log_fd);
    for (int k = 0; k < rec.slice.slice_thread_count; ++k)
        keep(app->thread_data[rec.slice.first_thread + k].log_fd);
}

[[noreturn]] static void exec_child(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (app->wrapper_argv.empty())
        execv("/proc/self/exe", argv.data());
    else
        execvp(argv[0], argv.data());
    perror("execv");
    _exit(exit_os_error);
}

namespace {
// A signal cannot stop a test that runs in this process: it pulls in the
// test's end time instead, and the run ends as interrupted after it.
struct InProcessRun {
    InProcessRun() { record_signals_during_in_process_test(&app->shmem->current_test_endtime); }
    ~InProcessRun() { end_in_process_test_signals(); }
};
} // namespace

static RunEnd end_interrupted_run(std::vector<ChildExitStatus> &results, TestDescriptor *test)
{
    int sig = last_signal().signal;
    for (ChildExitStatus &s : results) {
        s.result = TestInterrupted;
        s.extra = 0;
    }
    logging_print_results(results.data(), int(results.size()), test);
    return RunEnd::by_signal(sig);
}

// The command line of each slice's exec'd child, wrapper words first.
static std::vector<std::vector<std::string>> exec_arguments(const TestDescriptor *test, int slices)
{
    std::vector<std::string> tail = { "-x", "", std::to_string(app->shmem_fd.get()), test->id, random_format_seed() };
    std::vector<const char *> knob_args;
    knobs_append_for_test(knob_args, test->id);
    for (const char *k : knob_args)
        tail.emplace_back(k);
    std::vector<std::vector<std::string>> argvs;
    for (int i = 0; i < slices; ++i) {
        std::vector<std::string> &args = argvs.emplace_back();
        for (const std::string &w : app->wrapper_argv)
            args.push_back(substitute_wrapper_word(w, test->id, app->test_counter, i));
        args.emplace_back(program_invocation_name);
        args.insert(args.end(), tail.begin(), tail.end());
        args[args.size() - tail.size() + 1] = std::to_string(i);
    }
    return argvs;
}

// The slices already started cannot make a result without the others:
// they end at once, and no slice of the run counts.
static void give_up_started_children(ChildSet &children, int slices, int err)
{
    for (size_t i = 0; i < children.pids.size(); ++i) {
        pid_t pid = children.pids[i];
        if (kill(-pid, SIGKILL) == -1)
            kill(pid, SIGKILL);
        ForkfdInfo info;
        while (forkfd_wait(children.fds[i].get(), &info, 0, nullptr) == -1 && errno == EINTR) {
        }
        children.fds[i].reset();
        children.pids[i] = 0;
    }
    int64_t now = monotonic_now_ns();
    children.results.assign(size_t(slices), ChildExitStatus{ TestOperatingSystemError, exit_os_error, now, {} });
    log_message(~int(children.pids.size()), "E> Could not start the test's child process: %s", strerror(err));
}

// Starts one child per slice, each running child_body (which never
// returns), then waits for them.
template <typename ChildBody>
static RunEnd run_children(ChildSet &children, int slices, ChildBody child_body)
{
    for (int i = 0; i < slices; ++i) {
        ForkedChild c = fork_test_child();
        if (c.fd.get() == -1) {
            give_up_started_children(children, slices, errno);
            return RunEnd::exit_now(exit_os_error);
        }
        if (c.in_child()) {
            if (!enter_test_child_session(app->shmem->main_pid))
                _exit(exit_os_error);
            child_body(i);
        }
        children.pids.push_back(c.pid);
        children.fds.push_back(std::move(c.fd));
    }
    return wait_for_children(children);
}

// A test marked init-only had its preinit or group initialiser fail, so
// it never runs: its init runs only to say why, and the test cannot pass.
// An init that returns 0 still fails it, unless it logged a skip.
static int init_only_verdict(TestDescriptor *test)
{
    bool aborted;
    int r = call_test_callback(test->test_init, test, &aborted);
    if (aborted || r > 0)
        return slice_failed;
    if (r < 0)
        return slice_skipped;
    return app->main_thread_data[0].failure_time < 0 ? slice_skipped : slice_failed;
}

TestRunOutcome run_one_test(TestDescriptor *test)
{
    RunEnd end;
    ++app->test_counter;
    app->run_slice_count = 0;
    std::vector<ChildExitStatus> results;
    ChildSet children;
    std::optional<InProcessRun> in_process;
    app->shmem->run_endtime = app->endtime;
    app->shmem->current_iteration = app->current_iteration;

    CpuFeatureMask needed = test->compiler_minimum_cpu | test->minimum_cpu;
    CpuFeatureMask missing = needed.without(detected_cpu_features);
    if (!missing.empty()) {
        reset_thread_states();
        CpuFeatureMask runtime_missing = missing.without(test->compiler_minimum_cpu);
        if (!runtime_missing.empty()) {
            log_skip(-1, CpuNotSupportedSkipCategory, "test requires %s\n",
                     cpu_features_to_string(runtime_missing.low, runtime_missing.high).c_str());
        } else {
            CpuFeatureMask m = missing.without(build_minimum_cpu_features);
            log_skip(-1, CpuNotSupportedSkipCategory, "test compiled with %s\n",
                     cpu_features_to_string(m.low, m.high).c_str());
        }
        results.push_back(single_result(slice_skipped, 0));
    } else if (test->quality_level == QualityBeta && app->requested_quality > 0) {
        reset_thread_states();
        log_skip(-1, TestResourceIssueSkipCategory, "Test %s is in BETA quality, try again using --beta option",
                 test->id);
        results.push_back(single_result(slice_skipped, 0));
    } else if (test->flags & TestFlagRunInParent) {
        in_process.emplace();
        set_slice_record(0, whole_selection());
        results.push_back(single_result(run_test_in_parent(test), 0));
    } else if (test->flags & TestFlagInitOnly) {
        in_process.emplace();
        set_slice_record(0, whole_selection());
        current_test = test;
        reset_thread_states();
        int outcome = init_only_verdict(test);
        current_test = nullptr;
        results.push_back(single_result(outcome, 0));
    } else {
        const std::vector<CpuSlice> *plan = plan_for(test->run_mode());
        int slices;
        if (!plan) {
            set_slice_record(0, whole_selection());
            slices = 1;
        } else {
            slices = int(plan->size());
            for (int i = 0; i < slices; ++i)
                set_slice_record(i, (*plan)[i]);
        }

        // A child that never gets to run its test must leave nothing of
        // the previous run behind for the loggers.
        reset_thread_states();
        if (app->fork_mode == ForkMode::no_fork) {
            in_process.emplace();
            redirect_stderr_to_capture();
            results.push_back(single_result(run_test_in_process(test, 0), 0));
        } else {
            if (app->fork_mode == ForkMode::fork_each_test) {
                end = run_children(children, slices, [test](int i) {
                    redirect_stderr_to_capture();
                    int status = slice_exit_status(run_test_in_process(test, i));
                    mark_slice_finished(status);
                    _exit(status);
                });
            } else {
                std::vector<std::vector<std::string>> argvs = exec_arguments(test, slices);
                end = run_children(children, slices, [&argvs](int i) {
                    keep_only_child_descriptors(i);
                    redirect_stderr_to_capture();
                    exec_child(argvs[size_t(i)]);
                });
            }
            // A failed fork or wait ends the program, after the results.
            results = std::move(children.results);
            if (!end)
                reject_unfinished_children(results);
        }
    }

    int64_t now = monotonic_now_ns();
    for (ChildExitStatus &s : results)
        if (s.end_time == 0)
            s.end_time = now;
    if (in_process && signal_pending_action())
        return { TestInterrupted, end_interrupted_run(results, test) };
    TestResult r = logging_print_results(results.data(), int(results.size()), test);
    if (end)
        return { r, end };

    if (r == TestOperatingSystemError || r == TestKilled || r == TestTimedOut) {
        if (!app->ignore_os_errors)
            return { r, RunEnd::abort_run(exit_test_error) };
        r = TestSkipped;
    }
    // What was given up as hung is never reaped here: let its descriptor go.
    children.fds.clear();
    // A long run must not collect the zombies of what its wrappers left.
    if (!children.pids.empty())
        reap_stray_children();
    return { r, {} };
}

void end_run_processes()
{
    if (is_main_process())
        kill_descendants(2000);
}

int cleanup_and_exit_code(int exit_code, std::vector<ThreadFailureMask> *history)
{
    end_run_processes();
    if (app->frequency_manager) {
        int status = 0;
        if (app->vary_frequency)
            status = app->frequency_manager->restore_cpu();
        if (app->vary_uncore_frequency)
            if (int r = app->frequency_manager->restore_uncore())
                status = r;
        // A setting left changed fails an otherwise clean run; a failed
        // test or an interruption keeps its own status.
        if (status != 0 && exit_code == 0)
            exit_code = status;
    }
    if (history)
        std::vector<ThreadFailureMask>().swap(*history);
    // An incomplete log is no pass, whatever the tests said.
    if (exit_code == 0 && output_write_failed())
        exit_code = exit_io_error;
    int code = logging_print_exit(exit_code);
    return code == 0 && output_write_failed() ? exit_io_error : code;
}
