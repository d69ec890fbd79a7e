// gdb and ps on a crashed or hung child, their output brought into the log.
#include "diagnostics/debugger.h"
#include "exit_status.h"
#include "diagnostics/crash_options.h"
#include "app_state.h"
#include "logging/logging.h"
#include "owned_fd.h"
#include "process_setup.h"
#include "time_values.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

// Runs gdb or ps on a child process and brings the output into the log, or hands the terminal's
// output to an interactive gdb. A scripted backtrace talks to gdb over two pipes: wait for the
// prompt, set up, optionally ask for the faulting frame, then ask for all threads and read until
// gdb closes its output. One deadline, carried in MarkerPoll, spans the whole exchange, and
// whatever was collected by then is still logged. The other tools go through run_and_wait, which
// has no deadline.
extern char **environ;

namespace {

constexpr int64_t gdb_deadline_ns = 30'000'000'000;
// How long a gdb whose input was closed gets to leave before it is killed.
constexpr int64_t gdb_exit_grace_ns = 5'000'000'000;

// The %#tx takes the thread id, which the frame script later compares as handle. Since "set
// prompt" empties the prompt, later answers cannot be recognised by it; the printed byte 1 marks
// their end instead.
constexpr char setup_script[] = "set prompt\nset pagination off\nset print static-members off\nset confirm off\n"
                                "python handle = %#tx; print(\"\\1\")\n";
// Selects the thread whose kernel id is handle, walks outwards to the signal trampoline and then
// one frame further, to the code the signal interrupted. Without that step the frame shown would
// be the crash handler's own. The final print runs whether or not a thread matched, so the reader
// gets its end byte either way.
constexpr char frame_script[] =
        "python\n"
        "\n"
        "thr = None\n"
        "for t in gdb.selected_inferior().threads():\n"
        "    if t.ptid[1] == handle:\n"
        "        thr = t\n"
        "        break\n"
        "if thr is not None:\n"
        "    thr.switch()\n"
        "    f = gdb.newest_frame()\n"
        "    while f is not None and f.type() != gdb.SIGTRAMP_FRAME:\n"
        "        f = f.older()\n"
        "    if f is not None:\n"
        "        f = f.older()\n"
        "        f.select()\n"
        "    gdb.execute(\"frame\")\n"
        "    try:\n"
        "        gdb.execute(\"x/i $pc\")\n"
        "    except gdb.MemoryError as e:\n"
        "        print(e)\n"
        "print(\"\\1\")\n"
        "end\n";
static_assert(sizeof(frame_script) - 1 == 461);
// The closing quit makes gdb exit and close its output, and that end of file is what finishes the
// reading.
constexpr char backtrace_commands[] = "printf \"Backtrace:\"\nthread apply all bt full\nquit\n";
static_assert(sizeof(backtrace_commands) - 1 == 50);
constexpr char prompt_marker[] = "\n(gdb) ";
constexpr char frame_end_marker[] = "\n\1\n";

// Reads what is waiting on the descriptor into the end of the text.
// Returns false on end of file, error or the deadline.
bool read_more(MarkerPoll &ps, int fd, std::string &text)
{
    for (;;) {
        // Recomputed on each pass, so interrupted polls cannot stretch the deadline. Exactly 0 ms
        // left still polls once without waiting.
        int64_t remaining = (ps.deadline_ns - coarse_now_ns()) / 1'000'000;
        if (remaining < 0)
            return false;
        ps.pfd->fd = fd;
        ps.pfd->events = POLLIN;
        int r = poll(ps.pfd, 1, int(remaining > INT32_MAX ? INT32_MAX : remaining));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        break;
    }
    // At end of file no bytes are waiting, yet read must still be called to see it, so a default
    // size is used.
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0)
        waiting = 128;
    size_t old = text.size();
    // Grown first and then cut to what arrived: 10 bytes of text with 50 waiting become 60, and a
    // read of 30 leaves 40. A failed read restores the old length.
    text.resize(old + size_t(waiting));
    ssize_t n = read(fd, text.data() + old, size_t(waiting));
    text.resize(old + (n > 0 ? size_t(n) : 0));
    return n > 0;
}

// Callers pass the whole text gathered so far, so a marker split over two reads is still found
// once its last byte arrives.
bool ends_with(const std::string &text, size_t length, const char *marker)
{
    return text.size() >= length && memcmp(text.data() + text.size() - length, marker, length) == 0;
}

// gdb's own words for a failed attach, as it prints them before its prompt.
std::string attach_error(const std::string &text)
{
    static const char *const starts[] = { "ptrace: ", "Could not attach", "Can't attach", "Unable to attach" };
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        for (const char *s : starts)
            if (line.compare(0, strlen(s), s) == 0)
                return line;
        pos = end + 1;
    }
    return {};
}

// The frame script's output up to its end byte. When no thread matched,
// the byte comes with nothing before it but gdb's continuation prompts.
bool read_frame_text(MarkerPoll &ps, int fd, std::string &text)
{
    text.clear();
    for (;;) {
        if (!read_more(ps, fd, text))
            return false;
        if (ends_with(text, sizeof(frame_end_marker) - 1, frame_end_marker)) {
            text.resize(text.size() - (sizeof(frame_end_marker) - 1));
            return true;
        }
        // With no matching thread the text is like ">>>\1\n". It lacks the line feed that the end
        // marker starts with, so the test above would miss it and the loop would wait until the
        // deadline.
        size_t skip = text.find_first_not_of('>');
        if (skip != std::string::npos && text.compare(skip, std::string::npos, "\1\n") == 0) {
            text.clear();
            return true;
        }
    }
}

// gdb's environment: debuginfod lookups could stall the backtrace past its
// deadline, so both spellings of the server list are emptied.
std::vector<std::string> gdb_environment()
{
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        std::string entry = *e;
        for (const char *name : { "DEBUGINFO_URLS=", "DEBUGINFOD_URLS=" })
            if (entry.compare(0, strlen(name), name) == 0)
                entry.resize(strlen(name));
        env.push_back(std::move(entry));
    }
    return env;
}

int wait_for(pid_t pid)
{
    int r;
    do {
        r = waitpid(pid, nullptr, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Waits for gdb; one that outlives the grace period is killed, and the
// child it may have left stopped is let go on.
void reap_gdb(pid_t gdb, int target_pid)
{
    int64_t until = coarse_now_ns() + gdb_exit_grace_ns;
    for (;;) {
        // Polled every 20 ms so that the grace period can be enforced; a blocking wait could hang
        // on a stuck gdb. An error other than EINTR means there is nothing left to wait for.
        int r = waitpid(gdb, nullptr, WNOHANG);
        if (r == gdb || (r < 0 && errno != EINTR))
            return;
        if (coarse_now_ns() >= until)
            break;
        struct timespec ts = { 0, 20'000'000 };
        nanosleep(&ts, nullptr);
    }
    kill(gdb, SIGKILL);
    wait_for(gdb);
    // The test matters because kill with pid 0 would signal this process's whole group.
    if (target_pid > 0)
        kill(target_pid, SIGCONT);
}

} // namespace

// Returns the pid once the program has ended, or -1 if it could not be forked or waited for. The
// exit status is dropped, so a program that could not be started also counts as success here; its
// message goes to standard error.
int run_and_wait(int out_fd, const char *const *argv)
{
    // After vfork the child borrows the parent's memory and the parent stands still until exec or
    // _exit. The child therefore does little, and leaves with _exit so that the parent's exit
    // handlers and stdio buffers are not touched.
    pid_t pid = vfork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Nothing started for the run outlives it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out_fd, 1);
        execvp(argv[0], const_cast<char *const *>(argv));
        const char *err = strerror(errno);
        struct iovec parts[5] = {
            { const_cast<char *>("# Could not start '"), 19 },
            { const_cast<char *>(argv[0]), strlen(argv[0]) },
            { const_cast<char *>("': "), 3 },
            { const_cast<char *>(err), strlen(err) },
            { const_cast<char *>("\n"), 1 },
        };
        (void)!writev(2, parts, 5);
        _exit(EXIT_FAILURE);
    }
    return wait_for(pid);
}

// On success the marker is cut off the text. A marker length of 0 accepts the first chunk that
// arrives, whatever it holds. On false the text keeps what had been read.
bool read_until_marker(MarkerPoll &ps, int fd, std::string &text, size_t marker_length, const char *marker)
{
    text.clear();
    for (;;) {
        if (!read_more(ps, fd, text))
            return false;
        if (marker_length == 0)
            return true;
        if (ends_with(text, marker_length, marker)) {
            text.resize(text.size() - marker_length);
            return true;
        }
    }
}

// The interrupted frame goes to the stream of thread, the full backtrace to the slice's main
// thread. A tid of 0 means no frame is asked for. Failure to create the pipes or to fork returns
// without a report.
void gdb_backtrace(const char *pid_text, int slice, int tid, int thread)
{
    int fds[2];
    // Close-on-exec keeps stray pipe ends out of gdb; the copies dup2 makes on 0, 1 and 2 do not
    // carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    OwnedFd cmd_read(fds[0]), cmd_write(fds[1]);
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    OwnedFd out_read(fds[0]), out_write(fds[1]);

    // Built before the fork, so the child only has to use finished memory between fork and exec.
    std::vector<std::string> env = gdb_environment();
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const char *argv[] = { "gdb", "-nw", "-n", "-q", "-p", pid_text, nullptr };

    pid_t gdb = fork();
    if (gdb < 0)
        return;
    if (gdb == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out_write.get(), 2);
        dup2(out_write.get(), 1);
        dup2(cmd_read.get(), 0);
        execvpe("gdb", const_cast<char *const *>(argv), envp.data());
        _exit(exit_unavailable);
    }

    // The parent must drop its copy of the output's write end, or reading would never reach end of
    // file after gdb exits.
    cmd_read.reset();
    out_write.reset();
    // If gdb dies early, writing to its input would raise SIGPIPE and by default end the parent.
    // Ignored, the write fails instead; the old handling is restored on both ways out.
    struct sigaction ignore = {}, old_pipe;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);

    struct pollfd pfd = { out_read.get(), POLLIN, 0 };
    MarkerPoll ps = { &pfd, coarse_now_ns() + gdb_deadline_ns };
    fcntl(out_read.get(), F_SETFL, fcntl(out_read.get(), F_GETFL) | O_NONBLOCK);

    std::string frame, backtrace, answer, attach_failure;
    try {
        // The loop body runs once; break serves as a jump to the logging and clean-up below, so
        // partial results are still reported.
        do {
            if (!read_until_marker(ps, out_read.get(), answer, sizeof(prompt_marker) - 1, prompt_marker))
                break;
            // Without the process there is nothing to ask: say why and go on.
            attach_failure = attach_error(answer);
            if (!attach_failure.empty())
                break;
            if (dprintf(cmd_write.get(), setup_script, ptrdiff_t(tid)) <= 0)
                break;
            if (!read_until_marker(ps, out_read.get(), answer, 0, ""))
                break;
            // gdb's Python writes the byte and the line feed separately.
            while (answer == "\1")
                if (!read_more(ps, out_read.get(), answer))
                    break;
            // Only the exact answer "\1\n" shows that gdb's Python ran and handle is set. Anything
            // else skips the frame but still asks for the backtrace.
            if (tid != 0 && answer == "\1\n") {
                if (write(cmd_write.get(), frame_script, sizeof(frame_script) - 1) != ssize_t(sizeof(frame_script) - 1))
                    break;
                if (!read_frame_text(ps, out_read.get(), answer))
                    break;
                // gdb prints a ">" for each script line it takes in, and these run together before
                // the real output. An answer of nothing else leaves the frame empty.
                size_t skip = answer.find_first_not_of('>');
                frame = skip == std::string::npos ? std::string() : answer.substr(skip);
            }
            if (write(cmd_write.get(), backtrace_commands, sizeof(backtrace_commands) - 1)
                    != ssize_t(sizeof(backtrace_commands) - 1))
                break;
            // Runs until gdb closes its output or the deadline passes; in the latter case the part
            // already read is logged.
            while (read_more(ps, out_read.get(), backtrace)) {
            }
            if (!backtrace.empty() && backtrace.back() == '\0')
                backtrace.pop_back();
        } while (false);
    } catch (...) {
        // gdb quits on the end of its commands, before it is reaped.
        cmd_write.reset();
        out_read.reset();
        reap_gdb(gdb, atoi(pid_text));
        sigaction(SIGPIPE, &old_pipe, nullptr);
        throw;
    }

    if (!attach_failure.empty())
        log_message(~slice, "W> gdb could not attach to process %s: %s", pid_text, attach_failure.c_str());
    if (!frame.empty())
        log_message(thread, "W> %s", frame.c_str());
    if (!backtrace.empty())
        write_user_message_record(~slice, LogLevelInfo, backtrace.size(), backtrace.data());
    // Closing gdb's input comes before the wait: end of file there makes an idle gdb quit by
    // itself within the grace period.
    cmd_write.reset();
    out_read.reset();
    reap_gdb(gdb, atoi(pid_text));
    sigaction(SIGPIPE, &old_pipe, nullptr);
}

// Only reports on the hung child; it sends no signal to end it. The position of pid in pids is the
// slice number.
void on_child_hang(int pid, const int *pids, size_t count)
{
    if (on_hang_action == hang_kill)
        return;
    int slice = 0;      // an unknown pid is reported on the first slice
    for (size_t i = 0; i < count; ++i) {
        if (pids[i] == pid) {
            slice = int(i);
            break;
        }
    }
    char pid_text[16];
    snprintf(pid_text, sizeof(pid_text), "%d", pid);

    switch (on_hang_action) {
    case hang_ps: {
        const char *argv[] = { "ps", "Hww", "-opid,tid,psr,vsz,rss,wchan:20,%cpu,stat,time,comm,args", pid_text,
                               nullptr };
        // ps writes into a memory file, not a pipe, because nobody reads until it has finished and
        // a full pipe would block it.
        OwnedFd fd(open_memfd(true));
        std::string text;
        struct stat st;
        if (run_and_wait(fd.get(), argv) >= 0 && fstat(fd.get(), &st) == 0 && st.st_size > 0) {
            text.resize(size_t(st.st_size));
            size_t got = 0;
            while (got < text.size()) {
                // Reads by explicit offset, since ps shared this descriptor's file position and
                // left it at the end. For 5000 bytes with a first read of 4096, the second asks
                // for 904 at offset 4096.
                ssize_t n = pread(fd.get(), text.data() + got, text.size() - got, off_t(got));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            text.resize(got);
        }
        fd.reset();
        if (!text.empty())
            write_user_message_record(~slice, LogLevelInfo, text.size(), text.data());
        break;
    }
    case hang_gdb: {
        const char *argv[] = { "gdb", "-p", pid_text, nullptr };
        run_and_wait(real_stdout_fd(), argv);
        break;
    }
    case hang_backtrace:
        // With a tid of 0 no single frame is looked up, so the thread argument of -1 goes unused
        // and the output goes to the slice's main thread.
        gdb_backtrace(pid_text, slice, 0, -1);
        break;
    }
}
