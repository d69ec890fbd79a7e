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
    return uint32_t((__uint128_t(low) * n) >> 64);
}

template <typename S> VELMORA_DRAW_INLINE uint64_t set_random_bits(S &s, unsigned count, unsigned nbits)
{
    // A 64-bit mask has no bits above 63 to choose from.
    if (nbits > 64)
        nbits = 64;
    if (nbits > 63 && count > 63)
        return ~uint64_t(0);
    if (count >= nbits || count > 63)
        return (uint64_t(1) << nbits) - 1;

    uint8_t candidates[64];
    for (unsigned i = 0; i < nbits; ++i)
        candidates[i] = uint8_t(i);
    uint64_t result = 0;
    unsigned n = nbits;
    for (unsigned k = 0; k < count; ++k) {
        unsigned i = mod_small(s.next32(), n);
        --n;
        result |= uint64_t(1) << candidates[i];
        candidates[i] = candidates[n];      // harmless when i == n
    }
    return result;
}

} // namespace random_stream
