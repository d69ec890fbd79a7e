#pragma once
// A shared block built the way main builds it, with one slice record per
// slice and one worker record per thread, for running fixture tests in this
// process or in a forked child.
#include "app_state.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "random.h"
#include "runner.h"
#include "test_threads.h"
#include "shmem.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

struct TestRunFixture : ::testing::Test {
    ApplicationState *saved = nullptr;
    cpu_info *saved_window = nullptr;

    void SetUp() override
    {
        saved = app;
        saved_window = cpu_info_window;
        app = new ApplicationState;
        thread_num = -1;
    }
    void TearDown() override
    {
        release_block();
        delete app;
        app = saved;
        cpu_info_window = saved_window;
        current_test = nullptr;
    }

    static std::vector<int> allowed_cpus()
    {
        cpu_set_t set;
        std::vector<int> cpus;
        if (sched_getaffinity(0, sizeof(set), &set) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &set))
                    cpus.push_back(c);
        if (cpus.empty())
            cpus.push_back(0);
        return cpus;
    }

    // The streams and the mapping of the block made last, so that a test can
    // make another.
    void release_block()
    {
        close_streams();
        if (app->shmem)
            munmap(app->shmem, app->shmem_size);
        app->shmem = nullptr;
        app->main_thread_data = app->thread_data = nullptr;
        app->shmem_fd.reset();
    }

    // 'slices' slices of 'per_slice' CPUs and as many workers each.
    void make_block(int per_slice, int slices = 1)
    {
        release_block();
        int cpus = per_slice * slices;
        app->cpu_count = cpus;
        app->fork_mode = ForkMode::fork_each_test;
        create_shared_memory();
        std::vector<int> os_cpus = allowed_cpus();
        for (int i = 0; i < cpus; ++i) {
            cpu_info &c = app->shmem->cpu_info_array[i];
            c = cpu_info{};
            c.cpu_number = os_cpus[size_t(i) % os_cpus.size()];
            c.core = c.module = int16_t(i);
            c.thread = 0;
            c.die = c.numa_node = c.package = 0;
            for (int l = 0; l < 3; ++l)
                c.cache[l] = cache_info{ -1, -1, -1, 0 };
        }
        std::vector<CpuSlice> plan;
        for (int s = 0; s < slices; ++s)
            plan.push_back({ s * per_slice, per_slice, s * per_slice, per_slice });
        for (auto &p : app->slice_plans.plans)
            p = plan;
        app->thread_count = cpus;
        grow_shared_memory();
        for (int s = 0; s < slices; ++s) {
            PerThreadState &r = app->main_thread_data[s];
            r.log_fd = -1;
            r.slice.slice_window[0] = s * per_slice;
            r.slice.slice_window[1] = per_slice;
            r.slice.first_thread = s * per_slice;
            r.slice.slice_thread_count = per_slice;
        }
        create_thread_streams();
        app->shmem->current_max_loop_count = -1;
        app->shmem->current_test_endtime = INT64_MAX;
        app->per_thread_data.assign(size_t(cpus), nullptr);
        cpu_info_window = app->shmem->cpu_info_array;
        // As main does before any thread draws.
        random_init("LCG:1");
    }

    // In-process (no-fork) run on every CPU of the block.
    int run_here(TestDescriptor *test)
    {
        app->fork_mode = ForkMode::no_fork;
        return run_test_in_process(test, 0);
    }

    // A forked child runs the slice and exits with the slice result; a
    // child killed by a signal gives 1000 + the signal.
    int run_in_child(TestDescriptor *test, int slice = 0)
    {
        app->fork_mode = ForkMode::fork_each_test;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            _exit(run_test_in_process(test, slice) & 0xff);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFSIGNALED(status))
            return 1000 + WTERMSIG(status);
        return int8_t(WEXITSTATUS(status));
    }

    void close_streams()
    {
        if (!app->shmem || !app->main_thread_data)
            return;
        for (int s = 0; s < app->shmem->slice_count; ++s)
            close(app->main_thread_data[s].log_fd);
        for (int k = 0; k < app->shmem->shm_thread_count; ++k)
            close(app->thread_data[k].log_fd);
    }

    // Every record body of the record's stream, one per line.
    static std::string stream_text(const PerThreadState &r)
    {
        MappedStream m = map_stream_file(r.log_fd);
        std::string text;
        for_each_stream_record(m, [&](const StreamRecord &rec) {
            text.append(rec.body);
            text += '\n';
            return true;
        });
        unmap_stream(m);
        return text;
    }

    PerThreadState &worker(int k) { return app->thread_data[k]; }
    PerThreadState &slice_record(int s) { return app->main_thread_data[s]; }
};
