// Cost of the random-data calls, per value, for each engine: the framework's
// own functions on the calling thread's slot, as a test's init or worker
// calls them. Prints ns per value (and memset_random's bytes per second);
// asserts nothing.
//
//   velmora-random-bench [SECONDS_PER_CALL]
#include "app_state.h"
#include "random.h"
#include "random_fp.h"
#include "tests/cpu/eigen_matrices.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <wmmintrin.h>

#include <functional>
#include <vector>

namespace {

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Keeps the results alive: summed in a register, stored once per batch, so
// that the loop adds no chain through memory of its own.
uint64_t sink;
template <typename T> inline uint64_t bits(const T &v)
{
    uint64_t b = 0;
    memcpy(&b, &v, sizeof(v) < 8 ? sizeof(v) : 8);
    return b;
}
template <typename T> inline void keep(const T &v)
{
    sink += bits(v);
}

// Runs batch (values_per_batch values) until seconds have passed; the best
// of three such passes, in ns per value.
double ns_per_value(double seconds, size_t values_per_batch, const std::function<void()> &batch)
{
    double best = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        size_t batches = 0;
        double start = now_s(), elapsed;
        do {
            batch();
            ++batches;
        } while ((elapsed = now_s() - start) < seconds / 3);
        double ns = elapsed * 1e9 / double(batches * values_per_batch);
        if (ns < best)
            best = ns;
    }
    return best;
}

constexpr size_t batch = 4096;

template <typename F> std::function<void()> each(F call)
{
    return [call] {
        uint64_t sum = 0;
        for (size_t i = 0; i < batch; ++i)
            sum += bits(call());
        sink += sum;
    };
}

struct Call {
    const char *name;
    std::function<void()> run;
    size_t values = batch;
};

template <typename Matrix, typename Rule> Call fill(const char *name, Rule rule)
{
    auto m = std::make_shared<Matrix>();
    return { name, [m, rule] { eigen_fill_square(*m, 64, rule); keep(m->data()[0]); }, 64 * 64 };
}

// The least a single draw can cost: one step whose state lives in memory
// between calls, as every slot's does, so that each call waits for the last
// one's store before it steps. Nothing else of a draw is in it.
RandomStateSlot floor_slot;
__attribute__((noinline, target("aes,sse2"))) uint32_t aes_step_floor()
{
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(floor_slot.bytes));
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(floor_slot.bytes + 16));
    s = _mm_aesenc_si128(s, k);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(floor_slot.bytes), s);
    return uint32_t(_mm_cvtsi128_si32(s));
}
__attribute__((noinline)) uint32_t lcg_step_floor()
{
    uint64_t x;
    memcpy(&x, floor_slot.bytes, 8);
    uint64_t p = x * 48271;     // x below M, as after every step
    p = (p & 0x7fffffff) + (p >> 31);
    x = (p & 0x7fffffff) + (p >> 31);
    memcpy(floor_slot.bytes, &x, 8);
    return uint32_t(x);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 0.6;
    app = new ApplicationState;
    app->thread_count = 1;
    thread_num = -1;

    static unsigned short xsubi[3];
    const Call calls[] = {
        { "random32", each(random32) },
        { "random64", each(random64) },
        { "random128", each(random128) },
        { "frandomf_scale", each([] { return frandomf_scale(1.0f); }) },
        { "frandom_scale", each([] { return frandom_scale(1.0); }) },
        { "frandoml_scale", each([] { return frandoml_scale(1.0L); }) },
        { "rand", each(rand) },
        { "random", each(random) },
        { "lrand48", each(lrand48) },
        { "nrand48", each([] { return nrand48(xsubi); }) },
        { "mrand48", each(mrand48) },
        { "jrand48", each([] { return jrand48(xsubi); }) },
        { "drand48", each(drand48) },
        { "erand48", each([] { return erand48(xsubi); }) },
        { "set_random_bits(11,52)", each([] { return set_random_bits(11, 52); }) },
        { "set_random_bits(3,23)", each([] { return set_random_bits(3, 23); }) },
        { "random_hfloat8", each(random_hfloat8) },
        { "random_bfloat8", each(random_bfloat8) },
        { "random_fp16", each(random_fp16) },
        { "random_bfloat16", each(random_bfloat16) },
        { "random_fp32", each(random_fp32) },
        { "random_fp64", each(random_fp64) },
        { "random_fp80", each([] { return random_fp80().mantissa; }) },
        { "fp32_with_random_exponent", each([] { return fp32_with_random_exponent(0x3f812345); }) },
        { "fp64_with_exponent_in_range",
          each([] { return fp64_with_exponent_in_range(0x3ff0000000000001, 10, 900); }) },
        { "fp32_random_special_entry", each(fp32_random_special_entry) },
        { "random_fp16_special", each(random_fp16_special) },
        { "random_fp32_special", each(random_fp32_special) },
        { "random_fp64_special", each(random_fp64_special) },
        { "random_fp80_special", each([] { return random_fp80_special().sign_exponent; }) },
        { "random_fp16_maybe_special(80)", each([] { return random_fp16_maybe_special(80); }) },
        { "random_fp32_maybe_special(80)", each([] { return random_fp32_maybe_special(80); }) },
        { "random_fp64_maybe_special(80)", each([] { return random_fp64_maybe_special(80); }) },
        { "random_fp80_maybe_special(80)", each([] { return random_fp80_maybe_special(80).mantissa; }) },
        fill<Eigen::MatrixXd>("eigen fill double", eigen_random_double),
        fill<Eigen::MatrixXf>("eigen fill float", eigen_random_float),
        fill<Eigen::MatrixXcd>("eigen fill cdouble", eigen_random_cdouble),
        fill<Eigen::MatrixXf>("eigen fill fvector", eigen_random_fvector),
    };
    const char *seeds[] = { "AES:00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef", "LCG:123456789" };

    printf("%-32s %10s %10s\n", "ns per value", "AES", "LCG");
    for (const Call &c : calls) {
        printf("%-32s", c.name);
        for (const char *seed : seeds) {
            random_init(seed);
            printf(" %10.2f", ns_per_value(seconds, c.values, c.run));
        }
        printf("\n");
        fflush(stdout);
    }

    memset(floor_slot.bytes, 0x5a, sizeof(floor_slot.bytes));
    memset(floor_slot.bytes + 3, 0, 5);     // an LCG state below M
    printf("%-32s %10.2f %10.2f\n", "(one step via memory: floor)", ns_per_value(seconds, batch, each(aes_step_floor)),
           ns_per_value(seconds, batch, each(lcg_step_floor)));

    printf("\n%-32s %10s %10s %10s\n", "memset_random GB/s", "AES", "LCG", "LCG/AES");
    for (size_t length : { size_t(4096), size_t(64 * 1024), size_t(1024 * 1024) }) {
        std::vector<unsigned char> buf(length);
        double rate[2];
        for (int k = 0; k < 2; ++k) {
            random_init(seeds[k]);
            double ns = ns_per_value(seconds, length, [&] { memset_random(buf.data(), length); keep(buf[7]); });
            rate[k] = 1 / ns;
        }
        char name[32];
        snprintf(name, sizeof(name), "%zu bytes", length);
        printf("%-32s %10.2f %10.2f %10.3f\n", name, rate[0], rate[1], rate[1] / rate[0]);
    }
    return sink == 42;       // never, but the compiler cannot know
}
