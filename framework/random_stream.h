#pragma once
// The draw paths of the random-data functions, for random.cpp and
// random_fp.cpp only. A draw resolves the installed engine and the calling
// thread's slot once, then steps the engine inline with its state in
// registers, writing the state back when the caller is done: a function that
// draws many values pays for one lookup. Engines other than the three built
// in (the unit tests' scripted ones) are called through their virtual
// operations, value by value.
#include "app_state.h"
#include "random.h"

#include <stdint.h>
#include <string.h>

#include <array>
#include <iterator>
#include <utility>

#include <emmintrin.h>

// The functions that draw through a stream are inlined into the one that
// made it, so that the stream's state stays in registers.
#define VELMORA_DRAW_INLINE inline __attribute__((always_inline))

namespace random_stream {

constexpr uint64_t lcg_modulus = 2147483647;
constexpr uint64_t lcg_multiplier = 48271;

constexpr uint64_t lcg_power(unsigned k)
{
    uint64_t v = 1;
    for (unsigned i = 0; i < k; ++i)
        v = v * lcg_multiplier % lcg_modulus;
    return v;
}

// A parsed state may be M or above, and its first step is the defined one,
// with the product wrapping in 64 bits. The state below M whose step gives
// the same value (times the inverse of a: 48271 · 1899818559 = 1 mod M)
// lets every step take the short path below.
inline uint64_t lcg_canonical(uint64_t x)
{
    constexpr uint64_t inverse = 1899818559;
    static_assert(lcg_multiplier * inverse % lcg_modulus == 1);
    if (__builtin_expect(x >= lcg_modulus, 0))
        x = x * lcg_multiplier % lcg_modulus * inverse % lcg_modulus;
    return x;
}

// x * a mod M for x, a < M (products below 2^62): folding at 31 bits twice
// leaves a value in 0 .. M. M itself would stand for a product divisible by
// M, which M being prime allows only for x = 0, whose product is 0 already.
inline uint64_t lcg_mulmod(uint64_t x, uint64_t a)
{
    uint64_t p = x * a;
    p = (p & lcg_modulus) + (p >> 31);
    return (p & lcg_modulus) + (p >> 31);
}

// One AESENC round. Written as an instruction so that it inlines into code
// built without the AES feature (the engine exists only where the processor
// has it); the VEX form where the build uses AVX, to stay out of mixed
// legacy-SSE/AVX code.
inline __m128i aes_round(__m128i v, __m128i k)
{
    __m128i r;
#ifdef __AVX__
    asm("vaesenc %2, %1, %0" : "=x"(r) : "x"(v), "x"(k));
#else
    r = v;
    asm("aesenc %1, %0" : "+x"(r) : "x"(k));
#endif
    return r;
}

// a^k mod M for k = 0 .. 2 * lcg_ahead: the states a run of draws reaches
// from one state.
constexpr unsigned lcg_ahead = 64;
struct LcgPowers {
    uint64_t p[2 * lcg_ahead + 1];
    constexpr LcgPowers() : p()
    {
        p[0] = 1;
        for (unsigned k = 1; k < std::size(p); ++k)
            p[k] = p[k - 1] * lcg_multiplier % lcg_modulus;
    }
};
inline constexpr LcgPowers lcg_powers{};

class Aes {
    RandomStateSlot *slot;
    __m128i s, k;

public:
    explicit Aes(RandomStateSlot *p) : slot(p)
    {
        s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p->bytes));
        k = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p->bytes + 16));
    }
    ~Aes() { _mm_storeu_si128(reinterpret_cast<__m128i *>(slot->bytes), s); }
    Aes(const Aes &) = delete;
    Aes &operator=(const Aes &) = delete;

    uint32_t next32()
    {
        s = aes_round(s, k);
        return uint32_t(_mm_cvtsi128_si32(s));
    }
    uint32_t next31() { return next32() & 0x7fffffff; }
    // The next N draws, all of them made, with the stream left after the
    // first count (count <= N): a choice of state instead of a branch.
    template <unsigned N> VELMORA_DRAW_INLINE std::array<uint32_t, N> next32s_keeping(unsigned count)
    {
        std::array<uint32_t, N> r;
        const __m128i want = _mm_set1_epi32(int(count));
        __m128i kept = s;
        for (unsigned i = 0; i < N; ++i) {
            s = aes_round(s, k);
            r[i] = uint32_t(_mm_cvtsi128_si32(s));
            __m128i m = _mm_cmpeq_epi32(want, _mm_set1_epi32(int(i + 1)));
            kept = _mm_or_si128(_mm_and_si128(m, s), _mm_andnot_si128(m, kept));
        }
        s = kept;
        return r;
    }
    uint64_t next64()
    {
        s = aes_round(s, k);
        return uint64_t(_mm_cvtsi128_si64(s));
    }
    __uint128_t next128()
    {
        s = aes_round(s, k);
        uint64_t lo = uint64_t(_mm_cvtsi128_si64(s));
        uint64_t hi = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
        return lo | __uint128_t(hi) << 64;
    }
};

class Lcg {
    RandomStateSlot *slot;
    uint64_t x;

    static constexpr uint64_t a1 = lcg_multiplier, a2 = lcg_power(2), a3 = lcg_power(3);
    static uint64_t combine3(uint64_t a, uint64_t b, uint64_t c)
    {
        return (a & 0xffffff) | ((b << 24) & 0xffffff000000) | (c << 48);
    }
    void reduce() { x = lcg_canonical(x); }
    // Draw i of a run from its first state: the low halves of states 2i + 1
    // and 2i + 2. The second fold of each takes off 2^31 - 1 or nothing,
    // which for the low 16 bits is adding bit 31.
    static uint32_t draw32(uint64_t base, size_t i)
    {
        auto low = [&](uint64_t power) {
            uint64_t p = base * power;
            p = (p & lcg_modulus) + (p >> 31);
            return p + (p >> 31);
        };
        return uint32_t((low(lcg_powers.p[2 * i + 1]) & 0xffff) | (low(lcg_powers.p[2 * i + 2]) << 16));
    }

public:
    explicit Lcg(RandomStateSlot *p) : slot(p) { memcpy(&x, p->bytes, sizeof(x)); }
    ~Lcg() { memcpy(slot->bytes, &x, sizeof(x)); }
    Lcg(const Lcg &) = delete;
    Lcg &operator=(const Lcg &) = delete;

    // The next steps from one state at once, with a^k mod M: they do not
    // wait for one another.
    uint32_t next31()
    {
        reduce();
        return uint32_t(x = lcg_mulmod(x, a1));
    }
    uint32_t next32()
    {
        reduce();
        uint64_t a = lcg_mulmod(x, a1), b = lcg_mulmod(x, a2);
        x = b;
        return uint32_t((a & 0xffff) | (b << 16));
    }
    uint64_t next64()
    {
        reduce();
        uint64_t a = lcg_mulmod(x, a1), b = lcg_mulmod(x, a2), c = lcg_mulmod(x, a3);
        x = c;
        return combine3(a, b, c);
    }
    __uint128_t next128()
    {
        uint64_t lo = next64();
        return lo | __uint128_t(next64()) << 64;
    }

    // Runs of draws: every state of a run comes from the first by one
    // multiplication with a^k, so the steps do not wait for one another;
    // only the last one goes on to the next run.
    template <typename F> VELMORA_DRAW_INLINE void each32(unsigned count, F &&f)
    {
        reduce();
        uint64_t base = x;
        while (count) {
            unsigned n = count < lcg_ahead ? count : lcg_ahead;
            for (unsigned i = 0; i < n; ++i)
                f(draw32(base, i));
            base = lcg_mulmod(base, lcg_powers.p[2 * n]);
            count -= n;
        }
        x = base;
    }
    template <unsigned N> VELMORA_DRAW_INLINE std::array<uint32_t, N> next32s() { return next32s_keeping<N>(N); }
    template <unsigned N> VELMORA_DRAW_INLINE std::array<uint32_t, N> next32s_keeping(unsigned count)
    {
        static_assert(N <= lcg_ahead);
        reduce();
        uint64_t base = x;
        x = lcg_mulmod(base, lcg_powers.p[2 * count]);
        return [&]<size_t... I>(std::index_sequence<I...>) {
            return std::array<uint32_t, N>{ draw32(base, I)... };
        }(std::make_index_sequence<N>());
    }
    template <typename F> VELMORA_DRAW_INLINE void each31(size_t count, F &&f)
    {
        reduce();
        uint64_t base = x;
        while (count) {
            unsigned n = count < 2 * lcg_ahead ? unsigned(count) : 2 * lcg_ahead;
            for (unsigned i = 1; i <= n; ++i)
                f(uint32_t(lcg_mulmod(base, lcg_powers.p[i])));
            base = lcg_mulmod(base, lcg_powers.p[n]);
            count -= n;
        }
        x = base;
    }
};

class Constant {
    uint32_t c;

public:
    explicit Constant(RandomStateSlot *p) { memcpy(&c, p->bytes, sizeof(c)); }
    uint32_t next32() { return c; }
    uint32_t next31() { return c & 0x7fffffff; }
    uint64_t next64() { return c | uint64_t(c) << 32; }
    __uint128_t next128() { return next64() | __uint128_t(next64()) << 64; }
};

class Virtual {
    RandomEngineWrapper *e;
    RandomStateSlot *slot;

public:
    Virtual(RandomEngineWrapper *engine, RandomStateSlot *p) : e(engine), slot(p) {}
    uint32_t next32() { return e->generate32(slot); }
    uint32_t next31() { return e->generate31(slot); }
    uint64_t next64() { return e->generate64(slot); }
    __uint128_t next128() { return e->generate128(slot); }
};

// f(next32()) count times; f(next31()) count times. An engine that can do
// better has its own.
template <typename S, typename F> VELMORA_DRAW_INLINE void each32(S &s, unsigned count, F &&f)
{
    if constexpr (requires { s.each32(count, f); }) {
        s.each32(count, f);
    } else {
        for (unsigned i = 0; i < count; ++i)
            f(s.next32());
    }
}
template <typename S, typename F> VELMORA_DRAW_INLINE void each31(S &s, size_t count, F &&f)
{
    if constexpr (requires { s.each31(count, f); }) {
        s.each31(count, f);
    } else {
        for (size_t i = 0; i < count; ++i)
            f(s.next31());
    }
}

// The next N 32-bit draws, in order, written out rather than looped so that
// they stay in registers.
template <unsigned N, typename S> VELMORA_DRAW_INLINE std::array<uint32_t, N> next32s(S &s)
{
    if constexpr (requires { s.template next32s<N>(); }) {
        return s.template next32s<N>();
    } else {
        // A braced list is evaluated from left to right.
        return [&]<size_t... I>(std::index_sequence<I...>) {
            return std::array<uint32_t, N>{ (void(I), s.next32())... };
        }(std::make_index_sequence<N>());
    }
}

// The engine, created on first use by draws made before random_init.
RandomEngineWrapper *installed_engine_slow();
inline RandomEngineWrapper *installed_engine()
{
    RandomEngineWrapper *e = app ? app->random_engine : nullptr;
    if (__builtin_expect(e != nullptr, 1))
        return e;
    return installed_engine_slow();
}

// Calls f with the calling thread's stream; f must draw only through it.
template <typename F> inline auto with_stream(F &&f)
{
    RandomEngineWrapper *e = installed_engine();
    RandomStateSlot *slot = e->slot_for(thread_num);
    switch (e->kind) {
    case RandomEngineWrapper::AesKind: {
        Aes s(slot);
        return f(s);
    }
    case RandomEngineWrapper::LcgKind: {
        Lcg s(slot);
        return f(s);
    }
    case RandomEngineWrapper::ConstantKind: {
        Constant s(slot);
        return f(s);
    }
    default: {
        Virtual s(e, slot);
        return f(s);
    }
    }
}

// r mod n for a 32-bit r and 1 <= n <= 64, without a division: with
// c = ceil(2^64 / n), the high half of (c·r mod 2^64)·n is r mod n for every
// 32-bit r (the remainder by direct computation).
struct ModTable {
    uint64_t c[65];
    constexpr ModTable() : c()
    {
        for (uint64_t n = 1; n <= 64; ++n)
            c[n] = ~uint64_t(0) / n + 1;
    }
};
inline constexpr ModTable mod_table{};
inline uint32_t mod_small(uint32_t r, unsigned n)
{
    uint64_t low = mod_table.c[n] * r;
    // Hidden from the compiler, which would otherwise count a loop's n down
    // as a 128-bit number and multiply by all of it.
    uint64_t wide_n = n;
    asm("" : "+r"(wide_n));
    return uint32_t((__uint128_t(low) * wide_n) >> 64);
}

// 0, but only once v is known: the compiler cannot see through it, and the
// processor takes it as a result of v.
inline uint64_t zero_after(uint64_t v)
{
    asm("and $0, %0" : "+r"(v));
    return v;
}

alignas(64) inline constexpr uint8_t identity_bytes[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63,
};

template <typename S> VELMORA_DRAW_INLINE uint64_t set_random_bits(S &s, unsigned count, unsigned nbits)
{
    // A 64-bit mask has no bits above 63 to choose from.
    if (nbits > 64)
        nbits = 64;
    if (nbits > 63 && count > 63)
        return ~uint64_t(0);
    if (count >= nbits || count > 63)
        return (uint64_t(1) << nbits) - 1;

    // Copied whole: a few vector moves rather than a store per byte.
    uint8_t candidates[64];
    memcpy(candidates, identity_bytes, sizeof(candidates));
    uint64_t result = 0;
    unsigned n = nbits;
    // The last candidate's place is known long before the earlier stores'
    // are, and a load that ran ahead of a store to the same byte costs a
    // flush of everything after it. So its load adds order: always 0, but
    // computed from every position chosen so far.
    uint64_t order = 0;
    each32(s, count, [&](uint32_t r) {
        unsigned i = mod_small(r, n);
        --n;
        order += zero_after(i);
        result |= uint64_t(1) << candidates[i];
        candidates[i] = candidates[n + order];      // harmless when i == n
    });
    return result;
}

// set_random_bits(s, count, NBits) for count <= NBits, for the 8-bit
// formats' few mantissa bits. Where the stream allows, without a branch on
// the count: the count is random, so a loop over it ends where the
// processor guessed wrong, every other call. All NBits - 1 draws are made,
// the stream is left after the first count, and only those count; the
// candidates are nibbles of one register. Wider mantissas lose more to the
// extra draws than they save.
template <unsigned NBits, typename S> VELMORA_DRAW_INLINE uint64_t set_random_bits_small(S &s, unsigned count)
{
    static_assert(NBits >= 2 && NBits <= 4);
    if constexpr (!requires { s.template next32s_keeping<NBits - 1>(count); }) {
        return set_random_bits(s, count, NBits);
    } else {
        auto r = s.template next32s_keeping<NBits - 1>(count < NBits ? count : 0);
        uint64_t candidates = 0xfedcba9876543210;
        uint64_t result = 0;
        for (unsigned k = 0; k + 1 < NBits; ++k) {
            unsigned n = NBits - k;
            unsigned i = 4 * (r[k] % n);
            uint64_t c = (candidates >> i) & 15;
            uint64_t last = (candidates >> (4 * (n - 1))) & 15;
            candidates = (candidates & ~(uint64_t(15) << i)) | (last << i);
            result |= (uint64_t(k < count) << c);
        }
        uint64_t all = (uint64_t(1) << NBits) - 1;
        return result | (all & (0 - uint64_t(count >= NBits)));
    }
}

} // namespace random_stream
