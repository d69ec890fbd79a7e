// Small probes of the platform: first lines of files, container and
// hypervisor names, interrupt counts, MSR access, physical addresses.
// None reports an error: an empty or zero answer means "not known".
#include "platform/platform.h"
#include "platform/platform_root.h"
#include "platform/probes.h"
#include "owned_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

extern char **environ;

std::string read_first_line(const char *path)
{
    FILE *f = fopen(platform_path(path).c_str(), "re");
    if (!f)
        return {};
    char buf[256];
    std::string result;
    if (fgets(buf, sizeof(buf), f)) {
        result = buf;     // stops at an embedded NUL
        if (!result.empty() && result.back() == '\n')
            result.pop_back();
    }
    fclose(f);
    return result;
}

std::string detect_container()
{
    return read_first_line("/run/host/container-manager");
}

std::string detect_hypervisor()
{
    std::string type = read_first_line("/sys/hypervisor/type");
    if (!type.empty())
        return type;
    if (detected_cpu_features.contains(cpu_feature_bit(cpu_feature_hypervisor)))
        return "unknown";
    return {};
}

// --- /proc/interrupts ---

namespace {
struct InterruptCountsState {
    bool initialised = false;
    FILE *stream = nullptr;
    std::string header;
    std::vector<int32_t> columns;

    void close_stream()
    {
        if (stream)
            fclose(stream);
        stream = nullptr;
    }
    ~InterruptCountsState() { close_stream(); }
};
}

static InterruptCountsState &interrupt_state()
{
    static InterruptCountsState state;
    return state;
}

void reset_interrupt_counts_state()
{
    InterruptCountsState &st = interrupt_state();
    st.close_stream();
    st.initialised = false;
    st.header.clear();
    st.columns.clear();
}

static const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// Far above any kernel's CPU limit; bounds the counts array.
static constexpr unsigned long max_interrupt_cpu = 65535;

// The kernel lists the columns in ascending CPU order; a header that does
// not (a damaged or foreign file) has no usable columns: the counts array
// is sized by the last one and indexed by all of them.
static void parse_interrupt_header(InterruptCountsState &st)
{
    st.columns.clear();
    const char *p = skip_blanks(st.header.c_str());
    while (strncmp(p, "CPU", 3) == 0) {
        if (p[3] < '0' || p[3] > '9')
            break;      // strtoul would take blanks and a sign
        char *end;
        errno = 0;
        unsigned long n = strtoul(p + 3, &end, 10);
        if (errno || n > max_interrupt_cpu || (!st.columns.empty() && int32_t(n) <= st.columns.back())) {
            st.columns.clear();
            return;
        }
        st.columns.push_back(int32_t(n));
        p = skip_blanks(end);
    }
}

std::vector<uint32_t> read_interrupt_counts(bool thermal)
{
    InterruptCountsState &st = interrupt_state();
    if (!st.initialised) {
        st.initialised = true;
        st.stream = fopen(platform_path("/proc/interrupts").c_str(), "re");
    }

    std::vector<const char *> wanted;
    if (thermal)
        wanted = { "TRM:" };
    else
        wanted = { "MCE:", "THR:" };

    std::vector<uint32_t> result;
    if (!st.stream)
        return result;

    char *line = nullptr;
    size_t cap = 0;
    ssize_t len = getline(&line, &cap, st.stream);
    if (len <= 0) {
        st.header.clear();
        st.columns.clear();
    } else if (size_t(len) != st.header.size() || memcmp(line, st.header.data(), len) != 0) {
        st.header.assign(line, size_t(len));
        parse_interrupt_header(st);
    }

    if (st.columns.empty()) {
        // Nothing to attribute counts to: give up for the rest of the process.
        free(line);
        st.close_stream();
        return result;
    }

    result.assign(size_t(st.columns.back()) + 1, 0);
    while (!wanted.empty() && getline(&line, &cap, st.stream) > 0) {
        const char *p = skip_blanks(line);
        for (auto it = wanted.begin(); it != wanted.end(); ++it) {
            size_t plen = strlen(*it);
            if (strncmp(p, *it, plen) != 0)
                continue;
            const char *cursor = p + plen;
            for (size_t col = 0; *cursor; ++col) {
                char *end;
                unsigned long long v = strtoull(cursor, &end, 10);
                if (end == cursor)
                    break;
                if (col < st.columns.size()) {
                    uint32_t &slot = result[size_t(st.columns[col])];
                    slot = uint32_t(slot + uint32_t(v));
                }
                cursor = end;
            }
            wanted.erase(it);
            break;
        }
    }

    // Drop the buffered text first: a rewind alone may only move back
    // within the buffer and hand out the old counts again.
    fflush(st.stream);
    rewind(st.stream);
    free(line);
    return result;
}

// --- model-specific registers ---

static std::atomic<bool> msr_load_attempted;
static std::atomic<bool> msr_access_denied;
// CPUs whose MSR device this process found missing, one bit each.
static constexpr int missing_msr_cpus = 16384;
static std::atomic<uint64_t> msr_device_missing[missing_msr_cpus / 64];

void reset_msr_state()
{
    msr_load_attempted = false;
    msr_access_denied = false;
    for (std::atomic<uint64_t> &w : msr_device_missing)
        w = 0;
}

bool msr_access_was_denied()
{
    return msr_access_denied;
}

void note_msr_module_load_attempted()
{
    msr_load_attempted = true;
}

void load_msr_module()
{
    // Workers of one run all get here at once: only one of them runs the
    // loader, and none of them when the module is there already.
    if (msr_load_attempted.exchange(true))
        return;
    if (access(platform_path("/sys/module/msr").c_str(), F_OK) == 0)
        return;

    // posix_spawn rather than fork: the parent may already run several
    // threads, and the child must not touch anything they might hold.
    std::string modprobe = platform_path("/sbin/modprobe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char arg0[] = "/sbin/modprobe";
    char arg1[] = "msr";
    char *argv[] = { arg0, arg1, nullptr };
    pid_t pid;
    int saved_errno = errno;
    if (posix_spawn(&pid, modprobe.c_str(), &actions, nullptr, argv, environ) == 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
    }
    posix_spawn_file_actions_destroy(&actions);
    errno = saved_errno;
}

static int open_msr_device(int cpu, int mode)
{
    if (msr_access_denied) {
        errno = EACCES;
        return -1;
    }
    load_msr_module();
    char path[25];
    snprintf(path, sizeof(path), "/dev/cpu/%i/msr", cpu);
    int fd = open(platform_path(path).c_str(), mode | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        msr_access_denied = true;
    return fd;
}

bool read_msr(int cpu, uint32_t msr, uint64_t *value)
{
    OwnedFd fd(open_msr_device(cpu, O_RDONLY));
    if (!fd)
        return false;
    ssize_t n = pread(fd.get(), value, sizeof(*value), off_t(msr));
    return n == ssize_t(sizeof(*value));
}

static bool msr_device_known_missing(int cpu)
{
    return cpu >= 0 && cpu < missing_msr_cpus
        && (msr_device_missing[cpu / 64].load(std::memory_order_relaxed) >> (cpu % 64)) & 1;
}

static void remember_missing_msr_device(int cpu)
{
    if (cpu >= 0 && cpu < missing_msr_cpus)
        msr_device_missing[cpu / 64].fetch_or(uint64_t(1) << (cpu % 64), std::memory_order_relaxed);
}

// No driver, or no such CPU: what the kernel answers for a device that is
// not going to appear while this run lasts.
static bool means_no_device(int error)
{
    return error == ENOENT || error == ENXIO || error == ENODEV;
}

bool read_counter_msr(int cpu, uint32_t msr, uint64_t *value)
{
    if (msr_device_known_missing(cpu)) {
        errno = ENOENT;
        return false;
    }
    // A short read leaves errno alone: only a failed open may set it here.
    int saved_errno = errno;
    errno = 0;
    if (read_msr(cpu, msr, value)) {
        errno = saved_errno;
        return true;
    }
    if (means_no_device(errno))
        remember_missing_msr_device(cpu);
    return false;
}

void find_missing_msr_devices(const int *cpus, int count)
{
    if (msr_access_denied)
        return;
    int saved_errno = errno;
    for (int i = 0; i < count; ++i) {
        char path[25];
        snprintf(path, sizeof(path), "/dev/cpu/%i/msr", cpus[i]);
        if (access(platform_path(path).c_str(), F_OK) != 0 && means_no_device(errno))
            remember_missing_msr_device(cpus[i]);
    }
    errno = saved_errno;
}

bool write_msr(int cpu, uint32_t msr, uint64_t value)
{
    OwnedFd fd(open_msr_device(cpu, O_WRONLY));
    if (!fd)
        return false;
    ssize_t n = pwrite(fd.get(), &value, sizeof(value), off_t(msr));
    return n == ssize_t(sizeof(value));
}

// --- physical addresses ---

uint64_t pagemap_entry_to_phys(uint64_t entry, uint64_t address)
{
    constexpr uint64_t present = uint64_t(1) << 63;
    constexpr uint64_t pfn_mask = 0x3fffffffffffff;
    if (!(entry & present) || (entry & pfn_mask) == 0)
        return 0;
    return ((entry & pfn_mask) << 12) + (address & 0xfff);
}

uint64_t virt_to_phys(const void *ptr)
{
    uint64_t address = uint64_t(uintptr_t(ptr));
    if (address < 4096 || address >= 0xfffffffffffff000)
        return 0;
    // /proc/self names the process that opened it: a forked test child must
    // not read the parent's page map through an inherited descriptor.
    static std::mutex lock;
    static OwnedFd pagemap;
    static pid_t opened_by = 0;
    std::lock_guard guard(lock);
    if (pid_t self = getpid(); opened_by != self) {
        pagemap = OwnedFd(open(platform_path("/proc/self/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
        opened_by = self;
    }
    if (!pagemap)
        return 0;
    uint64_t entry = 0;
    ssize_t n = pread(pagemap.get(), &entry, sizeof(entry), off_t((address / 4096) * 8));
    if (n < 0)
        return 0;
    if (n != ssize_t(sizeof(entry)))
        entry = 0;
    return pagemap_entry_to_phys(entry, address);
}
