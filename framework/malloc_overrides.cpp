// Zero-filling allocators that never return null. Tests compare results bit
// for bit, so memory that a test forgets to initialise must not carry data
// from an earlier run; and a null block in a test would be reported as a
// data fault instead of the resource problem it is. Exported from the
// program, so they serve the C++ runtime and the compression libraries too.
// Left out of sanitizer builds, whose runtimes own the allocator.
#include "malloc_overrides.h"

#include <malloc.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Only write, raise and abort: safe with the allocator in any state.
[[noreturn]] void out_of_memory(size_t size)
{
    static const char msg[] = "Out of memory condition\n";
    ssize_t r = write(STDERR_FILENO, msg, sizeof(msg) - 1);
    (void)r;
    if (size <= 0xFFFFFFF)
        raise(SIGKILL);
    abort();
}

void advise_huge_pages(void *block, size_t size)
{
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    if (!block || size < 2 * huge)
        return;
    uintptr_t begin = (uintptr_t(block) + huge - 1) & ~(huge - 1);
    uintptr_t end = (uintptr_t(block) + size) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

// Blocks up to 16 MiB come from the heap and are reused; bigger ones are
// fresh mappings, which need no clearing and get huge pages. 32 MiB of free
// heap top stays mapped between iterations.
void tune_library_allocator()
{
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

#if defined(VELMORA_ALLOCATOR_OVERRIDES) && VELMORA_ALLOCATOR_OVERRIDES
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void *__libc_valloc(size_t size);
}

// A block that glibc mapped for this request alone (bit 1 of the chunk's
// size word, just before the block) is fresh from the kernel and so already
// zero, unless M_PERTURB filled it, which writes its start: a zero first word
// shows the mapping as the kernel gave it. glibc's own calloc skips these
// blocks the same way; clearing them again would double the cost of every
// large buffer of the tests and the libraries they call.
static bool fresh_zero_mapping(const void *block)
{
    size_t header;
    uint64_t first;
    memcpy(&header, static_cast<const char *>(block) - sizeof(header), sizeof(header));
    memcpy(&first, block, sizeof(first));
    return (header & 2) && first == 0;
}

// Large blocks get huge-page advice before anything touches their interior:
// the libraries' work space (zstd's level-19 tables, some 50 MiB a call) is
// otherwise faulted in 4 KiB at a time in every new test process.
static void *zeroed(void *block, size_t size)
{
    if (!block)
        out_of_memory(size);
    size_t usable = malloc_usable_size(block);
    advise_huge_pages(block, usable);
    if (!fresh_zero_mapping(block))
        memset(block, 0, usable);
    return block;
}

extern "C" {
void *malloc(size_t size) noexcept
{
    return zeroed(__libc_malloc(size), size);
}

void *calloc(size_t count, size_t size) noexcept
{
    void *block = __libc_calloc(count, size);
    if (!block)
        out_of_memory(count * size);
    // Only a block glibc mapped afresh is still untouched here.
    if (fresh_zero_mapping(block))
        advise_huge_pages(block, malloc_usable_size(block));
    return block;
}

void *realloc(void *block, size_t size) noexcept
{
    size_t old_usable = block ? malloc_usable_size(block) : 0;
    void *result = __libc_realloc(block, size);
    if (!result) {
        if (block && size == 0)
            return nullptr;     // the block was freed
        out_of_memory(size);
    }
    size_t new_usable = malloc_usable_size(result);
    if (new_usable > old_usable)
        memset(static_cast<char *>(result) + old_usable, 0, new_usable - old_usable);
    return result;
}

void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    return zeroed(__libc_memalign(alignment, size), size);
}

void *memalign(size_t alignment, size_t size) noexcept
{
    return aligned_alloc(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) noexcept
{
    *out = aligned_alloc(alignment, size);
    return 0;
}

void *valloc(size_t size) noexcept
{
    return zeroed(__libc_valloc(size), size);
}

void *pvalloc(size_t size) noexcept
{
    // A size within a page of the top of the address space would round
    // to a tiny block: no block can satisfy it.
    if (size > SIZE_MAX - 4095)
        out_of_memory(size);
    return valloc((size + 4095) & ~size_t(4095));
}
}
#endif
