// The log file and the progress stream, and everything that prints lines on
// them. Nothing is buffered: every piece of text is one writev, so a crash or
// a kill loses no line that was printed.
#include "logging/output.h"
#include "exit_status.h"
#include "logging/log_format.h"
#include "logging/log_writes.h"
#include "logging/logging.h"
#include "logging/text_format.h"
#include "git_revision.h"
#include "owned_fd.h"
#include "process_setup.h"
#include "time_values.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>

// logging_init_output sets up the descriptors shared by the rest: progress_fd becomes a private
// copy of standard output, descriptor 1 is turned to /dev/null, and log_file_fd is chosen from the
// output format and name. logging_printf and copy_captured_stderr then send text to the log and,
// where the two differ and verbosity allows, to the progress stream. Dots and spinner are drawn on
// tty_fd, and progress_line_state tells the printers to clear them first. logging_init_child puts
// both streams on descriptor 1 in a child, and logging_print_exit writes the closing line and may
// delete the log.
static std::atomic<int64_t> log_time_base{ -1 };   // CLOCK_MONOTONIC_COARSE ns

static constexpr int64_t ns_per_s = 1000000000;

// Whether the program was started with a standard output at all. If not,
// the first file the program opened took descriptor 1 (in exec mode the
// shared block's file), and "duplicating standard output" would send the
// progress text into it.
static const bool stdout_open_at_start = fcntl(STDOUT_FILENO, F_GETFD) != -1;

// The first caller sets the base and so sees an elapsed time of 0. Later callers fail the
// exchange, which loads the stored base into expected; callers racing to be first agree on one
// value.
int64_t log_time_base_ns(int64_t now)
{
    int64_t expected = -1;
    if (log_time_base.compare_exchange_strong(expected, now))
        return now;
    return expected;
}

// TERM is read once and remembered. An unset TERM does not count as dumb.
static bool term_is_dumb()
{
    static const bool dumb = [] {
        const char *t = getenv("TERM");
        return t && strcmp(t, "dumb") == 0;
    }();
    return dumb;
}

static void flush_log_descriptor(int fd)
{
    if (fdatasync(fd) == 0)
        return;
    // Descriptors that cannot be synchronised (pipes, terminals) are fine.
    if (errno == EIO || errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
        note_output_write_error(fd, errno);
}

// Bit 1 of flags adds microseconds and bit 2 picks the compact form without dashes and colons; 3
// gives both. The time is UTC, hence the Z. The result lives in a static buffer that the next call
// overwrites, so copy it before calling again.
const char *iso8601_now(int flags)
{
    static char buffer[34];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    size_t n = strftime(buffer, sizeof(buffer), (flags & 2) ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S", &tm);
    if (flags & 1)
        snprintf(buffer + n, sizeof(buffer) - n, ".%06dZ", int(ts.tv_nsec / 1000));
    else
        snprintf(buffer + n, sizeof(buffer) - n, "Z");
    return buffer;
}

std::string time_stamp_text()
{
    int64_t now = coarse_now_ns();
    int64_t elapsed = now - log_time_base_ns(now);
    // Elapsed time is in milliseconds with three decimals: 1234567890 ns prints as 1234.567.
    return format_string("{ elapsed: %6ld.%03d, now: !!timestamp '%s' }", long(elapsed / 1000000),
                         int(elapsed / 1000 % 1000), iso8601_now(0));
}

std::string relative_timestamp()
{
    int64_t now = coarse_now_ns();
    int64_t elapsed = now - log_time_base_ns(now);
    // Seconds with microseconds: 1234567890 ns prints as 1.234567, padded on the left.
    return format_string("[%5ld.%06d] ", long(elapsed / ns_per_s), int(elapsed % ns_per_s / 1000));
}

std::string_view yaml_indent()
{
    static constexpr char spaces[] =
        "                                                                                "
        "                                                                                ";
    if (!output_enabled())
        return {};
    // Wider indents are cut to the length of the literal. The view points into static storage, so
    // it stays valid after the return.
    size_t n = std::min<size_t>(app->shmem->settings.output_yaml_indent, sizeof(spaces) - 1);
    return std::string_view(spaces, n);
}

// Whatever follows the last newline is written as a line too, even if empty: "a\n" gives two
// lines, the second holding just indent and prefix.
void write_indented_lines(int fd, size_t prefix_length, const char *prefix, size_t length, const char *text)
{
    std::string_view indent = yaml_indent();
    std::string_view rest(text, length);
    for (;;) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        write_pieces_to(fd, { indent, std::string_view(prefix, prefix_length), line, "\n" });
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
}

// A dumb terminal cannot erase, so the dots are left and a new line begun. Otherwise the cursor
// returns to column one and the line is erased.
void clear_progress_line()
{
    progress_line_state = 0;
    std::string_view s = term_is_dumb() ? "\n" : "\r\033[K";
    ssize_t ignored = write(tty_fd.get(), s.data(), s.size());
    (void)ignored;
}

// Negative levels are urgent. With a separate log, a level 1 message at verbosity 0 reaches the
// log alone, and an urgent one that verbosity lets through goes to standard error and the log.
void logging_printf(int level, const char *fmt, ...)
{
    std::string text;
    va_list ap;
    va_start(ap, fmt);
    vformat_string(text, fmt, ap);
    va_end(ap);
    make_printable(text);
    if (text.empty())
        return;

    // Only the low eight bits of level count, so 255 is urgent just like -1.
    int8_t lvl = int8_t(level);
    bool urgent = lvl < 0;
    std::string_view indent = yaml_indent();
    bool log_is_progress = log_file_fd.get() == progress_fd.get();

    if (verbosity_level() >= lvl && !log_is_progress) {
        if (progress_line_state)
            clear_progress_line();
        write_pieces_to(urgent ? STDERR_FILENO : progress_fd.get(), { indent, text });
    }

    // When log and progress are the same stream the block above was skipped, so the text is
    // written once, here; urgent text then goes to standard error.
    int target = urgent && log_is_progress ? STDERR_FILENO : log_file_fd.get();
    if (target >= 0)
        log_format().write_log_line(target, text);

    // The text is passed as an argument to "%s" because a percent sign in it would otherwise be
    // taken as a format.
    if (urgent && app->syslog_ident) {
        openlog(app->syslog_ident, LOG_CONS, LOG_DAEMON);
        syslog(LOG_ERR, "%s", text.c_str());
        closelog();
    }
}

// Silent when the log has no file of its own: without output it is descriptor 1, and a log on
// standard output shares progress_fd.
void print_log_file_notice()
{
    if (log_file_fd.get() == STDOUT_FILENO || log_file_fd.get() == progress_fd.get() || log_file_fd.get() < 0)
        return;
    std::string text = log_format().log_file_notice(printable_line(app->output_log));
    if (progress_line_state)
        clear_progress_line();
    write_pieces_to(progress_fd.get(), { text });
}

const char *program_version()
{
    return VELMORA_PROGRAM_NAME "-" VELMORA_GIT_REVISION "-dirty";
}

void print_version()
{
    printf("%s\n", program_version());
}

void logging_flush()
{
    if (!output_enabled())
        return;
    if (log_file_fd.get() >= 0)
        flush_log_descriptor(log_file_fd.get());
    // The main thread's stream is synchronised as well once it exists. Its result is ignored,
    // while a serious error on the log file is noted.
    if (app->main_thread_data && app->main_thread_data[0].log_fd >= 0)
        fdatasync(app->main_thread_data[0].log_fd);
}

void redirect_stderr_to_capture()
{
    if (stderr_capture_fd.get() >= 0)
        dup2(stderr_capture_fd.get(), STDERR_FILENO);
}

void logging_noop() {}

int real_stdout_fd() { return progress_fd.get(); }

// header_writer runs once for each destination, just before the text. If nothing was captured,
// neither header nor text is written.
void copy_captured_stderr(const std::function<void(int fd)> &header_writer)
{
    if (stderr_capture_fd.get() < 0)
        return;
    MappedStream s = map_stream_file(stderr_capture_fd.get());
    if (!s.size)
        return;
    // What a test printed reaches the operator's terminal and the YAML log:
    // no escape sequence of its may get through.
    std::string text(s.base, s.size);
    make_printable(text);
    header_writer(log_file_fd.get());
    write_indented_lines(log_file_fd.get(), 4, "    ", text.size(), text.data());
    if (progress_fd.get() != log_file_fd.get() && verbosity_level() > 0) {
        if (progress_line_state)
            clear_progress_line();
        header_writer(progress_fd.get());
        write_indented_lines(progress_fd.get(), 4, "    ", text.size(), text.data());
    }
    // Unmapped before the file is emptied, since touching mapped pages beyond the end of a file
    // raises SIGBUS.
    unmap_stream(s);
    discard_captured_stderr();
}

void discard_captured_stderr()
{
    if (stderr_capture_fd.get() < 0)
        return;
    // ftruncate does not move the file offset, which descriptor 2 shares after
    // redirect_stderr_to_capture, so it is set back to the start separately.
    lseek(stderr_capture_fd.get(), 0, SEEK_SET);
    int ignored = ftruncate(stderr_capture_fd.get(), 0);
    (void)ignored;
}

static bool is_stdout_name(const std::string &s)
{
    return s == "-" || s == "stdout" || s == "/dev/stdout";
}

// One run owns its log file for as long as it runs: a second run given the
// same file must neither truncate it nor write into it. Devices and pipes
// (/dev/null, a terminal) are shared by nature and not locked.
static bool lock_log_file(int fd, const std::string &path)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other run
    // to end.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    // Files that cannot be locked at all (some network file systems) are
    // used without the lock.
    if (errno != EWOULDBLOCK)
        return true;
    fprintf(stderr, "%s: the log file '%s' is in use by another run\n", program_invocation_name,
            printable_line(path).c_str());
    return false;
}

bool open_log_file()
{
    std::string &path = app->output_log;
    // An empty name becomes ".", a directory, so the open below fails with EISDIR and a file name
    // is made up inside it.
    if (path.empty())
        path.assign(1, '.');
    // Truncated only once the lock is ours.
    OwnedFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    // For a directory the name is built from program name, compact time and the format's
    // extension. path refers to app->output_log, so the notice and the later unlink use the full
    // name. O_EXCL refuses a file that already exists, and only a file named here is marked for
    // deletion on a pass.
    if (!fd && errno == EISDIR) {
        const char *slash = strrchr(program_invocation_name, '/');
        const char *base = slash ? slash + 1 : program_invocation_name;
        path += '/';
        path += base;
        path += '-';
        path += iso8601_now(3);
        path += log_format().file_extension();
        fd.reset(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_EXCL, 0666));
        delete_log_on_pass = bool(fd);
    }
    if (fd && !lock_log_file(fd.get(), path)) {
        delete_log_on_pass = false;
        return false;
    }
    struct stat st;
    // Only a regular file with content is emptied; devices and pipes are left alone. If emptying
    // fails, the descriptor is dropped and the run reports that the log could not be opened.
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size && ftruncate(fd.get(), 0) != 0)
        fd.reset();
    if (!fd) {
        fprintf(stderr, "%s: failed to open log file: %s: %s\n", program_invocation_name,
                printable_line(path).c_str(), strerror(errno));
        return false;
    }
    log_file_fd.own(fd.release());
    return true;
}

int logging_init_output()
{
    // What was printed through stdio so far (option warnings) must reach
    // the real standard output before descriptor 1 becomes /dev/null.
    fflush(stdout);
    int fd = stdout_open_at_start ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
    // No call has failed on this path, so errno is set by hand to give perror a message.
    if (!stdout_open_at_start)
        errno = EBADF;
    if (fd < 0) {
        perror("fdopen");
        return exit_no_stdout;
    }
    progress_fd.own(fd);
    // The minimum of 3 keeps the copy clear of the standard descriptors. If it cannot be made, the
    // run goes on without it.
    int err_fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (err_fd >= 0)
        set_operator_stderr(err_fd);
    OwnedFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    // If /dev/null cannot be opened, descriptor 1 is closed, so stray prints do not reach the
    // progress stream. dup2 does not carry over close-on-exec, so the new descriptor 1 survives an
    // exec.
    if (!null_fd)
        close(STDOUT_FILENO);
    else if (null_fd.get() == STDOUT_FILENO)
        null_fd.release();      // it is standard output now
    else
        dup2(null_fd.get(), STDOUT_FILENO);

    if (!output_enabled()) {
        log_file_fd.lend(STDOUT_FILENO);
    } else if (is_stdout_name(app->output_log)) {
        log_file_fd.lend(progress_fd.get());
    } else if (!open_log_file()) {
        return exit_cant_create;
    }

    // The indicator needs a terminal that is not also receiving the log, or dots would end up
    // among the log lines. O_NOCTTY keeps the open from acquiring a controlling terminal.
    if (log_file_fd.get() != progress_fd.get() && isatty(progress_fd.get()))
        tty_fd.reset(open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC));

    stderr_capture_fd.reset(open_memfd(true));
    if (app->shmem && app->main_thread_data)
        create_thread_streams();

    // Makes glibc print its fatal messages on standard error instead of the terminal, where the
    // capture can pick them up.
    setenv("LIBC_FATAL_STDERR_", "1", 1);
    std::set_terminate(terminate_handler);
    return 0;
}

// With both streams on one descriptor, logging_printf writes a message once, and urgent ones go to
// standard error.
void logging_init_child()
{
    progress_fd.lend(STDOUT_FILENO);
    log_file_fd.lend(STDOUT_FILENO);
    std::set_terminate(terminate_handler);
}

int logging_print_exit(int status)
{
    if (progress_line_state)
        clear_progress_line();
    if (status == 0) {
        // At negative verbosity the check drops the line altogether; logging_printf alone would
        // still put it in the log.
        if (verbosity_level() >= 0)
            logging_printf(0, "exit: %s\n", "pass");
        // The log is removed only after the exit line has gone out.
        if (delete_log_on_pass) {
            log_file_fd.close();
            unlink(app->output_log.c_str());
        }
    } else {
        print_log_file_notice();
        const char *word = "invalid";
        // Bit 0x80 marks an interrupted run, so 130 (0x82) prints "interrupted". exit_test_error
        // is ruled out first and stays "invalid" whatever its bits.
        if (status == exit_test_failed)
            word = "fail";
        else if (status != exit_test_error && (status & 0x80))
            word = "interrupted";
        logging_printf(0, "exit: %s\n", word);
    }
    return status;
}

void kv_print_random_state()
{
    log_format().print_random_state();
}

// In progress_line_state, bit 1 means something is drawn and bit 2 that the last character is a
// spinner, which the next draw steps back over.
static void show_progress_indicator()
{
    int64_t now = coarse_now_ns();
    char piece[2];
    size_t n = 0;
    // A dot is due on the first call and once 10 seconds have passed since the last one. In
    // between the spinner follows whole seconds: 6 seconds after a dot, 6 % 4 picks '|'. Dumb
    // terminals get dots only.
    if (last_dot_time < 0 || now - last_dot_time > 9999999999) {
        if (progress_line_state & 2)
            piece[n++] = '\b';
        piece[n++] = '.';
        last_dot_time = now;
        progress_line_state &= ~2;
    } else if (!term_is_dumb()) {
        static const char spinner[] = { '-', '\\', '|', '/' };
        if (progress_line_state & 2)
            piece[n++] = '\b';
        piece[n++] = spinner[((now - last_dot_time) / ns_per_s) % 4];
        progress_line_state |= 2;
    }
    if (n && write(tty_fd.get(), piece, n) == ssize_t(n))
        progress_line_state |= 1;
}

void logging_init_test(TestDescriptor *test)
{
    if (verbosity_level() <= 0 && tty_fd.get() >= 0)
        show_progress_indicator();

    log_format().print_test_start(test);
    // Flushed before the test runs, so the start entry is already synchronised if the test brings
    // the machine down.
    logging_flush();
}

