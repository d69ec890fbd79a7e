// The ambient CPU set, pinning threads to CPUs and naming them.
#include "platform/affinity.h"
#include "exit_status.h"
#include "platform/topology.h"
#include "test_seams.h"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <bit>

static int real_set_affinity(pid_t tid, size_t bytes, const void *mask)
{
    return sched_setaffinity(tid, bytes, static_cast<const cpu_set_t *>(mask));
}
// apply_mask goes through this pointer, so replacing it redirects both pin_to_cpu and
// pin_to_cpu_range.
int (*set_affinity_call)(pid_t tid, size_t bytes, const void *mask) = real_set_affinity;

// Turns the -1/errno convention into a returned errno, the form ambient_cpu_set_with expects; pid
// 0 means the calling thread.
static int real_get_affinity(size_t bytes, void *mask)
{
    return sched_getaffinity(0, bytes, static_cast<cpu_set_t *>(mask)) == 0 ? 0 : errno;
}

int ambient_cpu_set_with(int (*get_affinity)(size_t bytes, void *mask), LogicalProcessorSet &set)
{
    // Start with 1024 CPUs; the kernel refuses a buffer smaller than its own mask.
    size_t bits = 1024;
    set.assign(bits / 64, 0);
    while (true) {
        int err = get_affinity(set.size() * sizeof(uint64_t), set.data());
        if (err == 0)
            return 0;
        // EINVAL is taken to mean that the buffer is too small, so 16 words become 32, then 64;
        // other errors end the loop with a message.
        if (err != EINVAL) {
            errno = err;
            perror("could not get the ambient CPU set with sched_getaffinity()");
            return exit_os_error;
        }
        bits *= 2;
        set.assign(bits / 64, 0);
    }
}

int ambient_cpu_set(LogicalProcessorSet &set)
{
    return ambient_cpu_set_with(real_get_affinity, set);
}

int init_ambient_cpu_set(LogicalProcessorSet &set)
{
    if (int r = ambient_cpu_set(set))
        return r;
    int count = 0;
    for (uint64_t w : set)
        count += std::popcount(w);
    app->cpu_count = count;
    if (count == 0) {
        fprintf(stderr, "%s: internal error: ambient logical processor set appears to be empty!\n",
                program_invocation_name);
        return 0;
    }
    // Sized by the number of set bits, not by the highest CPU number: CPUs 0 and 70 give two
    // slots.
    app->per_thread_data.assign(size_t(count), nullptr);
    return 0;
}

static bool apply_mask(pid_t tid, size_t words, const uint64_t *mask)
{
    if (set_affinity_call(tid, words * sizeof(uint64_t), mask) != 0) {
        perror("sched_setaffinity");
        return false;
    }
    return true;
}

bool pin_to_cpu(int cpu, pid_t tid, const char *thread_name)
{
    // PR_SET_NAME names the calling thread, so the name is applied only when tid is 0, and even
    // when no pinning follows.
    if (tid == 0 && thread_name)
        prctl(PR_SET_NAME, thread_name);
    // -1 asks for no pinning and counts as success; other negative numbers are refused below,
    // before they could index the mask.
    if (cpu == -1)
        return true;
    if (cpu < 0) {
        errno = EINVAL;
        perror("sched_setaffinity");
        return false;
    }
    // CPU 70 needs 70 / 64 + 1 = 2 words and sets bit 6 of mask[1].
    size_t words = size_t(cpu) / 64 + 1;
    uint64_t mask[words];
    memset(mask, 0, sizeof(mask));
    mask[cpu / 64] = uint64_t(1) << (cpu % 64);
    return apply_mask(tid, words, mask);
}

bool pin_to_logical_processor(int cpu_number, const char *thread_name)
{
    return pin_to_cpu(cpu_number, 0, thread_name);
}

bool pin_to_cpu_range(uint64_t window, const char *thread_name)
{
    // A window of 0x0000000400000002 means first 2 and count 4, that is entries 2 to 5 of
    // cpu_info_window.
    int32_t first = int32_t(uint32_t(window));
    int32_t count = int32_t(uint32_t(window >> 32));
    if (thread_name)
        prctl(PR_SET_NAME, thread_name);
    // The sum is unsigned so that it wraps without undefined behaviour. A zero or negative count,
    // or a wrapped end, leads to an empty mask, which Linux refuses with EINVAL.
    if (int32_t(uint32_t(first) + uint32_t(count)) <= first) {
        uint64_t empty = 0;
        return apply_mask(0, 1, &empty);
    }
    // Starting at 0 keeps the mask at least one word long even if the entries hold negative CPU
    // numbers, which are skipped below.
    int highest = 0;
    for (int32_t i = 0; i < count; ++i)
        highest = std::max(highest, cpu_info_window[first + i].cpu_number);
    size_t words = size_t(highest) / 64 + 1;
    uint64_t mask[words];
    memset(mask, 0, sizeof(mask));
    for (int32_t i = 0; i < count; ++i) {
        int cpu = cpu_info_window[first + i].cpu_number;
        if (cpu >= 0)
            mask[cpu / 64] |= uint64_t(1) << (cpu % 64);
    }
    return apply_mask(0, words, mask);
}

int selected_cpu_count()
{
    return num_cpus();
}
