/*
 * Feeds made-up child results, worker states and log messages to the TAP logger and compares the
 * text it prints with exact expectations. A test first picks a verbosity with use(), then fills
 * the per-thread records, and tap() combines them with the child results into one verdict and
 * prints it. log_text() and progress_text() read back the two outputs, which differ in detail at
 * low verbosity. Printing consumes the message streams, and a test that prints more than once
 * calls reset_outputs() in between so that old text cannot satisfy a later check.
 */
#include "logger_fixture.h"

#include <signal.h>

namespace {

// One bad child is enough to fail the test: the crash case has a passing child first and still
// gives "not ok". The second argument of child() is a signal number or an exit status, which the
// status line turns into words. Signal names are built with strsignal() because their wording
// depends on the C library.
TEST_F(TapKv, TapStatusLines)
{
    use(OutputFormatTap, 0);
    struct Case {
        const char *name;
        std::vector<ChildExitStatus> kids;
        int quality;
        std::string line;
    };
    const std::string fail = "not ok   7 fixture", ok = "ok   7 fixture";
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
        // Only the first line is compared, since a failing result can be followed by a detail
        // block. The case name identifies the row that broke.
        EXPECT_EQ(first_line(log_text()), c.line) << c.name;
    }
    // The quality tag would otherwise show up in the exact comparison for the skipped workers
    // below.
    test.quality_level = QualityProduction;

    // Every worker skipped while the children passed.
    reset_outputs();
    for (int i = 0; i < 4; ++i)
        app->thread_data[i].thread_state = thread_skipped;
    // The worker states outweigh the children here: both children passed, yet the verdict is a
    // skip because no worker did any work.
    EXPECT_EQ(tap({ child(TestPassed), child(TestPassed) }), TestSkipped);
    EXPECT_EQ(log_text(), status_line("ok   1 fixture", "SKIP(Runtime: All CPUs skipped while executing "
                                                          "'test_run()' function, check log for details)"));
    // Put back so that the next check sees an ordinary pass and not another skip.
    for (int i = 0; i < 4; ++i)
        app->thread_data[i].thread_state = thread_succeeded;

    // A long status line gets no padding.
    reset_outputs();
    test.quality_level = QualityBeta;
    test.id = "a_test_id_long_enough_to_pass_32";
    // The number is right-aligned: 7 follows "ok" after three spaces and 12 after two, so the test
    // id starts in the same column.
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
    tap({ child(TestCrashed, SIGSEGV) });
    // The failure line must be the same in both outputs, whereas the pass above reached the log
    // alone.
    EXPECT_EQ(first_line(progress_text()), first_line(log_text())) << "failures show at verbosity 0";
}

// A skip logged on record -1 supplies both the category and the reason in the status line. The
// record is used up by that, even though it gets no section of its own.
TEST_F(TapKv, TapSkipFromMainThreadRecord)
{
    use(OutputFormatTap, 0);
    log_skip(-1, CpuNotSupportedSkipCategory, "needs AMX");
    EXPECT_EQ(tap({ child(TestSkipped) }), TestSkipped);
    EXPECT_EQ(log_text(), status_line("ok   1 fixture", "SKIP(CpuNotSupported : needs AMX)"))
        << "a stream of only skips gives no main-thread section";
    EXPECT_TRUE(records(-1).empty());
}

// TAP is read line by line, so a newline inside the reason would let its second half pass for the
// result of test 2. The logger joins the parts with a space to keep the reason on one line.
TEST_F(TapKv, TapSkipReasonStaysOnTheStatusLine)
{
    use(OutputFormatTap, 0);
    log_skip(-1, DeviceNotFoundSkipCategory, "first\nnot ok 2 other");
    EXPECT_EQ(tap({ child(TestSkipped) }), TestSkipped);
    EXPECT_EQ(log_text(), status_line("ok   1 fixture", "SKIP(DeviceNotFound : first not ok 2 other)"));
}

TEST_F(TapKv, TapFailingWorkerBlock)
{
    use(OutputFormatTap, 0);
    // Gives package 0 a PPIN, which the thread header prints padded to 16 hex digits: 0xabc
    // becomes 0000000000000abc.
    app->package_ppins.push_back({ 0, 0xabc });
    shmem()->cpu_info_array[1].microcode = 0xa0011d1;
    shmem()->cpu_info_array[1].core_type = 1;
    shmem()->cpu_info_array[1].thread = 0;
    shmem()->cpu_info_array[1].module = 3;
    // The three messages cover three renderings: a single line is quoted with its apostrophe
    // doubled as YAML requires, text with a newline becomes a "|" block, and a Context message
    // goes into the context braces.
    message(1, LogLevelError, "E> it's wrong");
    message(1, LogLevelInfo, "I> two\nlines");
    message(1, LogLevelDebug, "D> debug", Context);
    // The block reports 2500000 out of 1000 + 2500000, so the failure time is shown relative to a
    // start of 1000.
    fail_worker(1, 1000 + 2500000, 42);
    // Both children passed; the failed worker record alone turns the verdict into a failure.
    EXPECT_EQ(tap({ child(TestPassed), child(TestPassed) }), TestFailed);

    std::string log = log_text();
    std::string expected_head = "not ok   1 fixture\n ---\n  info: {version: ";
    ASSERT_EQ(log.substr(0, expected_head.size()), expected_head) << log;
    size_t fail = log.find("}\n  fail: { cpu-mask: ");
    ASSERT_NE(fail, std::string::npos) << log;
    // The version and the fail line vary, so the exact comparison starts after them. The match
    // begins at "}" and the newline follows at fail + 1, so searching from fail + 2 finds the end
    // of the fail line itself.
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
    // rfind() with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(progress.rfind(expected_head, 0), 0u) << progress;
    EXPECT_NE(progress.find("  Thread 1 on CPU 11 (pkg 0,"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("failed: {"), std::string::npos) << progress;
    EXPECT_NE(progress.find("   - 'E> it''s wrong'\n"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("two"), std::string::npos) << progress;
    EXPECT_EQ(progress.substr(progress.size() - 5), " ---\n");
    EXPECT_TRUE(records(1).empty()) << "printed streams are emptied";
}

// Record -2 prints as "Main thread 1", next to the plain "Main thread" of record -1. At verbosity
// 3 both headings appear although only one has a message; at verbosity 2 a section needs something
// to show.
TEST_F(TapKv, TapThreadSectionsAndVerbosity)
{
    use(OutputFormatTap, 3);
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
    tap({ child(TestPassed), child(TestPassed) });
    EXPECT_EQ(log_text(), "ok   1 fixture\n");

    reset_outputs();
    message(-2, LogLevelWarning, "W> slice one");
    tap({ child(TestPassed), child(TestPassed) });
    log = log_text();
    EXPECT_EQ(log.find("  Main thread:\n"), std::string::npos) << log;
    // The match runs from the closing brace of the info line to the end marker, which proves that
    // the silent workers add nothing between or after.
    EXPECT_NE(log.find("}\n  Main thread 1:\n   - 'W> slice one'\n ---\n"), std::string::npos) << log;
}

// Worker 3 is left in the running state when a child times out. The test logs no message itself,
// so the "Thread is stuck" error has to come from the logger.
TEST_F(TapKv, TapTimedOutMarksStuckWorkers)
{
    use(OutputFormatTap, 0);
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
    // An in-memory file takes the place of the captured stderr, so the test can both fill it and
    // see whether the logger emptied it.
    stderr_capture_fd.reset(memfd_create("capture", MFD_CLOEXEC));
    ASSERT_EQ(write(stderr_capture_fd.get(), "oops\n", 5), 5);
    message(0, LogLevelWarning, "zlib.level: 42", TestOption);
    const char notice[] = "# One or more tests used test options. Logging only in YAML.\n";
    tap({ child(TestPassed), child(TestPassed) });
    std::string log = log_text(), progress = progress_text();
    EXPECT_NE(log.find(notice), std::string::npos) << log;
    // The first and the last match being at the same place means that the notice occurs exactly
    // once.
    EXPECT_EQ(log.find(notice), log.rfind(notice));
    EXPECT_NE(progress.find(notice), std::string::npos) << progress;
    EXPECT_EQ(log.find("oops"), std::string::npos) << log;
    EXPECT_EQ(file_bytes(stderr_capture_fd.get()), "") << "verbosity 0 still empties the capture";

    reset_outputs();
    use(OutputFormatTap, 1);
    ASSERT_EQ(write(stderr_capture_fd.get(), "oops\n", 5), 5);
    // The same kind of message again: reset_outputs() clears the text but not the memory that the
    // notice was given, so this second part depends on the first having run.
    message(0, LogLevelWarning, "zlib.level: 42", TestOption);
    tap({ child(TestPassed), child(TestPassed) });
    log = log_text();
    EXPECT_EQ(log.find(notice), std::string::npos) << "only once in the run\n" << log;
    EXPECT_NE(log.find("  stderr messages: |\n    oops\n"), std::string::npos) << log;
    EXPECT_EQ(file_bytes(stderr_capture_fd.get()), "");
}

// ---- key-value -----------------------------------------------------------

} // namespace
