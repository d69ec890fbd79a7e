/*
 * Converts single-precision values to 8-bit and 16-bit formats and back by working on the bit
 * pattern. The narrowing functions split the input with FloatParts, settle the special and
 * out-of-range cases by the exponent, then round or truncate the rest. Widening rebuilds a
 * pattern, or scales the mantissa when the exponent is zero. The exponent offsets are differences
 * of the biases: 112 for BFloat8 and half, 120 for HFloat8.
 */
#include "float_formats.h"

#include <bit>

namespace {
// The initializers read bits, so bits must stay the first member. significand() adds the implicit
// leading one and is right for normal numbers alone.
struct FloatParts {
    uint32_t bits, sign, exponent, fraction;
    explicit FloatParts(float f)
        : bits(std::bit_cast<uint32_t>(f)), sign(bits >> 31), exponent((bits >> 23) & 0xff),
          fraction(bits & 0x7fffff) {}
    uint32_t significand() const { return fraction | (1u << 23); }
};

float from_bits(uint32_t b) { return std::bit_cast<float>(b); }
} // namespace

uint8_t float_to_bfloat8(float f)
{
    FloatParts p(f);
    uint8_t sign = uint8_t(p.sign << 7);
    uint32_t e = p.exponent;
    if (e == 255) {
        if (p.fraction == 0)
            return sign | 0x7c;
        return sign | 0x7e | ((p.fraction >> 22) & 1);
    }
    if (e > 142)
        return sign | 0x7d;
    if (e < 110)
        return sign;
    // Rounding adds half of the last kept place: ties go away from zero.
    if (e <= 112) {
        // 2^-17 has e = 110: (2^23 >> 3) + 2^20 = 2^21, so m = 1, the smallest subnormal. Anything
        // smaller has already returned as zero.
        uint32_t m = ((p.significand() >> (113 - e)) + (1u << 20)) >> 21;
        return sign | uint8_t(m);      // m = 4 is the smallest normal, 0x04
    }
    uint32_t m = (p.significand() + (1u << 20)) >> 21;
    // Rounding carried into the next power of two: 1.875 gives m = 8 and becomes 16 << 2 = 0x40,
    // which is 2.0.
    if (m == 8)
        return sign | (e == 142 ? 0x7d : uint8_t((e - 111) << 2));
    return sign | uint8_t((e - 112) << 2) | uint8_t(m & 3);
}

float bfloat8_to_float(uint8_t b)
{
    uint32_t sign = uint32_t(b >> 7) << 31;
    if ((b & 0x7f) == 0)
        return from_bits(sign);
    uint32_t e = (b >> 2) & 31;
    uint32_t m = b & 3;
    if (e == 0)
        return (sign ? -1.0f : 1.0f) * float(m) * 0x1p-16f;
    if (e == 31) {
        if (m < 2)
            return from_bits(sign | 0x7f800000);
        return from_bits(sign | (m == 2 ? 0x7f800001 : 0x7fc00001));
    }
    return from_bits(sign | ((e + 112) << 23) | (m << 21));
}

uint8_t float_to_hfloat8(float f)
{
    FloatParts p(f);
    uint8_t sign = uint8_t(p.sign << 7);
    uint32_t e = p.exponent;
    if (e == 255)
        return sign | 0x7f;
    if (e > 135)
        return sign | 0x7e;
    if (e < 117)
        return sign;
    if (e <= 120) {
        uint32_t m = ((p.significand() >> (121 - e)) + (1u << 19)) >> 20;
        return sign | uint8_t(m);      // m = 8 is the smallest normal, 0x08
    }
    uint32_t m = (p.significand() + (1u << 19)) >> 20;
    if (m == 16)
        return sign | (e == 135 ? 0x7e : uint8_t((e - 119) << 3));
    uint32_t k = m - 8;
    // k = 7 would give 0x7f, the pattern used for infinity and NaN, so it joins the overflow
    // result.
    if (e == 135 && k > 5)
        return sign | 0x7e;
    return sign | uint8_t((e - 120) << 3) | uint8_t(k);
}

float hfloat8_to_float(uint8_t b)
{
    uint32_t sign = uint32_t(b >> 7) << 31;
    if ((b & 0x7f) == 0)
        return from_bits(sign);
    uint32_t e = (b >> 3) & 15;
    uint32_t m = b & 7;
    if (e == 0)
        return (sign ? -1.0f : 1.0f) * float(m) * 0x1p-9f;
    if ((b & 0x7e) == 0x7e)
        return from_bits(sign | 0x7f800000);
    return from_bits(sign | ((e + 120) << 23) | (m << 20));
}

uint16_t float_to_half(float f)
{
    FloatParts p(f);
    uint16_t sign = uint16_t(p.sign << 15);
    uint32_t e = p.exponent;
    uint32_t h = p.fraction >> 13;
    if (e == 255)
        return p.fraction == 0 ? sign | 0x7c00 : uint16_t(sign | 0x7e00 | h);
    if (e > 142)
        return sign | 0x7bff;
    if (e >= 113)
        return uint16_t(sign | ((e - 112) << 10) | h);
    // Subnormal result: 2^-24 has e = 103 and gives 0x400 >> 10 = 1.
    if (e >= 103)
        return uint16_t(sign | ((h | 0x400) >> (113 - e)));
    return sign;
}

float half_to_float(uint16_t x)
{
    uint32_t sign = uint32_t(x >> 15) << 31;
    uint32_t e = (x >> 10) & 31;
    uint32_t m = x & 0x3ff;
    if (e == 31)
        return m == 0 ? from_bits(sign | 0x7f800000) : from_bits(0x7fc00000 | (m << 13));
    if (e == 0)
        return (sign ? -1.0f : 1.0f) * float(m) * 0x1p-24f;
    return from_bits(sign | ((e + 112) << 23) | (m << 13));
}

uint16_t float_to_bfloat16(float f)
{
    FloatParts p(f);
    if (p.exponent == 0)
        return uint16_t(p.sign << 15);
    if (p.exponent == 255) {
        uint16_t c = uint16_t(p.bits >> 16);
        // Setting the quiet bit also keeps a NaN whose payload lies in the dropped half from
        // turning into infinity.
        return p.fraction == 0 ? c : uint16_t(c | 0x40);
    }
    // A tie goes to the even neighbour: 0x3f808000 gives 0x3f80, 0x3f818000 gives 0x3f82. The
    // carry may run into the exponent, so the largest float becomes infinity.
    return uint16_t((p.bits + ((p.bits >> 16) & 1) + 0x7fff) >> 16);
}
