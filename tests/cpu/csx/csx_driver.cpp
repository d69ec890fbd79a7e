// The Core Sweep tests compute nothing themselves: they prepare one driver
// instance (module, state, image batch), start the hardware test of each
// core through run_test and turn the driver's status and details into pass,
// fail or skip.
#include "csx_driver.h"
#include "test_seams.h"

#include "app_state.h"
#include "knobs.h"
#include "owned_fd.h"
#include "logging/logging.h"
#include "platform/topology.h"
#include "platform/platform_root.h"
#include "test_api.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Carries the state of one driver instance from init to run in a CsxTestData record kept in
// test->data. The init entries bind the sysfs name and call csx_init, which checks the last
// status, proves write access and settles the image batch whose text stays in image_id. csx_run
// then only reads that record: it writes a CPU number to run_test, reads status and, unless the
// core passed, details. Results are 0 for a pass, 1 for a failure and negative otherwise. The file
// helpers report failures through errno, which callers use before anything else can change it.
ssize_t (*csx_write_call)(int fd, const void *buffer, size_t count) = write;

namespace {

constexpr const char csx_module[] = "morvik_csx";

std::string csx_dir_path(const CsxTestData *data)
{
    return platform_path(std::string("/sys/devices/virtual/misc/") + data->sysfs_name);
}

int open_dir_once(const char *path)
{
    // O_PATH yields a descriptor that serves only as a base for openat, so the directory itself
    // needs no read permission.
    return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void load_csx_module()
{
    // Everything the child needs is ready before the fork: it only execs
    // or exits.
    std::string modprobe = platform_path("/sbin/modprobe");
    // execv takes pointers to non-const char, so the arguments are writable arrays rather than
    // literals. sizeof(csx_module) counts the terminating NUL, which makes arg2 a complete string.
    char arg0[] = "/sbin/modprobe";
    char arg1[] = "-q";
    char arg2[sizeof(csx_module)];
    memcpy(arg2, csx_module, sizeof(csx_module));
    char *argv[] = { arg0, arg1, arg2, nullptr };

    pid_t pid = fork();
    if (pid == 0) {
        execv(modprobe.c_str(), argv);
        // _exit skips the exit handlers and the stdio flush, which would otherwise write out
        // buffered output inherited from the parent a second time.
        _exit(errno);
    }
    if (pid < 0)
        return;
    int status;
    // Waiting reaps the child and holds the caller back until modprobe is done. The exit status is
    // not examined: open_csx_dir learns the outcome by opening the directory again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
}

// The text of a driver file that may have failed to read.
const char *details_text_or(const char *text, int length, const char *fallback)
{
    return length < 0 ? fallback : text;
}

// Accepts hexadecimal with or without 0x and ignores text after the number; *value is written only
// on success.
bool parse_details(const char *text, uint64_t *value)
{
    unsigned long long v;
    if (sscanf(text, "%llx", &v) != 1)
        return false;
    *value = v;
    return true;
}

// The batch number the driver reports as loaded; false when the text is no
// 32-bit hexadecimal number (a wider value would name a different batch once
// cut to the 32 bits a batch has).
bool parse_batch(const char *text, uint32_t *batch)
{
    char *end;
    // strtoul sets errno only on overflow, so an old ERANGE must be cleared first. "0x1f" gives
    // 31, while "none" stops at its first character and is refused.
    errno = 0;
    unsigned long n = strtoul(text, &end, 16);
    if (end == text || *end != '\0' || errno == ERANGE || n > UINT32_MAX)
        return false;
    *batch = uint32_t(n);
    return true;
}

// The format must take two strings, the name and then the error text. errno is saved first because
// logging may change it, and its negative becomes the init result.
int skip_with_errno(SkipCategory category, const char *format, const char *name)
{
    int err = errno;
    log_skip(thread_num, category, format, name, strerror(err));
    return -err;
}

int cannot_load_test_file()
{
    log_skip(thread_num, TestResourceIssueSkipCategory, "cannot load test file");
    return -255;
}

// Writes the next image batch to current_batch (data->image_id holds the
// text of the loaded one); 0, or -255 after logging the skip.
int select_batch(TestDescriptor *test, CsxTestData *data, int dirfd, const char *status)
{
    // -1 stands for no explicit choice: the batch then follows from the one loaded. "none" leads
    // to 1, and "0x1" leads to 2 unless its status is "untested", which repeats 1.
    int32_t batch = int32_t(knob_get_int(test, "test_file", -1));
    if (batch == -1) {
        if (strcmp(data->image_id, "none") == 0) {
            batch = 1;
        } else {
            uint32_t n;
            if (!parse_batch(data->image_id, &n)) {
                log_message(thread_num, "I> Cannot parse current_batch value: %s", data->image_id);
                return cannot_load_test_file();
            }
            if (strcmp(status, "untested") == 0) {
                log_message(thread_num, "I> Test file %s remains untested, so try again", data->image_id);
                batch = int32_t(n);
            } else {
                batch = int32_t(n + 1);
            }
        }
    }

    // The text is stored before the write so that the messages below name the batch that was asked
    // for; batch 2 becomes "0x2".
    snprintf(data->image_id, sizeof(data->image_id), "%#x", unsigned(batch));
    if (csx_write_file(dirfd, "current_batch", data->image_id))
        return 0;
    // Only ENOENT says that the image does not exist and allows the wrap to batch 1; this relies
    // on csx_write_file never leaving a stale errno.
    if (errno != ENOENT)
        return cannot_load_test_file();
    // With batch 1 itself missing there is nothing to wrap to.
    if (batch == 1) {
        log_message(thread_num, "I> There are no images available for this system or they are not located in the "
                                "right directory");
        return cannot_load_test_file();
    }
    log_message(thread_num, "I> Test file %s, does not exist. Starting over from 0x%x", data->image_id, 1);
    snprintf(data->image_id, sizeof(data->image_id), "%#x", 1);
    if (!csx_write_file(dirfd, "current_batch", data->image_id))
        return cannot_load_test_file();
    return 0;
}

// Both paths give a zeroed record, so image_id and image_version start as empty strings. It must
// be in test->data before csx_init runs, which takes the sysfs name from there.
int init_instance(TestDescriptor *test, const char *sysfs_name)
{
    // Without a cleanup callback the record lives as long as the process;
    // a run inside the parent reuses the one of the previous run.
    auto *data = static_cast<CsxTestData *>(test->data);
    if (!data)
        data = static_cast<CsxTestData *>(calloc(1, sizeof(CsxTestData)));
    else
        *data = CsxTestData{};
    if (!data)
        return -ENOMEM;
    data->sysfs_name = sysfs_name;
    test->data = data;
    return csx_init(test);
}

} // namespace

// When both attempts fail, errno comes from the second open, after the module load, and that is
// what the skip message shows.
int open_csx_dir(const char *path)
{
    int fd = open_dir_once(path);
    if (fd >= 0)
        return fd;
    load_csx_module();
    return open_dir_once(path);
}

int csx_read_fd(OwnedFd fd, char *buffer)
{
    buffer[0] = '\0';
    ssize_t n;
    do {
        // One byte of the 256 is held back for the terminator, so a read returns at most 255.
        n = read(fd.get(), buffer, csx_buffer_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(csx_buffer_size - 1)) {
        // The start of a longer text is no answer of the driver: a status
        // or batch cut short could read as something else.
        char more;
        // A full buffer may be an exact fit or a cut text. One more byte decides: end of file
        // keeps the 255 bytes, a byte read turns the result into EOVERFLOW.
        ssize_t m;
        do {
            m = read(fd.get(), &more, 1);
        } while (m < 0 && errno == EINTR);
        if (m > 0) {
            n = -1;
            errno = EOVERFLOW;
        }
    }
    fd.reset();
    if (n < 0) {
        buffer[0] = '\0';
        return -1;
    }
    // "pass\n" comes back as "pass" with length 4, so callers can compare with strcmp; a file of
    // newlines alone gives length 0.
    while (n > 0 && buffer[n - 1] == '\n')
        --n;
    buffer[n] = '\0';
    return int(n);
}

int csx_read_file(int dirfd, const char *name, char *buffer)
{
    // Emptied before the open so that callers who ignore the result still hold a valid string.
    buffer[0] = '\0';
    OwnedFd fd(openat(dirfd, name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    return csx_read_fd(std::move(fd), buffer);
}

bool csx_write_file(int dirfd, const char *name, const char *text)
{
    OwnedFd fd(openat(dirfd, name, O_WRONLY | O_CLOEXEC));
    if (!fd)
        return false;
    size_t len = strlen(text);
    // The call goes through a replaceable pointer, and the text is handed over in one piece
    // because a sysfs file takes each write as a complete value.
    ssize_t n = csx_write_call(fd.get(), text, len);
    fd.reset();
    if (n == ssize_t(len))
        return true;
    // A short write loaded nothing either, and must not leave an unrelated
    // errno (ENOENT means "no such image") behind.
    if (n >= 0)
        errno = EIO;
    return false;
}

bool csx_details_code_is(uint64_t details, unsigned code)
{
    // The code sits in bits 32 to 39: details of 0x600000000 shifted right by 32 leave 6.
    return ((details >> 32) & 0xff) == code;
}

int csx_preinit(TestDescriptor *test)
{
    // The CPUs are visited in turn, so the time grows with their number: 8 selected CPUs give
    // 1600.
    test->minimum_duration = 200 * selected_cpu_count();
    return 0;
}

int csx_scan_init(TestDescriptor *test) { return init_instance(test, "morvik_csx_0"); }
int csx_array_bist_init(TestDescriptor *test) { return init_instance(test, "morvik_csx_1"); }
int csx_klmq_init(TestDescriptor *test) { return init_instance(test, "morvik_csx_2"); }

int csx_init(TestDescriptor *test)
{
    auto *data = static_cast<CsxTestData *>(test->data);
    std::string path = csx_dir_path(data);
    OwnedFd dir(open_csx_dir(path.c_str()));
    if (dir.get() < 0)
        return skip_with_errno(OsNotSupportedSkipCategory,
                               "could not find CSX control files in %s: either CSX is not supported on this system "
                               "or this kernel does not support CSX (%s)",
                               data->sysfs_name);

    char status[csx_buffer_size];
    // The result can be ignored: a failed read leaves an empty status, which matches neither
    // "fail" here nor "untested" in select_batch.
    csx_read_file(dir.get(), "status", status);

    // A retry normally follows a failure, so it enforces the run by default; otherwise the "fail"
    // status would make it skip.
    int64_t enforce = knob_get_int(test, "enforce_run", test_is_retry() ? 1 : 0);
    if (enforce != 1 && strcmp(status, "fail") == 0) {
        log_skip(thread_num, TestResourceIssueSkipCategory,
                 "Previous run failure found! This test will skip until enforced adding flag: -O %s.enforce_run=1",
                 test->id);
        return -255;
    }

    // Opened only to prove write access and closed at once; nothing is written, so no core test
    // starts here.
    if (!OwnedFd(openat(dir.get(), "run_test", O_WRONLY | O_CLOEXEC)))
        return skip_with_errno(OSResourceIssueSkipCategory,
                               "could not open %s/run_test for writing (not running as root?): %s", data->sysfs_name);

    // Opening for writing as well reveals missing permission before select_batch needs it.
    OwnedFd batch(openat(dir.get(), "current_batch", O_RDWR | O_CLOEXEC));
    if (!batch) {
        // An instance without this file uses no image batches, so init succeeds here with "NA" in
        // both texts.
        if (errno == ENOENT) {
            strcpy(data->image_id, "NA");
            strcpy(data->image_version, "NA");
            return 0;
        }
        return skip_with_errno(OSResourceIssueSkipCategory,
                               "could not open %s/current_batch for writing (not running as root?): %s",
                               data->sysfs_name);
    }
    csx_read_fd(std::move(batch), data->image_id);

    // A retest runs the batch of the failed run again.
    if (!test_is_retry()) {
        int r = select_batch(test, data, dir.get(), status);
        if (r != 0)
            return r;
    }

    // Covers an empty file as well as a failed read.
    if (csx_read_file(dir.get(), "image_version", data->image_version) <= 0)
        strcpy(data->image_version, "unknown");
    log_message(thread_num, "I> Test image ID: %s version: %s", data->image_id, data->image_version);
    return 0;
}

int csx_run(TestDescriptor *test, int cpu)
{
    const cpu_info *info = cpu_info_at(cpu);
    // One logical CPU per core starts the core's test; a record whose
    // thread number is unknown cannot be told apart from a sibling.
    if (info->thread != 0)
        return -255;

    auto *data = static_cast<const CsxTestData *>(test->data);
    char text[16];
    snprintf(text, sizeof(text), "%d\n", info->cpu_number);

    std::string path = csx_dir_path(data);
    // Uses the plain open, as loading the module belongs to init.
    OwnedFd dir(open_dir_once(path.c_str()));
    // The write starts the core's test, and status is read straight after it without polling, so
    // the outcome has to be ready when the write returns.
    if (dir.get() < 0 || !csx_write_file(dir.get(), "run_test", text)) {
        log_skip(thread_num, OSResourceIssueSkipCategory, "Could not start test for \"%s\": %s", data->sysfs_name,
                 strerror(errno));
        return -255;
    }

    char buffer[csx_buffer_size];
    if (csx_read_file(dir.get(), "status", buffer) < 0) {
        log_skip(thread_num, OSResourceIssueSkipCategory, "Could not obtain result for \"%s\": %s",
                 data->sysfs_name, strerror(errno));
        return -255;
    }

    uint64_t details;
    if (strcmp(buffer, "fail") == 0) {
        if (csx_read_file(dir.get(), "details", buffer) < 0) {
            log_message(thread_num,
                        "E> Test \"%s\" failed but could not retrieve error condition. Image ID: %s  version: %s",
                        data->sysfs_name, data->image_id, data->image_version);
            // The core has already reported failure, so missing details do not soften the result.
            return 1;
        }
        // Codes 0xfd and 0xfe mean an incomplete run and become a skip. Details that do not parse
        // count as a real failure, and the short circuit keeps the unset value from being read.
        if (parse_details(buffer, &details)
            && (csx_details_code_is(details, 0xfd) || csx_details_code_is(details, 0xfe))) {
            log_skip(thread_num, TestResourceIssueSkipCategory,
                     "Test \"%s\" did not run to completion, code: %s image ID: %s version: %s", data->sysfs_name,
                     buffer, data->image_id, data->image_version);
            return -255;
        }
        log_message(thread_num, "E> Test \"%s\" failed with condition: %s image: %s version: %s", data->sysfs_name,
                    buffer, data->image_id, data->image_version);
        return 1;
    }

    if (strcmp(buffer, "untested") == 0) {
        // This overwrites the status text in buffer, which is no longer needed. A failed read is
        // reported as code "unknown", and code 6 gets its own message.
        int n = csx_read_file(dir.get(), "details", buffer);
        const char *code = details_text_or(buffer, n, "unknown");
        if (n < 0)
            log_skip(thread_num, OSResourceIssueSkipCategory,
                     "Test \"%s\" remains untested, code: %s image ID: %s version: %s", data->sysfs_name, code,
                     data->image_id, data->image_version);
        else if (parse_details(buffer, &details) && csx_details_code_is(details, 6))
            log_skip(thread_num, TestResourceIssueSkipCategory,
                     "Test \"%s\" cannot be started at the moment, code: %s image ID: %s version: %s",
                     data->sysfs_name, code, data->image_id, data->image_version);
        else
            log_skip(thread_num, TestResourceIssueSkipCategory,
                     "Test \"%s\" did not complete scanning, code: %s image ID: %s version: %s", data->sysfs_name,
                     code, data->image_id, data->image_version);
        return -11;
    }
    // Any status other than "fail" and "untested" counts as a pass.
    return 0;
}
