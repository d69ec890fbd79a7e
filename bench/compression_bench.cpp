// Standalone rates of the compression tests' iterations: the same sizes,
// levels, data rules and library calls as the tests, on one pinned thread,
// without the framework. Prints iterations per second; asserts nothing.
//
//   compression_bench TEST SECONDS [CPU]
//
// The loop runs on a thread of its own, as a test's worker does, so that
// both get the allocator's behaviour for a secondary thread (its own arena).
// Random data comes from one AES round per draw, like the program's AES
// engine, so drawing costs the same here as inside the program.
#include <immintrin.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <thread>

#include <zlib.h>
#include <zstd.h>

namespace {

constexpr uint32_t MiB = 1024 * 1024;

// Seeded from the kernel on every run, as the program's engine is when no
// seed is given, so that repeated runs draw different lengths.
struct Aes {
    __m128i state, key;
    Aes()
    {
        unsigned char bytes[32];
        if (getrandom(bytes, sizeof(bytes), 0) != ssize_t(sizeof(bytes)))
            abort();
        memcpy(&state, bytes, 16);
        memcpy(&key, bytes + 16, 16);
    }
} rng;

__attribute__((noinline, target("aes,sse2"))) __m128i step()
{
    rng.state = _mm_aesenc_si128(rng.state, rng.key);
    return rng.state;
}

__attribute__((noinline)) uint32_t draw32() { return uint32_t(_mm_cvtsi128_si64(step())); }

void fill_random(void *buffer, size_t length)
{
    unsigned char *p = static_cast<unsigned char *>(buffer);
    if (length < 16) {
        __m128i v = step();
        memcpy(p, &v, length);
        return;
    }
    size_t pos = 0;
    for (; length - pos > 16; pos += 16) {
        __m128i v = step();
        memcpy(p + pos, &v, 16);
    }
    __m128i v = step();
    memcpy(p + length - 16, &v, 16);
}

// The test buffers: zero-filled from calloc, large ones with the advice for
// transparent huge pages, as the tests allocate them.
void *zalloc(size_t size)
{
    void *block = calloc(1, size);
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    if (size >= 2 * huge) {
        uintptr_t begin = (uintptr_t(block) + huge - 1) & ~(huge - 1);
        uintptr_t end = (uintptr_t(block) + size) & ~(huge - 1);
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    }
    return block;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "compression_bench: %s failed\n", what);
    exit(1);
}

void zstd_round_trip(size_t size, const void *data, int level)
{
    size_t bound = ZSTD_compressBound(size);
    void *compressed = zalloc(bound);
    void *output = zalloc(size);
    size_t csize = ZSTD_compress(compressed, bound, data, size, level);
    if (ZSTD_isError(csize))
        fail("ZSTD_compress");
    size_t dsize = ZSTD_decompress(output, size, compressed, csize);
    if (ZSTD_isError(dsize) || dsize != size || memcmp(output, data, dsize) != 0)
        fail("ZSTD_decompress");
    free(output);
    free(compressed);
}

void zlib_round_trip(size_t size, const void *data, int level)
{
    Bytef *compressed = static_cast<Bytef *>(zalloc(2 * size));
    Bytef *output = static_cast<Bytef *>(zalloc(size));
    z_stream s;
    memset(&s, 0, sizeof(s));
    if (deflateInit2(&s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("deflateInit2");
    s.next_in = static_cast<Bytef *>(const_cast<void *>(data));
    s.avail_in = uInt(size);
    s.next_out = compressed;
    s.avail_out = uInt(2 * size);
    int ret;
    while ((ret = deflate(&s, Z_FINISH)) == Z_OK)
        ;
    if (ret != Z_STREAM_END)
        fail("deflate");
    deflateEnd(&s);
    size_t clen = 2 * size - s.avail_out;
    memset(&s, 0, sizeof(s));
    s.next_in = compressed;
    s.avail_in = uInt(clen);
    s.next_out = output;
    s.avail_out = uInt(size);
    if (inflateInit2(&s, 31) != Z_OK)
        fail("inflateInit2");
    while ((ret = inflate(&s, Z_FINISH)) == Z_OK)
        ;
    if (ret != Z_STREAM_END)
        fail("inflate");
    inflateEnd(&s);
    if (memcmp(output, data, size) != 0)
        fail("compare");
    free(output);
    free(compressed);
}

using round_trip_fn = void (*)(size_t, const void *, int);

void random_iteration(round_trip_fn trip, int level, uint32_t maxbuffersize)
{
    size_t length = size_t(draw32() % maxbuffersize) + 4096;
    void *buffer = zalloc(length + 16);
    fill_random(buffer, length);
    trip(length, buffer, level);
    free(buffer);
}

void aaa_iteration(round_trip_fn trip, int level, uint32_t size)
{
    void *buffer = zalloc(size);
    memset(buffer, 'a', size);
    trip(size, buffer, level);
    free(buffer);
}

struct Fuzz {
    Bytef *input = static_cast<Bytef *>(zalloc(4 * MiB));
    Bytef *output = static_cast<Bytef *>(zalloc(4 * MiB));
    Bytef *compressed = static_cast<Bytef *>(zalloc(8 * MiB));
};

void fuzz_iteration(Fuzz &f)
{
    size_t length = size_t(draw32() % (4 * MiB - 4096)) + 4096;
    if (length & 1)
        fill_random(f.input, length);
    else
        for (size_t i = 0; i < length; ++i)
            f.input[i] = Bytef('A' + draw32() % 26);
    uLong check = crc32(crc32(0, nullptr, 0), f.input, uInt(length));
    int level = int(draw32() % 9) + 1;
    z_stream s;
    memset(&s, 0, sizeof(s));
    if (deflateInit2(&s, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("deflateInit2");
    s.next_in = f.input;
    s.avail_in = uInt(length);
    s.next_out = f.compressed;
    s.avail_out = 8 * MiB;
    int ret;
    while ((ret = deflate(&s, Z_FINISH)) == Z_OK)
        ;
    if (ret != Z_STREAM_END)
        fail("deflate");
    size_t clen = 8 * MiB - s.avail_out;
    uLong adler = s.adler;
    deflateEnd(&s);
    if (clen == 0 || uint32_t(adler) != uint32_t(check))
        fail("check value");
    memset(&s, 0, sizeof(s));
    s.next_in = f.compressed;
    s.avail_in = uInt(clen);
    s.next_out = f.output;
    s.avail_out = 4 * MiB;
    if (inflateInit2(&s, 31) != Z_OK)
        fail("inflateInit2");
    while ((ret = inflate(&s, Z_FINISH)) == Z_OK)
        ;
    if (ret != Z_STREAM_END)
        fail("inflate");
    size_t dlen = 4 * MiB - s.avail_out;
    inflateEnd(&s);
    if (dlen != length || memcmp(f.output, f.input, length) != 0)
        fail("compare");
}

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s TEST SECONDS [CPU]\n", argv[0]);
        return 2;
    }
    std::string test = argv[1];
    double seconds = atof(argv[2]);
    int cpu = argc > 3 ? atoi(argv[3]) : sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof(set), &set);     // inherited by the worker

    Fuzz *fuzz = nullptr;
    auto iteration = [&]() {
        if (test == "zstd19") random_iteration(zstd_round_trip, 19, 2 * MiB);
        else if (test == "zstd") random_iteration(zstd_round_trip, 3, 32 * MiB);
        else if (test == "zstd1") random_iteration(zstd_round_trip, 1, 8 * MiB);
        else if (test == "zstd_aaa") aaa_iteration(zstd_round_trip, 19, 4 * MiB);
        else if (test == "zlib9" || test == "zlib") random_iteration(zlib_round_trip, 6, 4 * MiB);
        else if (test == "zlib1") random_iteration(zlib_round_trip, 1, 4 * MiB);
        else if (test == "zlib_aaa") aaa_iteration(zlib_round_trip, 9, 4 * MiB);
        else if (test == "zfuzz") fuzz_iteration(*(fuzz ? fuzz : (fuzz = new Fuzz)));
        else {
            fprintf(stderr, "unknown test %s\n", test.c_str());
            exit(2);
        }
    };
    double start = 0, t = 0;
    uint64_t count = 0;
    std::thread worker([&] {
        start = now_s();
        double end = start + seconds;
        do {
            iteration();
            ++count;
        } while ((t = now_s()) < end);
    });
    worker.join();
    printf("%s %llu %.6f %.3f\n", test.c_str(), (unsigned long long)count, t - start, double(count) / (t - start));
    return 0;
}
