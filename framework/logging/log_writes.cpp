#include "logging/log_writes.h"
#include "logging/logging.h"
#include "logging/results.h"
#include "logging/text_format.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

void write_pieces_to(int fd, std::initializer_list<std::string_view> pieces)
{
    if (fd < 0)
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
            note_output_write_error(fd, errno);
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

static int operator_stderr_fd = STDERR_FILENO;
static int output_write_error;

void note_output_write_error(int fd, int err)
{
    if (err == EINTR || err == EAGAIN || output_write_error)
        return;
    if (fd < 0 || (fd != log_file_fd.get() && fd != progress_fd.get()) || !is_main_process())
        return;
    output_write_error = err;
    std::string what = fd == log_file_fd.get() && fd != progress_fd.get()
            ? format_string("the log file '%s'", app->output_log.c_str())
            : std::string("standard output");
    std::string text = format_string("%s: error: could not write to %s: %s; the log is incomplete\n",
                                     program_invocation_name, what.c_str(), strerror(err));
    make_printable(text);
    ssize_t ignored = write(operator_stderr_fd, text.data(), text.size());
    (void)ignored;
}

bool output_write_failed()
{
    return output_write_error != 0;
}

int operator_stderr()
{
    return operator_stderr_fd;
}

void set_operator_stderr(int fd)
{
    operator_stderr_fd = fd;
}
