#pragma once
// The parameter word of the compression tests, kept in TestDescriptor::data
// as a plain integer: level in bits 0-31, maximum buffer size in 32-63.
#include "knobs.h"
#include "malloc_overrides.h"
#include "random.h"
#include "test_api.h"
#include "test_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

// The largest buffer size the tests take: the largest default. Each worker
// holds up to three buffers of about this size, so a bound near 4 GiB would
// ask the machine for more memory than it has.
constexpr uint64_t compression_largest_buffer = 32u << 20;
constexpr uint64_t compression_size_bits = 0xffffffffu;

inline uint64_t compression_params_word(int32_t level, uint32_t maxbuffersize)
{
    return uint64_t(uint32_t(level)) | uint64_t(maxbuffersize) << 32;
}

inline int32_t compression_level(uint64_t word) { return int32_t(uint32_t(word)); }
inline uint32_t compression_maxbuffersize(uint64_t word) { return uint32_t(word >> 32); }

inline uint64_t compression_params_of(const TestDescriptor *test)
{
    return uint64_t(reinterpret_cast<uintptr_t>(test->data));
}

// Reads the knobs (level first, when the test has that knob) and stores the
// word in the descriptor.
inline int compression_init(TestDescriptor *test, bool level_knob, int32_t level, uint32_t maxbuffersize)
{
    if (level_knob)
        level = int32_t(uint32_t(uint64_t(knob_get_int(test, "level", level))));
    maxbuffersize = uint32_t(knob_get_uint(test, "maxbuffersize", maxbuffersize));
    test->data = reinterpret_cast<void *>(uintptr_t(compression_params_word(level, maxbuffersize)));
    return 0;
}

// The random length of one iteration, from 4096 to maxbuffersize + 4095. In
// size_t, so a bound near 2^32 cannot wrap to a short buffer; a bound of 0
// counts as 1.
inline size_t compression_random_length(uint32_t draw, uint32_t maxbuffersize)
{
    uint32_t bound = maxbuffersize ? maxbuffersize : 1;
    return size_t(draw % bound) + 4096;
}

// The test buffers: zero-filled, from the program's allocator. calloc
// rather than malloc, because it need not clear memory that is fresh from
// the kernel: the same contents at a fraction of the cost for these sizes.
// Large buffers also ask for transparent huge pages: each run of a test is
// a new process whose buffers are fresh memory, and faulting it in 2 MiB at
// a time rather than 4 KiB costs a fraction of the time.
inline void *compression_alloc(size_t size)
{
    void *block = calloc(1, size);
    advise_huge_pages(block, size);
    return block;
}

// The two loops the zstd and zlib round-trip tests share: random data of a
// random length (the 16 bytes past the data stay zero), or a buffer of 'a'.
template <typename RoundTrip> int compression_random_loop(TestDescriptor *test, RoundTrip round_trip)
{
    uint64_t params = compression_params_of(test);
    int level = compression_level(params);
    uint32_t maxbuffersize = compression_maxbuffersize(params);

    test_loop_start();
    do {
        size_t length = compression_random_length(random32(), maxbuffersize);
        void *buffer = compression_alloc(length + 16);
        memset_random(buffer, length);
        round_trip(length, buffer, level);
        free(buffer);
    } while (test_loop_condition(1));
    test_loop_end();
    return 0;
}

template <typename RoundTrip> int compression_aaa_loop(TestDescriptor *test, RoundTrip round_trip)
{
    uint64_t params = compression_params_of(test);
    int level = compression_level(params);
    size_t size = compression_maxbuffersize(params);

    test_loop_start();
    do {
        void *buffer = compression_alloc(size);
        memset(buffer, 'a', size);
        round_trip(size, buffer, level);
        free(buffer);
    } while (test_loop_condition(1));
    test_loop_end();
    return 0;
}
