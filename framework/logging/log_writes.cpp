#include "logging/log_writes.h"
#include "logging/logging.h"
#include "logging/results.h"
#include "logging/text_format.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

static int operator_stderr_fd = STDERR_FILENO;
static int log_write_error;
static int progress_write_error;

// A stream that failed once gets nothing more: a log with a hole in it
// would attach later lines to the wrong record, and a pipe whose reader
// has gone takes no more text.
static bool stream_stopped(int fd)
{
    return (log_write_error && fd == log_file_fd.get()) || (progress_write_error && fd == progress_fd.get());
}

// What a log file that cannot grow keeps is what was written whole: it is
// cut back to the end of its last complete line, so that it still loads.
static void cut_log_to_last_line(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    off_t end = st.st_size;
    char buf[4096];
    while (end > 0) {
        off_t start = end > off_t(sizeof(buf)) ? end - off_t(sizeof(buf)) : 0;
        ssize_t n = pread(fd, buf, size_t(end - start), start);
        if (n != end - start)
            return;
        const void *nl = memrchr(buf, '\n', size_t(n));
        if (nl) {
            end = start + (static_cast<const char *>(nl) - buf) + 1;
            break;
        }
        end = start;
    }
    if (end == st.st_size)
        return;
    if (ftruncate(fd, end) == 0)
        lseek(fd, end, SEEK_SET);
}

void write_pieces_to(int fd, std::initializer_list<std::string_view> pieces)
{
    if (fd < 0 || stream_stopped(fd))
        return;
    std::vector<struct iovec> iov;
    iov.reserve(pieces.size());
    for (std::string_view p : pieces) {
        if (p.empty())
            continue;
        iov.push_back({ const_cast<char *>(p.data()), p.size() });
    }
    size_t i = 0;
    while (i < iov.size()) {
        ssize_t n = writev(fd, iov.data() + i, int(std::min<size_t>(iov.size() - i, IOV_MAX)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            if (fd == log_file_fd.get() && err != EAGAIN && is_main_process())
                cut_log_to_last_line(fd);
            note_output_write_error(fd, err);
            return;
        }
        // A short write: skip what went out and write the rest.
        size_t done = size_t(n);
        while (i < iov.size() && done >= iov[i].iov_len) {
            done -= iov[i].iov_len;
            ++i;
        }
        if (i < iov.size()) {
            iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + done;
            iov[i].iov_len -= done;
        }
    }
}

static void tell_operator(std::string text)
{
    make_printable(text);
    ssize_t ignored = write(operator_stderr_fd, text.data(), text.size());
    (void)ignored;
}

void note_output_write_error(int fd, int err)
{
    if (err == EINTR || err == EAGAIN)
        return;
    if (fd < 0 || (fd != log_file_fd.get() && fd != progress_fd.get()) || !is_main_process())
        return;
    if (fd == log_file_fd.get()) {
        // The log itself: when it is standard output, that one too.
        if (log_write_error)
            return;
        log_write_error = err;
        if (fd == progress_fd.get())
            progress_write_error = err;
        std::string what = fd == progress_fd.get() ? std::string("standard output")
                                             : format_string("the log file '%s'", app->output_log.c_str());
        tell_operator(format_string("%s: error: could not write to %s: %s; the log is incomplete\n",
                                    program_invocation_name, what.c_str(), strerror(err)));
        return;
    }
    if (progress_write_error)
        return;
    progress_write_error = err;
    // Without an output format the log is /dev/null: there is none to name.
    bool log_is_file = log_file_fd.get() >= 0 && log_file_fd.get() != STDOUT_FILENO && !log_write_error;
    std::string rest = log_is_file
            ? format_string("the log file '%s' still gets the rest of the run", app->output_log.c_str())
            : std::string("the rest of the run's output is lost");
    tell_operator(format_string("%s: error: could not write to standard output: %s; nothing more is written there, %s\n",
                                program_invocation_name, strerror(err), rest.c_str()));
}

bool output_write_failed()
{
    return log_write_error != 0 || progress_write_error != 0;
}

int operator_stderr()
{
    return operator_stderr_fd;
}

void set_operator_stderr(int fd)
{
    operator_stderr_fd = fd;
}
