/*
 * Checks that three 32-bit words in a file can be chosen by offset and are written when a test
 * starts. The fixture gives each test a fresh ApplicationState and a temporary file;
 * parse_ulog_option() fills ulog_words and ulog_targets in it, and ulog_test_started() then stores
 * through them, so parsing must succeed first. The last two tests shorten the file under its
 * mapping and do so in a forked child, which reports through its exit status and stderr.
 */
#include "ulog.h"
#include "app_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The cut-short file is mapped over with private pages: a child keeps
// that away from the other tests.
int run_in_child(std::function<void()> f, std::string *err)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 2);
        f();
        // Leaves without running exit handlers or returning into the parent's test run.
        _exit(0);
    }
    // While the parent holds a write end, read() would not see end of file and the loop below
    // would hang.
    close(pipefd[1]);
    char buf[1024];
    ssize_t n;
    err->clear();
    // Draining comes before waitpid(): a child that filled the pipe would otherwise block while
    // the parent waits for it.
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0)
        err->append(buf, size_t(n));
    close(pipefd[0]);
    int status;
    waitpid(pid, &status, 0);
    // Death by signal maps above 128, so SIGBUS, 7 on x86 Linux, shows up as 135.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct UlogFixture : ::testing::Test {
    ApplicationState *saved;
    char path[64];
    void SetUp() override
    {
        saved = app;
        app = new ApplicationState;
        // mkstemp() replaces the six X characters in place, so the name must sit in a writable
        // array.
        strcpy(path, "/tmp/velmora-ulog-XXXXXX");
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // 196608 bytes, enough for offset 0x10004 (65540) to lie in a different page from offset 4
        // even with 64 KiB pages.
        ASSERT_EQ(ftruncate(fd, 3 * 65536), 0);
        close(fd);
    }
    void TearDown() override
    {
        unlink(path);
        delete app;
        app = saved;
    }
    std::string arg(const char *offsets) { return std::string(path) + "=" + offsets; }
};

TEST_F(UlogFixture, Errors)
{
    struct Case { std::vector<std::string> args; int status; std::string message; };
    std::string p = path;
    std::string prog = program_invocation_name;
    // Offsets are counted across arguments, so two in one and one in each of two others make 4. An
    // invalid offset is quoted together with the rest of its list, as in '-1,4', and a trailing
    // comma leaves an empty one.
    const Case cases[] = {
        { { "nofile" }, 64, prog + ": --ulog: argument must be in the form FILE=OFFSET: 'nofile'\n" },
        { { p + "=0,4" }, 64, prog + ": --ulog requires exactly 3 file=offset arguments, got 2\n" },
        { { p + "=0,4", p + "=8", p + "=12" }, 64, prog + ": --ulog requires exactly 3 file=offset arguments, got 4\n" },
        { { p + "=0,-1,4" }, 64, prog + ": --ulog: invalid offset '-1,4'\n" },
        { { p + "=0,4," }, 64, prog + ": --ulog: invalid offset ''\n" },
        { { p + "=" }, 64, prog + ": --ulog: invalid offset ''\n" },
        { { p + "=0,4x,8" }, 64, prog + ": --ulog: invalid offset '4x,8'\n" },
        { { "/nonexistent/file=0,4,8" }, 66, prog + ": --ulog: cannot open '/nonexistent/file': No such file or directory\n" },
    };
    for (const Case &c : cases) {
        std::vector<const char *> a;
        for (const std::string &s : c.args)
            a.push_back(s.c_str());
        testing::internal::CaptureStderr();
        int status = parse_ulog_option(a);
        EXPECT_EQ(status, c.status) << c.args[0];
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.args[0];
        EXPECT_FALSE(app->ulog_words[0]) << c.args[0];
    }
}

TEST_F(UlogFixture, OffsetsOutsideTheFileAreRefusedUpFront)
{
    // The first two words are good: a refused third leaves none of them set.
    for (const char *offsets : { "0,4,196608", "0,4,65534" }) {
        // 196608 is the file size, so that word starts just past the end. 65534 + 4 still lies
        // inside the file, but the word is not 4-byte aligned and crosses a 64 KiB boundary.
        std::string a = arg(offsets);
        testing::internal::CaptureStderr();
        int status = parse_ulog_option({ a.c_str() });
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 64) << offsets;
        EXPECT_NE(err.find("invalid offset"), std::string::npos) << err;
        EXPECT_FALSE(app->ulog_words[0] || app->ulog_words[1] || app->ulog_words[2]) << offsets;
        EXPECT_TRUE(app->ulog_targets.empty()) << offsets;
    }
}

TEST_F(UlogFixture, WordsAreWrittenAtTestStart)
{
    std::string a = arg("4,8,0x10004");
    ASSERT_EQ(parse_ulog_option({ a.c_str() }), 0);
    ASSERT_TRUE(app->ulog_words[0]);
    // Offsets 4 and 8 must stay 4 bytes apart in memory as well.
    EXPECT_EQ(reinterpret_cast<char *>(app->ulog_words[1]) - reinterpret_cast<char *>(app->ulog_words[0]), 4);
    TestDescriptor t = {};
    t.numeric_id = 0x242dad;
    app->current_iteration = -3;
    ulog_test_started(&t);
    int fd = open(path, O_RDONLY);
    uint32_t w[2];
    ASSERT_EQ(pread(fd, w, 8, 4), 8);
    // The id sits above the low byte, which holds the retry number: 0x242dad << 8 | 3 for
    // iteration -3.
    EXPECT_EQ(w[0], 0x242dad03u);
    uint32_t third;
    ASSERT_EQ(pread(fd, &third, 4, 0x10004), 4);
    EXPECT_EQ(third, 0u);
    app->current_iteration = 2;     // a fracture run counts as a first run
    ulog_test_started(&t);
    ASSERT_EQ(pread(fd, w, 4, 4), 4);
    EXPECT_EQ(w[0], 0x242dad00u);
    close(fd);
}

TEST_F(UlogFixture, FileCutShortUnderTheWords)
{
    // Word 0 stays inside the file, word 1 ends up in its last partial
    // page, word 2 in a page wholly beyond its end: a SIGBUS without care.
    std::string a = arg("4,20,0x10004"), err;
    // The exit codes tell the failing step: 97 parsing, 99 truncating, 98 wrong words in memory.
    int status = run_in_child([&] {
        if (parse_ulog_option({ a.c_str() }) != 0)
            _exit(97);
        if (truncate(path, 16) != 0)
            _exit(99);
        TestDescriptor t = {};
        t.numeric_id = 0x242dad;
        app->current_iteration = 1;
        ulog_test_started(&t);
        // A second start must also get through, now that the first has already met the shortened
        // file.
        ulog_test_started(&t);
        if (*app->ulog_words[0] != 0x242dad00u || *app->ulog_words[2] != 0)
            _exit(98);
    }, &err);
    EXPECT_EQ(status, 0) << err;
    int fd = open(path, O_RDONLY);
    uint32_t w = 0;
    ASSERT_EQ(pread(fd, &w, 4, 4), 4);
    EXPECT_EQ(w, 0x242dad00u);
    close(fd);
}

TEST_F(UlogFixture, FileCutShortAfterTheCheckStillTakesTheStores)
{
    // The size check looks at a file that still holds the words while the
    // mapped one is cut short under them: the stores then fault, and must
    // finish on private memory, with the SIGBUS action put back after them.
    std::string a = arg("4,20,0x10004"), err;
    int status = run_in_child([&] {
        if (parse_ulog_option({ a.c_str() }) != 0)
            _exit(97);
        char other[] = "/tmp/velmora-ulog-other-XXXXXX";
        int big = mkstemp(other);
        if (big < 0 || ftruncate(big, 3 * 65536) != 0)
            _exit(96);
        unlink(other);
        // Swaps the file behind the descriptors while the mappings stay on the original one, so a
        // size check by descriptor passes and the stores still fault.
        for (UlogTarget &t : app->ulog_targets)
            dup2(big, t.fd.get());
        if (truncate(path, 16) != 0)
            _exit(99);
        struct sigaction before = {};
        // SIG_IGN serves as a recognisable action to find again afterwards. It would not absorb
        // the fault itself: Linux kills a process whose own store raises an ignored SIGBUS.
        before.sa_handler = SIG_IGN;
        sigaction(SIGBUS, &before, nullptr);
        TestDescriptor t = {};
        t.numeric_id = 0x242dad;
        app->current_iteration = 1;
        ulog_test_started(&t);
        struct sigaction after;
        sigaction(SIGBUS, nullptr, &after);
        if (after.sa_handler != SIG_IGN)
            _exit(95);
        // Only the word in the page beyond the end was lost, and told.
        if (!app->ulog_targets[0].fd || !app->ulog_targets[1].fd || app->ulog_targets[2].fd)
            _exit(94);
        // Runs with the third target's descriptor already closed; its word must still be readable
        // and 0.
        ulog_test_started(&t);
        if (*app->ulog_words[0] != 0x242dad00u || *app->ulog_words[2] != 0)
            _exit(98);
    }, &err);
    EXPECT_EQ(status, 0) << err;
    int fd = open(path, O_RDONLY);
    uint32_t w = 0;
    // Word 0 lies within the 16 bytes left, so its store must reach the file and not just private
    // memory.
    ASSERT_EQ(pread(fd, &w, 4, 4), 4);
    EXPECT_EQ(w, 0x242dad00u);
    close(fd);
}

} // namespace
