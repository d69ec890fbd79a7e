/*
 * Checks the TAP and key-value loggers by printing made-up test results and comparing the text
 * that reaches two memory files, one for the log and one for the progress stream. A test selects
 * format and verbosity with use(), queues records with message() or log_skip(), may change worker
 * states, and then calls tap() or kv(), which build a logger, print and return its result. The
 * loggers also read the test descriptor, shared memory and app, so these must be set up before
 * that call. Printing uses up the queued records, so a second print in the same test needs them
 * queued again.
 */
#include "logging/kv_logger.h"
#include "logging/report_texts.h"
#include "logging/results.h"
#include "logging/tap_logger.h"
#include "logging_fixture.h"
#include "time_values.h"

#include <regex>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>

namespace {

// Two slices of two workers on cpu_info records 10..13, with the log and the
// progress stream in files of their own.
class TapKv : public StreamBlockTest {
protected:
    TestDescriptor test = {};
    // Hold the process-wide descriptors while a test runs with its own; TearDown() puts them back.
    int saved_log = -1, saved_progress = -1, saved_capture = -1;

    void SetUp() override
    {
        // The base class goes first, as the settings below are made on top of the state it
        // prepares.
        StreamBlockTest::SetUp();
        test.id = "fixture";
        test.description = "A fixture";
        test.quality_level = QualityProduction;
        SharedMemory *s = shmem();
        s->shm_cpu_count = 4;
        app->cpu_count = 4;
        // The window points into the shared array itself, so a test that later changes a record
        // there changes what is seen through the window.
        cpu_info_window = s->cpu_info_array;
        for (int i = 0; i < 4; ++i) {
            cpu_info &ci = s->cpu_info_array[i];
            // Zero is what the expected lines rely on: numa 0, module 0 and thr 0 are printed as
            // they are, while a microcode of 0 counts as unknown and comes out as N/A in TAP or as
            // an empty value in key-value form.
            memset(&ci, 0, sizeof(ci));
            // CPU numbers differ from the thread indexes, so output that mixes up the two is
            // noticed: thread 1 runs on CPU 11.
            ci.cpu_number = 10 + i;
            ci.package = 0;
            ci.core = int16_t(i);
            ci.die = -1;
        }
        // Slice sl owns two workers starting at 2 * sl, so slice 0 has threads 0 and 1 and slice 1
        // has threads 2 and 3. The window holds a start and a count, not a start and an end.
        for (int sl = 0; sl < 2; ++sl) {
            PerThreadState &r = app->main_thread_data[sl];
            r.slice.slice_window[0] = 2 * sl;
            r.slice.slice_window[1] = 2;
            r.slice.first_thread = 2 * sl;
            r.slice.slice_thread_count = 2;
        }
        for (int i = 0; i < 4; ++i) {
            app->thread_data[i].thread_state = thread_succeeded;
            // The worker has recorded no CPU; the expected output still names CPU 10 + i, from the
            // cpu_info record of the same index.
            app->thread_data[i].worker.cpu = -1;
        }
        // Family, model and stepping are printed as two hex digits each, which gives 19-01-02.
        app->family = 0x19;
        app->model = 0x1;
        app->stepping = 0x2;
        // Failure times are absolute and the output shows them relative to this start. It is not
        // zero, so that the subtraction matters: a failure at 1000 + 2500000 must print as
        // 2500000.
        app->current_test_starttime = 1000;
        saved_log = log_file_fd;
        saved_progress = progress_fd;
        saved_capture = stderr_capture_fd;
        // No capture by default. A test that wants one opens it, and TearDown() closes whatever is
        // open here.
        stderr_capture_fd = -1;
        log_file_fd = memfd_create("log", MFD_CLOEXEC);
        progress_fd = memfd_create("progress", MFD_CLOEXEC);
    }
    void TearDown() override
    {
        // The test's own files must be closed before the saved values return to these globals; the
        // other way round would close the descriptors of the process.
        close(log_file_fd);
        close(progress_fd);
        if (stderr_capture_fd >= 0)
            close(stderr_capture_fd);
        log_file_fd = saved_log;
        progress_fd = saved_progress;
        stderr_capture_fd = saved_capture;
        // app outlives the test, so changes to it would carry over into the next one.
        app->package_ppins.clear();
        app->fatal_skips = false;
        StreamBlockTest::TearDown();
    }

    void use(OutputFormat f, int verbosity)
    {
        shmem()->settings.output_format = f;
        shmem()->settings.verbosity = verbosity;
    }
    void reset_outputs()
    {
        for (int fd : { log_file_fd, progress_fd }) {
            // Truncating does not move the file offset. Without the seek the next write would land
            // at the old position and leave a gap of zero bytes in front of it.
            ftruncate(fd, 0);
            lseek(fd, 0, SEEK_SET);
        }
    }
    // Threads from 0 up are workers; -1 is the main thread of slice 0 and -2 that of slice 1. A
    // prefix such as "E> " is part of the text the caller passes and is not derived from the
    // level, so the two have to be kept in step by hand.
    void message(int thread, uint8_t level, const std::string &text, LogRecordType type = UserMessage)
    {
        write_stream_record(thread, type, level, text.size(), text.data());
    }
    // Marks a worker as failed without touching a child's exit status, so tests can show that a
    // failed worker alone turns the result into a failure. The time is absolute and must include
    // the start time of 1000.
    void fail_worker(int t, int64_t when, uint32_t loops)
    {
        app->thread_data[t].failure_time = when;
        app->thread_data[t].thread_state = thread_failed;
        app->thread_data[t].worker.loop_count_at_failure = loops;
    }
    // The log without the relative time stamps that start its lines.
    std::string log_text()
    {
        // Matches a bracketed number with six decimals and the blank after it. The replacement
        // applies throughout the text, so tests that check the stamps read the raw file instead.
        static const std::regex stamp(R"(\[ *[0-9]+\.[0-9]{6}\] )");
        return std::regex_replace(file_bytes(log_file_fd), stamp, "");
    }
    // The progress stream carries no time stamps, so nothing is removed here.
    std::string progress_text() { return file_bytes(progress_fd); }

    // One status stands for one slice's child process. The logger gets a pointer and a count, and
    // the by-value vector keeps the statuses alive until printing is done.
    TestResult tap(std::vector<ChildExitStatus> kids, int seq = 1)
    {
        TapFormatLogger t(&test, kids.data(), kids.size());
        t.print(seq);
        return t.result;
    }
    TestResult kv(std::vector<ChildExitStatus> kids, int seq = 1)
    {
        KeyValuePairLogger k(&test, kids.data(), kids.size());
        // Needed before print(), as the keys it writes start with this prefix: "fixture_result",
        // "fixture_seq" and so on.
        k.make_key_prefix();
        k.print(seq);
        return k.result;
    }
};

// extra is the signal number for a crash or kill, and the code behind the message for an operating
// system error.
ChildExitStatus child(TestResult r, int extra = 0)
{
    ChildExitStatus c;
    c.result = r;
    c.extra = extra;
    c.end_time = 1;
    return c;
}

// Keeps the newline. With no newline in s, find() returns npos, npos + 1 wraps to 0 and the result
// is empty.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n') + 1); }

// A status line padded to 32 columns before its comment.
std::string status_line(std::string head, const std::string &comment)
{
    // The max keeps a longer head whole, since resize() would otherwise cut it. "ok   7 fixture"
    // has 14 characters and gets 18 blanks.
    head.resize(std::max<size_t>(head.size(), 32), ' ');
    return head + " # " + comment + "\n";
}

TEST_F(TapKv, TapStatusLines)
{
    use(OutputFormatTap, 0);
    struct Case {
        const char *name;
        std::vector<ChildExitStatus> kids;
        int quality;
        std::string line;
    };
    // The sequence number is right-aligned in three columns, so 7 has three blanks before it and
    // 12 has two.
    const std::string fail = "not ok   7 fixture", ok = "ok   7 fixture";
    // Among the children one bad status is enough, even after a pass, as in "crash". A signal
    // death reads "Killed:" with or without an explicit kill, and just a core dump is worded
    // differently. The quality note ends in a blank that stays when no reason follows it. A skip
    // counts as "ok", and without a skip record its reason is reported as unknown.
    const Case cases[] = {
        { "pass", { child(TestPassed) }, QualityProduction, "ok   7 fixture\n" },
        { "beta pass", { child(TestPassed) }, QualityBeta, status_line(ok, "(beta test) ") },
        { "alpha fail", { child(TestFailed) }, QualityAlpha, status_line(fail, "(alpha test) ") },
        { "fail", { child(TestFailed) }, QualityProduction, "not ok   7 fixture\n" },
        { "crash", { child(TestPassed), child(TestCrashed, SIGSEGV) }, QualityProduction,
          status_line(fail, std::string("Killed: ") + strsignal(SIGSEGV)) },
        { "core dump", { child(TestCoreDumped, SIGABRT) }, QualityProduction,
          status_line(fail, std::string("Core Dumped: ") + strsignal(SIGABRT)) },
        { "killed", { child(TestKilled, SIGKILL) }, QualityProduction,
          status_line(fail, std::string("Killed: ") + strsignal(SIGKILL)) },
        { "os error", { child(TestOperatingSystemError, 73) }, QualityProduction,
          status_line(fail, "Operating system error: can't create (user) output file") },
        { "timeout", { child(TestTimedOut) }, QualityProduction, status_line(fail, "timed out") },
        { "interrupted", { child(TestInterrupted) }, QualityProduction, status_line(fail, "Interrupted") },
        { "skip without a record", { child(TestSkipped) }, QualityBeta,
          status_line(ok, "(beta test) SKIP(Unknown: check main thread message for details or use -vv option for "
                          "more info)") },
    };
    for (const Case &c : cases) {
        reset_outputs();
        test.quality_level = c.quality;
        tap(c.kids, 7);
        // Failures go on with a block of details, so just the status line is compared here.
        EXPECT_EQ(first_line(log_text()), c.line) << c.name;
    }
    test.quality_level = QualityProduction;

    // Every worker skipped while the children passed.
    reset_outputs();
    // Worker states can also turn passing children into a skip. The states are put back
    // afterwards, as the next print depends on them.
    for (int i = 0; i < 4; ++i)
        app->thread_data[i].thread_state = thread_skipped;
    EXPECT_EQ(tap({ child(TestPassed), child(TestPassed) }), TestSkipped);
    EXPECT_EQ(log_text(), status_line("ok   1 fixture", "SKIP(Runtime: All CPUs skipped while executing "
                                                          "'test_run()' function, check log for details)"));
    for (int i = 0; i < 4; ++i)
        app->thread_data[i].thread_state = thread_succeeded;

    // A long status line gets no padding.
    reset_outputs();
    test.quality_level = QualityBeta;
    // With "ok  12 " in front the head has 39 characters, past the 32 columns, so one blank is
    // left before the comment sign.
    test.id = "a_test_id_long_enough_to_pass_32";
    tap({ child(TestPassed) }, 12);
    EXPECT_EQ(log_text(), "ok  12 a_test_id_long_enough_to_pass_32 # (beta test) \n");
}

TEST_F(TapKv, TapPassingTestHasNoBlockAndLevels)
{
    use(OutputFormatTap, 0);
    tap({ child(TestPassed), child(TestPassed) });
    EXPECT_EQ(log_text(), "ok   1 fixture\n");
    EXPECT_EQ(progress_text(), "") << "a pass is level 1";

    reset_outputs();
    // A crash is a failure and needs no verbosity to reach the progress stream.
    tap({ child(TestCrashed, SIGSEGV) });
    EXPECT_EQ(first_line(progress_text()), first_line(log_text())) << "failures show at verbosity 0";
}

TEST_F(TapKv, TapSkipFromMainThreadRecord)
{
    use(OutputFormatTap, 0);
    // The record supplies the category and the text that otherwise read Unknown, and printing
    // removes it from the main thread's stream.
    log_skip(-1, CpuNotSupportedSkipCategory, "needs AMX");
    EXPECT_EQ(tap({ child(TestSkipped) }), TestSkipped);
    EXPECT_EQ(log_text(), status_line("ok   1 fixture", "SKIP(CpuNotSupported : needs AMX)"))
        << "a stream of only skips gives no main-thread section";
    EXPECT_TRUE(records(-1).empty());
}

TEST_F(TapKv, TapSkipReasonStaysOnTheStatusLine)
{
    use(OutputFormatTap, 0);
    // The line break must become a blank. Kept as it is, the second half would start a line of its
    // own and a TAP reader would take "not ok 2 other" for another test's result.
    log_skip(-1, DeviceNotFoundSkipCategory, "first\nnot ok 2 other");
    EXPECT_EQ(tap({ child(TestSkipped) }), TestSkipped);
    EXPECT_EQ(log_text(), status_line("ok   1 fixture", "SKIP(DeviceNotFound : first not ok 2 other)"));
}

TEST_F(TapKv, TapFailingWorkerBlock)
{
    use(OutputFormatTap, 0);
    // The entry is found by package number, and all four records are in package 0. TAP prints the
    // PPIN with 16 hex digits.
    app->package_ppins.push_back({ 0, 0xabc });
    shmem()->cpu_info_array[1].microcode = 0xa0011d1;
    // Type 1 is shown as "p"; with 0 the core_type field is left out of the line.
    shmem()->cpu_info_array[1].core_type = 1;
    shmem()->cpu_info_array[1].thread = 0;
    shmem()->cpu_info_array[1].module = 3;
    // The three messages cover three layouts: a one-line text is quoted with its apostrophe
    // doubled, a text with a line break becomes a literal block, and a Context record goes into
    // braces. The log takes all three at verbosity 0, since verbosity limits what goes to the
    // progress stream.
    message(1, LogLevelError, "E> it's wrong");
    message(1, LogLevelInfo, "I> two\nlines");
    message(1, LogLevelDebug, "D> debug", Context);
    fail_worker(1, 1000 + 2500000, 42);
    // Both children passed; the failure comes from the worker's state.
    EXPECT_EQ(tap({ child(TestPassed), child(TestPassed) }), TestFailed);

    std::string log = log_text();
    std::string expected_head = "not ok   1 fixture\n ---\n  info: {version: ";
    ASSERT_EQ(log.substr(0, expected_head.size()), expected_head) << log;
    size_t fail = log.find("}\n  fail: { cpu-mask: ");
    // The version and the contents of the fail line are not fixed, so they are skipped. The search
    // from fail + 2 starts on the fail line itself, after the brace and its newline, and rest
    // begins on the line below.
    ASSERT_NE(fail, std::string::npos) << log;
    std::string rest = log.substr(log.find('\n', fail + 2) + 1);
    EXPECT_EQ(rest,
              "  Thread 1 on CPU 11 (pkg 0, core 1, thr 0, numa 0, module 3, core_type: p, family/model/stepping "
              "19-01-02, microcode 0xa0011d1, PPIN 0000000000000abc):\n"
              "  - failed: { time: " + format_duration(2500000, 0) + ", loop-count: 42 }\n"
              "   - 'E> it''s wrong'\n"
              "  - |\n    I> two\n    lines\n"
              "  - context: { D> debug }\n"
              " ---\n");

    // Verbosity 0: the header line and the error only, in a block of its own.
    std::string progress = progress_text();
    // rfind() with position 0 can match just at the start, so this asks whether the text begins
    // with the head.
    EXPECT_EQ(progress.rfind(expected_head, 0), 0u) << progress;
    EXPECT_NE(progress.find("  Thread 1 on CPU 11 (pkg 0,"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("failed: {"), std::string::npos) << progress;
    EXPECT_NE(progress.find("   - 'E> it''s wrong'\n"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("two"), std::string::npos) << progress;
    EXPECT_EQ(progress.substr(progress.size() - 5), " ---\n");
    EXPECT_TRUE(records(1).empty()) << "printed streams are emptied";
}

TEST_F(TapKv, TapThreadSectionsAndVerbosity)
{
    use(OutputFormatTap, 3);
    // -2 is the main thread of slice 1, which the output calls "Main thread 1". At verbosity 3 the
    // silent main thread of slice 0 gets its heading too.
    message(-2, LogLevelWarning, "W> slice one");
    app->thread_data[2].worker.loop_count = 17;
    tap({ child(TestPassed), child(TestPassed) });
    std::string log = log_text();
    EXPECT_NE(log.find("  Main thread:\n  Main thread 1:\n   - 'W> slice one'\n"), std::string::npos) << log;
    // Above verbosity 2 every worker has a section, with its loop count.
    EXPECT_NE(log.find("  Thread 2 on CPU 12 (pkg 0, core 2, thr 0, numa 0, module 0, family/model/stepping "
                       "19-01-02, microcode N/A, PPIN N/A):\n  - loop-count: 17\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("  Thread 0 on CPU 10 "), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 5), " ---\n");

    // Verbosity 2: silent passing threads get no section, no block at all.
    reset_outputs();
    use(OutputFormatTap, 2);
    // The record was used up by the first print, so nothing is left to report and the block goes
    // away as a whole.
    tap({ child(TestPassed), child(TestPassed) });
    EXPECT_EQ(log_text(), "ok   1 fixture\n");

    reset_outputs();
    message(-2, LogLevelWarning, "W> slice one");
    tap({ child(TestPassed), child(TestPassed) });
    log = log_text();
    // The message opens a block again, but with a section for its own thread alone: slice 0 and
    // the workers are silent.
    EXPECT_EQ(log.find("  Main thread:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("}\n  Main thread 1:\n   - 'W> slice one'\n ---\n"), std::string::npos) << log;
}

TEST_F(TapKv, TapTimedOutMarksStuckWorkers)
{
    use(OutputFormatTap, 0);
    // Thread 3 belongs to slice 1, whose child timed out. A worker still in the running state then
    // is reported as stuck: the logger adds an error message that the test did not queue, and
    // writes the fail line, though the worker is not marked as failed.
    app->thread_data[3].thread_state = thread_running;
    EXPECT_EQ(tap({ child(TestPassed), child(TestTimedOut) }), TestTimedOut);
    std::string log = log_text();
    EXPECT_EQ(first_line(log), status_line("not ok   1 fixture", "timed out"));
    EXPECT_NE(log.find("  fail: { cpu-mask: "), std::string::npos) << log;
    EXPECT_NE(log.find("  Thread 3 on CPU 13 "), std::string::npos) << log;
    EXPECT_NE(log.find("   - 'E> Thread is stuck'\n"), std::string::npos) << log;
}

TEST_F(TapKv, TestOptionsNoticeOnceAndStderrByVerbosity)
{
    use(OutputFormatTap, 0);
    stderr_capture_fd = memfd_create("capture", MFD_CLOEXEC);
    ASSERT_EQ(write(stderr_capture_fd, "oops\n", 5), 5);
    message(0, LogLevelWarning, "zlib.level: 42", TestOption);
    // TAP leaves the option values to the YAML output and prints this notice in their place, in
    // both the log and the progress stream.
    const char notice[] = "# One or more tests used test options. Logging only in YAML.\n";
    tap({ child(TestPassed), child(TestPassed) });
    std::string log = log_text(), progress = progress_text();
    EXPECT_NE(log.find(notice), std::string::npos) << log;
    // Equal first and last positions mean the notice appears once.
    EXPECT_EQ(log.find(notice), log.rfind(notice));
    EXPECT_NE(progress.find(notice), std::string::npos) << progress;
    EXPECT_EQ(log.find("oops"), std::string::npos) << log;
    EXPECT_EQ(file_bytes(stderr_capture_fd), "") << "verbosity 0 still empties the capture";

    reset_outputs();
    use(OutputFormatTap, 1);
    ASSERT_EQ(write(stderr_capture_fd, "oops\n", 5), 5);
    // Both the capture and the option record must be supplied again, as the first print emptied
    // them. tap() builds a new logger, so the memory that the notice was shown has to outlast the
    // logger object.
    message(0, LogLevelWarning, "zlib.level: 42", TestOption);
    tap({ child(TestPassed), child(TestPassed) });
    log = log_text();
    EXPECT_EQ(log.find(notice), std::string::npos) << "only once in the run\n" << log;
    EXPECT_NE(log.find("  stderr messages: |\n    oops\n"), std::string::npos) << log;
    EXPECT_EQ(file_bytes(stderr_capture_fd), "");
}

// ---- key-value -----------------------------------------------------------

TEST_F(TapKv, KvPassingTest)
{
    use(OutputFormatKeyValue, 0);
    test.quality_level = QualityBeta;
    // The progress stream gets the result line alone, while the log goes on with the details. The
    // pass count is 4, one per worker, not one per child.
    kv({ child(TestPassed), child(TestPassed) }, 3);
    EXPECT_EQ(progress_text(), "fixture_result = pass\n");
    std::string log = log_text();
    std::string expected = "fixture_result = pass\nfixture_seq = 3\nfixture_quality = beta\n"
                           "fixture_description = A fixture\nfixture_pass_count = 4\nfixture_virtualized = ";
    EXPECT_EQ(log.substr(0, expected.size()), expected) << log;
    // Whether the machine is virtual depends on where the test runs, so both answers are accepted.
    EXPECT_TRUE(log.substr(expected.size()) == "yes\n" || log.substr(expected.size()) == "no\n") << log;
    EXPECT_EQ(file_bytes(log_file_fd).rfind("[", 0), 0u) << "the log lines carry time stamps";
}

TEST_F(TapKv, KvResultKinds)
{
    use(OutputFormatKeyValue, 0);
    struct Case {
        const char *name;
        std::vector<ChildExitStatus> kids;
        const char *result;
        bool fail_keys;
    };
    // A failure known just from the child's status counts against the whole test: 0 passes and
    // 100.0 percent, although the four workers still stand as succeeded. The fail mask is then
    // empty and there is no earliest failure time to give. An interrupted test also reads "fail"
    // but gets none of the failure statistics.
    const Case cases[] = {
        { "fail", { child(TestFailed) }, "fail", true },
        { "crash", { child(TestCrashed, SIGSEGV) }, "fail", true },
        { "core dump", { child(TestCoreDumped, SIGABRT) }, "fail", true },
        { "os error", { child(TestOperatingSystemError, 71) }, "fail", true },
        { "timeout", { child(TestTimedOut) }, "fail", true },
        { "interrupted", { child(TestInterrupted) }, "fail", false },
    };
    for (const Case &c : cases) {
        reset_outputs();
        kv(c.kids);
        std::string log = log_text();
        EXPECT_EQ(first_line(log), std::string("fixture_result = ") + c.result + "\n") << c.name;
        EXPECT_EQ(log.find("fixture_skip_category"), std::string::npos) << c.name;
        if (c.fail_keys) {
            EXPECT_NE(log.find("fixture_pass_count = 0\n"), std::string::npos) << c.name << log;
            EXPECT_NE(log.find("fixture_fail_percent = 100.0\nfixture_random_generator_state = "), std::string::npos)
                << c.name << log;
            EXPECT_NE(log.find("\nfixture_fail_mask = \n"), std::string::npos) << "no thread failed\n" << log;
            EXPECT_EQ(log.find("earliest_fail_time"), std::string::npos) << c.name << log;
        } else {
            EXPECT_EQ(log.find("fail_percent"), std::string::npos) << c.name << log;
        }
    }
}

TEST_F(TapKv, KvFailingWorkerBlock)
{
    use(OutputFormatKeyValue, 0);
    shmem()->cpu_info_array[3].microcode = 0x10;
    shmem()->cpu_info_array[3].thread = 0;
    app->package_ppins.push_back({ 0, 0xfeed });
    message(3, LogLevelError, "E> mismatch");
    message(3, LogLevelInfo, "I> detail");
    // One worker of four fails, which gives a pass count of 3 and 25.0 percent. As the sole
    // failure its time is also the earliest one.
    fail_worker(3, 1000 + 1500000, 9);
    EXPECT_EQ(kv({ child(TestPassed), child(TestPassed) }), TestFailed);
    std::string log = log_text();
    EXPECT_NE(log.find("fixture_pass_count = 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture_fail_percent = 25.0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture_earliest_fail_time = " + format_duration(1500000, 0) + "\n"), std::string::npos) << log;
    // Here the PPIN is written as 0xfeed, without the zero padding TAP uses, and the info message
    // is present since the log is not limited by verbosity.
    std::string block = "fixture_thread_3_fail_time = " + format_duration(1500000, 0) + "\n"
                        "fixture_thread_3_loop_count = 9\n"
                        "fixture_messages_thread_3_cpu = 13\n"
                        "fixture_messages_thread_3_family_model_stepping = 19-01-02\n"
                        "fixture_messages_thread_3_topology = phys 0, core 3, thr 0\n"
                        "fixture_messages_thread_3_microcode = 0x10\n"
                        "fixture_messages_thread_3_ppin = 0xfeed\n"
                        "fixture_messages_thread_3 = \\\n"
                        "   - 'E> mismatch'\n"
                        "   - 'I> detail'\n";
    // Guards the subtraction below: with a shorter log the unsigned difference would wrap and
    // substr() would throw.
    ASSERT_GE(log.size(), block.size());
    EXPECT_EQ(log.substr(log.size() - block.size()), block) << log;

    // The directly written lines of the log share one time stamp.
    std::string raw = file_bytes(log_file_fd);
    size_t a = raw.find("fixture_thread_3_fail_time"), b = raw.find("fixture_messages_thread_3_cpu");
    // The 15 characters in front of a key are its time stamp. The raw file is needed here, as
    // log_text() strips them.
    EXPECT_EQ(raw.substr(a - 15, 15), raw.substr(b - 15, 15));

    // Progress at verbosity 0: bare ids, the error message only.
    std::string progress = progress_text();
    // The thread's block follows the result line directly: sequence number, quality and counts
    // stay in the log.
    EXPECT_NE(progress.find("fixture_result = fail\nfixture_thread_3_fail_time = "), std::string::npos) << progress;
    EXPECT_NE(progress.find("fixture_messages_thread_3 = \\\n   - 'E> mismatch'\n"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("detail"), std::string::npos) << progress;
}

TEST_F(TapKv, KvMainThreadsAndQuietWorkers)
{
    use(OutputFormatKeyValue, 2);
    // Slice 0 writes its key without a number and slice 1 adds _1, so a run with one slice has a
    // plain "mainthread" key.
    message(-1, LogLevelWarning, "W> zero");
    message(-2, LogLevelWarning, "W> one");
    kv({ child(TestPassed), child(TestPassed) });
    std::string log = log_text();
    EXPECT_NE(log.find("fixture_messages_mainthread = \\\n   - 'W> zero'\nfixture_messages_mainthread_1 = \\\n   - 'W> one'\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("_thread_"), std::string::npos) << "silent passing workers get no block\n" << log;

    reset_outputs();
    // Above verbosity 2 silent passing workers are listed as well. Values that are not known leave
    // the key with nothing after the equals sign, and the messages key is written even when no
    // message follows, straight before the next thread's block.
    use(OutputFormatKeyValue, 3);
    app->thread_data[0].worker.loop_count = 5;
    kv({ child(TestPassed), child(TestPassed) });
    log = log_text();
    EXPECT_NE(log.find("fixture_thread_0_loop_count = 5\nfixture_messages_thread_0_cpu = 10\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("fixture_messages_thread_0_microcode =\nfixture_messages_thread_0_ppin =\n"
                       "fixture_messages_thread_0 = \\\nfixture_thread_1_loop_count"),
              std::string::npos)
        << log;
}

TEST_F(TapKv, KvSkips)
{
    // Verbosity -1 silences the progress stream even for the result line, while the log is written
    // in full.
    use(OutputFormatKeyValue, -1);
    log_skip(-1, OSResourceIssueSkipCategory, "no /dev/kvm: it's gone");
    EXPECT_EQ(kv({ child(TestSkipped) }), TestSkipped);
    std::string log = log_text();
    EXPECT_EQ(log.substr(0, log.find("fixture_seq")),
              "fixture_result = skip\nfixture_skip_category = OSResourceIssue\n"
              "fixture_skip_reason = 'no /dev/kvm: it''s gone'\n")
        << log;
    EXPECT_EQ(progress_text(), "") << "verbosity -1 shows nothing";

    reset_outputs();
    use(OutputFormatKeyValue, 0);
    // A reason with a line break is written as an indented literal block, whereas the one-line
    // reason above was quoted with its apostrophe doubled.
    log_skip(-1, OSResourceIssueSkipCategory, "two\nlines");
    kv({ child(TestSkipped) });
    EXPECT_EQ(progress_text(), "fixture_result = skip\nfixture_skip_category = OSResourceIssue\n"
                               "fixture_skip_reason = \n - |\n    two\n    lines\n");

    reset_outputs();
    // No new skip record is queued, and the earlier one was used up by its print, so category and
    // reason fall back to Unknown.
    kv({ child(TestSkipped) });
    log = log_text();
    EXPECT_NE(log.find("fixture_skip_category = Unknown\nfixture_skip_reason = Unknown, check main thread message "
                       "for details or use -vv option for more info\n"),
              std::string::npos)
        << log;
}

TEST_F(TapKv, KvCapturedStderr)
{
    use(OutputFormatKeyValue, 1);
    stderr_capture_fd = memfd_create("capture", MFD_CLOEXEC);
    ASSERT_EQ(write(stderr_capture_fd, "oops\n", 5), 5);
    kv({ child(TestPassed), child(TestPassed) });
    // Read raw to show where the stamp goes: in front of the key, but not in front of the captured
    // text below it.
    std::string raw = file_bytes(log_file_fd);
    EXPECT_NE(raw.find("] fixture_strerr = \\\n    oops\n"), std::string::npos) << raw;
    EXPECT_NE(progress_text().find("\nfixture_strerr = \\\n    oops\n"), std::string::npos) << progress_text();
    // Printing empties the capture, so the text is not repeated under the next test.
    EXPECT_EQ(file_bytes(stderr_capture_fd), "");
}

} // namespace
