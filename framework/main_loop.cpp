/*
 * Walks the run list and turns each entry into one or more calls of run_one_test, writing the
 * deadline and loop limit into app->shmem before each call and reading the per-thread failure
 * times after a failing one. A RunEnd that is set travels up through both loops and skips the
 * bookkeeping that would follow. The second half paces the service mode with 24 time stamps in
 * mapped memory; open_background_scan_state has to map them before background_scan_wait is called.
 * Clock, sleep and load reach that half through background_scan_hooks.
 */
#include "main_loop.h"
#include "app_state.h"
#include "logging/logging.h"
#include "owned_fd.h"
#include "platform/frequency.h"
#include "process_setup.h"
#include "random.h"
#include "runner.h"
#include "test_result.h"
#include "time_values.h"
#include "test_seams.h"
#include "ulog.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static constexpr int64_t ms_ns = 1000000;
static constexpr int64_t s_ns = 1000000000;

static bool deadline_reached(int64_t t)
{
    return monotonic_now_ns() >= t;
}

// --strict-runtime: the run's end (-T) cuts tests short; without -T there
// is no end to keep.
static bool run_end_passed_strictly()
{
    // An endtime of 0 means that no run time was set, so it must not be taken for a moment long
    // past.
    return app->shmem->settings.strict_runtime && app->endtime != 0 && deadline_reached(app->endtime);
}

// Sleeps unless a signal is (or becomes) pending; false when one cut it short.
static bool interruptible_sleep_ns(int64_t ns)
{
    // A pending signal makes even a zero or negative wait return false, so a test delay of 0 still
    // notices it.
    if (ns <= 0 || signal_pending_action())
        return !signal_pending_action();
    struct timespec ts = { time_t(ns / s_ns), long(ns % s_ns) };
    // nanosleep writes the unslept remainder back into ts, so a signal that leaves no pending
    // action resumes the wait instead of restarting it.
    while (nanosleep(&ts, &ts) == -1) {
        if (errno != EINTR || signal_pending_action())
            return false;
    }
    return !signal_pending_action();
}

static float read_loadavg()
{
    float load;
    FILE *f = fopen("/proc/loadavg", "re");
    // A load that cannot be read counts as infinite: the system then never looks idle, and
    // background_scan_wait falls back on its 12-hour limit.
    if (!f)
        return INFINITY;
    // Starred fields are skipped without being counted, so n is 1 when the second number, the
    // 5-minute average, was read.
    int n = fscanf(f, "%*f %f %*f", &load);
    fclose(f);
    return n == 1 ? load : INFINITY;
}

// background_scan_wait takes its clock, sleep and load from here alone. A replacement must keep to
// nanoseconds and return false from the sleep when the loop has to stop.
BackgroundScanHooks background_scan_hooks = { monotonic_now_ns, interruptible_sleep_ns, read_loadavg };

bool entry_runnable(const TestRunEntry &e)
{
    return app->requested_quality < 0 || e.test->quality_level >= 0;
}

// Returns the list's size when nothing runnable is left, which run_main_loop takes as the end of
// the pass.
static size_t next_runnable(const TestSet &set, size_t from)
{
    while (from < set.run_list.size() && !entry_runnable(set.run_list[from]))
        ++from;
    return from;
}

namespace {
// Adapts random32() to the generator interface of std::shuffle, so the test order follows the
// framework's random state.
struct FrameworkRandom {
    using result_type = uint32_t;
    static constexpr uint32_t min() { return 0; }
    static constexpr uint32_t max() { return UINT32_MAX; }
    uint32_t operator()() { return random32(); }
};
} // namespace

// Called again before each further pass, so a randomized list gets a new order every time.
static size_t prepare_test_list(TestSet &set)
{
    kv_print_random_state();
    if (set.flags & 0xff00) {
        // The last k entries keep their places: with 10 entries and 2 special tests, only the
        // first 8 are shuffled. The size check keeps end() - k from pointing before the beginning.
        size_t k = set.special_tests.size();
        if (set.run_list.size() > k) {
            FrameworkRandom rng;
            std::shuffle(set.run_list.begin(), set.run_list.end() - ptrdiff_t(k), rng);
        }
    }
    return next_runnable(set, 0);
}

// The entry's own duration beats the run's test time, which beats the test's desired duration. A
// result that is still not positive, such as a desired duration of -1, becomes 1000 ms.
int choose_test_duration(const TestRunEntry &entry)
{
    const TestDescriptor *test = entry.test;
    int d = app->test_time ? app->test_time : test->desired_duration;
    if (entry.duration_ms)
        d = entry.duration_ms;
    if (d <= 0)
        d = 1000;
    // The minimum is applied last and so wins if the two limits conflict; a maximum of 0 means
    // none. A test that wants 5000 ms but has a maximum of 2000 gets 2000, unless the test time is
    // forced.
    if (!app->force_test_time) {
        if (test->maximum_duration && d > test->maximum_duration)
            d = test->maximum_duration;
        if (d < test->minimum_duration)
            d = test->minimum_duration;
    }
    return d;
}

// A positive result is the number of loops per run; with -1 the caller stops after one passing
// run. Only the default of 40 sets auto_fracture, which permits the caller to double it: limits
// from the user or the test are kept as given.
int choose_loop_limit(const TestDescriptor *test, bool *auto_fracture)
{
    *auto_fracture = false;
    if (app->max_test_loop_count)
        return app->max_test_loop_count;
    if (test->desired_duration == -1)
        return -1;
    if (test->fracture_loop_count)
        return test->fracture_loop_count;
    *auto_fracture = true;
    return 40;
}

// The uncore step is tried only if the CPU step did not fail. Without a frequency manager there is
// nothing to step, and the empty RunEnd lets the run go on.
static RunEnd step_cpu_frequency()
{
    FrequencyManager *frequencies = app->frequency_manager.get();
    if (!frequencies)
        return {};
    int status = app->vary_frequency ? frequencies->next_cpu_step() : 0;
    if (status == 0 && app->vary_uncore_frequency)
        status = frequencies->next_uncore_step();
    // A step that cannot be written ends the run as the runner's abort
    // does: no child is running, the settings are put back, the log ends.
    if (status != 0)
        return RunEnd::abort_run(status);
    return {};
}

// Shared by first runs and retests. Callers take the start time after this returns, so waiting for
// the CPU to cool is not charged to the test's duration.
static void start_run(TestDescriptor *test)
{
    wait_for_cpu_temperature();
    logging_init_test(test);
    ulog_test_started(test);
}

// Equal masks mean that the threads failed in exactly the same runs. If the first thread never
// failed the answer is false, and an empty history counts as equal.
static bool all_threads_failed_equally(const std::vector<ThreadFailureMask> &history)
{
    if (history.empty())
        return true;
    const ThreadFailureMask &first = history.front();
    if (first.low == 0 && first.high == 0)
        return false;
    return std::all_of(history.begin(), history.end(), [&](const ThreadFailureMask &m) {
        return m.low == first.low && m.high == first.high;
    });
}

// Bit n of a thread's mask stands for run n: 0 is the first failure, 1 and up are the retests. Bit
// 70 becomes bit 6 of high. The bit must stay below 128, as a wider shift is undefined.
static void mark_failed_threads(std::vector<ThreadFailureMask> &history, int bit)
{
    for (int i = 0; i < int(history.size()); ++i) {
        if (app->thread_data[i].failure_time <= 0)
            continue;
        if (bit < 64)
            history[i].low |= uint64_t(1) << bit;
        else
            history[i].high |= uint64_t(1) << (bit - 64);
    }
}

TestRunOutcome run_test_with_retest(const TestRunEntry &entry, std::vector<ThreadFailureMask> &history)
{
    TestDescriptor *test = entry.test;
    history.assign(size_t(thread_count()), ThreadFailureMask{});

    int d = choose_test_duration(entry);
    app->current_test_duration = d;
    const int64_t quick_limit = monotonic_now_ns() + 10 * ms_ns;

    app->shmem->current_test_sleep_duration = 0;
    app->shmem->inject_idle = app->inject_idle;
    if (app->inject_idle > 0) {
        // The idle share is taken out of the duration: 50 percent of 1000 ms leaves d at 500 and
        // stores a sleep of 500000, in microseconds.
        double f = app->inject_idle / 100.0;
        app->shmem->current_test_sleep_duration = int32_t(floor(f * d * 1000));
        d = int(floor((1 - f) * d));
        app->current_test_duration = d;
    }

    bool auto_fracture;
    app->shmem->current_max_loop_count = choose_loop_limit(test, &auto_fracture);

    int64_t accumulated = 0;
    app->current_iteration = 0;
    TestResult result;
    for (;;) {
        // Retests do not take this step, so they run with the frequency settings in force when the
        // test failed.
        if (RunEnd end = step_cpu_frequency())
            return { TestPassed, end };
        start_run(test);
        app->current_test_starttime = monotonic_now_ns();
        // Fracture runs share one time budget: with d at 1000 and 300 ms already used, this run
        // gets 700 ms.
        app->shmem->current_test_endtime = app->current_test_starttime + int64_t(d) * ms_ns - accumulated;
        TestRunOutcome run = run_one_test(test);
        if (run.end)
            return run;
        int64_t now = monotonic_now_ns();
        accumulated += now - app->current_test_starttime;
        // Runs this short are mostly the cost of starting them: each one
        // that ends while the test is still in its first 10 ms does twice
        // the loops next time, so that fracturing does not spend the test's
        // time on starting children.
        if (app->shmem->current_max_loop_count > 0 && auto_fracture && now < quick_limit)
            app->shmem->current_max_loop_count *= 2;

        if (run.result == TestSkipped) {
            result = TestSkipped;
            break;
        }
        if (run.result != TestPassed) {
            // Retests: how often and where does it fail?
            mark_failed_threads(history, 0);
            // Lifts a fracture limit so that each retest may use its full duration; a limit given
            // by the user stays.
            if (app->shmem->current_max_loop_count > 0
                && app->shmem->current_max_loop_count != app->max_test_loop_count)
                app->shmem->current_max_loop_count = -1;
            int failures = 1, runs = 1;
            if (app->total_retest_count != 0) {
                for (;;) {
                    // While there is only one failure, twice as many retests are allowed. With a
                    // retest count of 10 that is up to 20; a second failure in retest 15 ends them
                    // at once, because the next number, 16, is over 10.
                    int limit = failures == 1 ? 2 * app->retest_count : app->retest_count;
                    if (runs > limit || signal_pending_action() || run_end_passed_strictly())
                        break;
                    // A positive total is a budget for all tests of the run together. A negative
                    // one is not counted down and so never runs out.
                    if (app->total_retest_count > 0)
                        --app->total_retest_count;
                    app->current_iteration = -runs;
                    start_run(test);
                    app->current_test_starttime = monotonic_now_ns();
                    app->shmem->current_test_endtime = app->current_test_starttime + int64_t(d) * ms_ns;
                    run = run_one_test(test);
                    if (run.end)
                        return run;
                    if (run.result > TestPassed) {
                        ++failures;
                        // The two masks hold 128 runs; later failures still count in the totals
                        // but leave no bit.
                        if (runs <= 127)
                            mark_failed_threads(history, runs);
                    }
                    ++runs;
                    if (app->total_retest_count == 0)
                        break;
                }
            }
            logging_printf(1, "# Test failed %d out of %d times (%.1f%%)\n", failures, runs,
                           100.0 * failures / runs);
            if (all_threads_failed_equally(history))
                logging_printf(1, "# All threads failed equally. This is highly unlikely (SW bug?)\n");
            else
                analyze_failure_topology(test, history);
            result = TestFailed;
            break;
        }
        // Without fracturing, or with a loop limit from the user, one passing run is enough.
        // Otherwise runs are added until their summed time reaches d.
        if (app->shmem->current_max_loop_count <= 0 || app->max_test_loop_count
            || accumulated >= int64_t(d) * ms_ns || run_end_passed_strictly()) {
            result = TestPassed;
            break;
        }
        random_advance_seed();
        ++app->current_iteration;
        if (signal_pending_action()) {
            result = TestPassed;
            break;
        }
    }

    if ((app->vary_frequency || app->vary_uncore_frequency) && app->frequency_manager)
        app->frequency_manager->restart_steps();
    random_advance_seed();
    logging_flush();
    return { result, {} };
}

RunEnd run_main_loop(MainLoopCounters &c, std::vector<ThreadFailureMask> &history, bool fatal_errors)
{
    static int passes;
    TestSet &set = *active_test_set;
    random_restart_global();
    size_t i = prepare_test_list(set);
    bool first = true;
    TestResult previous = TestPassed;
    while (i < set.run_list.size()) {
        bool interrupted = false;
        // A skipped test is followed by the next one without any pause.
        if (!first && previous != TestSkipped) {
            if (app->service_background_scan) {
                if (!background_scan_wait())
                    break;
            } else {
                interrupted = !interruptible_sleep_ns(int64_t(app->test_delay) * ms_ns);
            }
        }
        if (interrupted || signal_pending_action()) {
            logging_printf(2, "# Test execution interrupted between tests\n");
            break;
        }
        first = false;

        TestRunOutcome run = run_test_with_retest(set.run_list[i], history);
        if (run.end)
            return run.end;
        TestResult result = previous = run.result;
        ++c.tests_run;
        if (result == TestFailed) {
            ++c.failed;
            if (fatal_errors)
                break;
        } else if (result == TestPassed) {
            ++c.passed;
        } else {
            ++c.skipped;
            if (app->fatal_skips)
                break;
        }
        if (c.tests_run >= app->max_test_count)
            break;
        if (run_end_passed_strictly())
            break;

        i = next_runnable(set, i + 1);
        if (i < set.run_list.size())
            continue;

        ++passes;
        int64_t elapsed = monotonic_now_ns() - app->starttime;
        logging_printf(2, "# Loop iteration %d finished, average time %g ms, total %g ms\n", passes,
                       double(elapsed / passes) / 1e6, double(elapsed) / 1e6);
        // A strict run was checked against its end after the last test, so the next pass starts
        // without an estimate of its length.
        if (app->shmem->settings.strict_runtime && app->endtime != 0) {
            i = prepare_test_list(set);
            continue;
        }
        // Another pass starts only while one of average length would still end in time. With an
        // average of 4 s and the end at 10 s, the limit is 6 s: a second pass starts at 4 s, a
        // third does not at 8 s. INT64_MAX is left alone, so an endless run stays endless, and an
        // endtime of 0 gives a single pass.
        int64_t limit = app->endtime;
        if (limit != INT64_MAX)
            limit -= elapsed / passes;
        if (deadline_reached(limit))
            break;
        i = prepare_test_list(set);
    }
    return {};
}

// Background scan ---------------------------------------------------------

// The directory is checked once per process.
enum class ScanDirectory : int8_t { unchecked, usable, unusable };
static ScanDirectory scan_directory = ScanDirectory::unchecked;
// Open only while scan_directory is usable; the two must change together.
static OwnedFd state_dir;

void forget_background_scan_directory()
{
    state_dir.reset();
    scan_directory = ScanDirectory::unchecked;
}

bool open_background_scan_state()
{
    if (scan_directory == ScanDirectory::unchecked) {
        // Set first, so that whichever check fails below leaves the directory unusable and is not
        // repeated on the next call.
        scan_directory = ScanDirectory::unusable;
        const char *dir = getenv("RUNTIME_DIRECTORY");
        if (getuid() == geteuid() && dir && *dir) {
            if (dir[0] != '/') {
                fprintf(stderr, "%s: $RUNTIME_DIRECTORY is not an absolute path; ignoring.\n",
                        program_invocation_name);
            } else {
                OwnedFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                struct stat st;
                // Owner and mode are read from the open descriptor, which is then kept: the later
                // openat works in the very directory that was checked.
                if (fd && fstat(fd.get(), &st) == 0 && st.st_uid == getuid()
                    && (st.st_mode & (S_IFMT | 0777)) == (S_IFDIR | 0700)) {
                    scan_directory = ScanDirectory::usable;
                    state_dir = std::move(fd);
                }
            }
        }
    }

    void *map = MAP_FAILED;
    if (scan_directory == ScanDirectory::usable) {
        OwnedFd fd(openat(state_dir.get(), "timestamps", O_RDWR | O_CREAT | O_CLOEXEC, 0700));
        // Growing a new file fills it with zeros, which reads as not initialised below; an
        // existing file of this size keeps its stamps. The mapping outlives the descriptor.
        if (fd && ftruncate(fd.get(), 200) == 0)
            map = mmap(nullptr, 200, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    }
    // Anonymous memory keeps the pacing working within this process, but the stamps are lost when
    // it ends.
    if (map == MAP_FAILED)
        map = mmap(nullptr, 200, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        perror("mmap");
        return false;
    }
    auto *bytes = static_cast<unsigned char *>(map);
    // The 200 bytes are an 8-byte head, whose first four bytes hold the initialised flag, and 24
    // stamps of 8 bytes.
    app->scan_timestamps = reinterpret_cast<uint64_t *>(bytes + 8);
    app->scan_timestamp_count = 24;
    int64_t now = background_scan_hooks.now_ns();
    auto *initialised = reinterpret_cast<std::atomic<uint32_t> *>(bytes);
    bool fresh = initialised->exchange(1) == 0;
    // Stamps later than now survived a reboot: the clock they came from is gone.
    bool stale = false;
    for (size_t i = 0; i < 24 && !fresh; ++i)
        stale |= int64_t(app->scan_timestamps[i]) > now;
    // Stamps set back by a day do not hold up the next test: waits take the short 300 s path until
    // 24 real stamps have replaced them.
    if (fresh || stale)
        for (size_t i = 0; i < 24; ++i)
            app->scan_timestamps[i] = uint64_t(now - 86400 * s_ns);
    return true;
}

bool background_scan_wait()
{
    uint64_t *ts = app->scan_timestamps;
    int64_t now = background_scan_hooks.now_ns();
    // Drops the oldest stamp and moves the others up one place, copying from the back because the
    // ranges overlap. ts[0] is then the newest and ts[23] the oldest.
    std::copy_backward(ts, ts + 23, ts + 24);
    ts[0] = uint64_t(now);

    int64_t elapsed = now - int64_t(ts[23]);
    int64_t sleep_ns;
    if (elapsed < 86400 * s_ns) {
        // No more than 24 tests a day: wait until the oldest stamp is a day
        // old. Aimed 300 s past that, so that even the earliest draw of the
        // +/- 300 s jitter does not wake before it.
        int64_t wait = 86700 * s_ns - elapsed;
        logging_printf(2, "# Background scan: %zu tests completed in %d s, waiting %d +/- %d s\n", size_t(24),
                       int(elapsed / s_ns), int(wait / s_ns), 300);
        double jitter = (frandomf_scale(2.0f) - 1) * 300.0;
        // With the oldest stamp 80000 s old, wait is 6700 s and the sleep lies between 6400 and
        // 7000 s; after 6400 s that stamp is exactly a day old.
        sleep_ns = wait + int64_t(jitter * 1e6) * 1000;
    } else {
        logging_printf(3, "# Background scan: waiting %d +/- 10%% s\n", 300);
        sleep_ns = 300 * s_ns + int64_t((frandomf_scale(2.0f) - 1) * 30.0 * 1e6) * 1000;
    }
    for (;;) {
        if (!background_scan_hooks.sleep_ns(sleep_ns)) {
            logging_printf(2, "# Background scan: waiting between tests interrupted\n");
            return false;
        }
        int64_t t = background_scan_hooks.now_ns();
        int64_t hours = (t - int64_t(ts[0])) / (3600 * s_ns);
        // The longer the system goes without a test, the higher the load that still counts as
        // idle: 0.35 after three full hours, and 0.8 from twelve hours on.
        app->idle_threshold = std::min(0.2f + 0.05f * float(hours), 0.8f);
        float load = background_scan_hooks.read_load();
        if (load < app->idle_threshold) {
            logging_printf(2, "# Background scan: system is sufficiently idle (%.2f; below %.2f), executing next test\n",
                           load, app->idle_threshold);
            return true;
        }
        if (t > int64_t(ts[0]) + 12 * 3600 * s_ns) {
            logging_printf(2, "# Background scan: system has gone too long without a test -- forcing one now\n");
            return true;
        }
        logging_printf(3, "# Background scan: system is not idle (%.2f; above %.2f), waiting %d +/- 10%% s\n",
                       load, app->idle_threshold, 300);
        sleep_ns = 300 * s_ns + int64_t((frandomf_scale(2.0f) - 1) * 30.0 * 1e6) * 1000;
    }
}
