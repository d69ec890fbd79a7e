#if defined(VELMORA_ALLOCATOR_OVERRIDES) && VELMORA_ALLOCATOR_OVERRIDES
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

extern "C" void *__libc_malloc(size_t);

namespace {
// The compiler may drop an allocation whose result is unused.
void *volatile sink;
volatile size_t wrapping_count = size_t(1) << 33;

bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

// Leaves a freed block full of garbage where the next request of this size
// will most likely be served.
void dirty_free_block(size_t size)
{
    void *p = __libc_malloc(size);
    memset(p, 0xa5, malloc_usable_size(p));
    free(p);
}

// Limits the address space to what the process uses now plus some slack, so
// that a request larger than the slack must fail.
void limit_address_space(size_t slack)
{
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!f || fscanf(f, "%lu", &pages) != 1)
        abort();
    fclose(f);
    rlim_t limit = rlim_t(pages) * 4096 + slack;
    struct rlimit rl = { limit, limit };
    setrlimit(RLIMIT_AS, &rl);
}
} // namespace

TEST(MallocOverrides, TheProgramsAllocatorsAreTheOnesFound)
{
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "malloc"), reinterpret_cast<void *>(&malloc));
    EXPECT_NE(dlsym(RTLD_DEFAULT, "malloc"), dlsym(RTLD_NEXT, "malloc"));
}

TEST(MallocOverrides, NewBlocksAreZeroUpToTheirUsableSize)
{
    struct Case {
        const char *name;
        size_t size;
        void *(*alloc)(size_t);
        size_t alignment;
    } cases[] = {
        { "malloc", 1, [](size_t n) { return malloc(n); }, 1 },
        { "malloc", 100, [](size_t n) { return malloc(n); }, 1 },
        { "malloc", 300000, [](size_t n) { return malloc(n); }, 1 },
        // above any mmap threshold: a mapping of its own
        { "malloc", 64 << 20, [](size_t n) { return malloc(n); }, 1 },
        { "aligned_alloc", 40 << 20, [](size_t n) { return aligned_alloc(4096, n); }, 4096 },
        { "realloc", 40, [](size_t n) { return realloc(nullptr, n); }, 1 },
        { "aligned_alloc", 200, [](size_t n) { return aligned_alloc(64, n); }, 64 },
        { "memalign", 200, [](size_t n) { return memalign(256, n); }, 256 },
        { "posix_memalign", 200, [](size_t n) {
              void *p = nullptr;
              EXPECT_EQ(posix_memalign(&p, 128, n), 0);
              return p;
          }, 128 },
        { "valloc", 100, [](size_t n) { return valloc(n); }, 4096 },
        { "pvalloc", 1, [](size_t n) { return pvalloc(n); }, 4096 },
        { "operator new", 72, [](size_t n) { return static_cast<void *>(new char[n]); }, 1 },
    };
    for (const Case &c : cases) {
        dirty_free_block(c.size);
        void *p = c.alloc(c.size);
        ASSERT_NE(p, nullptr) << c.name;
        size_t usable = malloc_usable_size(p);
        EXPECT_GE(usable, c.size) << c.name;
        EXPECT_TRUE(all_zero(p, usable)) << c.name << " " << c.size;
        EXPECT_EQ(uintptr_t(p) % c.alignment, 0u) << c.name;
        free(p);
    }
    void *p = pvalloc(4097);
    EXPECT_GE(malloc_usable_size(p), 8192u);
    free(p);
}

// The VmFlags of the mapping that holds addr: "hg" marks huge-page advice.
std::string vm_flags_at(const void *addr)
{
    FILE *f = fopen("/proc/self/smaps", "r");
    if (!f)
        return "?";
    char line[512];
    bool inside = false;
    std::string flags = "no mapping";
    while (fgets(line, sizeof(line), f)) {
        unsigned long lo, hi;
        if (sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && strchr(line, '-') < strchr(line, ' ')) {
            inside = uintptr_t(addr) >= lo && uintptr_t(addr) < hi;
        } else if (inside && strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    fclose(f);
    return flags;
}

bool has_huge_page_advice(const void *addr)
{
    std::string flags = vm_flags_at(addr);
    return flags.find(" hg") != std::string::npos;
}

// Large blocks come with huge-page advice over their aligned interior, still
// zero; small ones are left alone.
TEST(MallocOverrides, LargeBlocksAskForHugePages)
{
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    struct Case {
        const char *name;
        size_t size;
        void *(*alloc)(size_t);
    } cases[] = {
        { "malloc", 50 << 20, [](size_t n) { return malloc(n); } },
        { "calloc", 40 << 20, [](size_t n) { return calloc(1, n); } },
        { "aligned_alloc", 36 << 20, [](size_t n) { return aligned_alloc(4096, n); } },
        { "operator new", 48 << 20, [](size_t n) { return static_cast<void *>(new char[n]); } },
    };
    for (const Case &c : cases) {
        void *p = c.alloc(c.size);
        uintptr_t interior = (uintptr_t(p) + huge - 1) & ~(huge - 1);
        EXPECT_TRUE(has_huge_page_advice(reinterpret_cast<void *>(interior)))
                << c.name << ": " << vm_flags_at(reinterpret_cast<void *>(interior));
        EXPECT_TRUE(all_zero(p, malloc_usable_size(p))) << c.name;
        free(p);
    }
    void *small = malloc(64 << 10);
    EXPECT_FALSE(has_huge_page_advice(small)) << vm_flags_at(small);
    free(small);
}

// A perturbed allocator fills new blocks, mapped ones included: they must
// still come back zero.
TEST(MallocOverrides, PerturbedMappingsAreCleared)
{
    ASSERT_EQ(mallopt(M_PERTURB, 0x5a), 1);
    for (size_t size : { size_t(100), size_t(64) << 20 }) {
        void *p = malloc(size);
        EXPECT_TRUE(all_zero(p, malloc_usable_size(p))) << size;
        free(p);
    }
    mallopt(M_PERTURB, 0);
}

TEST(MallocOverrides, ReallocZeroesOnlyTheNewPart)
{
    unsigned char *p = static_cast<unsigned char *>(malloc(24));
    size_t u0 = malloc_usable_size(p);
    memset(p, 0x5a, u0);
    dirty_free_block(5000);
    p = static_cast<unsigned char *>(realloc(p, 5000));
    size_t u1 = malloc_usable_size(p);
    for (size_t i = 0; i < u0; ++i)
        ASSERT_EQ(p[i], 0x5a) << i;
    EXPECT_TRUE(all_zero(p + u0, u1 - u0));

    memset(p, 0x33, u1);
    p = static_cast<unsigned char *>(realloc(p, 4000));
    size_t u2 = malloc_usable_size(p);
    for (size_t i = 0; i < u2; ++i)
        ASSERT_EQ(p[i], 0x33) << i;

    EXPECT_EQ(realloc(p, 0), nullptr);     // freed, not out of memory
}

TEST(MallocOverridesDeathTest, OutOfMemory)
{
    const char *msg = "^Out of memory condition\n$";
    // Up to 256 MiB: SIGKILL; above: SIGABRT.
    EXPECT_EXIT({ limit_address_space(256 << 10); sink = malloc(1 << 20); },
                ::testing::KilledBySignal(SIGKILL), msg);
    EXPECT_EXIT({ limit_address_space(256 << 10); sink = malloc(size_t(1) << 30); },
                ::testing::KilledBySignal(SIGABRT), msg);
    EXPECT_EXIT({ limit_address_space(256 << 10); void *p; posix_memalign(&p, 64, 1 << 20); },
                ::testing::KilledBySignal(SIGKILL), msg);
    EXPECT_EXIT(sink = malloc(size_t(1) << 62), ::testing::KilledBySignal(SIGABRT), msg);
    EXPECT_EXIT(sink = aligned_alloc(4096, size_t(1) << 62), ::testing::KilledBySignal(SIGABRT), msg);
    EXPECT_EXIT(sink = valloc(size_t(1) << 62), ::testing::KilledBySignal(SIGABRT), msg);
    EXPECT_EXIT(sink = realloc(malloc(10), size_t(1) << 62), ::testing::KilledBySignal(SIGABRT), msg);
    // The product wraps to a small size: reported as that size.
    EXPECT_EXIT(sink = calloc(wrapping_count, size_t(1) << 31), ::testing::KilledBySignal(SIGKILL), msg);
    // Rounding up to a page must not wrap around to a tiny block.
    EXPECT_EXIT(sink = pvalloc(SIZE_MAX - 100), ::testing::KilledBySignal(SIGABRT), msg);
}
#endif
