/*
 * Builds random floating-point bit patterns for several formats, both plain ones and special ones
 * whose fractions are regular bit patterns. The fraction tables are computed at compile time, one
 * per special-value format, and a layout helper then replaces the sign and exponent around a
 * chosen fraction. Every random value is made from 32-bit draws on a stream that with_stream
 * supplies to a lambda. The order of those draws is part of the result: adding, dropping or
 * swapping one changes what a given seed produces. The 80-bit format is handled as two 64-bit
 * words inside and converted to its structure only at the public functions.
 */
#include "random_fp.h"

#include "random.h"
#include "random_stream.h"

#include <array>
#include <bit>
#include <cstddef>

namespace {
// The mantissa patterns of the special-value tables, for fraction width W.
constexpr size_t special_pattern_count(unsigned w)
{
    // Six loops give W patterns each and two give (W - 1) / 2 each. The repeating patterns give 3
    // + 7 + 15 + 31 = 56, and the zero pattern is the last 1. For W = 23 that is 138 + 22 + 56 + 1
    // = 217. A change to the loops below must be matched here, as this sizes their array.
    return 6 * w + 2 * ((w - 1) / 2) + 56 + 1;
}

// Fills the array in a fixed order, so an index always means the same pattern. Some patterns occur
// more than once, which makes them likelier when an entry is drawn at random.
template <unsigned W> constexpr std::array<uint64_t, special_pattern_count(W)> special_patterns()
{
    // W must stay below 64, or this shift is undefined.
    constexpr uint64_t mask = (uint64_t(1) << W) - 1;
    std::array<uint64_t, special_pattern_count(W)> t{};
    size_t n = 0;
    for (unsigned k = 0; k < W; ++k)
        t[n++] = uint64_t(1) << k;                          // walking one
    // Bit 0 plus a walking one; k = 0 gives plain 1 again.
    for (unsigned k = 0; k < W; ++k)
        t[n++] = 1 | (uint64_t(1) << k);
    for (unsigned k = 0; k < W; ++k)
        t[n++] = mask & ~(uint64_t(1) << k);                // walking zero
    for (unsigned k = 0; k < W; ++k)
        t[n++] = mask & ~(uint64_t(1) | (uint64_t(1) << k));
    for (unsigned k = 0; k < W; ++k)
        t[n++] = (uint64_t(2) << k) - 1;                    // run of ones from bit 0
    // Run of ones from the top bit down, with the low k bits cleared; k = W clears all of them and
    // gives 0.
    for (unsigned k = 1; k <= W; ++k)
        t[n++] = k == 64 ? 0 : mask & ~((uint64_t(1) << k) - 1);
    // Stopping here keeps the top and bottom runs from meeting: for W = 23 the limit is 11, which
    // leaves the middle bit, and for W = 10 it is 4, which leaves two.
    constexpr unsigned half = (W - 1) / 2;
    for (unsigned k = 1; k <= half; ++k)
        t[n++] = ((uint64_t(1) << k) - 1) | (mask ^ (mask >> k));  // top and bottom k bits
    // The complement of the previous group: ones in the middle, k zeros at each end.
    for (unsigned k = 1; k <= half; ++k)
        t[n++] = mask ^ (((uint64_t(1) << k) - 1) | (mask ^ (mask >> k)));
    for (unsigned period = 2; period <= 5; ++period) {
        // Each nonzero p of period bits is repeated across the fraction. p = 1 with period 2 gives
        // 0x555555 for W = 23.
        for (uint64_t p = 1; p < (uint64_t(1) << period); ++p) {
            uint64_t v = 0;
            for (unsigned shift = 0; shift < W; shift += period)
                v |= p << shift;
            // The last copy may stick out above the fraction when W is not a multiple of the
            // period: for W = 10, period 4 and p = 15, v is 0xfff and is cut to 0x3ff.
            t[n++] = v & mask;
        }
    }
    t[n++] = 0;
    return t;
}

template <typename T, unsigned W, T Base, size_t Extra = 0> constexpr auto build_table()
{
    constexpr auto patterns = special_patterns<W>();
    std::array<T, patterns.size() + Extra> t{};
    for (size_t i = 0; i < patterns.size(); ++i)
        t[i] = T(Base | patterns[i]);
    return t;                                   // extra entries stay 0
}

// With this base the raw entries have an all-ones exponent, so they are infinity or NaNs, apart
// from the extra last entry, which is +0. The 32-bit and 64-bit bases have the exponent of 1.0, so
// their raw entries lie in [1, 2).
constexpr auto fp16_table = build_table<uint16_t, 10, 0x7c00, 1>();
constexpr auto fp32_table = build_table<uint32_t, 23, 0x3f800000>();
constexpr auto fp64_table = build_table<uint64_t, 52, 0x3ff0000000000000>();
// An extended value as two words, the second holding the sign-and-exponent
// word and the padding: the work on it stays in registers, where the
// structure's pieces of 8, 2 and 6 bytes would go through memory.
struct Words80 {
    uint64_t mantissa;
    uint64_t high;
};
// std::bit_cast needs equal sizes.
static_assert(sizeof(Words80) == sizeof(Float80));
inline Words80 words(Float80 v) { return std::bit_cast<Words80>(v); }
inline Float80 float80(Words80 w) { return std::bit_cast<Float80>(w); }

// Bit 63 is the explicit integer bit, so only 63 bits come from the patterns. The exponent word is
// all ones with a clear sign, and the padding is zero.
constexpr auto fp80_table = [] {
    constexpr auto patterns = special_patterns<63>();
    std::array<Words80, patterns.size()> t{};
    for (size_t i = 0; i < patterns.size(); ++i)
        t[i] = Words80{ 0x8000000000000000 | patterns[i], 0x7fff };
    return t;
}();

static_assert(fp16_table.size() == 126 && fp32_table.size() == 217);
static_assert(fp64_table.size() == 419 && fp80_table.size() == 497);
// Entry 23 equals entry 0 because 1 | (1 << 0) is 1. Entry 160 = 6 * 23 + 2 * 11 is the first
// repeating pattern, and 216 is the zero fraction.
static_assert(fp32_table[0] == 0x3f800001 && fp32_table[23] == 0x3f800001 && fp32_table[46] == 0x3ffffffe);
static_assert(fp32_table[160] == 0x3fd55555 && fp32_table[216] == 0x3f800000 && fp16_table[125] == 0);

// Sign and exponent of a format whose sign sits just above the exponent.
template <typename T, unsigned W, unsigned ExpBits> struct Layout {
    static constexpr T exponent_mask = T((T(1) << ExpBits) - 1) << W;
    static constexpr T sign_bit = T(1) << (W + ExpBits);
    // Keeps the fraction and replaces sign and exponent; exponent bits that do not fit the field
    // are dropped. Fp32 with value 0x3fd55555, sign 1 and exponent 130 keeps 0x00555555, adds
    // 0x41000000 and the sign, and gives 0xc1555555.
    static T with(T value, uint32_t sign, uint64_t exponent)
    {
        T v = T(value & ~(exponent_mask | sign_bit));
        v |= T(T(exponent) << W) & exponent_mask;
        // Shifted in rather than tested: a random bit is a branch the
        // processor guesses wrong half the time.
        v |= T(T(sign & 1) << (W + ExpBits));
        return v;
    }
};
using Fp16 = Layout<uint16_t, 10, 5>;
using Fp32 = Layout<uint32_t, 23, 8>;
using Fp64 = Layout<uint64_t, 52, 11>;
using Fp80 = Layout<uint16_t, 0, 15>;        // the sign-and-exponent word

// Sum of two draws below B: triangular around B - 1, never all ones. r
// holds the sign draw and the two exponent draws.
inline uint64_t random_exponent(const uint32_t *r, unsigned bound, uint32_t *sign)
{
    *sign = r[0] & 1;
    // For bound 127 the sum runs from 0 to 252. A sum of 0 is possible and gives a zero or a
    // subnormal value, depending on the fraction.
    return uint64_t(r[1] % bound) + (r[2] % bound);
}

using random_stream::next32s;
using random_stream::set_random_bits;
using random_stream::set_random_bits_small;
using random_stream::with_stream;

// min and max are raw exponent fields, bias included, and both ends can be drawn.
template <typename S> VELMORA_DRAW_INLINE uint64_t exponent_in_range(S &s, unsigned min, unsigned max, uint32_t *sign)
{
    auto [r1, r2] = next32s<2>(s);
    *sign = r1 & 1;
    // An empty range (min > max) has no meaning: it gives min.
    uint64_t span = max >= min ? uint64_t(max) - min + 1 : 1;
    // The span is 64 bits wide so that the full unsigned range does not wrap to 0 and divide by
    // zero. For 120 to 130 it is 11, giving 120 + 0..10.
    return min + r2 % span;
}

template <typename S> VELMORA_DRAW_INLINE uint8_t hfloat8(S &s)
{
    auto [r1, r2, r3] = next32s<3>(s);
    // One sign bit, four exponent bits, three fraction bits. The bit count must cover 0 to 3, both
    // ends included; with four choices a mask does what the other formats need a remainder for.
    return uint8_t((r1 & 1) << 7 | (r2 & 15) << 3 | set_random_bits_small<3>(s, r3 & 3));
}

template <typename S> VELMORA_DRAW_INLINE uint8_t bfloat8(S &s)
{
    auto [r1, r2, r3] = next32s<3>(s);
    return uint8_t((r1 & 1) << 7 | (r2 & 31) << 2 | set_random_bits_small<2>(s, r3 % 3));
}

using Draws3 = std::array<uint32_t, 3>;
// Takes its first three draws as an argument so that maybe_special can pass on draws it has
// already made; the overload below draws them itself.
template <typename S> VELMORA_DRAW_INLINE uint16_t fp16(S &s, Draws3 r)
{
    auto [r1, r2, r3] = r;
    // The exponent is uniform over the whole field, so 0 and all ones both occur. The remainder by
    // 11 gives counts 0 to 10 for the 10-bit fraction.
    return uint16_t((r1 & 1) << 15 | (r2 & 31) << 10 | set_random_bits(s, r3 % 11, 10));
}
template <typename S> VELMORA_DRAW_INLINE uint16_t fp16(S &s) { return fp16(s, next32s<3>(s)); }

template <typename S> VELMORA_DRAW_INLINE uint16_t bfloat16(S &s)
{
    auto [r1, r2, r3] = next32s<3>(s);
    return uint16_t((r1 & 1) << 15 | (r2 & 255) << 7 | set_random_bits(s, r3 & 7, 7));
}

template <typename S> VELMORA_DRAW_INLINE uint32_t fp32(S &s, Draws3 r)
{
    auto [r1, r2, r3] = r;
    return uint32_t((r1 & 1) << 31 | (r2 & 255) << 23 | set_random_bits(s, r3 % 24, 23));
}
template <typename S> VELMORA_DRAW_INLINE uint32_t fp32(S &s) { return fp32(s, next32s<3>(s)); }

template <typename S> VELMORA_DRAW_INLINE uint64_t fp64(S &s, Draws3 r)
{
    auto [r1, r2, r3] = r;
    // Sign and exponent are widened before shifting, as a 32-bit value cannot be shifted by 52 or
    // 63.
    return uint64_t(r1 & 1) << 63 | uint64_t(r2 & 2047) << 52 | set_random_bits(s, r3 % 53, 52);
}
template <typename S> VELMORA_DRAW_INLINE uint64_t fp64(S &s) { return fp64(s, next32s<3>(s)); }

template <typename S> VELMORA_DRAW_INLINE Words80 fp80(S &s, Draws3 r)
{
    auto [r1, r2, r3] = r;
    // The integer bit is set whatever the exponent, even for exponent 0, where an ordinary zero or
    // denormal would have it clear.
    uint64_t mantissa = set_random_bits(s, r3 & 63, 63) | (uint64_t(1) << 63);
    return { mantissa, (r1 & 1) << 15 | (r2 & 32767) };
}
template <typename S> VELMORA_DRAW_INLINE Words80 fp80(S &s) { return fp80(s, next32s<3>(s)); }

// The special-value family of one format: its table, its exponent bound and
// how a sign and exponent go into a value.
template <typename T, const auto &Table, unsigned Bound, typename L> struct Special {
    template <typename S> static VELMORA_DRAW_INLINE T with_random_exponent(S &s, T value)
    {
        uint32_t sign;
        // The temporary array of draws lives until the end of this statement, long enough for
        // random_exponent to read through the pointer.
        uint64_t e = random_exponent(next32s<3>(s).data(), Bound, &sign);
        return L::with(value, sign, e);
    }
    template <typename S> static VELMORA_DRAW_INLINE T with_exponent_in_range(S &s, T value, unsigned min, unsigned max)
    {
        uint32_t sign;
        uint64_t e = exponent_in_range(s, min, max, &sign);
        return L::with(value, sign, e);
    }
    // Returns the entry as stored, with the table's own exponent and a positive sign.
    template <typename S> static VELMORA_DRAW_INLINE T random_entry(S &s) { return Table[s.next32() % Table.size()]; }
    // From its draws: the index, the sign and the two exponent draws.
    static T special(std::array<uint32_t, 4> r)
    {
        uint32_t sign;
        uint64_t e = random_exponent(r.data() + 1, Bound, &sign);
        // The stored exponent is overwritten, so only the entry's fraction matters here; the extra
        // zero entry of the 16-bit table then acts as a second zero fraction.
        return L::with(Table[r[0] % Table.size()], sign, e);
    }
    template <typename S> static VELMORA_DRAW_INLINE T random_special(S &s) { return special(next32s<4>(s)); }
    // percent in 100 special values, the others plain(s, draws): the draws
    // the two have in common are made before the choice, so that a choice
    // the processor guessed wrong holds up less of the stream's chain.
    template <typename S, typename P> static VELMORA_DRAW_INLINE T maybe_special(S &s, unsigned percent, P plain)
    {
        auto [r0, r1, r2, r3] = next32s<4>(s);
        // percent 0 never takes this branch and 100 or more always does; 25 takes it for
        // remainders 0 to 24. A special value needs a fourth draw, made only here, while plain
        // uses r1 to r3 as sign, exponent and bit count.
        if (r0 % 100 < percent)
            return special({ r1, r2, r3, s.next32() });
        return plain(s, Draws3{ r1, r2, r3 });
    }
};

// The extended format changes only its sign-and-exponent word.
struct Fp80Layout {
    static Words80 with(Words80 value, uint32_t sign, uint64_t exponent)
    {
        // Only the low 16 bits of the second word are rebuilt; the mantissa, integer bit included,
        // and the padding bits pass through unchanged.
        uint16_t se = Fp80::with(uint16_t(value.high), sign, exponent);
        value.high = (value.high & ~uint64_t(0xffff)) | se;
        return value;
    }
};

using Special16 = Special<uint16_t, fp16_table, 15, Fp16>;
using Special32 = Special<uint32_t, fp32_table, 127, Fp32>;
using Special64 = Special<uint64_t, fp64_table, 1023, Fp64>;
using Special80 = Special<Words80, fp80_table, 16383, Fp80Layout>;

template <typename S> VELMORA_DRAW_INLINE uint32_t fp32_maybe_special(S &s, unsigned percent)
{
    // fp32 is overloaded and cannot be passed by name, so the lambda picks the form that takes
    // ready draws.
    return Special32::maybe_special(s, percent, [](S &s, Draws3 r) { return fp32(s, r); });
}
} // namespace

// The lambdas take auto & so that one body compiles for whatever stream type with_stream hands
// over.
uint8_t random_hfloat8() { return with_stream([](auto &s) { return hfloat8(s); }); }
uint8_t random_bfloat8() { return with_stream([](auto &s) { return bfloat8(s); }); }
uint16_t random_fp16() { return with_stream([](auto &s) { return fp16(s); }); }
uint16_t random_bfloat16() { return with_stream([](auto &s) { return bfloat16(s); }); }
uint32_t random_fp32() { return with_stream([](auto &s) { return fp32(s); }); }
uint64_t random_fp64() { return with_stream([](auto &s) { return fp64(s); }); }
Float80 random_fp80() { return float80(with_stream([](auto &s) { return fp80(s); })); }

// The public form of a family's values: the extended one goes out as its
// structure.
template <typename T> T outer(T v) { return v; }
// For Words80 this ordinary function is preferred over the template, so the macro below can wrap
// every format the same way.
Float80 outer(Words80 v) { return float80(v); }
template <typename T> T inner(T v) { return v; }
Words80 inner(Float80 v) { return words(v); }

// The eight functions of one format; plain draws its plain random value.
#define VELMORA_SPECIAL_FAMILY(T, name, table, Family, plain)                                          \
    int name##_special_count() { return int(table.size()); }                                           \
    T name##_special_entry(int index) { return outer(table[size_t(index)]); }                          \
    T name##_with_random_exponent(T value)                                                             \
    {                                                                                                  \
        auto v = inner(value);                                                                         \
        return outer(with_stream([&](auto &s) { return Family::with_random_exponent(s, v); }));        \
    }                                                                                                  \
    T name##_with_exponent_in_range(T value, unsigned min, unsigned max)                               \
    {                                                                                                  \
        auto v = inner(value);                                                                         \
        return outer(with_stream([&](auto &s) { return Family::with_exponent_in_range(s, v, min, max); })); \
    }                                                                                                  \
    T name##_special_with_random_exponent(int index)                                                   \
    {                                                                                                  \
        return name##_with_random_exponent(name##_special_entry(index));                               \
    }                                                                                                  \
    T name##_random_special_entry()                                                                    \
    {                                                                                                  \
        return outer(with_stream([](auto &s) { return Family::random_entry(s); }));                    \
    }                                                                                                  \
    T random_##name##_special()                                                                        \
    {                                                                                                  \
        return outer(with_stream([](auto &s) { return Family::random_special(s); }));                  \
    }                                                                                                  \
    T random_##name##_maybe_special(unsigned percent)                                                  \
    {                                                                                                  \
        return outer(with_stream([=](auto &s) {                                                        \
            return Family::maybe_special(s, percent, [](auto &s, Draws3 r) { return plain(s, r); });   \
        }));                                                                                           \
    }

// The index taken by the entry functions is not checked: it must be from 0 to the family's
// special_count() - 1, and a negative one turns into a huge size_t.
VELMORA_SPECIAL_FAMILY(uint16_t, fp16, fp16_table, Special16, fp16)
VELMORA_SPECIAL_FAMILY(uint32_t, fp32, fp32_table, Special32, fp32)
VELMORA_SPECIAL_FAMILY(uint64_t, fp64, fp64_table, Special64, fp64)
VELMORA_SPECIAL_FAMILY(Float80, fp80, fp80_table, Special80, fp80)

void random_fp32_maybe_special_fill(uint32_t *out, size_t count, unsigned percent)
{
    // One with_stream call covers the whole buffer rather than one per value. A count of 0 writes
    // nothing and makes no draws in the loop.
    with_stream([=](auto &s) {
        for (size_t i = 0; i < count; ++i)
            out[i] = fp32_maybe_special(s, percent);
        // Only gives the lambda a value to return; the result is not used.
        return 0;
    });
}
