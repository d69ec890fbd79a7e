// The Core Sweep tests against fixture driver directories: the init's state
// checks and batch selection, and the per-CPU run. A fake write plays the
// driver's answers that plain files cannot give (a refused batch, a status
// that follows the CPU just started).
#include "knobs.h"
#include "platform_fixture.h"
#include "test_run_fixture.h"
#include "tests/cpu/csx/csx_driver.h"
#include "test_seams.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Path as the driver code knows it. The tests place it under the scratch root through root.path(),
// so the real sysfs tree is not what they fill or delete.
const std::string driver_dir = "/sys/devices/virtual/misc/morvik_csx_0";

// Script and record for fake_write: a case sets the answers beforehand and reads the writes
// afterwards. The fixture owns the object.
struct FakeDriver {
    std::string dir;                               // the instance directory on disk
    // Matched against the whole text written, so entries need the exact spelling, such as "0x6"
    // with the prefix and no newline.
    std::set<std::string> missing_batches;          // current_batch writes refused with ENOENT
    // A CPU with no entry still starts successfully, but status and details keep whatever they
    // held before.
    std::map<int, std::pair<std::string, std::string>> results;   // CPU -> status, details
    // When nonzero, a write to run_test fails with this errno; writes to other files are
    // unaffected.
    int run_test_errno = 0;
    // Holds refused writes too, in call order, because the text is recorded before the answer is
    // decided.
    std::vector<std::pair<std::string, std::string>> writes;      // file name, text
};
// The write seam is a plain function pointer with no context argument, so fake_write reaches the
// fixture's driver through this global. It is valid between SetUp and TearDown.
FakeDriver *fake;

// Replaces the whole content of a file, creating it if needed. The function must return void for
// ASSERT to compile, and a failed ASSERT leaves put but not its caller.
void put(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

// Takes the place of write() in the code under test. Since the caller passes just a descriptor,
// the file is identified by resolving its /proc/self/fd link; the last path component then selects
// the answer. Files without a scripted answer fall through to the real write.
ssize_t fake_write(int fd, const void *buffer, size_t count)
{
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink does not terminate its result, so the string is built from the returned length; a
    // failure gives an empty path.
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    std::string path = n > 0 ? std::string(target, size_t(n)) : std::string();
    // With no slash, rfind returns npos and adding 1 wraps to 0, which keeps the whole string.
    std::string name = path.substr(path.rfind('/') + 1);
    std::string text(static_cast<const char *>(buffer), count);
    // Recording comes before the refusals below, which lets a case assert that a rejected batch
    // was tried: "0x6" refused and then "0x1" accepted shows up as two entries.
    fake->writes.emplace_back(name, text);

    if (name == "current_batch" && fake->missing_batches.count(text)) {
        errno = ENOENT;
        return -1;
    }
    if (name == "run_test") {
        if (fake->run_test_errno) {
            errno = fake->run_test_errno;
            return -1;
        }
        // The text is a CPU number followed by a newline; atoi stops there, so "3\n" looks up CPU
        // 3.
        auto it = fake->results.find(atoi(text.c_str()));
        if (it != fake->results.end()) {
            // Both files are in place before the write returns, so a caller that reads status
            // right after starting the CPU sees this CPU's result and not the previous one.
            put(fake->dir + "/status", it->second.first);
            put(fake->dir + "/details", it->second.second);
        }
        // Reports full success without touching run_test itself, whose content on disk stays as
        // the case made it.
        return ssize_t(count);
    }
    return write(fd, buffer, count);
}

// The count includes the descriptor opendir itself holds. That adds the same amount to each call,
// so comparing a count from before with one from after still shows a leak.
int open_descriptor_count()
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        count += e->d_name[0] != '.';
    closedir(d);
    return count;
}

// Sets up a scratch root, the scripted driver and a descriptor wired to csx_scan_init and csx_run.
// SetUp does not create driver files, so a test can start with the directory missing and call
// make_driver when it wants one.
struct Csx : TestRunFixture {
    ScratchRoot root;
    // Optional so that the redirection can begin after the base SetUp and end before the base
    // TearDown, instead of following the fixture's construction and destruction.
    std::optional<RootGuard> guard;
    FakeDriver driver;
    TestDescriptor test = {};

    void SetUp() override
    {
        TestRunFixture::SetUp();
        guard.emplace(root.dir);
        driver.dir = root.path(driver_dir);
        fake = &driver;
        csx_write_call = fake_write;
        test.id = "csx";
        test.test_init = csx_scan_init;
        test.test_run = csx_run;
        test.desired_duration = -1;
        test.flags = RunSerially;
    }
    void TearDown() override
    {
        // The real write goes back in before fake is cleared; with the order reversed, a write in
        // between would dereference null.
        csx_write_call = write;
        fake = nullptr;
        knobs_clear();
        // test.data stays null when a test ran no init, and free accepts that.
        free(test.data);
        guard.reset();
        TestRunFixture::TearDown();
    }

    // A driver instance with the given files; a null text leaves a file out.
    void make_driver(const char *status, const char *current_batch, const char *image_version = "v7\n")
    {
        // Adds files without clearing old ones. A caller that reuses the directory must remove it
        // first, or a file left out by a null argument would survive from the previous case.
        root.mkdir(driver_dir);
        root.write(driver_dir + "/run_test", "");
        if (status)
            root.write(driver_dir + "/status", status);
        if (current_batch)
            root.write(driver_dir + "/current_batch", current_batch);
        if (image_version)
            root.write(driver_dir + "/image_version", image_version);
    }

    // Texts offered to current_batch since driver.writes was last cleared, in order and including
    // refused ones.
    std::vector<std::string> batch_writes() const
    {
        std::vector<std::string> out;
        for (auto &w : driver.writes)
            if (w.first == "current_batch")
                out.push_back(w.second);
        return out;
    }
    std::vector<std::string> run_test_writes() const
    {
        std::vector<std::string> out;
        for (auto &w : driver.writes)
            if (w.first == "run_test")
                out.push_back(w.second);
        return out;
    }
    // Frees the block of make_block, so that a case can build a fresh one.
    void drop_block()
    {
        // Streams are closed before the memory goes away, and the pointer is nulled after munmap
        // so that nothing keeps the stale address.
        close_streams();
        munmap(app->shmem, app->shmem_size);
        app->shmem = nullptr;
        app->shmem_fd.reset();
    }
    // Requires that an init has already set test.data; before that the reference would come from a
    // null pointer.
    const CsxTestData &data() const { return *static_cast<const CsxTestData *>(test.data); }
};

// One row of driver files, knobs and refusals, with the outcome expected from csx_scan_init.
struct InitCase {
    const char *name;
    const char *status;                 // null: no file
    const char *current_batch;          // null: no file
    const char *image_version;          // null: no file
    std::vector<const char *> knobs;
    // Selects current_iteration -1, which the init treats as a retest: it keeps the loaded batch
    // and writes nothing to current_batch.
    bool retry;
    std::set<std::string> missing;
    int result;
    // The complete expected sequence, so an empty list asserts that the init left current_batch
    // alone.
    std::vector<std::string> writes;    // to current_batch
    const char *image_id;               // when the init returns 0
    const char *version;
    // Substrings, not whole lines; other text may stand between them, and an empty list checks
    // nothing.
    std::vector<std::string> log;       // texts the init's stream holds, in order
};

const char no_images[] =
    "I> There are no images available for this system or they are not located in the right directory";

// The usual path reads the loaded batch and asks for the next one: "0x3" with status "pass" leads
// to a write of "0x4", while "untested" asks for 0x3 again. The numbers are 32 bits wide, so
// 0xffffffff plus 1 wraps to 0, written as "0" without a prefix, whereas 0x100000000 is rejected
// as unparsable.
TEST_F(Csx, InitChecksTheDriverAndSelectsTheBatch)
{
    // Long enough to overflow the init's read buffer. The letter is a hex digit, so a rejection
    // cannot be put down to a stray character.
    const std::string longer(300, 'f');
    // Begins with "fail" but must not count as one, which shows that a truncated prefix is not
    // taken for the status.
    const std::string fail_longer = "fail" + longer;
    const InitCase cases[] = {
        { "nothing loaded yet", "pass", "none\n", "v7\n", {}, false, {}, 0, { "0x1" }, "0x1", "v7",
          { "I> Test image ID: 0x1 version: v7" } },
        { "next batch", "pass\n", "0x3\n", "v7\n", {}, false, {}, 0, { "0x4" }, "0x4", "v7", {} },
        { "untested batch again", "untested\n", "0x3\n", "v7\n", {}, false, {}, 0, { "0x3" }, "0x3", "v7",
          { "I> Test file 0x3 remains untested, so try again", "I> Test image ID: 0x3 version: v7" } },
        { "batch without prefix, several newlines, no status", nullptr, "3\n\n\n", "v7", {}, false, {}, 0,
          { "0x4" }, "0x4", "v7", {} },
        { "past the last batch starts over", "pass", "0x5", "v7\n", {}, false, { "0x6" }, 0, { "0x6", "0x1" },
          "0x1", "v7", { "I> Test file 0x6, does not exist. Starting over from 0x1", "I> Test image ID: 0x1 version: v7" } },
        { "no images at all", "pass", "none", "v7\n", {}, false, { "0x1" }, -255, { "0x1" }, nullptr, nullptr,
          { no_images, "cannot load test file" } },
        { "starting over refused too", "pass", "0x5", "v7\n", {}, false, { "0x6", "0x1" }, -255, { "0x6", "0x1" },
          nullptr, nullptr, { "I> Test file 0x6, does not exist. Starting over from 0x1", "cannot load test file" } },
        { "non-numeric batch", "pass", "garbage\n", "v7\n", {}, false, {}, -255, {}, nullptr, nullptr,
          { "I> Cannot parse current_batch value: garbage", "cannot load test file" } },
        { "number then junk", "pass", "0x3 x", "v7\n", {}, false, {}, -255, {}, nullptr, nullptr,
          { "I> Cannot parse current_batch value: 0x3 x", "cannot load test file" } },
        { "empty batch", "pass", "\n", "v7\n", {}, false, {}, -255, {}, nullptr, nullptr,
          { "I> Cannot parse current_batch value: ", "cannot load test file" } },
        { "largest batch wraps", "pass", "0xffffffff", "v7\n", {}, false, {}, 0, { "0" }, "0", "v7", {} },
        { "beyond 32 bits", "pass", "0x100000000", "v7\n", {}, false, {}, -255, {}, nullptr, nullptr,
          { "I> Cannot parse current_batch value: 0x100000000", "cannot load test file" } },
        { "batch text longer than the buffer", "pass", longer.c_str(), "v7\n", {}, false, {}, -255, {}, nullptr,
          nullptr, { "I> Cannot parse current_batch value: ", "cannot load test file" } },
        { "knob picks the batch", "untested", "0x3", "v7\n", { "csx.test_file=7" }, false, {}, 0, { "0x7" },
          "0x7", "v7", {} },
        { "knob batch zero has no prefix", "pass", "0x3", "v7\n", { "csx.test_file=0" }, false, {}, 0, { "0" },
          "0", "v7", {} },
        { "another test's knob", "pass", "0x3", "v7\n", { "csx_klmq.test_file=9" }, false, {}, 0, { "0x4" },
          "0x4", "v7", {} },
        { "instance without images", "pass", nullptr, "v7\n", {}, false, {}, 0, {}, "NA", "NA", {} },
        { "version missing", "pass", "0x1", nullptr, {}, false, {}, 0, { "0x2" }, "0x2", "unknown",
          { "I> Test image ID: 0x2 version: unknown" } },
        { "version empty", "pass", "0x1", "\n", {}, false, {}, 0, { "0x2" }, "0x2", "unknown", {} },
        { "earlier failure", "fail\n", "0x3", "v7\n", {}, false, {}, -255, {}, nullptr, nullptr,
          { "Previous run failure found! This test will skip until enforced adding flag: -O csx.enforce_run=1" } },
        { "earlier failure enforced", "fail", "0x3", "v7\n", { "csx.enforce_run=1" }, false, {}, 0, { "0x4" },
          "0x4", "v7", {} },
        { "enforce_run other than 1", "fail", "0x3", "v7\n", { "csx.enforce_run=2" }, false, {}, -255, {},
          nullptr, nullptr, { "Previous run failure found!" } },
        { "retest keeps the batch and runs despite the failure", "fail", "0x3\n", "v7\n", {}, true, {}, 0, {},
          "0x3", "v7", { "I> Test image ID: 0x3 version: v7" } },
        { "retest with enforce_run=0", "fail", "0x3", "v7\n", { "csx.enforce_run=0" }, true, {}, -255, {},
          nullptr, nullptr, { "Previous run failure found!" } },
        { "status longer than the buffer is no failure", fail_longer.c_str(), "0x3", "v7\n", {}, false, {},
          0, { "0x4" }, "0x4", "v7", {} },
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.name);
        make_block(1);
        app->current_iteration = c.retry ? -1 : 0;
        // Rows share one path, so files from the previous row have to go before make_driver adds
        // this row's set.
        std::filesystem::remove_all(root.path(driver_dir));
        make_driver(c.status, c.current_batch, c.image_version);
        for (const char *k : c.knobs)
            ASSERT_TRUE(knob_set(k));
        driver.missing_batches = c.missing;
        driver.writes.clear();

        // The two counts bracket the init alone, so the check covers its error returns as well as
        // its successes.
        int fds = open_descriptor_count();
        EXPECT_EQ(csx_scan_init(&test), c.result);
        EXPECT_EQ(open_descriptor_count(), fds);
        // Checked on failing rows too: the instance name has to be set even when the init gives
        // up.
        EXPECT_STREQ(data().sysfs_name, "morvik_csx_0");
        EXPECT_EQ(batch_writes(), c.writes);
        // Selecting a batch must not start a CPU; that belongs to the run.
        EXPECT_TRUE(run_test_writes().empty());
        // Failing rows carry null for both strings, so they are compared just on success.
        if (c.result == 0) {
            EXPECT_STREQ(data().image_id, c.image_id);
            EXPECT_STREQ(data().image_version, c.version);
        }
        std::string log = stream_text(slice_record(0));
        // The search resumes after the previous match, which enforces order: "Starting over" has
        // to come before "Test image ID". A missing line leaves the position unchanged, so later
        // lines are still checked.
        size_t at = 0;
        for (const std::string &line : c.log) {
            size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << log;
            if (found != std::string::npos)
                at = found + line.size();
        }

        // A knob such as csx.enforce_run=1 would otherwise carry over and change the following
        // rows.
        knobs_clear();
        drop_block();
    }
}

// Each row breaks a different step of the init and expects a negative errno plus one skip message.
// Directories take the place of unwritable files because opening one for writing fails with EISDIR
// even for root, whom permission bits would not stop.
TEST_F(Csx, InitSkipsWhenTheDriverCannotBeUsed)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; the scratch root
        // comes in as the argument.
        void (*prepare)(ScratchRoot &);
        int result;
        // Stored in the log as a single byte in front of the message text.
        int category;
        const char *text;
    };
    const Case cases[] = {
        { "no driver and no modprobe", [](ScratchRoot &) {}, -ENOENT, OsNotSupportedSkipCategory,
          "could not find CSX control files in morvik_csx_0: either CSX is not supported on this system or this "
          "kernel does not support CSX (No such file or directory)" },
        { "run_test missing", [](ScratchRoot &r) { r.write(driver_dir + "/status", "pass"); }, -ENOENT,
          OSResourceIssueSkipCategory,
          "could not open morvik_csx_0/run_test for writing (not running as root?): No such file or directory" },
        { "run_test a directory", [](ScratchRoot &r) { r.mkdir(driver_dir + "/run_test"); }, -EISDIR,
          OSResourceIssueSkipCategory, "could not open morvik_csx_0/run_test for writing (not running as root?): Is a directory" },
        { "current_batch a directory",
          [](ScratchRoot &r) {
              // run_test has to be openable here, or the init would stop there and not reach
              // current_batch.
              r.write(driver_dir + "/run_test", "");
              r.mkdir(driver_dir + "/current_batch");
          },
          -EISDIR, OSResourceIssueSkipCategory,
          "could not open morvik_csx_0/current_batch for writing (not running as root?): Is a directory" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_block(1);
        std::filesystem::remove_all(root.path(driver_dir));
        c.prepare(root);
        int fds = open_descriptor_count();
        EXPECT_EQ(csx_scan_init(&test), c.result);
        EXPECT_EQ(open_descriptor_count(), fds);
        std::string log = stream_text(slice_record(0));
        // Compares the whole stream, so an extra message fails the row as well.
        EXPECT_EQ(log, std::string(1, char(c.category)) + c.text + "\n");
        drop_block();
    }
}

TEST_F(Csx, MissingDirectoryLoadsTheModuleOnce)
{
    // The fake modprobe records its arguments and makes the directory
    // appear, as loading the driver does.
    std::string dir = root.path(driver_dir);
    // The script appends its arguments, so a second load would add a second line to the file. It
    // writes "none" to current_batch, from which the init goes on to select 0x1.
    root.write("/sbin/modprobe",
               "#!/bin/sh\n"
               "echo \"$@\" >> '" + root.path("/modprobe.args") + "'\n"
               "mkdir -p '" + dir + "' && : > '" + dir + "/run_test' && echo none > '" + dir + "/current_batch'\n");
    chmod(root.path("/sbin/modprobe").c_str(), 0755);
    make_block(1);

    EXPECT_EQ(csx_scan_init(&test), 0);
    std::ifstream args(root.path("/modprobe.args"));
    std::string all((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "-q morvik_csx\n");
    // Checked before the second init, whose own batch write would lengthen the list.
    EXPECT_EQ(batch_writes(), std::vector<std::string>{ "0x1" });

    // Present now: no second load.
    EXPECT_EQ(csx_scan_init(&test), 0);
    // A new stream reads the file from the start; the earlier one is already at its end.
    std::ifstream again(root.path("/modprobe.args"));
    all.assign((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "-q morvik_csx\n");
}

// Each directory gets run_test and no current_batch, so the init succeeds as an instance without
// images and reports "NA". The name in the test data then shows which directory it used.
TEST_F(Csx, InstancesUseTheirOwnDirectories)
{
    const std::pair<test_callback, const char *> inits[] = {
        { csx_scan_init, "morvik_csx_0" }, { csx_array_bist_init, "morvik_csx_1" }, { csx_klmq_init, "morvik_csx_2" },
    };
    make_block(1);
    for (auto &[init, name] : inits) {
        SCOPED_TRACE(name);
        std::string dir = std::string("/sys/devices/virtual/misc/") + name;
        root.write(dir + "/run_test", "");
        EXPECT_EQ(init(&test), 0);
        EXPECT_STREQ(data().sysfs_name, name);
        EXPECT_STREQ(data().image_id, "NA");
    }
}

// Runs with no driver directory present, so the preinit has to work without one.
TEST_F(Csx, PreinitRaisesTheMinimumDuration)
{
    make_block(3);
    EXPECT_EQ(csx_preinit(&test), 0);
    EXPECT_EQ(test.minimum_duration, 600);
}

// One answer from the driver after a CPU start, with the worker state and log it must produce.
struct RunCase {
    const char *name;
    const char *status;     // null: the driver leaves no status file
    const char *details;    // null: no details file
    ThreadState state;
    // Compared in full, so an empty string asserts that the worker logged nothing.
    std::string log;        // the worker's stream, one record a line
};

// Covers the mapping from status to thread state, refined by details: "fail" can still end as a
// skip, depending on the code. The driver files start out healthy with "none" loaded, so the init
// picks 0x1, the image named in the messages.
TEST_F(Csx, RunTurnsStatusAndDetailsIntoTheResult)
{
    const std::string longer(300, 'f');
    const std::string skip_res(1, char(TestResourceIssueSkipCategory));
    const std::string skip_os(1, char(OSResourceIssueSkipCategory));
    const std::string pass_longer = "pass" + longer;
    // The code sits in the eight bits from bit 32 up. 0x1200000000 gives 0x12, a failure;
    // 0x1fe00000123 gives 0x1fe, whose low byte 0xfe means the test did not complete; 0xfd alone
    // gives 0 there and so stays a failure. For "untested", 0x600000000 gives 6, which has its own
    // message.
    const RunCase cases[] = {
        { "pass", "pass\n", "0x0", thread_succeeded, "" },
        { "empty status", "", "0x0", thread_succeeded, "" },
        { "failure", "fail\n", "0x1200000000\n", thread_failed,
          "E> Test \"morvik_csx_0\" failed with condition: 0x1200000000 image: 0x1 version: v7\n" },
        { "failure with unparsable details", "fail", "bad", thread_failed,
          "E> Test \"morvik_csx_0\" failed with condition: bad image: 0x1 version: v7\n" },
        { "failure without details", "fail", nullptr, thread_failed,
          "E> Test \"morvik_csx_0\" failed but could not retrieve error condition. Image ID: 0x1  version: v7\n" },
        { "failure with details longer than the buffer", "fail", longer.c_str(), thread_failed,
          "E> Test \"morvik_csx_0\" failed but could not retrieve error condition. Image ID: 0x1  version: v7\n" },
        { "code 0xfd did not complete", "fail", "fd00000000", thread_skipped,
          (skip_res + "Test \"morvik_csx_0\" did not run to completion, code: fd00000000 image ID: 0x1 version: v7\n") },
        { "code 0xfe did not complete", "fail", "0x1fe00000123", thread_skipped,
          (skip_res + "Test \"morvik_csx_0\" did not run to completion, code: 0x1fe00000123 image ID: 0x1 version: v7\n") },
        { "code 0xfd below bit 32 is a failure", "fail", "0xfd", thread_failed,
          "E> Test \"morvik_csx_0\" failed with condition: 0xfd image: 0x1 version: v7\n" },
        { "untested, code 6", "untested", "0x600000000", thread_skipped,
          (skip_res + "Test \"morvik_csx_0\" cannot be started at the moment, code: 0x600000000 image ID: 0x1 version: v7\n") },
        { "untested, other code", "untested\n", "0x700000000", thread_skipped,
          (skip_res + "Test \"morvik_csx_0\" did not complete scanning, code: 0x700000000 image ID: 0x1 version: v7\n") },
        { "untested without details", "untested", nullptr, thread_skipped,
          skip_os + "Test \"morvik_csx_0\" remains untested, code: unknown image ID: 0x1 version: v7\n" },
        { "no status", nullptr, nullptr, thread_skipped,
          skip_os + "Could not obtain result for \"morvik_csx_0\": No such file or directory\n" },
        { "status longer than the buffer", pass_longer.c_str(), "0", thread_skipped,
          (skip_os + "Could not obtain result for \"morvik_csx_0\": Value too large for defined data type\n")},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        make_block(1);
        app->current_iteration = 0;
        std::filesystem::remove_all(root.path(driver_dir));
        make_driver("pass", "none");
        driver.writes.clear();
        // The fake looks results up by the number written to run_test, which is the CPU number and
        // not the slot index.
        int cpu = app->shmem->cpu_info_array[0].cpu_number;
        driver.results.clear();
        if (c.status)
            driver.results[cpu] = { c.status, c.details ? c.details : "" };

        // The fake driver writes status and details as the CPU starts; a
        // null text then removes the file again.
        struct Remover {
            // Runs after every write of the row, including the init's to current_batch. Unlinking
            // a file that does not exist just fails, and the result is ignored.
            static ssize_t write_and_remove(int fd, const void *b, size_t n)
            {
                ssize_t r = fake_write(fd, b, n);
                if (fake->results.empty())
                    unlink((fake->dir + "/status").c_str());
                // An empty details text is how a null one is passed on through the results map, so
                // it is read as "remove the file".
                if (fake->results.empty() || fake->results.begin()->second.second.empty())
                    unlink((fake->dir + "/details").c_str());
                return r;
            }
        };
        if (!c.status || !c.details)
            csx_write_call = Remover::write_and_remove;

        int fds = open_descriptor_count();
        run_here(&test);
        EXPECT_EQ(open_descriptor_count(), fds);
        csx_write_call = fake_write;

        // Exactly one start for the CPU, written in decimal with a newline.
        EXPECT_EQ(run_test_writes(), std::vector<std::string>{ std::to_string(cpu) + "\n" });
        EXPECT_EQ(worker(0).thread_state, c.state);
        EXPECT_EQ(stream_text(worker(0)), c.log);

        drop_block();
    }
}

TEST_F(Csx, OnlyTheFirstThreadOfEachCoreStartsItsCoreInCpuOrder)
{
    std::vector<int> os = allowed_cpus();
    if (os.size() < 4)
        GTEST_SKIP() << "needs 4 CPUs";
    make_block(5);
    // Records in reverse OS order, so that the numbers written cannot be
    // the indexes.
    const int8_t threads[] = { 0, 1, 0, -1, 0 };
    for (int i = 0; i < 5; ++i) {
        cpu_info &c = app->shmem->cpu_info_array[i];
        c.cpu_number = os[os.size() - 1 - size_t(i) % os.size()];
        c.thread = threads[i];
    }
    int c0 = app->shmem->cpu_info_array[0].cpu_number;
    int c2 = app->shmem->cpu_info_array[2].cpu_number;
    int c4 = app->shmem->cpu_info_array[4].cpu_number;
    // With 0x8 loaded the init moves on to 0x9, which is the image the failure message must name.
    make_driver("pass", "0x8");
    driver.results[c0] = { "pass", "0" };
    driver.results[c2] = { "fail", "0x1200000000" };
    driver.results[c4] = { "untested", "0x600000000" };

    run_here(&test);
    // Checks order as well as membership: the starts follow the slots, not the numeric order of
    // the CPUs.
    EXPECT_EQ(run_test_writes(), (std::vector<std::string>{ std::to_string(c0) + "\n", std::to_string(c2) + "\n",
                                                            std::to_string(c4) + "\n" }));
    // A single entry, so the batch is chosen once for the whole run and not once per worker.
    EXPECT_EQ(batch_writes(), std::vector<std::string>{ "0x9" });
    EXPECT_EQ(worker(0).thread_state, thread_succeeded);
    EXPECT_EQ(worker(1).thread_state, thread_skipped);
    EXPECT_EQ(worker(2).thread_state, thread_failed);
    EXPECT_EQ(worker(3).thread_state, thread_skipped);
    EXPECT_EQ(worker(4).thread_state, thread_skipped);
    // An empty log separates these slots from worker 4, which is also skipped but because the
    // driver answered "untested".
    EXPECT_EQ(stream_text(worker(1)), "");
    EXPECT_EQ(stream_text(worker(3)), "");
    EXPECT_NE(stream_text(worker(2)).find("failed with condition: 0x1200000000 image: 0x9 version: v7"),
              std::string::npos);
}

TEST_F(Csx, RunSkipsWhenTheTestCannotStart)
{
    make_block(2);
    make_driver("pass", "none");
    // Affects run_test alone, so the init can still select its batch and the error surfaces in the
    // run.
    driver.run_test_errno = EIO;
    run_here(&test);
    const std::string skip(1, char(OSResourceIssueSkipCategory));
    // One worker's failed start does not end the run: the second one tries too and reports the
    // same error.
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(worker(k).thread_state, thread_skipped);
        EXPECT_EQ(stream_text(worker(k)), skip + "Could not start test for \"morvik_csx_0\": Input/output error\n");
    }

    // The directory gone before the run.
    struct Vanish {
        // The init's write to current_batch already triggers the removal, so the init succeeds and
        // the run then finds no run_test to open. The expected message is therefore about starting
        // the test, not about obtaining its result.
        static ssize_t write_then_remove(int fd, const void *b, size_t n)
        {
            ssize_t r = fake_write(fd, b, n);
            std::filesystem::remove_all(fake->dir);
            return r;
        }
    };
    // A fresh block gives empty streams, which the exact comparison below relies on.
    drop_block();
    make_block(1);
    std::filesystem::remove_all(root.path(driver_dir));
    make_driver("pass", "none");
    // Without this reset, a write to run_test could still fail with EIO, and the missing directory
    // would not be the sole cause of the skip.
    driver.run_test_errno = 0;
    csx_write_call = Vanish::write_then_remove;
    run_here(&test);
    EXPECT_EQ(worker(0).thread_state, thread_skipped);
    EXPECT_EQ(stream_text(worker(0)), skip + "Could not start test for \"morvik_csx_0\": No such file or directory\n");
}

} // namespace
