// Standalone replays of the compression tests' runs: the same sizes,
// levels, data rules, library calls and random bytes as the tests, without
// the framework. Prints the seconds the runs took; asserts nothing.
//
//   compression_bench TEST SEED MODE CPUS RUNS_FILE
//
// SEED is velmora's seed text ("AES:<64 hex digits>" or "LCG:<number>") of a
// run made with --random-control=uniform-thread-seed,fixed-seed: every
// worker of every run then starts from the same engine state, which this
// program rebuilds. CPUS is a comma-separated list, one worker thread each.
// RUNS_FILE has one line per run with each worker's loop count. MODE "long"
// runs the workers of each run as threads of this process; "child" forks a
// process per run, as velmora's fork mode does, and waits for it.
#include <immintrin.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "replay.h"

namespace {

constexpr uint32_t MiB = 1024 * 1024;
constexpr uint64_t lcg_modulus = 2147483647;
constexpr uint64_t lcg_multiplier = 48271;

// The engine state each worker starts from, parsed from the seed text.
struct Seed {
    bool aes = true;
    unsigned char aes_bytes[32] = {};
    uint64_t lcg = 1;
} seed;

// A worker's engine, drawing exactly as the program's does.
struct Engine {
    __m128i state, key;
    uint64_t x;
};
thread_local Engine rng;

uint64_t lcg_next(uint64_t v) { return (v * lcg_multiplier) % lcg_modulus; }
uint64_t lcg_step() { return rng.x = lcg_next(rng.x); }
uint64_t combine3(uint64_t a, uint64_t b, uint64_t c)
{
    return (a & 0xffffff) | ((b << 24) & 0xffffff000000) | (c << 48);
}

void reset_engine()
{
    if (seed.aes) {
        memcpy(&rng.state, seed.aes_bytes, 16);
        memcpy(&rng.key, seed.aes_bytes + 16, 16);
    } else {
        // A worker's LCG state: the global state's next value, never 0.
        uint64_t v = lcg_next(seed.lcg) % lcg_modulus;
        rng.x = v ? v : 1;
    }
}

__attribute__((target("aes,sse2"))) uint32_t draw32()
{
    if (seed.aes) {
        rng.state = _mm_aesenc_si128(rng.state, rng.key);
        return uint32_t(_mm_cvtsi128_si64(rng.state));
    }
    uint64_t a = lcg_step();
    uint64_t b = lcg_step();
    return uint32_t((a & 0xffff) | (b << 16));
}

uint64_t mulmod(uint64_t a, uint64_t b)
{
    uint64_t p = a * b;
    p = (p & lcg_modulus) + (p >> 31);
    p = (p & lcg_modulus) + (p >> 31);
    return p == lcg_modulus ? 0 : p;
}

// count 16-byte draws, the state kept in registers.
__attribute__((target("aes,sse2"))) void draw_blocks(unsigned char *out, size_t count)
{
    if (seed.aes) {
        __m128i v = rng.state;
        for (size_t i = 0; i < count; ++i) {
            v = _mm_aesenc_si128(v, rng.key);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), v);
        }
        rng.state = v;
        return;
    }
    static const struct Powers {
        uint64_t p[24];
        Powers()
        {
            uint64_t v = 1;
            for (uint64_t &e : p)
                e = v = (v * lcg_multiplier) % lcg_modulus;
        }
    } powers;
    uint64_t base = rng.x;
    for (size_t i = 0; i < count;) {
        size_t blocks = count - i >= 4 ? 4 : 1;
        uint64_t t[24];
        for (size_t j = 0; j < 6 * blocks; ++j)
            t[j] = mulmod(powers.p[j], base);
        for (size_t b = 0; b < blocks; ++b, ++i) {
            uint64_t lo = combine3(t[6 * b], t[6 * b + 1], t[6 * b + 2]);
            uint64_t hi = combine3(t[6 * b + 3], t[6 * b + 4], t[6 * b + 5]);
            memcpy(out + 16 * i, &lo, 8);
            memcpy(out + 16 * i + 8, &hi, 8);
        }
        base = t[6 * blocks - 1];
    }
    rng.x = base;
}

// One draw per 16 bytes, the last ending at the buffer's end.
void fill_random(void *buffer, size_t length)
{
    unsigned char *p = static_cast<unsigned char *>(buffer);
    size_t draws = (length + 15) / 16;
    draw_blocks(p, draws - 1);
    unsigned char last[16];
    draw_blocks(last, 1);
    memcpy(p + length - 16, last, 16);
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

bool parse_seed(const std::string &text)
{
    if (text.rfind("AES:", 0) == 0 && text.size() == 4 + 64) {
        seed.aes = true;
        for (size_t i = 0; i < 32; ++i)
            seed.aes_bytes[i] = uint8_t(std::stoul(text.substr(4 + 2 * i, 2), nullptr, 16));
        return true;
    }
    if (text.rfind("LCG:", 0) == 0) {
        seed.aes = false;
        seed.lcg = std::stoull(text.substr(4));
        return true;
    }
    return false;
}

// One worker's share of a run: the test's iterations from the run's start state.
void worker(const std::string &test, int cpu, long loops)
{
    replay::pin(cpu);
    reset_engine();
    Fuzz *fuzz = test == "zfuzz" ? new Fuzz : nullptr;
    for (long i = 0; i < loops; ++i) {
        if (test == "zstd19") random_iteration(zstd_round_trip, 19, 2 * MiB);
        else if (test == "zstd") random_iteration(zstd_round_trip, 3, 32 * MiB);
        else if (test == "zstd1") random_iteration(zstd_round_trip, 1, 8 * MiB);
        else if (test == "zstd_aaa") aaa_iteration(zstd_round_trip, 19, 4 * MiB);
        else if (test == "zlib9" || test == "zlib") random_iteration(zlib_round_trip, 6, 4 * MiB);
        else if (test == "zlib1") random_iteration(zlib_round_trip, 1, 4 * MiB);
        else if (test == "zlib_aaa") aaa_iteration(zlib_round_trip, 9, 4 * MiB);
        else if (fuzz) fuzz_iteration(*fuzz);
        else {
            fprintf(stderr, "unknown test %s\n", test.c_str());
            exit(2);
        }
    }
    if (fuzz) {
        free(fuzz->input);
        free(fuzz->output);
        free(fuzz->compressed);
        delete fuzz;
    }
}

void run_threads(const std::string &test, const std::vector<int> &cpus, const std::vector<long> &loops)
{
    std::vector<std::thread> threads;
    for (size_t k = 0; k < cpus.size() && k < loops.size(); ++k)
        threads.emplace_back(worker, test, cpus[k], loops[k]);
    for (std::thread &t : threads)
        t.join();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 || !parse_seed(argv[2])) {
        fprintf(stderr, "usage: %s TEST SEED long|child CPUS RUNS_FILE\n", argv[0]);
        return 2;
    }
    std::string test = argv[1], mode = argv[3];
    replay::Plan plan = replay::read_plan(argv[4], argv[5]);
    double total;
    if (!replay::time_runs(mode, plan, [&](const std::vector<long> &loops) { run_threads(test, plan.cpus, loops); },
                           &total))
        fail("the child");
    printf("%s %zu %.6f\n", test.c_str(), plan.runs.size(), total);
    return 0;
}
