#include "app_state.h"
#include "child_wait.h"
#include "diagnostics/crash.h"
#include "exit_status.h"
#include "knobs.h"
#include "logging/logging.h"
#include "main_loop.h"
#include "malloc_overrides.h"
#include "options.h"
#include "platform/frequency.h"
#include "platform/platform.h"
#include "platform/probes.h"
#include "process_setup.h"
#include "random.h"
#include "runner.h"
#include "test_listing.h"
#include "test_preinit.h"
#include "test_set.h"
#include "shmem.h"
#include "tests/common/mce_check/mce_check.h"
#include "test_threads.h"
#include "ulog.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

static int parse_int_argument(const char *text)
{
    if (!text || !*text)
        exit(exit_data_error);
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || errno || v < 0 || v > 2147483647 || text[0] == '+' || text[0] == ' ')
        exit(exit_data_error);
    return int(v);
}

[[noreturn]] static void fatal_no_devices()
{
    fprintf(stderr, "%s: error: no devices found\n", program_invocation_name);
    exit(exit_os_error);
}

// A descriptor handed to a child must hold what its header claims; anything
// else would have us build pointers past the end of the mapping.
[[noreturn]] static void bad_child_block(int fd, const char *why)
{
    fprintf(stderr, "internal error: could not map the shared memory file to memory (fd = %d): %s\n", fd, why);
    exit(exit_io_error);
}

static void check_child_block(int fd, size_t size)
{
    auto bad = [&](const char *why) { bad_child_block(fd, why); };
    const SharedMemory *s = app->shmem;
    uint64_t hs = s->header_size;
    if (hs < sizeof(SharedMemory) || hs % 4096 || hs > size)
        bad("bad header size");
    if (s->slice_count <= 0 || s->shm_thread_count < 0 || s->shm_cpu_count < 0)
        bad("bad record counts");
    if (sizeof(SharedMemory) + 64 * uint64_t(s->shm_cpu_count) > hs)
        bad("CPU records do not fit the header");
    if (shmem_grown_size(hs, s->slice_count, s->shm_thread_count) > size)
        bad("thread records do not fit the file");
}

static int child_main(int argc, char **argv)
{
    app->fork_mode = ForkMode::child_exec_each_test;
    if (argc < 6)
        return exit_data_error;
    int slice = parse_int_argument(argv[2]);
    int fd = parse_int_argument(argv[3]);

    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "internal error: could not get the size of shared memory (fd = %d): %m\n", fd);
        exit(exit_io_error);
    }
    if (size_t(st.st_size) < sizeof(SharedMemory))
        bad_child_block(fd, "file too small for the header");
    if (int r = attach_shared_memory(fd, size_t(st.st_size)))
        return r;
    close(fd);
    check_child_block(fd, size_t(st.st_size));
    if (slice >= app->shmem->slice_count)
        return exit_data_error;

    // Only this slice's crash word: another slice's child may be waiting on its own.
    std::atomic_ref<int32_t>(app->main_thread_data[slice].thread_state).store(0);

    // Under a wrapper the parent here is the wrapper, which itself ends
    // with the main process.
    if (!end_with_parent() || (kill(app->shmem->main_pid, 0) != 0 && errno == ESRCH))
        return exit_os_error;
    cpu_info_window = app->shmem->cpu_info_array;
    app->thread_count = app->shmem->shm_thread_count;
    app->cpu_count = app->shmem->shm_cpu_count;
    app->endtime = app->shmem->run_endtime;
    app->current_iteration = app->shmem->current_iteration;
    topology_child_init();
    app->per_thread_data.assign(size_t(app->thread_count), nullptr);

    // The low bytes of a set's flags are the parent's selection settings,
    // which only the parent's selection reads; the block's byte is the top one.
    TestSet *set = new TestSet(uint32_t(app->shmem->settings.test_set_flags) << 24, 1);
    active_test_set = set;
    std::vector<TestDescriptor *> found = set->lookup(argv[4]);
    if (found.size() != 1)
        return exit_data_error;

    // The parent tried to load the MSR driver before it started any child.
    note_msr_module_load_attempted();
    logging_init_child();
    if (RandomInit r = random_init(argv[5], false); !r.ready)
        return r.exit_status;
    make_device_scheduler(app->shmem->settings.reschedule_mode);
    knobs_load_from_argv(argv + 6, size_t(argc - 6));

    int status = slice_exit_status(run_test_in_process(found[0], slice));
    mark_slice_finished(status);
    return status;
}

// What was asked for and will not be done is said, on standard error and
// in the log, so that the run's pass is not read as covering it.
static void warn_about_what_is_not_run(const TestSet &set, bool mce_dropped_for_exec)
{
    std::vector<const TestDescriptor *> told;
    for (const TestRunEntry &e : set.run_list) {
        if (entry_runnable(e) || std::find(told.begin(), told.end(), e.test) != told.end())
            continue;
        told.push_back(e.test);
        logging_printf(-1, "# WARNING: test %s is of alpha quality and is not run without --alpha\n", e.test->id);
    }
    if (mce_dropped_for_exec)
        logging_printf(-1, "# WARNING: machine checks are not counted in exec mode (-f exec): mce_check is not run\n");
}

// Ends the program as a run that cannot go on asks.
[[noreturn]] static void end_stopped_run(const RunEnd &end)
{
    switch (end.how) {
    case RunEnd::Signal:
        end_by_signal(end.status, cleanup_and_exit_code(exit_signal_base + end.status, nullptr));
    case RunEnd::Exit:
    case RunEnd::Abort:
    case RunEnd::Continue:
        break;
    }
    _exit(cleanup_and_exit_code(end.status, nullptr));
}

// An action's whole answer is what it printed: one that did not reach
// standard output is no success.
static int action_status(int status)
{
    // The stream's last failed write left its error here, unless the final
    // flush fails anew.
    int err = errno;
    if (fflush(stdout) == 0 && !ferror(stdout))
        return status;
    if (errno)
        err = errno;
    if (!err)
        err = EIO;
    fprintf(stderr, "%s: error: could not write to standard output: %s\n", program_invocation_name, strerror(err));
    return exit_io_error;
}

static int parent_main(int argc, char **argv)
{
    app->inherited_fds = list_open_descriptors();
    LogicalProcessorSet ambient;
    if (int r = init_ambient_cpu_set(ambient))
        return r;
    bool have_devices = app->cpu_count > 0;
    if (have_devices) {
        if (int r = create_shared_memory())
            return r;
        init_topology(ambient);
    }

    auto opts = std::make_unique<ProgramOptions>();
    if (int r = parse_command_line(*opts, argc, argv, app))
        return r;

    if (have_devices) {
        app->shmem->settings = opts->shared;
        for (const char *arg : opts->cpuset_args)
            if (!apply_cpuset_param(arg))
                return exit_usage;
    }

    switch (opts->action) {
    case ListTests:
        return action_status(list_tests(*opts));
    case ListGroupMembers:
        return action_status(list_group_members(opts->list_group.c_str()));
    case DumpCpuInfo:
        if (!have_devices)
            fatal_no_devices();
        dump_cpu_info();
        return action_status(0);
    case PrintVersion:
        print_version();
        return action_status(0);
    case ExitAfterHelp:
        return action_status(0);
    case RunTests:
        if (!have_devices)
            fatal_no_devices();
        if (int r = knobs_check_limits())
            return r;
        break;
    }
    // Once here rather than in every test child: the workers read the
    // frequency counters through it in every run.
    load_msr_module();

    if (app->total_retest_count < -1 || app->retest_count == 0)
        app->total_retest_count = 10 * app->retest_count;

    if (unsigned(opts->requested_threads) < unsigned(app->cpu_count))
        restrict_topology(make_window(0, opts->requested_threads));

    for (auto &p : app->slice_plans.plans)
        p.clear();
    if (app->fork_mode != ForkMode::no_fork && opts->max_cores_per_slice >= 0) {
        build_slice_plans(app->slice_plans, opts->max_cores_per_slice);
    } else {
        for (auto &p : app->slice_plans.plans)
            p = { CpuSlice{ 0, app->cpu_count, 0, 0 } };
    }
    app->thread_count = compute_slice_threads(app->slice_plans, opts->thread_ratio);

    if (int r = grow_shared_memory())
        return r;
    app->per_thread_data.assign(size_t(app->thread_count), nullptr);
    restrict_topology(make_window(0, app->cpu_count));
    // Forked children inherit the stacks and their guards, and what was
    // found out about the MSR devices.
    if (app->fork_mode == ForkMode::fork_each_test) {
        prepare_worker_stacks();
        std::vector<int> cpus;
        for (int i = 0; i < num_cpus(); ++i)
            cpus.push_back(cpu_info_at(i)->cpu_number);
        find_missing_msr_devices(cpus.data(), int(cpus.size()));
    }

    bool reschedule_ignored = app->shmem->settings.reschedule_mode > 0 && app->cpu_count <= 1;
    if (reschedule_ignored)
        app->shmem->settings.reschedule_mode = 0;
    make_device_scheduler(app->shmem->settings.reschedule_mode);

    install_parent_signal_handlers();
    become_child_subreaper();
    atexit(end_run_processes);
    if (int r = raise_fd_limit())
        return r;
    if (RandomInit r = random_init(opts->seed); !r.ready)
        return r.exit_status ? r.exit_status : action_status(0);     // the engine list
    if (int r = parse_ulog_option(opts->ulog_args))
        return r;
    if (int r = parse_crash_hang_options(opts->on_hang, opts->on_crash))
        return r;
    if (app->service_background_scan && !open_background_scan_state())
        return exit_os_error;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);

    // Test selection.
    TestSet *set;
    if (!opts->enabled_tests.empty()) {
        set = new TestSet(opts->selection_flags.as_word(), 0);
        active_test_set = set;
        for (const std::string &e : opts->enabled_tests) {
            if (set->enable(e.c_str()).empty() && !opts->selection_flags.ignore_unknown_tests) {
                fprintf(stderr, "%s: Cannot find matching tests for '%s'\n", program_invocation_name,
                        printable_line(e).c_str());
                return exit_usage;
            }
        }
    } else {
        bool defaults = !opts->builtin_test_list && !opts->test_list_file;
        set = new TestSet(opts->selection_flags.as_word(), defaults ? 1 : 0);
        active_test_set = set;
    }
    if (opts->test_list_file) {
        std::vector<std::string> errors;
        if (!set->load_list_file(opts->test_list_file, errors))
            return exit_usage;
        if (!errors.empty()) {
            fprintf(stderr, "Error loading test list file %s:\n", printable_line(opts->test_list_file).c_str());
            for (const std::string &e : errors)
                fprintf(stderr, "    %s\n", e.c_str());     // already printable
            return exit_usage;
        }
    }
    if (opts->builtin_test_list) {
        std::vector<std::string> errors;
        set->load_builtin_list(opts->builtin_test_list, errors);
        if (!errors.empty())
            return exit_usage;
    }
    for (TestDescriptor *special : set->special_tests) {
        if (special == &mce_check_test && app->ignore_mce_errors)
            continue;
        set->add(special, 0);
    }
    for (const std::string &d : opts->disabled_tests) {
        if (set->disable(d.c_str()) == -1 && !opts->selection_flags.ignore_unknown_tests) {
            fprintf(stderr, "%s: Cannot find matching tests for '%s' to disable\n", program_invocation_name,
                    printable_line(d).c_str());
            return exit_usage;
        }
    }

    if (app->shmem->settings.verbosity == -1)
        app->shmem->settings.verbosity = app->requested_quality > 1 ? 0 : 1;
    // Only now: at an unset verbosity nothing is printed. The option
    // warnings still buffered in stdio came first.
    if (reschedule_ignored) {
        fflush(stdout);
        logging_printf(0, "# WARNING: --reschedule is only useful with at least 2 cores, ignoring\n");
    }

    auto has_mce = [&] {
        return std::any_of(set->run_list.begin(), set->run_list.end(),
                           [](const TestRunEntry &e) { return e.test == &mce_check_test; });
    };
    bool mce_dropped_for_exec = false;
    if (has_mce()) {
        if (app->fork_mode == ForkMode::exec_each_test) {
            set->remove(&mce_check_test);
            mce_dropped_for_exec = true;
        } else if (read_interrupt_counts(false).empty()) {
            logging_printf(0, "# WARNING: Cannot detect MCE events - you may be running in a VM - MCE checking disabled\n");
            set->remove(&mce_check_test);
        }
    }

    if (app->vary_frequency || app->vary_uncore_frequency) {
        make_frequency_manager(app->frequency_manager);
        FrequencyManager &frequencies = *app->frequency_manager;
        int status = app->vary_frequency ? frequencies.init_cpu() : 0;
        if (status == 0 && app->vary_uncore_frequency)
            status = frequencies.init_uncore();
        if (status != 0) {
            frequencies.restore_cpu();
            return status;
        }
        atexit(restore_frequencies_at_exit);
        restore_machine_settings = restore_frequencies_at_exit;
    }

    if (int status = logging_init_output())
        exit(status);
    int d = app->test_time > 0 ? app->test_time : 1000;
    logging_print_header(argc, argv, d, default_timeout_ms(d));
    warn_about_what_is_not_run(*set, mce_dropped_for_exec);

    app->test_counter = 0;
    if (!preinitialize_run_list(*set))
        return cleanup_and_exit_code(exit_test_error, nullptr);

    MainLoopCounters counters;
    std::vector<ThreadFailureMask> history;
    if (RunEnd end = run_main_loop(counters, history, opts->fatal_errors))
        end_stopped_run(end);

    for (TestRunEntry &e : set->run_list)
        if (e.test->test_postcleanup)
            e.test->test_postcleanup(e.test);

    int status;
    if (counters.failed) {
        logging_print_version_and_time();
        status = exit_test_failed;
    } else {
        log_format().print_run_summary(counters.passed, counters.tests_run);
        status = (counters.skipped && app->fatal_skips) ? exit_test_failed : exit_test_passed;
    }
    opts.reset();
    // A signal that stopped the run between tests (or after the last one)
    // ends it as interrupted, like one that stops a test.
    if (int sig = last_signal().count ? last_signal().signal : 0)
        end_by_signal(sig, cleanup_and_exit_code(exit_signal_base + sig, &history));
    return cleanup_and_exit_code(status, &history);
}

int main(int argc, char **argv)
{
    tune_library_allocator();
    app = new ApplicationState;
    thread_num = -1;
    // A file size limit (ulimit -f) must give write errors that are
    // reported, not kill the program silently.
    signal(SIGXFSZ, SIG_IGN);
    // An ignored SIGCHLD survives exec, and under it the kernel reaps our
    // children itself: no test child could then be waited for.
    signal(SIGCHLD, SIG_DFL);
    ensure_stack_size(argc, argv);
    prctl(PR_SET_TIMERSLACK, 1);

    if (argc >= 2 && strcmp(argv[1], "-x") == 0)
        return child_main(argc, argv);
    return parent_main(argc, argv);
}
