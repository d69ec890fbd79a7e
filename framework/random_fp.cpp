#include "random_fp.h"

#include "random.h"

#include <array>
#include <cstddef>

namespace {
// The mantissa patterns of the special-value tables, for fraction width W.
constexpr size_t special_pattern_count(unsigned w)
{
    return 6 * w + 2 * ((w - 1) / 2) + 56 + 1;
}

template <unsigned W> constexpr std::array<uint64_t, special_pattern_count(W)> special_patterns()
{
    constexpr uint64_t mask = (uint64_t(1) << W) - 1;
    std::array<uint64_t, special_pattern_count(W)> t{};
    size_t n = 0;
    for (unsigned k = 0; k < W; ++k)
        t[n++] = uint64_t(1) << k;                          // walking one
    for (unsigned k = 0; k < W; ++k)
        t[n++] = 1 | (uint64_t(1) << k);
    for (unsigned k = 0; k < W; ++k)
        t[n++] = mask & ~(uint64_t(1) << k);                // walking zero
    for (unsigned k = 0; k < W; ++k)
        t[n++] = mask & ~(uint64_t(1) | (uint64_t(1) << k));
    for (unsigned k = 0; k < W; ++k)
        t[n++] = (uint64_t(2) << k) - 1;                    // run of ones from bit 0
    for (unsigned k = 1; k <= W; ++k)
        t[n++] = k == 64 ? 0 : mask & ~((uint64_t(1) << k) - 1);
    constexpr unsigned half = (W - 1) / 2;
    for (unsigned k = 1; k <= half; ++k)
        t[n++] = ((uint64_t(1) << k) - 1) | (mask ^ (mask >> k));  // top and bottom k bits
    for (unsigned k = 1; k <= half; ++k)
        t[n++] = mask ^ (((uint64_t(1) << k) - 1) | (mask ^ (mask >> k)));
    for (unsigned period = 2; period <= 5; ++period) {
        for (uint64_t p = 1; p < (uint64_t(1) << period); ++p) {
            uint64_t v = 0;
            for (unsigned shift = 0; shift < W; shift += period)
                v |= p << shift;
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

constexpr auto fp16_table = build_table<uint16_t, 10, 0x7c00, 1>();
constexpr auto fp32_table = build_table<uint32_t, 23, 0x3f800000>();
constexpr auto fp64_table = build_table<uint64_t, 52, 0x3ff0000000000000>();
constexpr auto fp80_table = [] {
    constexpr auto patterns = special_patterns<63>();
    std::array<Float80, patterns.size()> t{};
    for (size_t i = 0; i < patterns.size(); ++i)
        t[i] = Float80{ 0x8000000000000000 | patterns[i], 0x7fff, {} };
    return t;
}();

static_assert(fp16_table.size() == 126 && fp32_table.size() == 217);
static_assert(fp64_table.size() == 419 && fp80_table.size() == 497);
static_assert(fp32_table[0] == 0x3f800001 && fp32_table[23] == 0x3f800001 && fp32_table[46] == 0x3ffffffe);
static_assert(fp32_table[160] == 0x3fd55555 && fp32_table[216] == 0x3f800000 && fp16_table[125] == 0);

// Sign and exponent of a format whose sign sits just above the exponent.
template <typename T, unsigned W, unsigned ExpBits> struct Layout {
    static constexpr T exponent_mask = T((T(1) << ExpBits) - 1) << W;
    static constexpr T sign_bit = T(1) << (W + ExpBits);
    static T with(T value, uint32_t sign, uint64_t exponent)
    {
        T v = T(value & ~(exponent_mask | sign_bit));
        v |= T(T(exponent) << W) & exponent_mask;
        if (sign & 1)
            v |= sign_bit;
        return v;
    }
};
using Fp16 = Layout<uint16_t, 10, 5>;
using Fp32 = Layout<uint32_t, 23, 8>;
using Fp64 = Layout<uint64_t, 52, 11>;
using Fp80 = Layout<uint16_t, 0, 15>;        // the sign-and-exponent word

// Sum of two draws below B: triangular around B - 1, never all ones.
uint64_t random_exponent(unsigned bound, uint32_t *sign)
{
    uint32_t r1 = random32();
    uint32_t r2 = random32();
    uint32_t r3 = random32();
    *sign = r1 & 1;
    return uint64_t(r2 % bound) + (r3 % bound);
}

uint64_t exponent_in_range(unsigned min, unsigned max, uint32_t *sign)
{
    uint32_t r1 = random32();
    uint32_t r2 = random32();
    *sign = r1 & 1;
    // An empty range (min > max) has no meaning: it gives min.
    uint64_t span = max >= min ? uint64_t(max) - min + 1 : 1;
    return min + r2 % span;
}

template <typename T, size_t N> T random_entry(const std::array<T, N> &table)
{
    return table[random32() % N];
}
} // namespace

uint8_t random_hfloat8()
{
    uint32_t r1 = random32(), r2 = random32(), r3 = random32();
    return uint8_t((r1 & 1) << 7 | (r2 & 15) << 3 | set_random_bits(r3 & 3, 3));
}

uint8_t random_bfloat8()
{
    uint32_t r1 = random32(), r2 = random32(), r3 = random32();
    return uint8_t((r1 & 1) << 7 | (r2 & 31) << 2 | set_random_bits(r3 % 3, 2));
}

uint16_t random_fp16()
{
    uint32_t r1 = random32(), r2 = random32(), r3 = random32();
    return uint16_t((r1 & 1) << 15 | (r2 & 31) << 10 | set_random_bits(r3 % 11, 10));
}

uint16_t random_bfloat16()
{
    uint32_t r1 = random32(), r2 = random32(), r3 = random32();
    return uint16_t((r1 & 1) << 15 | (r2 & 255) << 7 | set_random_bits(r3 & 7, 7));
}

uint32_t random_fp32()
{
    uint32_t r1 = random32(), r2 = random32(), r3 = random32();
    return uint32_t((r1 & 1) << 31 | (r2 & 255) << 23 | set_random_bits(r3 % 24, 23));
}

uint64_t random_fp64()
{
    uint32_t r1 = random32(), r2 = random32(), r3 = random32();
    return uint64_t(r1 & 1) << 63 | uint64_t(r2 & 2047) << 52 | set_random_bits(r3 % 53, 52);
}

Float80 random_fp80()
{
    uint32_t r1 = random32(), r2 = random32(), r3 = random32();
    Float80 v{};
    v.mantissa = set_random_bits(r3 & 63, 63) | (uint64_t(1) << 63);
    v.sign_exponent = uint16_t((r1 & 1) << 15 | (r2 & 32767));
    return v;
}

// half
int fp16_special_count() { return int(fp16_table.size()); }
uint16_t fp16_special_entry(int index) { return fp16_table[size_t(index)]; }
uint16_t fp16_with_random_exponent(uint16_t value)
{
    uint32_t sign;
    uint64_t e = random_exponent(15, &sign);
    return Fp16::with(value, sign, e);
}
uint16_t fp16_with_exponent_in_range(uint16_t value, unsigned min, unsigned max)
{
    uint32_t sign;
    uint64_t e = exponent_in_range(min, max, &sign);
    return Fp16::with(value, sign, e);
}
uint16_t fp16_special_with_random_exponent(int index) { return fp16_with_random_exponent(fp16_special_entry(index)); }
uint16_t fp16_random_special_entry() { return random_entry(fp16_table); }
uint16_t random_fp16_special() { return fp16_with_random_exponent(fp16_random_special_entry()); }
uint16_t random_fp16_maybe_special(unsigned percent)
{
    return random32() % 100 < percent ? random_fp16_special() : random_fp16();
}

// single
int fp32_special_count() { return int(fp32_table.size()); }
uint32_t fp32_special_entry(int index) { return fp32_table[size_t(index)]; }
uint32_t fp32_with_random_exponent(uint32_t value)
{
    uint32_t sign;
    uint64_t e = random_exponent(127, &sign);
    return Fp32::with(value, sign, e);
}
uint32_t fp32_with_exponent_in_range(uint32_t value, unsigned min, unsigned max)
{
    uint32_t sign;
    uint64_t e = exponent_in_range(min, max, &sign);
    return Fp32::with(value, sign, e);
}
uint32_t fp32_special_with_random_exponent(int index) { return fp32_with_random_exponent(fp32_special_entry(index)); }
uint32_t fp32_random_special_entry() { return random_entry(fp32_table); }
uint32_t random_fp32_special() { return fp32_with_random_exponent(fp32_random_special_entry()); }
uint32_t random_fp32_maybe_special(unsigned percent)
{
    return random32() % 100 < percent ? random_fp32_special() : random_fp32();
}

// double
int fp64_special_count() { return int(fp64_table.size()); }
uint64_t fp64_special_entry(int index) { return fp64_table[size_t(index)]; }
uint64_t fp64_with_random_exponent(uint64_t value)
{
    uint32_t sign;
    uint64_t e = random_exponent(1023, &sign);
    return Fp64::with(value, sign, e);
}
uint64_t fp64_with_exponent_in_range(uint64_t value, unsigned min, unsigned max)
{
    uint32_t sign;
    uint64_t e = exponent_in_range(min, max, &sign);
    return Fp64::with(value, sign, e);
}
uint64_t fp64_special_with_random_exponent(int index) { return fp64_with_random_exponent(fp64_special_entry(index)); }
uint64_t fp64_random_special_entry() { return random_entry(fp64_table); }
uint64_t random_fp64_special() { return fp64_with_random_exponent(fp64_random_special_entry()); }
uint64_t random_fp64_maybe_special(unsigned percent)
{
    return random32() % 100 < percent ? random_fp64_special() : random_fp64();
}

// extended: only the sign-and-exponent word changes
int fp80_special_count() { return int(fp80_table.size()); }
Float80 fp80_special_entry(int index) { return fp80_table[size_t(index)]; }
Float80 fp80_with_random_exponent(Float80 value)
{
    uint32_t sign;
    uint64_t e = random_exponent(16383, &sign);
    value.sign_exponent = Fp80::with(value.sign_exponent, sign, e);
    return value;
}
Float80 fp80_with_exponent_in_range(Float80 value, unsigned min, unsigned max)
{
    uint32_t sign;
    uint64_t e = exponent_in_range(min, max, &sign);
    value.sign_exponent = Fp80::with(value.sign_exponent, sign, e);
    return value;
}
Float80 fp80_special_with_random_exponent(int index) { return fp80_with_random_exponent(fp80_special_entry(index)); }
Float80 fp80_random_special_entry() { return random_entry(fp80_table); }
Float80 random_fp80_special() { return fp80_with_random_exponent(fp80_random_special_entry()); }
Float80 random_fp80_maybe_special(unsigned percent)
{
    return random32() % 100 < percent ? random_fp80_special() : random_fp80();
}
