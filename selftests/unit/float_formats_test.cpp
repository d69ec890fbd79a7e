/*
 * Checks the conversions between float and two 8-bit formats, half and bfloat16 with tables of
 * worked values, walks over whole code ranges and comparison with a second way to the answer. That
 * second way is exact arithmetic in float or double, or the processor's F16C instructions where it
 * has them. Many results are compared as bit patterns, because == cannot tell -0 from 0 and never
 * matches a NaN. The 8-bit formats round to nearest with ties away from zero, half truncates, and
 * bfloat16 sends ties to even.
 */
#include "float_formats.h"

#include <gtest/gtest.h>

#include <immintrin.h>
#include <math.h>

#include <bit>
#include <vector>

namespace {
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// Lets one test body serve both 8-bit formats. largest and overflow are the codes of positive
// values; the negative ones have 0x80 set as well.
struct Format8 {
    const char *name;
    uint8_t (*encode)(float);
    float (*decode)(uint8_t);
    uint8_t largest;        // largest finite code
    uint8_t overflow;       // what too-large values encode to
};
const Format8 formats8[] = {
    { "BFloat8", float_to_bfloat8, bfloat8_to_float, 0x7b, 0x7d },
    { "HFloat8", float_to_hfloat8, hfloat8_to_float, 0x7d, 0x7e },
};

// The target attribute enables F16C for this function alone, so the rest of the file needs no
// special compiler flags. Call this and the truncating one below only after have_f16c() has
// returned true: a processor without F16C cannot execute them.
__attribute__((target("f16c"))) float hw_half_to_float(uint16_t h)
{
    return _cvtsh_ss(h);
}
__attribute__((target("f16c"))) uint16_t hw_float_to_half_truncating(float f)
{
    return uint16_t(_cvtss_sh(f, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}
bool have_f16c() { return __builtin_cpu_supports("f16c"); }
} // namespace

TEST(FloatFormats, WorkedValues)
{
    // The overflow limits come from the midpoint rule. BFloat8 ends at 57344 and its next step
    // would be 65536, so 61440 is the first value to overflow and 61439 still gives 0x7b. HFloat8
    // ends at 416 with a step of 32, so its limit is 432. An infinite input has a code of its own,
    // 0x7c or 0x7f, apart from the overflow codes 0x7d and 0x7e.
    struct Case {
        uint8_t (*encode)(float);
        float in;
        uint8_t out;
    } cases[] = {
        { float_to_bfloat8, 1.0f, 0x3c },
        { float_to_bfloat8, 1.125f, 0x3d },
        { float_to_bfloat8, -1.125f, 0xbd },
        { float_to_bfloat8, 57344.0f, 0x7b },
        { float_to_bfloat8, 61439.0f, 0x7b },
        { float_to_bfloat8, 61440.0f, 0x7d },
        { float_to_bfloat8, 70000.0f, 0x7d },
        { float_to_bfloat8, INFINITY, 0x7c },
        { float_to_bfloat8, -INFINITY, 0xfc },
        { float_to_bfloat8, from_bits(0x7fc00000), 0x7f },
        { float_to_bfloat8, from_bits(0x7f800001), 0x7e },
        { float_to_bfloat8, from_bits(0xffc00000), 0xff },
        { float_to_bfloat8, 0x1p-17f, 0x01 },
        { float_to_bfloat8, from_bits(bits(0x1p-17f) - 1), 0x00 },
        { float_to_bfloat8, -0x1p-20f, 0x80 },
        { float_to_bfloat8, 3.5f * 0x1p-16f, 0x04 },       // rounds up to the smallest normal
        { float_to_bfloat8, 0x1p-14f, 0x04 },
        { float_to_hfloat8, 1.0f, 0x38 },
        { float_to_hfloat8, 1.0625f, 0x39 },
        { float_to_hfloat8, 416.0f, 0x7d },
        { float_to_hfloat8, 431.0f, 0x7d },
        { float_to_hfloat8, 432.0f, 0x7e },
        { float_to_hfloat8, 440.0f, 0x7e },
        { float_to_hfloat8, 448.0f, 0x7e },
        { float_to_hfloat8, -1000.0f, 0xfe },
        { float_to_hfloat8, INFINITY, 0x7f },
        { float_to_hfloat8, from_bits(0xffc00000), 0xff },
        { float_to_hfloat8, 0x1p-10f, 0x01 },
        { float_to_hfloat8, from_bits(bits(0x1p-10f) - 1), 0x00 },
        { float_to_hfloat8, 7.5f * 0x1p-9f, 0x08 },
        { float_to_hfloat8, 240.0f, 0x77 },
        { float_to_hfloat8, 248.0f, 0x78 },                 // carry into the exponent
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.encode(c.in), c.out) << c.in;

    EXPECT_EQ(bfloat8_to_float(0x3c), 1.0f);
    EXPECT_EQ(hfloat8_to_float(0x38), 1.0f);
    // The overflow code reads back as infinity, so a value that was too large does not return as a
    // finite one.
    EXPECT_EQ(bits(bfloat8_to_float(0x7d)), 0x7f800000u);
    EXPECT_EQ(bits(bfloat8_to_float(0xfc)), 0xff800000u);
    EXPECT_EQ(bits(bfloat8_to_float(0x7e)), 0x7f800001u);
    EXPECT_EQ(bits(bfloat8_to_float(0xff)), 0xffc00001u);
    EXPECT_EQ(bits(bfloat8_to_float(0x80)), 0x80000000u);
    EXPECT_EQ(bfloat8_to_float(0x03), 3 * 0x1p-16f);
    EXPECT_EQ(bfloat8_to_float(0x7b), 57344.0f);
    EXPECT_EQ(hfloat8_to_float(0x7d), 416.0f);
    EXPECT_EQ(bits(hfloat8_to_float(0x7e)), 0x7f800000u);
    // HFloat8 encodes both infinity and NaN as 0x7f plus the sign, and that code decodes to
    // infinity: a NaN does not survive the trip.
    EXPECT_EQ(bits(hfloat8_to_float(0xff)), 0xff800000u);
    EXPECT_EQ(hfloat8_to_float(0x87), -7 * 0x1p-9f);

    // Truncation stops at the largest finite half, 65504 or 0x7bff. Only a real infinity becomes
    // 0x7c00.
    EXPECT_EQ(float_to_half(70000.0f), 0x7bff);
    EXPECT_EQ(float_to_half(-70000.0f), 0xfbff);
    EXPECT_EQ(float_to_half(INFINITY), 0x7c00);
    EXPECT_EQ(float_to_half(-1e-30f), 0x8000);
    EXPECT_EQ(float_to_half(1.0f + 0x1p-11f), 0x3c00);     // truncated
    // A NaN keeps its sign and the top ten bits of its fraction, and gets the quiet bit: 0x012345
    // >> 13 is 9, so the result is 0xfe09.
    EXPECT_EQ(float_to_half(from_bits(0xff812345)), 0xfe00 | (0x012345 >> 13));
    EXPECT_EQ(float_to_half(0x1p-24f), 0x0001);
    EXPECT_EQ(float_to_half(0x1p-25f), 0x0000);
    // Decoding drops the sign of a NaN, while the infinity on the next line keeps its own.
    EXPECT_EQ(bits(half_to_float(0xfe01)), 0x7fc02000u);
    EXPECT_EQ(bits(half_to_float(0xfc00)), 0xff800000u);

    // 0x8000 is exactly half a step of the 16 bits dropped. 0x3f80 is even and stays, 0x3f81 is
    // odd and goes up to 0x3f82, and one bit more than half goes up from an even code too.
    EXPECT_EQ(float_to_bfloat16(from_bits(0x3f808000)), 0x3f80);
    EXPECT_EQ(float_to_bfloat16(from_bits(0x3f818000)), 0x3f82);
    EXPECT_EQ(float_to_bfloat16(from_bits(0x3f808001)), 0x3f81);
    EXPECT_EQ(float_to_bfloat16(from_bits(0x007fffff)), 0x0000);   // subnormal flushes
    EXPECT_EQ(float_to_bfloat16(from_bits(0x807fffff)), 0x8000);
    EXPECT_EQ(float_to_bfloat16(from_bits(0x7f7fffff)), 0x7f80);   // rounds past the largest
    EXPECT_EQ(float_to_bfloat16(from_bits(0x7f800001)), 0x7fc0);   // quietened
    EXPECT_EQ(float_to_bfloat16(from_bits(0xff800000)), 0xff80);
}

TEST(FloatFormats, EightBitCodesRoundTrip)
{
    for (const Format8 &f : formats8) {
        for (int c = 0; c < 256; ++c) {
            uint8_t code = uint8_t(c);
            float v = f.decode(code);
            uint8_t back = f.encode(v);
            uint8_t mag = code & 0x7f;
            // Above the largest finite code several codes share a meaning, so the trip need not
            // return the same one: BFloat8 0x7d decodes to infinity, which encodes as 0x7c.
            if (mag <= f.largest) {
                EXPECT_EQ(back, code) << f.name << " code " << c;
                EXPECT_EQ(std::signbit(v), bool(code & 0x80)) << f.name << " code " << c;
            } else {
                EXPECT_FALSE(std::isfinite(v)) << f.name << " code " << c;
            }
        }
    }
}

// Around every midpoint between neighbouring codes: below goes down, the
// midpoint itself and above go away from zero.
TEST(FloatFormats, EightBitRoundingAtEveryMidpoint)
{
    for (const Format8 &f : formats8) {
        // Stops before the largest code, so that hi is still finite. The step beyond it is checked
        // after this loop.
        for (int c = 0; c < f.largest; ++c) {
            for (uint8_t sign : { uint8_t(0), uint8_t(0x80) }) {
                uint8_t lo = uint8_t(c) | sign, hi = uint8_t(c + 1) | sign;
                // The midpoint is exact, as these values have at most four significant bits. A
                // rounded midpoint would make the neighbours below meaningless.
                float mid = (f.decode(lo) + f.decode(hi)) / 2;
                float down = std::nextafter(mid, 0.0f);
                float up = std::nextafter(mid, sign ? -INFINITY : INFINITY);
                EXPECT_EQ(f.encode(down), lo) << f.name << " " << c;
                EXPECT_EQ(f.encode(mid), hi) << f.name << " " << c;
                EXPECT_EQ(f.encode(up), hi) << f.name << " " << c;
            }
        }
        // Past the largest finite value plus half a step: the overflow code.
        float top = f.decode(f.largest);
        // BFloat8 gives 57344 - 49152 = 8192 and a limit of 61440; HFloat8 gives 416 - 384 = 32
        // and a limit of 432.
        float step = top - f.decode(f.largest - 1);
        float mid = top + step / 2;
        EXPECT_EQ(f.encode(std::nextafter(mid, 0.0f)), f.largest) << f.name;
        EXPECT_EQ(f.encode(mid), f.overflow) << f.name;
        EXPECT_EQ(f.encode(-mid), f.overflow | 0x80) << f.name;
        EXPECT_EQ(f.encode(3.0e38f), f.overflow) << f.name;
        // Half of the smallest subnormal rounds up to it.
        float tiny = f.decode(1) / 2;
        EXPECT_EQ(f.encode(tiny), 0x01) << f.name;
        EXPECT_EQ(f.encode(std::nextafter(tiny, 0.0f)), 0x00) << f.name;
        EXPECT_EQ(f.encode(-std::nextafter(tiny, 0.0f)), 0x80) << f.name;
    }
}

TEST(FloatFormats, EveryHalfValue)
{
    bool hw = have_f16c();
    for (uint32_t x = 0; x < 65536; ++x) {
        uint16_t h = uint16_t(x);
        float f = half_to_float(h);
        uint32_t e = (x >> 10) & 31, m = x & 0x3ff;
        bool nan = e == 31 && m;
        if (nan) {
            // NaNs are handled apart, before the comparison with the hardware. The sign is lost
            // and the quiet bit set, so 0xfe01 becomes 0x7fc02000 and then 0x7e01.
            ASSERT_EQ(bits(f), 0x7fc00000u | (m << 13)) << x;
            ASSERT_EQ(float_to_half(f), 0x7e00 | m) << x;
            continue;
        }
        // A subnormal is m steps of 2^-24. A normal value has the hidden bit 1024 added, so e = 15
        // and m = 0 give 1024 * 2^-10 = 1.
        float exact = e == 31 ? INFINITY : e == 0 ? ldexpf(float(m), -24) : ldexpf(float(1024 + m), int(e) - 25);
        if (x & 0x8000)
            exact = -exact;
        ASSERT_EQ(bits(f), bits(exact)) << x;
        ASSERT_EQ(float_to_half(f), h) << x;
        if (hw) {
            ASSERT_EQ(bits(f), bits(hw_half_to_float(h))) << x;
        }
    }
}

// Truncation is IEEE rounding toward zero, which the processor can do too.
TEST(FloatFormats, FloatToHalfMatchesTruncatingHardware)
{
    if (!have_f16c())
        GTEST_SKIP() << "no F16C";
    // The 64-bit counter can pass 0xffffffff and end the loop, where a 32-bit one would wrap. The
    // odd stride varies the low bits over about a million samples.
    for (uint64_t b = 0; b <= 0xffffffffu; b += 0x1003) {
        float f = from_bits(uint32_t(b));
        ASSERT_EQ(float_to_half(f), hw_float_to_half_truncating(f)) << std::hex << b;
    }
    // These exponents run from 2^-27 to 2^18, past both ends of half: its smallest subnormal is
    // 2^-24 and its finite values end below 2^16.
    for (uint32_t e = 100; e <= 145; ++e) {
        // Thirteen fraction bits are dropped for a normal half: 0x1fff is the largest part lost
        // whole, 0x2000 the lowest bit kept.
        for (uint32_t low : { 0u, 1u, 0x1fffu, 0x2000u, 0x7fffffu, 0x400000u, 0x3fe000u }) {
            uint32_t b = (e << 23) | low;
            ASSERT_EQ(float_to_half(from_bits(b)), hw_float_to_half_truncating(from_bits(b))) << std::hex << b;
            b |= 0x80000000;
            ASSERT_EQ(float_to_half(from_bits(b)), hw_float_to_half_truncating(from_bits(b))) << std::hex << b;
        }
    }
}

TEST(FloatFormats, EveryBfloat16Value)
{
    for (uint32_t x = 0; x < 65536; ++x) {
        float f = from_bits(x << 16);
        uint32_t e = (x >> 7) & 0xff, m = x & 0x7f;
        uint16_t expect = uint16_t(x);
        // The low 16 bits are zero, so nothing is rounded. Only two kinds of code change:
        // subnormals become zero with their sign, and NaNs gain the quiet bit, as 0x7f81 becomes
        // 0x7fc1.
        if (e == 0)
            expect = uint16_t(x & 0x8000);
        else if (e == 255 && m)
            expect = uint16_t(x | 0x40);
        ASSERT_EQ(float_to_bfloat16(f), expect) << x;
    }
}

// Round to nearest, ties to even, against the exact distances.
TEST(FloatFormats, Bfloat16RoundsToNearestEven)
{
    for (uint64_t b = 0x00800000; b < 0x7f800000; b += 0x777) {
        for (uint32_t sign : { 0u, 0x80000000u }) {
            uint32_t in = uint32_t(b) | sign;
            uint32_t lo = in & 0xffff0000, hi = lo + 0x10000;
            double v = fabs(double(from_bits(in)));
            double dlo = v - fabs(double(from_bits(lo)));
            // Above the largest finite bfloat16 the next pattern is infinity, whose distance would
            // be infinite too. 2^128, the value one more step would have, lets the top half step
            // round up.
            double hv = (hi & 0x7fffffff) == 0x7f800000 ? ldexp(1.0, 128) : fabs(double(from_bits(hi)));
            double dhi = hv - v;
            // 0x10000 is the lowest bit that bfloat16 keeps, so a tie stays at lo when that bit is
            // clear and moves to hi when it is set.
            uint16_t expect = uint16_t((dlo < dhi || (dlo == dhi && !(lo & 0x10000)) ? lo : hi) >> 16);
            ASSERT_EQ(float_to_bfloat16(from_bits(in)), expect) << std::hex << in;
        }
    }
}
