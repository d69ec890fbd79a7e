/*
 * Checks the logger's key-value output. The tests choose format and verbosity with use(), prepare
 * messages, worker state or captured output, and then call kv() with chosen child exit statuses.
 * The outcome is read from two places: the log file, whose lines carry time stamps, and the
 * progress output, whose detail depends on the verbosity. Tests that log more than once call
 * reset_outputs() in between, so that the text they check comes from the latest run alone.
 */
#include "logger_fixture.h"

#include <signal.h>

namespace {

TEST_F(TapKv, KvPassingTest)
{
    use(OutputFormatKeyValue, 0);
    test.quality_level = QualityBeta;
    // The 3 comes out as fixture_seq. Two passing children still give a pass count of 4, because
    // threads are counted and not children.
    kv({ child(TestPassed), child(TestPassed) }, 3);
    EXPECT_EQ(progress_text(), "fixture_result = pass\n");
    std::string log = log_text();
    std::string expected = "fixture_result = pass\nfixture_seq = 3\nfixture_quality = beta\n"
                           "fixture_description = A fixture\nfixture_pass_count = 4\nfixture_virtualized = ";
    EXPECT_EQ(log.substr(0, expected.size()), expected) << log;
    // The last value depends on the machine that runs the test, so either word is accepted, but
    // nothing may follow it.
    EXPECT_TRUE(log.substr(expected.size()) == "yes\n" || log.substr(expected.size()) == "no\n") << log;
    // Reads the raw bytes because log_text() returns the lines without their stamps. rfind with
    // position 0 matches only at the very start.
    EXPECT_EQ(file_bytes(log_file_fd.get()).rfind("[", 0), 0u) << "the log lines carry time stamps";
}

TEST_F(TapKv, KvResultKinds)
{
    use(OutputFormatKeyValue, 0);
    struct Case {
        const char *name;
        std::vector<ChildExitStatus> kids;
        const char *result;
        // Whether the pass count and fail percentage are expected. An interrupted test also
        // reports "fail" but has no percentage.
        bool fail_keys;
    };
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
            // The child failed as a whole and no thread is marked as failed. All threads then
            // count as not passed, giving 0 and 100.0 percent, while the mask stays empty and
            // there is no earliest fail time.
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
    // The log must show a duration of 1500000, so the extra 1000 has to be taken off again before
    // printing. The 9 is the loop count.
    fail_worker(3, 1000 + 1500000, 9);
    // Both children passed, yet the failed worker alone turns the result into TestFailed. One
    // failing thread out of four leaves a pass count of 3 and gives 25.0 percent.
    EXPECT_EQ(kv({ child(TestPassed), child(TestPassed) }), TestFailed);
    std::string log = log_text();
    EXPECT_NE(log.find("fixture_pass_count = 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture_fail_percent = 25.0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture_earliest_fail_time = " + format_duration(1500000, 0) + "\n"), std::string::npos) << log;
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
    ASSERT_GE(log.size(), block.size());
    // Compares the tail of the log, so the failed thread's block has to come last, with its lines
    // in exactly this order.
    EXPECT_EQ(log.substr(log.size() - block.size()), block) << log;

    // The directly written lines of the log share one time stamp.
    std::string raw = file_bytes(log_file_fd.get());
    size_t a = raw.find("fixture_thread_3_fail_time"), b = raw.find("fixture_messages_thread_3_cpu");
    // Takes the 15 bytes just before each key, which belong to the stamp of its line.
    EXPECT_EQ(raw.substr(a - 15, 15), raw.substr(b - 15, 15));

    // Progress at verbosity 0: bare ids, the error message only.
    std::string progress = progress_text();
    // In the progress output the thread's block follows the result at once; the sequence number,
    // quality and description appear only in the log.
    EXPECT_NE(progress.find("fixture_result = fail\nfixture_thread_3_fail_time = "), std::string::npos) << progress;
    EXPECT_NE(progress.find("fixture_messages_thread_3 = \\\n   - 'E> mismatch'\n"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("detail"), std::string::npos) << progress;
}

TEST_F(TapKv, KvMainThreadsAndQuietWorkers)
{
    use(OutputFormatKeyValue, 2);
    // Main threads have negative numbers: -1 is printed as "mainthread" and -2 as "mainthread_1".
    message(-1, LogLevelWarning, "W> zero");
    message(-2, LogLevelWarning, "W> one");
    kv({ child(TestPassed), child(TestPassed) });
    std::string log = log_text();
    EXPECT_NE(log.find("fixture_messages_mainthread = \\\n   - 'W> zero'\nfixture_messages_mainthread_1 = \\\n   - 'W> one'\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("_thread_"), std::string::npos) << "silent passing workers get no block\n" << log;

    reset_outputs();
    // At verbosity 3 silent passing workers get a block too, which at 2 they did not.
    use(OutputFormatKeyValue, 3);
    app->thread_data[0].worker.loop_count = 5;
    kv({ child(TestPassed), child(TestPassed) });
    log = log_text();
    EXPECT_NE(log.find("fixture_thread_0_loop_count = 5\nfixture_messages_thread_0_cpu = 10\n"), std::string::npos)
        << log;
    // Values that are not known keep their key, with nothing after the equals sign. Thread 0 has
    // no messages, so its heading is followed directly by the block of thread 1.
    EXPECT_NE(log.find("fixture_messages_thread_0_microcode =\nfixture_messages_thread_0_ppin =\n"
                       "fixture_messages_thread_0 = \\\nfixture_thread_1_loop_count"),
              std::string::npos)
        << log;
}

TEST_F(TapKv, KvSkips)
{
    // Verbosity -1 silences the progress output only; the log still gets the full record.
    use(OutputFormatKeyValue, -1);
    // The apostrophe tests the quoting: inside the single-quoted reason it is doubled, so "it's"
    // becomes "it''s".
    log_skip(-1, OSResourceIssueSkipCategory, "no /dev/kvm: it's gone");
    EXPECT_EQ(kv({ child(TestSkipped) }), TestSkipped);
    std::string log = log_text();
    // Cutting at fixture_seq also checks the order: the skip keys stand between the result and the
    // sequence number.
    EXPECT_EQ(log.substr(0, log.find("fixture_seq")),
              "fixture_result = skip\nfixture_skip_category = OSResourceIssue\n"
              "fixture_skip_reason = 'no /dev/kvm: it''s gone'\n")
        << log;
    EXPECT_EQ(progress_text(), "") << "verbosity -1 shows nothing";

    reset_outputs();
    use(OutputFormatKeyValue, 0);
    // A reason with a line break is not quoted but written as a block, each of its lines indented
    // by four spaces.
    log_skip(-1, OSResourceIssueSkipCategory, "two\nlines");
    kv({ child(TestSkipped) });
    EXPECT_EQ(progress_text(), "fixture_result = skip\nfixture_skip_category = OSResourceIssue\n"
                               "fixture_skip_reason = \n - |\n    two\n    lines\n");

    reset_outputs();
    // Without a log_skip() call there is no category or reason to print, so both fall back to
    // "Unknown".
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
    // An in-memory file takes the place of the captured stderr, so the test can fill it directly.
    stderr_capture_fd.reset(memfd_create("capture", MFD_CLOEXEC));
    ASSERT_EQ(write(stderr_capture_fd.get(), "oops\n", 5), 5);
    kv({ child(TestPassed), child(TestPassed) });
    std::string raw = file_bytes(log_file_fd.get());
    // The "] " is the end of a time stamp: the heading line has one, while the captured text below
    // it is only indented.
    EXPECT_NE(raw.find("] fixture_strerr = \\\n    oops\n"), std::string::npos) << raw;
    EXPECT_NE(progress_text().find("\nfixture_strerr = \\\n    oops\n"), std::string::npos) << progress_text();
    // Logging must also empty the capture file, or the same text would still be there for a later
    // run.
    EXPECT_EQ(file_bytes(stderr_capture_fd.get()), "");
}

} // namespace
