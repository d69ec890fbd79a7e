/*
 * Calls the logging functions in-process and then reads back two kinds of result: the records in a
 * thread's stream file, and the marks in that thread's shared record, such as failure_time and
 * messages_logged. Some calls take the thread as an argument and others use thread_num, so tests
 * set thread_num before those. Records pile up in a stream, so table-driven tests truncate it
 * between cases. Behaviour that kills the process runs in a forked child; its records and marks
 * stay readable to the parent because files and memory are shared.
 */
#include "logging_fixture.h"
#include "shmem.h"

#include <fcntl.h>
#include <signal.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

using Stream = StreamBlockTest;

// The body is 11 bytes, so the file holds 6 + 11 = 17 bytes: the newline at the end of the format
// is not stored.
TEST_F(Stream, RecordIsPackedHeaderThenBody)
{
    log_message(2, "I> hello %d\n", 42);
    // The expected header is built with an explicit length of 6, since a plain C string would end
    // at its first zero byte.
    std::string bytes = file_bytes(rec(2)->log_fd);
    // length 11 little-endian, type 0 (user message), level 2 (info), body
    EXPECT_EQ(bytes, std::string("\x0b\x00\x00\x00\x00\x02", 6) + "I> hello 42");
    EXPECT_EQ(rec(2)->messages_logged, 1);
    EXPECT_EQ(file_bytes(rec(1)->log_fd), "");
}

// An unknown status character costs two records: a warning that names it, then the text at info
// level with its odd prefix kept. An empty text has no status character and is reported as '?'. A
// debug prefix in the format itself writes nothing, while one that appears only after formatting
// is stored at level 3.
TEST_F(Stream, StatusCharacterChoosesLevel)
{
    struct Case {
        const char *fmt;
        const char *arg;
        std::vector<CopiedRecord> expected;
        bool failure_marked;
    } cases[] = {
        { "E> broke %s", "x", { { UserMessage, 0, "E> broke x" } }, true },
        { "W> odd %s", "x", { { UserMessage, 1, "W> odd x" } }, false },
        { "I> note %s", "x", { { UserMessage, 2, "I> note x" } }, false },
        { "d> debug %s", "x", {}, false },
        // The level comes from the formatted text; the failure mark too.
        { "%s", "d> late debug", { { UserMessage, 3, "d> late debug" } }, false },
        { "%s", "E> late error", { { UserMessage, 0, "E> late error" } }, true },
        { "X> %s", "what", { { UserMessage, 1, "W> got improper status log message 'X'" },
                            { UserMessage, 2, "X> what" } }, false },
        { "%s", "", { { UserMessage, 1, "W> got improper status log message '?'" },
                      { UserMessage, 2, "" } }, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fmt) + " / " + c.arg);
        thread_num = 1;
        // Both resets are needed: the record keeps its first failure time and the stream keeps old
        // records, so an error case would otherwise show up in the next one.
        reset_worker_record(rec(1));
        truncate_thread_log(rec(1));
        log_message(1, c.fmt, c.arg);
        EXPECT_EQ(records(1), c.expected);
        EXPECT_EQ(rec(1)->failure_time > 0, c.failure_marked);
        EXPECT_EQ(rec(1)->failing_cpu > 0, c.failure_marked);
    }
}

// failure_time has three states here: 0 for no mark, -1 for a skip and a positive time for a
// failure. The first failure outlasts later errors and skips, but a failure does replace a skip.
TEST_F(Stream, FailureMarkKeepsFirstTimeAndLoopCount)
{
    rec(0)->worker.loop_count = 7;
    log_message(0, "E> first");
    int64_t first = rec(0)->failure_time;
    EXPECT_GT(first, 0);
    EXPECT_EQ(rec(0)->worker.loop_count_at_failure, 7u);
    // The count moves on to 9 so that a second mark would be noticed: loop_count_at_failure has to
    // stay at 7.
    rec(0)->worker.loop_count = 9;
    log_message(0, "E> second");
    log_skip(0, RuntimeSkipCategory, "too late");
    EXPECT_EQ(rec(0)->failure_time, first);
    EXPECT_EQ(rec(0)->worker.loop_count_at_failure, 7u);

    log_skip(3, RuntimeSkipCategory, "skipped");
    EXPECT_EQ(rec(3)->failure_time, -1);
    log_message(3, "E> failed after the skip");
    EXPECT_GT(rec(3)->failure_time, 0);
}

TEST_F(Stream, NoOutputFormatWritesNothingButMarks)
{
    shmem()->settings.output_format = OutputFormatNone;
    log_message(0, "E> broke");
    // Thread 0 has the E in its format, but here it is known only after formatting. The text must
    // therefore still be formatted, or at least examined, when no output is wanted.
    log_message(1, "%s", "E> broke later");
    log_skip(2, CpuNotSupportedSkipCategory, "no");
    log_message(3, "W> warn");
    for (int n = 0; n < 4; ++n)
        EXPECT_EQ(file_bytes(rec(n)->log_fd), "") << n;
    EXPECT_GT(rec(0)->failure_time, 0);
    EXPECT_GT(rec(0)->failing_cpu, 0);
    EXPECT_GT(rec(1)->failure_time, 0);
    EXPECT_EQ(rec(2)->failure_time, -1);
    EXPECT_EQ(rec(3)->failure_time, 0);
}

// Warnings 0 to 4 use up the limit of five. The error, skip, option and context records are still
// written and counted, which gives 5 + 4 = 9, while the sixth warning and the structured error
// leave no record.
TEST_F(Stream, MessageLimitDropsOnlyNonErrors)
{
    thread_num = 0;
    for (int i = 0; i < 6; ++i)
        log_message(0, "W> warning %d", i);
    EXPECT_EQ(rec(0)->messages_logged, 5);       // the sixth is dropped and not counted
    log_message(0, "E> error");
    log_skip(0, RuntimeSkipCategory, "skip");
    log_preformatted_for_thread(0, 'E', "dropped: true");
    shmem()->settings.test_knobs_given = 1;
    log_test_option_used("knob", KnobValue(uint64_t(5)));
    // The 3 matches the length of the text and is not a thread: the record lands in the stream of
    // thread 0, the current thread_num.
    write_context_record(3, "ctx");
    auto r = records(0);
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[4], (CopiedRecord{ UserMessage, 1, "W> warning 4" }));
    EXPECT_EQ(r[5], (CopiedRecord{ UserMessage, 0, "E> error" }));
    // A skip body is one category byte followed by the text; \x0a is the byte for
    // RuntimeSkipCategory.
    EXPECT_EQ(r[6], (CopiedRecord{ Skip, 1, std::string("\x0a", 1) + "skip" }));
    EXPECT_EQ(r[7], (CopiedRecord{ TestOption, 1, "knob: 5" }));
    EXPECT_EQ(r[8], (CopiedRecord{ Context, 1, "ctx" }));
    EXPECT_EQ(rec(0)->messages_logged, 9);
    EXPECT_GT(rec(0)->failure_time, 0);         // the dropped structured error still marks
}

// Errors count towards the limit although they may exceed it, so two errors use up a limit of 2
// and the info message is dropped.
TEST_F(Stream, ErrorsFirstSuppressLaterWarnings)
{
    shmem()->settings.max_messages = 2;
    log_message(1, "E> a");
    log_message(1, "E> b");
    log_message(1, "I> c");
    EXPECT_EQ(records(1).size(), 2u);
}

TEST_F(Stream, TrailingNewlineAndSanitising)
{
    // The literal is split after \x07 and \xe9 because a hex escape takes in all the hex digits
    // that follow, and b and c are hex digits.
    struct Case {
        std::string text;
        std::string stored;
    } cases[] = {
        { "I> one\n", "I> one" },
        { "I> two\n\n", "I> two\n" },
        { "I> a\x07" "b\xe9" "c\td\ne\x1b[0m", "I> a?b?c\td\ne?[0m" },
    };
    for (const Case &c : cases) {
        truncate_thread_log(rec(0));
        log_message(0, "%.*s", int(c.text.size()), c.text.data());
        auto r = records(0);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].body, c.stored);
    }

    truncate_thread_log(rec(0));
    // The %c puts a real zero byte into the text. The x behind it must survive, so the length has
    // to come from the formatting and not from a search for a terminator.
    log_message(0, "I> nul%cx", 0);
    EXPECT_EQ(records(0).at(0).body, "I> nul?x");

    std::string all;
    for (int c = 0; c < 256; ++c)
        all += char(c);
    make_printable(all);
    for (int c = 0; c < 256; ++c) {
        // The test uses the int c, so bytes 128 to 255 compare as large numbers even where char is
        // signed.
        bool kept = (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\n';
        EXPECT_EQ(all[size_t(c)], kept ? char(c) : '?') << c;
    }
}

// The arguments are thread, level, byte count and text. Four bytes go in, the final newline is
// dropped and \x07 becomes '?', so three are stored. A count of zero still makes a record.
TEST_F(Stream, UserMessageRecordWriter)
{
    write_user_message_record(0, 0, 0, "");
    write_user_message_record(0, 2, 4, "ab\x07\n");
    auto r = records(0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (CopiedRecord{ UserMessage, 0, "" }));
    EXPECT_EQ(r[1], (CopiedRecord{ UserMessage, 2, "ab?" }));
}

TEST_F(Stream, SkipRecords)
{
    log_skip(1, RuntimeSkipCategory, "%s", "");
    log_skip(1, DeviceNotFoundSkipCategory, "no dev\x01\n");
    auto r = records(1);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (CopiedRecord{ Skip, 1, std::string(1, '\x0a') }));
    EXPECT_EQ(r[1], (CopiedRecord{ Skip, 1, "\x06no dev?" }));
    EXPECT_EQ(rec(1)->failure_time, -1);
}

// The text and the blame go to different places. The record lands in the stream of -1, with
// "Platform issue: " inserted after the status prefix, while an error marks the calling thread 2.
TEST_F(Stream, PlatformIssueGoesToMainThreadStream)
{
    thread_num = 2;
    log_platform_issue("W> out of %s", "memory");
    EXPECT_EQ(records(2).size(), 0u);
    EXPECT_EQ(records(-1), (std::vector<CopiedRecord>{ { UserMessage, 1, "W> Platform issue: out of memory" } }));
    EXPECT_EQ(rec(2)->failure_time, 0);

    log_platform_issue("E> lost");
    EXPECT_GT(rec(2)->failure_time, 0);       // the calling thread failed
    EXPECT_EQ(rec(-1)->failure_time, 0);
    EXPECT_EQ(records(-1).back(), (CopiedRecord{ UserMessage, 0, "E> Platform issue: lost" }));
}

// A structured body begins with a newline ahead of the caller's text. The values are given as b, a
// and come out as a, b. The 'd' call leaves no record, so five calls make four records.
TEST_F(Stream, StructuredAndContextRecords)
{
    thread_num = 3;
    log_preformatted_for_thread(3, 'W', "key: 1");
    log_preformatted('I', "a\x07");
    log_preformatted('d', "never");
    log_preformatted_with_prefix('E', 6, "values", { { "b", KnobValue(true) }, { "a", KnobValue(int32_t(-1)) } });
    log_context("ctx %d\x07", 1);
    auto r = records(3);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], (CopiedRecord{ Structured, 1, "\nkey: 1" }));
    EXPECT_EQ(r[1], (CopiedRecord{ Structured, 2, "\na?" }));
    EXPECT_EQ(r[2], (CopiedRecord{ Structured, 0, "\nvalues\na: -1\nb: true" }));
    EXPECT_EQ(r[3], (CopiedRecord{ Context, 1, "ctx 1\x07" }));   // context texts stay as given
    EXPECT_GT(rec(3)->failure_time, 0);

    truncate_thread_log(rec(3));
    // An empty value list gives two records: the prefix alone, then the prefix with a newline and
    // no values after it.
    log_preformatted_with_prefix('W', 3, "pre", {});
    EXPECT_EQ(records(3), (std::vector<CopiedRecord>{ { Structured, 1, "\npre" }, { Structured, 1, "\npre\n" } }));

    truncate_thread_log(rec(3));
    log_preformatted('?', "x");
    EXPECT_EQ(records(3), (std::vector<CopiedRecord>{ { UserMessage, 1, "W> got improper status log message '?'" },
                                                      { Structured, 2, "\nx" } }));
}

TEST_F(Stream, TestOptionNeedsKnobsGiven)
{
    thread_num = 0;
    log_test_option_used("k", KnobValue(int64_t(3)));
    EXPECT_EQ(records(0).size(), 0u);
    shmem()->settings.test_knobs_given = 1;
    log_test_option_used("k", KnobValue(int64_t(3)));
    EXPECT_EQ(records(0), (std::vector<CopiedRecord>{ { TestOption, 1, "k: 3" } }));
}

// The records take 6 + 8 = 14 and 6 + 6 = 12 bytes. Cutting one byte off the 26 leaves a whole
// header whose body is too short; cutting to 17 leaves half a header. In both cases the walker
// must keep the first record and drop the rest.
TEST_F(Stream, WalkerStopsAtTornRecord)
{
    log_message(0, "I> whole");
    log_message(0, "I> cut");
    int fd = rec(0)->log_fd;
    struct stat st;
    fstat(fd, &st);
    ASSERT_EQ(ftruncate(fd, st.st_size - 1), 0);
    EXPECT_EQ(records(0), (std::vector<CopiedRecord>{ { UserMessage, 2, "I> whole" } }));
    ASSERT_EQ(ftruncate(fd, 6 + 8 + 3), 0);      // three bytes of the second header
    EXPECT_EQ(records(0).size(), 1u);
}

TEST_F(Stream, FindSkipRecordAndOnlySkips)
{
    EXPECT_EQ(thread_find_skip_record(-2), "");
    log_message(-2, "I> first");
    log_skip(-2, DeviceNotFoundSkipCategory, "no device");
    log_skip(-2, RuntimeSkipCategory, "second");
    // The search passes over the user message and returns the body of the first skip: one category
    // byte and nine of text. Without a skip it returns an empty string.
    std::string s = thread_find_skip_record(-2);
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(s, "\x06no device");

    // With false as the first argument the answer is false even for a stream of skips. With true
    // an empty stream passes, and a single record of another type is enough to fail it.
    MappedStream empty;
    EXPECT_TRUE(stream_has_only_skips(true, empty));
    EXPECT_FALSE(stream_has_only_skips(false, empty));
    MappedStream m = map_thread_stream(rec(-2));
    EXPECT_FALSE(stream_has_only_skips(true, m));
    unmap_stream(m);
    EXPECT_EQ(m.size, 0u);

    log_skip(1, RuntimeSkipCategory, "a");
    log_skip(1, RuntimeSkipCategory, "b");
    m = map_thread_stream(rec(1));
    EXPECT_TRUE(stream_has_only_skips(true, m));
    EXPECT_FALSE(stream_has_only_skips(false, m));
    unmap_stream(m);
}

// Parent and child share one file offset after fork. If release only truncated the file, the child
// would write at offset 12 and leave 12 zero bytes in front of its record, which the walker would
// misread.
TEST_F(Stream, ReleaseTruncatesAndRewindsSharedOffset)
{
    EXPECT_EQ(map_thread_stream(rec(0)).size, 0u);   // nothing logged: not even mapped
    log_message(0, "I> one");
    MappedStream m = map_thread_stream(rec(0));
    EXPECT_EQ(m.size, 12u);
    release_thread_stream(rec(0), m);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(rec(0)->messages_logged, 0);
    EXPECT_EQ(file_bytes(rec(0)->log_fd), "");

    // A child appends where the parent's truncation left the shared offset.
    pid_t pid = fork();
    if (pid == 0) {
        thread_num = 0;
        log_message(0, "I> from child");
        _exit(0);
    }
    int status;
    // Waiting first fixes the order of the two records. The parent then appends behind the
    // child's, and the shared messages_logged has counted both.
    waitpid(pid, &status, 0);
    log_message(0, "I> from parent");
    EXPECT_EQ(records(0), (std::vector<CopiedRecord>{ { UserMessage, 2, "I> from child" },
                                                      { UserMessage, 2, "I> from parent" } }));
    EXPECT_EQ(rec(0)->messages_logged, 2);

    MappedStream none;
    release_thread_stream(rec(0), none);              // empty mapping leaves the file alone
    EXPECT_EQ(records(0).size(), 2u);
}

TEST_F(Stream, StreamsAreCloseOnExecUnlessExecMode)
{
    EXPECT_TRUE(fcntl(rec(0)->log_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(rec(-2)->log_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_NE(rec(-1)->log_fd, rec(-2)->log_fd);

    // An exec'd child must inherit them under the same numbers.
    for (int n : { -2, -1, 0, 1, 2, 3 })
        close(rec(n)->log_fd);
    // The close-on-exec flag is set when a stream is created, so the streams are closed and made
    // again under the exec mode. Putting the mode back afterwards does not change the open
    // descriptors.
    app->fork_mode = ForkMode::exec_each_test;
    create_thread_streams();
    app->fork_mode = ForkMode::fork_each_test;
    for (int n : { -2, -1, 0, 1, 2, 3 })
        EXPECT_FALSE(fcntl(rec(n)->log_fd, F_GETFD) & FD_CLOEXEC) << n;
}

TEST_F(Stream, SkipCategoryNames)
{
    EXPECT_STREQ(skip_category_name(NoSkipCategory), "NO CATEGORY PRESENT");
    EXPECT_STREQ(skip_category_name(CpuNotSupportedSkipCategory), "CpuNotSupported");
    EXPECT_STREQ(skip_category_name(IgnoredMceCategory), "IgnoredMceCategory");
    EXPECT_STREQ(skip_category_name(RuntimeSkipCategory), "Runtime");
    EXPECT_STREQ(skip_category_name(SelftestSkipCategory), "Selftest");
    // A value without a name gets the same text as NoSkipCategory, not a null pointer.
    EXPECT_STREQ(skip_category_name(SkipCategory(13)), "NO CATEGORY PRESENT");
}

// The hooks add the int they are pointed at, so a count of 1 also proves that the argument given
// to set_failure_hooks reached them.
static int hook_calls, cleanup_calls;
static void count_hook(void *p) { hook_calls += *static_cast<int *>(p); }
static void count_cleanup(void *p) { cleanup_calls += *static_cast<int *>(p); }

TEST_F(Stream, FirstErrorHookFiresOncePerWorker)
{
    int one = 1;
    hook_calls = cleanup_calls = 0;
    set_failure_hooks(count_hook, &one, count_cleanup);
    thread_num = -1;
    log_message(-1, "E> main thread");
    EXPECT_EQ(hook_calls, 0);               // slice main threads never fire it
    thread_num = 1;
    log_message(1, "E> one");
    log_message(1, "E> two");
    EXPECT_EQ(hook_calls, 1);
    // Bit 0 in the worker's record remembers that the hook has fired, which is why the second
    // error does not call it again.
    EXPECT_EQ(rec(1)->first_error_fired & 1, 1u);
    // Running the cleanup also unregisters the hooks, so the second run below must do nothing.
    run_cleanup_hook();
    EXPECT_EQ(cleanup_calls, 1);
    EXPECT_EQ(app->first_error_hook, nullptr);
    run_cleanup_hook();
    EXPECT_EQ(cleanup_calls, 1);
}

// Runs `body` in a child process; returns its wait status.
template <typename F> static int in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit no_core = { 0, 0 };     // the traps and aborts are expected
        setrlimit(RLIMIT_CORE, &no_core);
        body();
        // Reached only if the body returns, so exit status 0 means that it survived. _exit also
        // keeps the child from going on with the remaining tests.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The trap depends on the process, not on the thread that is blamed: an error raises SIGILL unless
// the caller's pid equals main_pid.
TEST_F(Stream, UdOnFailureTrapsOnlyInTestCode)
{
    shmem()->settings.ud_on_failure = 1;
    // The parent reporting on a thread's behalf survives.
    log_message(2, "E> Thread is stuck");
    EXPECT_GT(rec(2)->failure_time, 0);
    log_message(2, "W> a warning never traps");

    int status = in_child([] { log_message(0, "E> in a test child"); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGILL) << status;

    status = in_child([this] {
        // Makes the child pass for the main process. main_pid lives in shared memory, so this also
        // changes the parent's view, and the parent has to restore its own pid afterwards.
        shmem()->main_pid = getpid();
        log_message(1, "E> parent code");
    });
    shmem()->main_pid = getpid();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Stream, TerminateHandlerLogsTheException)
{
    struct Case {
        void (*thrower)();
        std::string text;
    } cases[] = {
        { [] { throw std::runtime_error("boom"); }, "E> Caught C++ exception of type std::runtime_error: boom" },
        { [] { throw std::exception(); }, "E> Caught C++ exception of type std::exception: std::exception" },
        { [] { throw 42; }, "E> Caught C++ exception of type int" },
        { [] { std::terminate(); }, "E> std::terminate() called without an exception" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        truncate_thread_log(rec(1));
        reset_worker_record(rec(1));
        int status = in_child([&] {
            std::set_terminate(terminate_handler);
            // A new thread has no test framework frames above it that could catch the exception,
            // so it reaches std::terminate. Setting thread_num inside the thread sends the message
            // to stream 1.
            std::thread([&] {
                thread_num = 1;
                c.thrower();
            }).join();
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
        EXPECT_EQ(records(1), (std::vector<CopiedRecord>{ { UserMessage, 0, c.text } }));
        EXPECT_GT(rec(1)->failure_time, 0);
    }
}
