#include "shmem.h"
#include "exit_status.h"
#include "process_setup.h"

#include <atomic>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// The header and the CPU records come first, sized for every CPU the
// process may use; the slice and worker records follow once the run knows
// how many there are (grow_shared_memory). Each region starts on a page.
static constexpr uint64_t round_page(uint64_t n) { return (n + 4095) & ~uint64_t(4095); }

uint64_t shmem_header_size_for(int cpus)
{
    // 0x80 bytes of header plus 64 per CPU record, rounded up to the page.
    return (64 * uint64_t(cpus) + 0x107f) & ~uint64_t(0xfff);
}

uint64_t shmem_grown_size(uint64_t header_size, int slices, int threads)
{
    return header_size + round_page(64 * uint64_t(slices)) + round_page(64 * uint64_t(threads));
}

int attach_shared_memory(int fd, size_t size)
{
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        perror("internal error: could not map the shared memory file to memory");
        return exit_io_error;
    }
    app->shmem = static_cast<SharedMemory *>(base);
    app->shmem_size = size;
    // The record regions are found from the block's own counts, so that an
    // exec'd child sees them where its parent put them.
    auto *bytes = static_cast<unsigned char *>(base);
    app->main_thread_data = reinterpret_cast<PerThreadState *>(bytes + app->shmem->header_size);
    app->thread_data = app->main_thread_data + round_page(64 * uint64_t(app->shmem->slice_count)) / 64;
    return 0;
}

int create_shared_memory()
{
    uint64_t size = shmem_header_size_for(app->cpu_count);
    // A memfd rather than anonymous memory: an exec'd test child (and a
    // wrapper in between) reaches the same block through the descriptor.
    OwnedFd fd(open_memfd(false));
    if (ftruncate(fd.get(), off_t(size)) != 0) {
        perror("internal error: could not create temporary file for sharing memory");
        return exit_cant_create;
    }
    void *base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (base == MAP_FAILED) {
        perror("internal error: could not map the shared memory file to memory");
        return exit_cant_create;
    }
    app->shmem_fd = std::move(fd);
    app->shmem_size = size;
    // The header's starting values; the CPU records behind it start zeroed.
    SharedMemory *s = app->shmem = static_cast<SharedMemory *>(base);
    s->settings = default_shared_settings;
    s->current_test_endtime = 0;
    s->current_max_loop_count = 0;
    s->current_test_sleep_duration = 0;
    s->context_dump_rx_fd = -1;
    s->context_dump_tx_fd = -1;
    s->slice_count = s->shm_thread_count = s->shm_cpu_count = 0;
    s->header_size = size;
    s->main_pid = getpid();
    app->main_thread_data = app->thread_data = nullptr;
    cpu_info_window = s->cpu_info_array;
    return 0;
}

int grow_shared_memory()
{
    SharedMemory *s = app->shmem;
    s->slice_count = int32_t(app->slice_plans.plans[SlicePlans::Heuristic].size());
    s->shm_thread_count = thread_count();
    s->shm_cpu_count = num_cpus();
    uint64_t header_size = s->header_size;
    uint64_t size = shmem_grown_size(header_size, s->slice_count, s->shm_thread_count);
    // --cpuset may have moved the window inside the records; it keeps its
    // offset in the new mapping.
    ptrdiff_t window_offset = cpu_info_window - s->cpu_info_array;

    // A mapping cannot grow where it is: the block is mapped anew, possibly
    // elsewhere. The window is moved here; the topology, which points into
    // the records, notices the new block and is rebuilt (restrict_topology).
    munmap(s, app->shmem_size);
    app->shmem = nullptr;
    if (ftruncate(app->shmem_fd.get(), off_t(size)) != 0) {
        perror("internal error: could not enlarge temporary file for sharing memory");
        return exit_cant_create;
    }
    if (int r = attach_shared_memory(app->shmem_fd.get(), size))
        return r;
    cpu_info_window = app->shmem->cpu_info_array + window_offset;
    // Only exec'd children need the descriptor; forked ones inherit the
    // mapping.
    if (app->fork_mode != ForkMode::exec_each_test)
        app->shmem_fd.reset();
    return 0;
}

void reset_slice_record(PerThreadState *r)
{
    r->thread_state = thread_not_started;
    r->messages_logged = 0;
    r->data_bytes_logged = 0;
    r->first_error_fired = 0;
    r->failing_cpu = 0;
    r->failure_time = 0;
}

// "FIN" and the exit status' low byte: a stray or stale word cannot pass
// for it.
static constexpr uint32_t finished_tag = 0x46494e00;

void mark_slice_finished(int exit_status)
{
    std::atomic_ref<uint32_t>(app->main_thread_data[0].slice.finished)
            .store(finished_tag | uint8_t(exit_status), std::memory_order_release);
}

bool slice_finished_with(const PerThreadState *slice, int exit_status)
{
    return slice->slice.finished == (finished_tag | uint8_t(exit_status));
}

void reset_worker_record(PerThreadState *w)
{
    reset_slice_record(w);
    w->worker.loop_count = 0;
    w->worker.loop_count_at_failure = 0;
    w->worker.cpu = -1;
    w->worker.effective_freq_mhz = 0;
}

void reset_thread_states()
{
    int slices = app->shmem->slice_count;
    if (in_test_child())
        slices = 1;         // a child owns only its own slice record
    for (int i = 0; i < slices; ++i) {
        reset_slice_record(app->main_thread_data + i);
        app->main_thread_data[i].slice.finished = 0;
    }
    for (int i = 0; i < thread_count(); ++i)
        reset_worker_record(app->thread_data + i);
}

void record_thread_failure(int n, int64_t now_ns, int cpu)
{
    PerThreadState *r = thread_state_for(n);
    if (r->failure_time > 0)
        return;             // the first failure is the one reported
    r->failure_time = now_ns;
    r->failing_cpu = cpu + 1;
    if (n >= 0)
        r->worker.loop_count_at_failure = r->worker.loop_count;
}

void record_thread_skip(int n)
{
    PerThreadState *r = thread_state_for(n);
    if (r->failure_time <= 0)
        r->failure_time = -1;   // a failure already recorded outranks the skip
}
