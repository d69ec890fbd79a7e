// Preloaded into a program to make one CPU look faulty through a library it
// calls. On every ZSTD_decompress call:
//  - VELMORA_CORRUPT_OFFSET set: the byte at that offset of the result is
//    flipped by VELMORA_CORRUPT_XOR (default 0x01), when the output is long
//    enough;
//  - VELMORA_RAISE_MCE names an interrupt-count file (the /proc/interrupts
//    format): the calling CPU's "MCE:" count rises by one, once per thread;
//  - VELMORA_RAISE_SMI set: the SMI counter (offset 0x34) of the calling
//    CPU's /dev/cpu/N/msr file rises by one, once per thread.
// VELMORA_CORRUPT_CPUS, a comma-separated list of OS CPU numbers, limits all
// of these to calls made on those CPUs.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

typedef size_t (*decompress_fn)(void *, size_t, const void *, size_t);

static int chosen_cpu(int cpu)
{
    const char *list = getenv("VELMORA_CORRUPT_CPUS");
    if (!list)
        return 1;
    while (*list) {
        char *end;
        long n = strtol(list, &end, 10);
        if (end == list)
            return 0;
        if (n == cpu)
            return 1;
        list = *end == ',' ? end + 1 : end;
    }
    return 0;
}

// Rewrites the file with column `cpu` of its "MCE:" line one higher. The
// counts are read again by the program only after the test ends.
static void raise_mce(const char *path, int cpu)
{
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return;
    flock(fd, LOCK_EX);
    char in[65536], out[65536 + 64];
    ssize_t n = pread(fd, in, sizeof(in) - 1, 0);
    if (n > 0) {
        in[n] = '\0';
        // The column of "CPU<cpu>" in the header line.
        int column = -1, k = 0;
        for (const char *p = in; *p && *p != '\n';) {
            while (*p == ' ')
                ++p;
            if (strncmp(p, "CPU", 3) != 0)
                break;
            if (atoi(p + 3) == cpu)
                column = k;
            ++k;
            while (*p && *p != ' ' && *p != '\n')
                ++p;
        }
        char *line = strstr(in, "MCE:");
        if (column >= 0 && line) {
            size_t used = (size_t)(line - in) + 4;
            memcpy(out, in, used);
            const char *p = line + 4;
            for (int col = 0;; ++col) {
                char *end;
                unsigned long long v = strtoull(p, &end, 10);
                if (end == p)
                    break;
                used += (size_t)snprintf(out + used, sizeof(out) - used, " %10llu", v + (col == column));
                p = end;
            }
            size_t rest = strlen(p);
            memcpy(out + used, p, rest);
            used += rest;
            if (ftruncate(fd, 0) == 0)
                pwrite(fd, out, used, 0);
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
}

static void raise_smi(int cpu)
{
    char path[64];
    snprintf(path, sizeof(path), "/dev/cpu/%d/msr", cpu);
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return;
    flock(fd, LOCK_EX);
    uint64_t v = 0;
    if (pread(fd, &v, sizeof(v), 0x34) == (ssize_t)sizeof(v)) {
        ++v;
        pwrite(fd, &v, sizeof(v), 0x34);
    }
    flock(fd, LOCK_UN);
    close(fd);
}

size_t ZSTD_decompress(void *dst, size_t capacity, const void *src, size_t size)
{
    static decompress_fn real;
    static __thread int raised;
    if (!real)
        real = (decompress_fn)dlsym(RTLD_NEXT, "ZSTD_decompress");
    size_t n = real(dst, capacity, src, size);
    int cpu = sched_getcpu();
    if (!chosen_cpu(cpu))
        return n;
    if (!raised) {
        raised = 1;
        const char *mce = getenv("VELMORA_RAISE_MCE");
        if (mce)
            raise_mce(mce, cpu);
        if (getenv("VELMORA_RAISE_SMI"))
            raise_smi(cpu);
    }
    const char *at = getenv("VELMORA_CORRUPT_OFFSET");
    const char *x = getenv("VELMORA_CORRUPT_XOR");
    // zstd error codes are huge values: never touch the output then.
    if (at && n < (size_t)-1000) {
        size_t offset = strtoull(at, NULL, 0);
        if (offset < n)
            ((unsigned char *)dst)[offset] ^= x ? (unsigned char)strtoul(x, NULL, 0) : 1;
    }
    return n;
}
