/*
 * Checks what the logging code writes, and to which stream, by swapping its global descriptors for
 * memfds and comparing the bytes that arrive. SetUp lends the slots a fresh log and progress file
 * and resets the shared state, such as the header state and the time of the last dot; a test then
 * picks verbosity and format through shmem() and calls the logger. That state is global, so
 * TearDown has to put the slots back before another test runs. The two tests of
 * logging_init_output call it in a forked child and learn the result from its exit status.
 */
#include "logging/yaml_logger.h"
#include "logging_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>

// The output descriptors point at memfds the test reads back.
class Output : public StreamBlockTest {
protected:
    int log = -1, progress = -1, tty = -1;
    std::string tmpdir;

    void SetUp() override
    {
        StreamBlockTest::SetUp();
        log = memfd_create("log", MFD_CLOEXEC);
        progress = memfd_create("progress", MFD_CLOEXEC);
        tty = memfd_create("tty", MFD_CLOEXEC);
        // Lent, not owned: the fixture keeps the duty to close the memfds, so a test that puts
        // another log in the slot leaves this one open for TearDown.
        log_file_fd.lend(log);
        progress_fd.lend(progress);
        // No terminal by default; a test that wants the indicator attaches a dup of tty.
        tty_fd.reset();
        progress_line_state = 0;
        delete_log_on_pass = false;
        tests_header_state = TestsHeaderState::not_written;
        last_dot_time = -1;
        // mkdtemp fills in the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/velmora-log-test-XXXXXX";
        tmpdir = mkdtemp(tmpl);
    }

    void TearDown() override
    {
        close(log);
        close(progress);
        close(tty);
        stderr_capture_fd.reset();
        log_file_fd.lend(-1);           // closes a log the test opened
        progress_fd.lend(1);
        tty_fd.reset();
        std::string cmd = "rm -rf '" + tmpdir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        StreamBlockTest::TearDown();
    }

    // Follows the TERM of the test run so that the expectations hold anywhere: "dumb" gives a
    // plain newline, while another value, or TERM unset, gives a carriage return and an erase to
    // the end of the line.
    static std::string clear_sequence()
    {
        const char *t = getenv("TERM");
        return t && strcmp(t, "dumb") == 0 ? "\n" : "\r\033[K";
    }

    // Skipping names with a leading dot also drops "." and "..". readdir promises no order, which
    // is harmless here because the callers expect at most one entry.
    std::vector<std::string> dir_entries()
    {
        std::vector<std::string> out;
        DIR *d = opendir(tmpdir.c_str());
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
        return out;
    }
};

TEST(FormatString, GrowsToTheExactLength)
{
    EXPECT_EQ(format_string("%s", ""), "");
    EXPECT_EQ(format_string("a%db", 5), "a5b");
    // The result is 1 + 1000 + 3 = 1004 characters. Comparing strlen with size() shows that the
    // terminator is not counted into the string.
    std::string big(1000, 'x');
    std::string r = format_string("<%s|%s>", big.c_str(), "y");
    EXPECT_EQ(r, "<" + big + "|y>");
    EXPECT_EQ(r.size(), 1004u);
    EXPECT_EQ(strlen(r.c_str()), r.size());
    EXPECT_EQ(format_string("%015d", 7), "000000000000007");
}

TEST(Iso8601, Forms)
{
    EXPECT_TRUE(std::regex_match(iso8601_now(0), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_TRUE(std::regex_match(iso8601_now(1), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    EXPECT_TRUE(std::regex_match(iso8601_now(3), std::regex(R"(\d{8}T\d{6}\.\d{6}Z)")));
}

TEST_F(Output, PrintfByLevelAndVerbosity)
{
    // on_progress is true where level <= verbosity: level 1 stays in the log at verbosity 0 and
    // reaches both streams at 1. At verbosity -1 even level 0 is held back.
    struct Case {
        int verbosity;
        int level;
        uint8_t format;
        int indent;
        bool on_progress;
    } cases[] = {
        { 0, 0, OutputFormatYaml, 0, true },
        { 0, 1, OutputFormatYaml, 0, false },
        { 1, 1, OutputFormatYaml, 2, true },
        { -1, 0, OutputFormatYaml, 0, false },
        { 3, 3, OutputFormatYaml, 4, true },
        { 2, 3, OutputFormatYaml, 0, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "verbosity " << c.verbosity << " level " << c.level);
        // ftruncate leaves the file offset where it was, so the seeks below are needed too;
        // without them the next write would leave a hole of zero bytes at the start.
        ASSERT_EQ(ftruncate(log, 0), 0);
        ASSERT_EQ(ftruncate(progress, 0), 0);
        lseek(log, 0, SEEK_SET);
        lseek(progress, 0, SEEK_SET);
        shmem()->settings.verbosity = int8_t(c.verbosity);
        shmem()->settings.output_format = c.format;
        shmem()->settings.output_yaml_indent = uint8_t(c.indent);
        logging_printf(c.level, "line %d\x1b\n", 1);
        std::string expected = std::string(size_t(c.indent), ' ') + "line 1?\n";
        EXPECT_EQ(file_bytes(log), expected);       // the log gets everything
        EXPECT_EQ(file_bytes(progress), c.on_progress ? expected : "");
    }
}

TEST_F(Output, TapLogLinesCarryRelativeTime)
{
    shmem()->settings.output_format = OutputFormatTap;
    logging_printf(0, "ok 1\n");
    logging_printf(0, "%s", "");                 // empty: nothing at all
    std::string l = file_bytes(log);
    // Only the log copy has the bracketed time, for example "[    0.012345] ok 1". The full match
    // also proves that the empty message added no line of its own.
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\[ {0,4}\d+\.\d{6}\] ok 1\n)"))) << l;
    EXPECT_EQ(file_bytes(progress), "ok 1\n");
}

TEST_F(Output, LogOnProgressStreamPrintsOnce)
{
    // Both slots now hold one descriptor. At verbosity 0 "a" qualifies for log and progress yet
    // must appear once; "b", at level 2, appears because the log side ignores verbosity.
    log_file_fd.lend(progress);
    shmem()->settings.verbosity = 0;
    logging_printf(0, "a\n");
    logging_printf(2, "b\n");
    EXPECT_EQ(file_bytes(progress), "a\nb\n");
}

TEST_F(Output, ProgressCopyClearsTheIndicatorLine)
{
    // tty_fd gets a descriptor of its own, since TearDown closes tty and resets tty_fd separately.
    tty_fd.reset(dup(tty));
    // Pretends a dot is on the terminal line, so the message must first wipe it and set the state
    // back to 0.
    progress_line_state = 1;
    shmem()->settings.verbosity = 1;
    logging_printf(1, "msg\n");
    EXPECT_EQ(file_bytes(tty), clear_sequence());
    EXPECT_EQ(progress_line_state, 0);
    EXPECT_EQ(file_bytes(progress), "msg\n");
}

TEST_F(Output, IndentedLines)
{
    shmem()->settings.output_yaml_indent = 1;
    // 4 and 8 are the byte counts of the prefix and the text. Indent 1 plus the four-space prefix
    // puts five spaces before each line, and the newline that ends the text opens a third, empty
    // line that is indented as well.
    write_indented_lines(log, 4, "    ", 8, "one\ntwo\n");
    EXPECT_EQ(file_bytes(log), "     one\n     two\n     \n");
    ASSERT_EQ(ftruncate(log, 0), 0);
    lseek(log, 0, SEEK_SET);
    // Empty text still produces one line: the indent of 1, then the prefix.
    write_indented_lines(log, 2, "- ", 0, "");
    EXPECT_EQ(file_bytes(log), " - \n");
}

TEST_F(Output, ExitLine)
{
    struct Case {
        int status;
        int verbosity;
        const char *line;
    } cases[] = {
        { 0, 0, "exit: pass\n" }, { 0, -1, "" },    { 1, 0, "exit: fail\n" },
        { 2, 0, "exit: invalid\n" }, { 3, 0, "exit: invalid\n" }, { 130, 0, "exit: interrupted\n" },
        { 1, -1, "" },
    };
    log_file_fd.lend(progress);     // no notice: the log is the progress stream
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_EQ(ftruncate(progress, 0), 0);
        lseek(progress, 0, SEEK_SET);
        shmem()->settings.verbosity = int8_t(c.verbosity);
        EXPECT_EQ(logging_print_exit(c.status), c.status);
        // the log side always writes; at verbosity -1 a pass is not printed at all
        std::string expected = c.line;
        // Replaces the table's empty line for status 1 at verbosity -1: a failure still arrives
        // through the log, which shares this stream.
        if (c.status != 0 && c.verbosity < 0)
            expected = std::string("exit: fail\n");
        EXPECT_EQ(file_bytes(progress), expected);
    }
}

TEST_F(Output, LogFileNoticeOnFailure)
{
    shmem()->settings.verbosity = 0;
    // The quote and the escape byte test the quoting: in YAML the quote is doubled and the escape
    // becomes '?'. The notice comes before the exit line.
    app->output_log = "/tmp/it's\x1b.yaml";
    logging_print_exit(1);
    EXPECT_EQ(file_bytes(progress), "log_file: '/tmp/it''s?.yaml'\nexit: fail\n");

    ASSERT_EQ(ftruncate(progress, 0), 0);
    lseek(progress, 0, SEEK_SET);
    shmem()->settings.output_format = OutputFormatTap;
    app->output_log = "x.log";
    print_log_file_notice();
    EXPECT_EQ(file_bytes(progress), "# More information logged to 'x.log'\n");

    ASSERT_EQ(ftruncate(progress, 0), 0);
    lseek(progress, 0, SEEK_SET);
    log_file_fd.lend(STDOUT_FILENO);        // no output format: the log is /dev/null
    print_log_file_notice();
    EXPECT_EQ(file_bytes(progress), "");
    app->output_log.clear();
}

TEST_F(Output, AutomaticLogNameIsDeletedAfterPass)
{
    shmem()->settings.verbosity = 0;
    struct Case {
        uint8_t format;
        const char *suffix;
    } cases[] = { { OutputFormatYaml, "yaml" }, { OutputFormatTap, "log" }, { OutputFormatKeyValue, "log" } };
    for (const Case &c : cases) {
        shmem()->settings.output_format = c.format;
        // A directory as output_log asks for a generated name; open_log_file() writes the chosen
        // path back into app->output_log.
        app->output_log = tmpdir;
        open_log_file();
        // program_invocation_name may contain a path, and only the part after its last slash goes
        // into the log's name.
        const char *slash = strrchr(program_invocation_name, '/');
        std::string base = slash ? slash + 1 : program_invocation_name;
        std::regex name(tmpdir + "/" + base + R"(-\d{8}T\d{6}\.\d{6}Z\.)" + c.suffix);
        EXPECT_TRUE(std::regex_match(app->output_log, name)) << app->output_log;
        EXPECT_TRUE(delete_log_on_pass);
        EXPECT_EQ(dir_entries().size(), 1u);
        EXPECT_EQ(logging_print_exit(0), 0);
        EXPECT_EQ(dir_entries().size(), 0u);
        EXPECT_EQ(log_file_fd.get(), -1);
        // Cleared so that the next round's EXPECT_TRUE proves open_log_file() set it again.
        delete_log_on_pass = false;
    }
}

TEST_F(Output, NamedLogIsTruncatedAndKept)
{
    std::string path = tmpdir + "/named.yaml";
    // Leaves old text in the file, so the empty read after opening shows truncation.
    FILE *f = fopen(path.c_str(), "w");
    fputs("old contents\n", f);
    fclose(f);
    app->output_log = path;
    open_log_file();
    EXPECT_FALSE(delete_log_on_pass);
    EXPECT_EQ(file_bytes(log_file_fd.get()), "");
    logging_print_exit(0);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{ "named.yaml" });
}

TEST_F(Output, LogOpenFailureIsTold)
{
    app->output_log = tmpdir + "/missing/dir/log.yaml";
    // A failed open must leave the earlier log in its slot.
    int before = log_file_fd.get();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_log_file());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(program_invocation_name)
              + ": failed to open log file: " + tmpdir + "/missing/dir/log.yaml: No such file or directory\n");
    EXPECT_EQ(log_file_fd.get(), before);
}

TEST_F(Output, CapturedStderrIsSanitisedAndEmptied)
{
    stderr_capture_fd.reset(memfd_create("capture", MFD_CLOEXEC));
    int headers = 0;
    // Called once for each stream that gets the block, so the count shows where it went: 0 while
    // the capture is empty, 2 at verbosity 1 (log and progress), then 1 more at verbosity 0, which
    // makes 3.
    auto header = [&](int fd) {
        ++headers;
        ssize_t ignored = write(fd, "  stderr messages: |\n", 21);
        (void)ignored;
    };
    copy_captured_stderr(header);
    EXPECT_EQ(headers, 0);                      // nothing captured: no block

    const char text[] = "one\ntwo \x1b[31mred\n";
    ASSERT_EQ(write(stderr_capture_fd.get(), text, sizeof(text) - 1), ssize_t(sizeof(text) - 1));
    shmem()->settings.verbosity = 1;
    copy_captured_stderr(header);
    std::string expected = "  stderr messages: |\n    one\n    two ?[31mred\n    \n";
    EXPECT_EQ(file_bytes(log), expected);
    EXPECT_EQ(file_bytes(progress), expected);
    // The capture must be both emptied and rewound, so that the next message starts at offset 0.
    EXPECT_EQ(file_bytes(stderr_capture_fd.get()), "");
    EXPECT_EQ(lseek(stderr_capture_fd.get(), 0, SEEK_CUR), 0);

    ASSERT_EQ(write(stderr_capture_fd.get(), "x\n", 2), 2);
    shmem()->settings.verbosity = 0;
    copy_captured_stderr(header);
    EXPECT_EQ(file_bytes(progress), expected);  // quiet: log only
    EXPECT_EQ(headers, 3);
}

TEST_F(Output, TestsHeaderStates)
{
    shmem()->settings.verbosity = 0;
    // The header is written once per stream: false puts it in the log only, a later true adds it
    // to progress, and repeated calls add nothing.
    print_tests_header(false);
    EXPECT_EQ(tests_header_state, TestsHeaderState::in_log_only);
    print_tests_header(false);
    EXPECT_EQ(file_bytes(log), "tests:\n");
    EXPECT_EQ(file_bytes(progress), "");
    print_tests_header(true);
    EXPECT_EQ(tests_header_state, TestsHeaderState::done);
    EXPECT_EQ(file_bytes(progress), "tests:\n");
    print_tests_header(true);
    EXPECT_EQ(file_bytes(log), "tests:\n");
    EXPECT_EQ(file_bytes(progress), "tests:\n");

    tests_header_state = TestsHeaderState::not_written;
    // With one descriptor for both streams, a log-only request already serves progress, so the
    // state goes straight to done.
    log_file_fd.lend(progress);
    ASSERT_EQ(ftruncate(progress, 0), 0);
    lseek(progress, 0, SEEK_SET);
    print_tests_header(false);
    EXPECT_EQ(tests_header_state, TestsHeaderState::done);
    EXPECT_EQ(file_bytes(progress), "tests:\n");
}

static TestDescriptor banner_test = [] {
    TestDescriptor t = {};
    t.id = "sample";
    t.description = "A sample";
    t.quality_level = QualityBeta;
    return t;
}();

TEST_F(Output, YamlBanner)
{
    shmem()->settings.verbosity = 3;
    // A negative iteration marks a retry: -2 must print as "iteration: 2, retry: true".
    app->current_iteration = -2;
    logging_init_test(&banner_test);
    app->current_iteration = 0;
    std::string l = file_bytes(log);
    std::regex expected("tests:\n- test: sample\n"
                        "  details: \\{ quality: beta, description: \"A sample\" \\}\n"
                        "  state: \\{ seed: '[^']*', iteration: 2, retry: true \\}\n"
                        "  time-at-start: \\{ elapsed: +\\d+\\.\\d{3}, now: !!timestamp "
                        "'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ' \\}\n");
    EXPECT_TRUE(std::regex_match(l, expected)) << l;
    EXPECT_EQ(file_bytes(progress), l);
}

TEST_F(Output, TapBanner)
{
    shmem()->settings.output_format = OutputFormatTap;
    shmem()->settings.verbosity = 2;
    logging_init_test(&banner_test);
    std::string p = file_bytes(progress);
    EXPECT_TRUE(std::regex_match(p, std::regex("# Executing test sample 'A sample'\n# Seed: [^\n]* \n"))) << p;
}

TEST_F(Output, ProgressIndicator)
{
    // TERM decides the expected bytes. The first call prints a dot (state 1); on a capable
    // terminal the next two print a spinner character, then a backspace and another one, ending in
    // state 3.
    shmem()->settings.output_format = OutputFormatNone;     // indicator only, no banner
    shmem()->settings.verbosity = 0;
    tty_fd.reset(dup(tty));
    bool dumb = clear_sequence() == "\n";

    logging_init_test(&banner_test);
    EXPECT_EQ(file_bytes(tty), ".");
    EXPECT_EQ(progress_line_state, 1);
    logging_init_test(&banner_test);
    logging_init_test(&banner_test);
    // within 10 s of the dot: a spinner that replaces itself, none on a dumb terminal
    std::string spin = "[-\\\\|/]";
    std::string shown = file_bytes(tty);
    EXPECT_TRUE(std::regex_match(shown, std::regex(dumb ? "\\." : "\\." + spin + "\b" + spin))) << shown;
    EXPECT_EQ(progress_line_state, dumb ? 1 : 3);

    // The time is in nanoseconds, so this is 11 s, past the 10 s limit. The new dot first backs
    // over the spinner, if there is one.
    last_dot_time -= 11000000000;          // as if 11 s had passed
    logging_init_test(&banner_test);
    std::string after = file_bytes(tty);
    EXPECT_EQ(after.substr(shown.size()), dumb ? "." : "\b.");
    EXPECT_EQ(progress_line_state, 1);

    shmem()->settings.verbosity = 1;                // a verbose run shows no indicator
    // This value made the first call print a dot, so only the verbosity can hold it back now.
    last_dot_time = -1;
    logging_init_test(&banner_test);
    EXPECT_EQ(file_bytes(tty), after);
}

// Runs in a child: the set-up rewires the process's descriptor 1.
TEST_F(Output, InitOutputMovesStandardOutputAside)
{
    std::string path = tmpdir + "/init.yaml";
    app->output_log = path;
    struct stat before;
    ASSERT_EQ(fstat(STDOUT_FILENO, &before), 0);
    // The records are shared: the child's streams of its own replace these
    // numbers there, and the fixture closes what they were.
    int streams[6];
    for (int n = -2; n < 4; ++n)
        streams[n + 2] = rec(n)->log_fd;
    // Flushed before the fork so that the child does not inherit pending output and print it a
    // second time.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int bad = 0;
        // Keeps only the first failure, as its number plus one, because 0 must mean success: exit
        // status 3 means check 2 failed.
        auto check = [&](bool ok, int n) { if (!ok && !bad) bad = n + 1; };
        // Closes the child's copy only. The -1 lets check 6 show that the set-up opened a new
        // stream.
        close(rec(0)->log_fd);
        rec(0)->log_fd = -1;
        // This and the terminate handler are cleared so that checks 7 and 8 see what the set-up
        // installs, not what was inherited.
        unsetenv("LIBC_FATAL_STDERR_");
        std::set_terminate(nullptr);
        check(logging_init_output() == 0, 10);
        struct stat progress_st, one, null_st;
        fstat(progress_fd.get(), &progress_st);
        fstat(STDOUT_FILENO, &one);
        stat("/dev/null", &null_st);
        // The same inode and device as the old descriptor 1 show that progress still leads to the
        // original output, while check 2 wants /dev/null in its place.
        check(progress_st.st_ino == before.st_ino && progress_st.st_dev == before.st_dev, 0);
        check(fcntl(progress_fd.get(), F_GETFD) & FD_CLOEXEC, 1);
        check(one.st_rdev == null_st.st_rdev && S_ISCHR(one.st_mode), 2);
        check(log_file_fd.get() > 2 && log_file_fd.get() != progress_fd.get(), 3);
        check(!delete_log_on_pass && access(path.c_str(), F_OK) == 0, 4);
        check(stderr_capture_fd.get() >= 0 && (fcntl(stderr_capture_fd.get(), F_GETFD) & FD_CLOEXEC), 5);
        check(rec(0)->log_fd >= 0 && rec(0)->log_fd != rec(1)->log_fd, 6);
        const char *fatal = getenv("LIBC_FATAL_STDERR_");
        check(fatal && strcmp(fatal, "1") == 0, 7);
        check(std::get_terminate() == terminate_handler, 8);
        check(tty_fd.get() == -1 || isatty(progress_fd.get()), 9);
        // _exit skips the exit handlers and stdio flushing that belong to the parent.
        _exit(bad);
    }
    int status;
    waitpid(pid, &status, 0);
    // Restored before the assertion, which would leave the test on failure and skip this.
    for (int n = -2; n < 4; ++n)
        rec(n)->log_fd = streams[n + 2];
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "first failed check + 1: " << WEXITSTATUS(status);
}

// The status main exits with when the log cannot be opened (in a child, as
// above).
TEST_F(Output, InitOutputReturns73WhenTheLogCannotBeOpened)
{
    app->output_log = tmpdir + "/missing/dir/log.yaml";
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        // Keeps the expected error message out of the test output.
        dup2(null_fd, STDERR_FILENO);
        unsetenv("LIBC_FATAL_STDERR_");
        _exit(logging_init_output());
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 73);
}
