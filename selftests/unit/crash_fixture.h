/*
 * Builds a small stand-alone test setup around the global `app`: a fresh state with a shared block
 * and log streams, then forked children that crash while the parent polls the dump socket and
 * reaps them. Because the block is shared, what the parent or a child writes there is seen by
 * both, while changes to `app` itself stay in the process that made them. The socket pair has to
 * exist before a child is forked, so the handshake setup parses the options first. A test then
 * starts children, serves them and reads the logged messages back. Teardown puts back the old
 * `app`, PATH and the two action globals.
 */
#pragma once
// What the crash and hang diagnostics tests share: a shared block with two
// slices of two threads, and test children whose crashes the parent serves.
#include "app_state.h"
#include "diagnostics/crash.h"
#include "diagnostics/register_dump.h"
#include "logging/logging.h"
#include "time_values.h"
#include "shmem.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>


// Splits at each newline. A final newline adds no empty last entry, but an empty line in the
// middle is kept: "a\n\nb\n" gives "a", "" and "b", and empty text gives an empty vector.
inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Runs f in a child process and returns its exit status (or 128 + signal).
inline int in_child(const std::function<int()> &f)
{
    pid_t pid = fork();
    if (pid == 0) {
        int r = f();
        // The block is shared: the parent must not see this child's pair.
        app->shmem->context_dump_rx_fd = app->shmem->context_dump_tx_fd = -1;
        // _exit skips the atexit handlers and static destructors inherited from the test program,
        // which belong to the parent.
        _exit(r);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct CrashFixture : ::testing::Test {
    ApplicationState *saved = nullptr;
    std::string saved_path;
    bool had_path = false;
    int slices = 2;
    int threads_per_slice = 2;
    // Set only once the options were parsed for the handshake; teardown closes the pair only then.
    bool owns_socket = false;

    void SetUp() override
    {
        // The flag tells an unset PATH from an empty one, which teardown has to restore
        // differently.
        if (const char *p = getenv("PATH"))
            saved_path = p, had_path = true;
        saved = app;
        app = new ApplicationState;
        app->cpu_count = slices * threads_per_slice;
        create_shared_memory();
        app->slice_plans.plans[SlicePlans::Heuristic].assign(slices, CpuSlice{});
        app->thread_count = slices * threads_per_slice;
        grow_shared_memory();
        app->shmem->settings.max_messages = 100;
        // Slice 0 starts at global thread 0 and slice 1 at thread 2. start_child relies on this to
        // find a slice's workers.
        for (int i = 0; i < slices; ++i)
            app->main_thread_data[i].slice.first_thread = i * threads_per_slice;
        create_thread_streams();
        // These are process-wide, so values left by an earlier test's parsing must not reach this
        // one.
        on_crash_action = crash_context;
        on_hang_action = hang_ps;
        xsave_state_size = 0;
    }
    void TearDown() override
    {
        if (owns_socket && app->shmem->context_dump_rx_fd >= 0) {
            close(app->shmem->context_dump_rx_fd);
            close(app->shmem->context_dump_tx_fd);
        }
        for (int i = 0; i < slices; ++i)
            close(app->main_thread_data[i].log_fd);
        for (int i = 0; i < app->thread_count; ++i)
            close(app->thread_data[i].log_fd);
        // The descriptors above are read through `app`, and so are this address and size, so both
        // steps come before the delete.
        munmap(app->shmem, app->shmem_size);
        delete app;
        app = saved;
        if (had_path)
            setenv("PATH", saved_path.c_str(), 1);
        else
            unsetenv("PATH");
        on_crash_action = crash_context;
        on_hang_action = hang_ps;
    }

    // A directory with an executable "gdb" for the search.
    std::string fake_gdb_dir()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/velmora-gdb-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string gdb = dir + "/gdb";
        int fd = open(gdb.c_str(), O_CREAT | O_WRONLY, 0755);
        close(fd);
        return dir;
    }

    // Copies the record bodies into strings, so the result outlives the unmapping. A number from 0
    // up is a global worker thread; ~n is the main thread of slice n.
    std::vector<std::string> messages(int thread)
    {
        std::vector<std::string> out;
        MappedStream s = map_thread_stream(thread_state_for(thread));
        for_each_stream_record(s, [&](const StreamRecord &r) {
            out.emplace_back(r.body);
            return true;
        });
        unmap_stream(s);
        return out;
    }
};

struct CrashHandshake : CrashFixture {
    void SetUp() override
    {
        CrashFixture::SetUp();
        // With only empty entries the search finds no gdb, so the machine's own installation has
        // no influence. This has to come before the parsing.
        setenv("PATH", "::", 1);
        parse_crash_hang_options(nullptr, "context");
        owns_socket = true;
        ASSERT_GE(app->shmem->context_dump_rx_fd, 0);
    }

    // Starts a test child for the slice; `body` runs on its main thread with
    // the crash handler installed.
    pid_t start_child(int slice, const std::function<void()> &body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            struct rlimit core = { 0, 0 };
            setrlimit(RLIMIT_CORE, &core);
            // Moves the child's own pointers so that its slice looks like the first one. For slice
            // 1 the worker pointer advances by 2, since first_thread is read through the pointer
            // already moved. The parent's `app` is untouched.
            app->main_thread_data += slice;
            app->thread_data += app->main_thread_data->slice.first_thread;
            app->thread_count = threads_per_slice;
            thread_num = -1;
            install_crash_handler();
            body();
            _exit(0);
        }
        return pid;
    }

    // The parent's wait: context dumps are served until every child ended.
    // The bound only keeps a broken handshake from hanging the test run.
    std::vector<int> serve(const std::vector<int> &pids)
    {
        // -1 means still running and -2 that waitpid failed, as for a made-up PID; both differ
        // from a real exit status. A failed wait counts as ended, or the loop would run to its
        // bound: 6000 rounds of up to 10 ms, about a minute.
        std::vector<int> status(pids.size(), -1);
        size_t left = pids.size();
        for (int rounds = 0; left && rounds < 6000; ++rounds) {
            struct pollfd pfd = { app->shmem->context_dump_rx_fd, POLLIN, 0 };
            if (poll(&pfd, 1, 10) > 0)
                receive_context_dumps(pids.data(), pids.size());
            for (size_t i = 0; i < pids.size(); ++i) {
                int st;
                if (status[i] != -1)
                    continue;
                int r = waitpid(pids[i], &st, WNOHANG);
                if (r == pids[i] || r < 0) {
                    status[i] = r < 0 ? -2 : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
                    --left;
                }
            }
        }
        // A child that outlived the bound is killed and reaped, but keeps -1 so that the caller's
        // status check fails.
        for (size_t i = 0; i < pids.size(); ++i) {
            if (status[i] == -1) {
                kill(pids[i], SIGKILL);
                waitpid(pids[i], nullptr, 0);
            }
        }
        return status;
    }

    // The result points into `msgs`, so it may be dereferenced only while that vector lives.
    static const std::string *starting(const std::vector<std::string> &msgs, const std::string &prefix)
    {
        for (const std::string &m : msgs)
            if (m.compare(0, prefix.size(), prefix) == 0)
                return &m;
        return nullptr;
    }
};
