/*
 * Checks how per-thread records and child exit statuses combine into one test result, and how that
 * result is worded as YAML, summaries and header text. The fixture prepares shared records for
 * four workers in two slices; a test edits them, builds the child statuses and hands these to a
 * logger, whose constructor derives the result at once. YAML tests call capture_yaml() before they
 * log or print, then read the streams back from memory files. Exit-code texts and command-line
 * quoting run without the fixture.
 */
#include "logging/report_texts.h"
#include "logging/results.h"
#include "logging/yaml_logger.h"
#include "logging_fixture.h"
#include "platform/platform.h"

#include <signal.h>
#include <sys/mman.h>

namespace {

class Results : public StreamBlockTest {
protected:
    TestDescriptor test = {};
    int saved_log = -1, saved_progress = -1;

    void SetUp() override
    {
        // The lines below already use the shared block, so the base setup has to run first.
        StreamBlockTest::SetUp();
        test.id = "fixture";
        test.description = "A fixture";
        test.quality_level = QualityProduction;
        use_four_records_in_two_slices();
        SharedMemory *s = shmem();
        for (int i = 0; i < 4; ++i) {
            cpu_info &ci = s->cpu_info_array[i];
            ci.numa_node = 0;
            for (int l = 0; l < 3; ++l) {
                ci.cache[l].size_data = ci.cache[l].size_instruction = -1;
                ci.cache[l].id = -1;
            }
        }
        saved_log = log_file_fd.get();
        saved_progress = progress_fd.get();
        s->settings.output_format = OutputFormatNone;
    }
    void TearDown() override
    {
        // A number that differs from the saved one was lent by capture_yaml(). It must be closed
        // before lend() below, after which get() returns the saved descriptor and the memory file
        // would stay open.
        if (log_file_fd.get() != saved_log)
            close(log_file_fd.get());
        if (progress_fd.get() != saved_progress)
            close(progress_fd.get());
        log_file_fd.lend(saved_log);
        progress_fd.lend(saved_progress);
        StreamBlockTest::TearDown();
    }

    // Sends the log and the progress stream to files of their own.
    void capture_yaml()
    {
        shmem()->settings.output_format = OutputFormatYaml;
        log_file_fd.lend(memfd_create("log", MFD_CLOEXEC));
        progress_fd.lend(memfd_create("progress", MFD_CLOEXEC));
    }
    std::string log_text() { return file_bytes(log_file_fd.get()); }
    std::string progress_text() { return file_bytes(progress_fd.get()); }
};

// extra holds the signal number for a crash and the exit code for an operating system error, as
// with SIGSEGV and 73 further down.
ChildExitStatus child(TestResult r, int extra = 0)
{
    ChildExitStatus c;
    c.result = r;
    c.extra = extra;
    c.end_time = 1;
    return c;
}

// A worker's failure outweighs passing children: with a time of 500 on worker 1 and two passed
// children, the result is TestFailed and the pass count 3. A failed, crashed, killed or timed-out
// child brings the count to 0, even beside a child that passed.
TEST_F(Results, Derivation)
{
    struct Case {
        const char *name;
        std::vector<ChildExitStatus> children;
        // 0 stands for no failure, -1 for a skip and a positive value for the time of the failure.
        std::vector<int64_t> failure_times;      // per worker
        std::vector<int> states;
        TestResult result;
        int pass_count;
        // True in the two rows whose only child skipped, one of which still ends as TestFailed
        // because a worker has a failure time of 7. It stays false when the workers themselves
        // skip under passing children.
        bool by_children;
    };
    const int S = thread_succeeded, K = thread_skipped;
    // Workers 0 and 1 belong to the first child, 2 and 3 to the second. A single child covers two
    // workers, hence the pass counts of 2 and 1 in its rows. In the last two rows the second child
    // decides, since a timeout and a kill both rank above a crash.
    const Case cases[] = {
        { "all pass", { child(TestPassed), child(TestPassed) }, { 0, 0, 0, 0 }, { S, S, S, S }, TestPassed, 4, false },
        { "one worker failed", { child(TestPassed), child(TestPassed) }, { 0, 500, 0, 0 }, { S, S, S, S },
          TestFailed, 3, false },
        { "every worker skipped", { child(TestPassed), child(TestPassed) }, { -1, -1, -1, -1 }, { K, K, K, K },
          TestSkipped, 4, false },
        { "skipped child and passing child", { child(TestSkipped), child(TestPassed) }, { 0, 0, 0, 0 },
          { 0, 0, S, S }, TestPassed, 4, false },
        { "single skipped child", { child(TestSkipped) }, { 0, 0, 0, 0 }, { 0, 0, 0, 0 }, TestSkipped, 2, true },
        { "skipped child, thread failed", { child(TestSkipped) }, { 7, 0, 0, 0 }, { 0, 0, 0, 0 }, TestFailed, 1, true },
        { "failed child", { child(TestFailed), child(TestPassed) }, { 0, 0, 0, 0 }, { S, S, S, S }, TestFailed, 0, false },
        { "crash and timeout", { child(TestCrashed, 11), child(TestTimedOut) }, { 0, 0, 0, 0 }, { S, S, S, S },
          TestTimedOut, 0, false },
        { "crash and killed", { child(TestCrashed, 11), child(TestKilled, 9) }, { 0, 0, 0, 0 }, { S, S, S, S },
          TestKilled, 0, false },
    };
    for (const Case &c : cases) {
        for (int i = 0; i < 4; ++i) {
            app->thread_data[i].failure_time = c.failure_times[i];
            app->thread_data[i].thread_state = c.states[i];
        }
        std::vector<ChildExitStatus> kids = c.children;
        LoggerBase b(&test, kids.data(), kids.size());
        EXPECT_EQ(b.result, c.result) << c.name;
        EXPECT_EQ(b.pass_count, c.pass_count) << c.name;
        EXPECT_EQ(b.skipped_by_children, c.by_children) << c.name;
    }
}

// The earliest failure is the smallest positive time over workers and main threads: 400 out of
// 900, 400 and 600. Records that did not fail hold 0 and must not win the comparison.
TEST_F(Results, EarliestFailureAndEqualWorstChild)
{
    app->thread_data[1].failure_time = 900;
    app->thread_data[3].failure_time = 400;
    app->main_thread_data[1].failure_time = 600;
    std::vector<ChildExitStatus> kids = { child(TestPassed), child(TestPassed) };
    LoggerBase b(&test, kids.data(), kids.size());
    EXPECT_EQ(b.earliest_fail, 400);

    std::vector<ChildExitStatus> crashes = { child(TestCrashed, 11), child(TestCrashed, 6) };
    LoggerBase c(&test, crashes.data(), crashes.size());
    EXPECT_EQ(c.worst_child.extra, 11) << "with equal results the first child's record wins";
}

// Building the logger has side effects when a child timed out: workers of that child that are
// still running are marked. Worker 0 gets the message, a failure time and a failing CPU. Worker 1
// had failed before, so it gets the message but keeps its 99.
TEST_F(Results, TimedOutMarksStuckThreads)
{
    shmem()->settings.output_format = OutputFormatYaml;
    app->thread_data[0].thread_state = thread_running;
    app->thread_data[1].thread_state = thread_running;
    app->thread_data[1].failure_time = 123;         // it had failed already
    app->thread_data[1].failing_cpu = 99;
    std::vector<ChildExitStatus> kids = { child(TestTimedOut), child(TestPassed) };
    LoggerBase b(&test, kids.data(), kids.size());
    EXPECT_EQ(b.result, TestTimedOut);
    EXPECT_EQ(b.pass_count, 0);
    ASSERT_EQ(records(0).size(), 1u);
    EXPECT_EQ(records(0)[0].body, "E> Thread is stuck");
    EXPECT_GT(app->thread_data[0].failure_time, 0);
    // The CPU is stored plus one, so a worker on CPU 10 gives 11.
    EXPECT_EQ(app->thread_data[0].failing_cpu, 1 + 10) << "the CPU the worker ran on";
    EXPECT_EQ(records(1).size(), 1u);
    EXPECT_EQ(app->thread_data[1].failing_cpu, 99);
    EXPECT_TRUE(records(2).empty());
}

// The level number picks the word: 2 is info, 0 is error. In plain text the leading newline is
// dropped, the first line becomes the text value and the others go under details after seven
// spaces. If the body opens with a key line, that key replaces text, the blank line disappears,
// and the lines keep their own two spaces after the seven, nine in all.
TEST_F(Results, StructuredMessageLayout)
{
    int fd = memfd_create("s", MFD_CLOEXEC);
    shmem()->settings.output_format = OutputFormatYaml;
    std::string body = "\nA\nB\nC";
    print_structured_message(fd, 2, body.size(), body.data());
    EXPECT_EQ(file_bytes(fd), "    - level: info\n      text: 'A'\n      details:\n       B\n       C\n");
    close(fd);

    fd = memfd_create("s", MFD_CLOEXEC);
    body = "data-miscompare:\n\n  type: uint8_t\n  offset: 3\n";
    print_structured_message(fd, 0, body.size(), body.data());
    EXPECT_EQ(file_bytes(fd), "    - level: error\n      data-miscompare:\n         type: uint8_t\n         offset: 3\n");
    close(fd);
}

// 63 and 79 lie just below and just above the codes 64 and 78, which have texts. The -1 becomes
// 4294967295 as uint32_t, so a lookup needs an upper bound as well.
TEST(ResultTexts, ExitCodesLevelsAndEscaping)
{
    struct Case { int code; const char *text; };
    const Case cases[] = {
        { 5, "the program is not installed." }, { 64, "command line usage error" }, { 71, "system error" },
        { 73, "can't create (user) output file" }, { 78, "configuration error" },
        { 204, "failed to perform an action due to memory shortage." },
        { 0, "unknown error" }, { 63, "unknown error" }, { 79, "unknown error" }, { 203, "unknown error" },
        { -1, "unknown error" },
    };
    for (const Case &c : cases)
        EXPECT_STREQ(exit_code_text(uint32_t(c.code)), c.text) << c.code;

    std::string scratch;
    EXPECT_EQ(yaml_escape_single_quoted(4, "it's", scratch), "it''s");
    std::string_view plain = "plain";
    // Text without a quote comes back as a view of the caller's own bytes, which comparing the
    // pointers proves. Such a result is valid only as long as that buffer.
    EXPECT_EQ(yaml_escape_single_quoted(plain.size(), plain.data(), scratch).data(), plain.data());
    EXPECT_EQ(yaml_escape_single_quoted(0, "", scratch), "");
}

TEST_F(Results, LineLevelAndFailSummary)
{
    std::vector<ChildExitStatus> kids = { child(TestTimedOut) };
    LoggerBase b(&test, kids.data(), kids.size());
    EXPECT_EQ(result_line_level(b), 0);
    EXPECT_TRUE(result_is_failure(b));
    std::string line = format_fail_summary(b);
    // A backward search from position 0 can match only at position 0, so this is a prefix test.
    EXPECT_EQ(line.rfind("  fail: { cpu-mask: ", 0), 0u) << line;
    EXPECT_NE(line.find("time-to-fail: null, seed: "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "}\n");

    // Both functions read result when called, so changing the field is enough. A skip has level 1
    // until fatal_skips moves it to level 0, where failures are.
    b.result = TestSkipped;
    EXPECT_EQ(result_line_level(b), 1);
    app->fatal_skips = true;
    EXPECT_EQ(result_line_level(b), 0);
    app->fatal_skips = false;
    b.result = TestInterrupted;
    EXPECT_FALSE(result_is_failure(b));
    EXPECT_EQ(format_fail_summary(b), "");
}

// The program's directory is dropped and arguments are quoted only where needed. An apostrophe in
// plain quotes closes the quote, adds an escaped apostrophe and opens the quote again. The lone
// byte \xe9 is escaped, while \xc3\xa9 is a valid UTF-8 pair and passes unquoted.
TEST(RunHeader, CommandLineQuoting)
{
    struct Case { std::vector<const char *> args; const char *text; };
    const Case cases[] = {
        { { "/usr/bin/velmora", "-e", "zstd" }, "velmora -e zstd" },
        { { "./velmora", "-o", "my log" }, "velmora -o 'my log'" },
        { { "velmora", "it's" }, "velmora 'it'\\''s'" },
        { { "velmora", "" }, "velmora ''" },
        { { "velmora", "tab\there" }, "velmora 'tab\there'" },
        // Control bytes would end the header line: escaped in the shell's $'' form.
        { { "velmora", "-O", "a=b\n--- \nnot ok 1" }, "velmora -O $'a=b\\n--- \\nnot ok 1'" },
        { { "velmora", "x\033[31m'\\\r\x7f\xe9\x01" }, "velmora $'x\\E[31m\\'\\\\\\r\\x7f\\xe9\\x01'" },
        { { "velmora", "\xc3\xa9" }, "velmora \xc3\xa9" },
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        EXPECT_EQ(command_line_text(int(argv.size()), argv.data()), c.text);
    }
}

// The second argument sets the detail: at 1 the text ends with the thread, at 2 it goes on with
// core type, family, model, stepping, microcode and ppin.
TEST_F(Results, CpuDescriptor)
{
    app->family = 25;
    app->model = 6;
    app->stepping = 1;
    cpu_info &ci = shmem()->cpu_info_array[1];
    ci.thread = 0;
    ci.module = 1;
    EXPECT_EQ(cpu_descriptor(11, 1, &ci), "{ logical: 11, package: 0, numa_node: 0, module: 1, core: 1, thread: 0 }");
    ci.die = 0;
    ci.core_type = 2;
    ci.microcode = 0xa0011d1;
    EXPECT_EQ(cpu_descriptor(11, 2, &ci),
              "{ logical: 11, package: 0, numa_node: 0, die: 0, module: 1, core: 1, thread: 0, core_type: e, "
              "family: 25, model: 0x6, stepping: 1, microcode: 0xa0011d1, ppin: null }");
    // The ppin is looked up by package on each call: once package 0 has an entry, null turns into
    // 16 zero-padded hex digits.
    app->package_ppins.push_back({ 0, 0x1234 });
    EXPECT_NE(cpu_descriptor(11, 2, &ci).find("ppin: \"0000000000001234\""), std::string::npos);
    app->package_ppins.clear();
    EXPECT_EQ(cpu_descriptor(77, 2, nullptr), "{ logical: 77 }");
}

TEST_F(Results, YamlRecordOfAFailingWorker)
{
    capture_yaml();
    app->current_test_starttime = 1000;
    thread_num = 1;
    log_message(1, "E> something went wrong: it's bad");
    thread_num = -1;
    app->thread_data[1].thread_state = thread_failed;
    app->thread_data[1].worker.loop_count_at_failure = 7;
    app->thread_data[1].failing_cpu = 11 + 1;
    std::vector<ChildExitStatus> kids = { child(TestPassed), child(TestPassed) };
    YamlLogger y(&test, kids.data(), kids.size());
    // print() empties the per-thread streams, so a check on their messages through records() has
    // to come before it.
    y.print();
    EXPECT_EQ(y.result, TestFailed);
    std::string log = log_text();
    for (const char *expected : {
             "  result: fail\n", "  fail: { cpu-mask: ", "  test-runtime: ", "  threads:\n", "  - thread: 1\n",
             "    id: { logical: 11, package: 0", "    state: failed\n", "    loop-count: 7\n", "    messages:\n",
             "    - { level: error, text: 'E> something went wrong: it''s bad' }\n" })
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin:\n" << log;
    EXPECT_EQ(log.find("  - thread: 0\n"), std::string::npos) << "a passing silent worker gets no section";
    EXPECT_EQ(log.find("  - thread: main"), std::string::npos);

    // At verbosity 0 the progress stream still shows the test, the failing
    // thread and its error.
    std::string progress = progress_text();
    EXPECT_NE(progress.find("- test: fixture\n"), std::string::npos) << progress;
    EXPECT_NE(progress.find("  - thread: 1\n"), std::string::npos) << progress;
    EXPECT_NE(progress.find("something went wrong"), std::string::npos) << progress;
    EXPECT_EQ(progress.find("state: failed"), std::string::npos) << progress;
    EXPECT_TRUE(records(1).empty()) << "printed streams are truncated";
}

TEST_F(Results, YamlRecordOfACrashAndAnOsError)
{
    capture_yaml();
    std::vector<ChildExitStatus> kids = { child(TestCrashed, SIGSEGV), child(TestPassed) };
    {
        // The inner scope ends this logger before its child array is replaced and the log emptied.
        YamlLogger y(&test, kids.data(), kids.size());
        y.print();
    }
    std::string log = log_text();
    EXPECT_NE(log.find("  result: crash\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  result-details: { crashed: true, core-dump: false, code: 11, reason: 'Segmentation fault' }"),
              std::string::npos) << log;
    EXPECT_NE(log.find("  - thread: main\n    runtime: "), std::string::npos) << log;
    EXPECT_NE(log.find("    resource-usage: { utime: "), std::string::npos) << log;

    ftruncate(log_file_fd.get(), 0);
    // Truncation leaves the file offset where it was. Without the seek, a plain write would start
    // there and leave zero bytes in front.
    lseek(log_file_fd.get(), 0, SEEK_SET);
    kids = { child(TestOperatingSystemError, 73) };
    YamlLogger y(&test, kids.data(), kids.size());
    y.print();
    log = log_text();
    EXPECT_NE(log.find("  result: operating system error\n"), std::string::npos) << log;
    EXPECT_NE(log.find("reason: 'Operating system error: can''t create (user) output file' }"), std::string::npos) << log;
}

// A skip logged for thread -1, the main thread, is lifted into the test's own skip-category and
// skip-reason. The category is printed without its SkipCategory ending.
TEST_F(Results, YamlSkipReasonFromMainThread)
{
    capture_yaml();
    log_skip(-1, OSResourceIssueSkipCategory, "Failed to open /dev/kvm: it's gone");
    std::vector<ChildExitStatus> kids = { child(TestSkipped) };
    YamlLogger y(&test, kids.data(), kids.size());
    y.print();
    EXPECT_EQ(y.result, TestSkipped);
    std::string log = log_text();
    EXPECT_NE(log.find("  result: skip\n  skip-category: OSResourceIssue\n  skip-reason: 'Failed to open /dev/kvm: it''s gone'\n"),
              std::string::npos) << log;
    EXPECT_EQ(log.find("  - thread: main"), std::string::npos) << "only skips: no main-thread section\n" << log;
}

} // namespace
