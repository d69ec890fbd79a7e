// Text forms of miscompare elements and knob values.
#include "logging/knob_value.h"
#include "logging/value_format.h"
#include "float_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {
// One formatting case: the size passed to the formatter is the length of bytes. A null text means
// that the expected string is computed from the 8-bit float conversions instead.
struct ValueCase {
    int type;
    std::vector<uint8_t> bytes;     // little-endian, as in memory
    bool annotate;
    const char *text;
};

// Emits the lowest byte first, so le(4096, 2) gives 00 10, which prints as 1000. Callers cast
// negative numbers to the element's width first: uint16_t(-4096) is 0xf000, whereas a plain
// negative value would sign-extend through 128 bits.
std::vector<uint8_t> le(unsigned __int128 v, int n)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i, v >>= 8)
        out.push_back(uint8_t(v));
    return out;
}

// Copies the first n bytes of the object as they lie in memory; n must not exceed sizeof(T), or
// memcpy() would read past v.
template <typename T> std::vector<uint8_t> raw(T v, int n = sizeof(T))
{
    std::vector<uint8_t> out(static_cast<size_t>(n));
    memcpy(out.data(), &v, size_t(n));
    return out;
}
} // namespace

TEST(ValueFormat, MiscompareValues)
{
    // An x87 long double has 10 meaningful bytes and the rest is padding, so the cases below take
    // raw(one, 10).
    long double one = 1.0L, minus_three = -3.0L;
    // Integers get a decimal note up to a magnitude of 4096: 4096 and -4096 have one, 4097 and
    // -4097 do not. The limit applies to the full width, hence the 16-byte cases with a small low
    // half. Floats get a hexadecimal float note, which is exact, except that type 79 prints just
    // its bytes. With annotate false the bytes stand alone, highest first.
    const ValueCase cases[] = {
        { 0, { 0xff }, true, "ff (255)" },
        { 0, { 0x00 }, true, "00 (0)" },
        { 0, { 0xff }, false, "ff" },
        { 1, le(4096, 2), true, "1000 (4096)" },
        { 1, le(4097, 2), true, "1001" },
        { 3, le(10, 4), true, "0000000a (10)" },
        { 3, le(10, 4), false, "0000000a" },
        { 7, le(0x0102030405060708, 8), true, "0102030405060708" },
        { 7, le(4096, 8), true, "0000000000001000 (4096)" },
        { 15, le((unsigned __int128)1 << 64 | 5, 16), true, "00000000000000010000000000000005" },
        { 15, le(5, 16), true, "00000000000000000000000000000005 (5)" },
        { 128, { 0x80 }, true, "80 (-128)" },
        { 128, { 0x7f }, true, "7f (127)" },
        { 129, le(uint16_t(-4096), 2), true, "f000 (-4096)" },
        { 131, le(uint32_t(-4096), 4), true, "fffff000 (-4096)" },
        { 131, le(uint32_t(-4097), 4), true, "ffffefff" },
        { 131, le(4096, 4), true, "00001000 (4096)" },
        { 131, le(4097, 4), true, "00001001" },
        { 135, le(uint64_t(-1), 8), true, "ffffffffffffffff (-1)" },
        { 143, le(~(unsigned __int128)0, 16), true, "ffffffffffffffffffffffffffffffff (-1)" },
        // Low half small, but the value itself is huge.
        { 143, le((unsigned __int128)1 << 100 | 3, 16), true, "00000010000000000000000000000003" },
        { 143, le(~(unsigned __int128)0, 16), false, "ffffffffffffffffffffffffffffffff" },
        { 65, le(0x3c00, 2), true, "3c00 (0x1p+0)" },
        { 65, le(0xc000, 2), true, "c000 (-0x1p+1)" },
        { 65, le(0x0001, 2), true, "0001 (0x1p-24)" },
        { 65, le(0x7c00, 2), true, "7c00 (inf)" },
        { 65, le(0x3c00, 2), false, "3c00" },
        { 66, le(0x3f80, 2), true, "3f80 (0x1p+0)" },
        { 66, le(0xbfc0, 2), true, "bfc0 (-0x1.8p+0)" },
        { 67, raw(1.0f), true, "3f800000 (0x1p+0)" },
        { 67, raw(-std::numeric_limits<float>::infinity()), true, "ff800000 (-inf)" },
        { 67, raw(1.0f), false, "3f800000" },
        { 71, raw(0.1), true, "3fb999999999999a (0x1.999999999999ap-4)" },
        { 71, raw(-std::numeric_limits<double>::quiet_NaN()), true, "fff8000000000000 (-nan)" },
        { 73, raw(one, 10), true, "3fff8000000000000000 (0x8p-3)" },
        { 73, raw(minus_three, 10), true, "c000c000000000000000 (-0xcp-2)" },
        { 73, raw(one, 10), false, "3fff8000000000000000" },
        { 79, le((unsigned __int128)0x3fff << 112, 16), true,
          "3fff0000000000000000000000000000" },
        { 80, { float_to_hfloat8(1.5f) }, true, nullptr },
        { 81, { float_to_bfloat8(-0.5f) }, true, nullptr },
        { 80, { 0x12 }, false, "12" },
    };
    for (const ValueCase &c : cases) {
        std::string expected;
        if (c.text) {
            expected = c.text;
        } else {
            // The 8-bit formats print what the shared conversions give.
            char buf[64];
            // Types 80 and 81 are the rows without a text, so anything other than 80 here is 81.
            float f = c.type == 80 ? hfloat8_to_float(c.bytes[0]) : bfloat8_to_float(c.bytes[0]);
            snprintf(buf, sizeof(buf), "%02x (%g)", c.bytes[0], double(f));
            expected = buf;
        }
        EXPECT_EQ(format_miscompare_value(c.type, int(c.bytes.size()), c.bytes.data(), c.annotate), expected)
            << "type " << c.type;
    }
    EXPECT_EQ(format_miscompare_value(80, 1, "\x3c", true).substr(0, 2), "3c");
    // The loop takes its expected text from the same conversions and could miss an error in them.
    // 1.5 and -0.5 must survive the trip through 8 bits exactly, which pins the real values.
    uint8_t h8 = float_to_hfloat8(1.5f), b8 = float_to_bfloat8(-0.5f);
    EXPECT_EQ(format_miscompare_value(80, 1, &h8, true).substr(2), " (1.5)");
    EXPECT_EQ(format_miscompare_value(81, 1, &b8, true).substr(2), " (-0.5)");
}

// The baseline build converts half precision in software, which drops the
// sign of a NaN.
TEST(ValueFormat, NegativeHalfNaNDependsOnTheBuild)
{
    // Sign bit set, exponent bits all ones and a nonzero fraction: a negative NaN. 0x7e00 below is
    // the same without the sign and reads alike in both builds.
    uint16_t h = 0xfe00;
#if VELMORA_GENERIC_BUILD
    EXPECT_EQ(format_miscompare_value(65, 2, &h, true), "fe00 (nan)");
#else
    EXPECT_EQ(format_miscompare_value(65, 2, &h, true), "fe00 (-nan)");
#endif
    h = 0x7e00;
    EXPECT_EQ(format_miscompare_value(65, 2, &h, true), "7e00 (nan)");
}

TEST(ValueFormat, KnobTexts)
{
    // Copies the bits instead of converting, so the sign, the payload and the signalling state of
    // a NaN reach the formatter.
    auto nan_bits = [](uint64_t bits) {
        double d;
        memcpy(&d, &bits, sizeof(d));
        return d;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Integers are decimal up to 4095 and hexadecimal from 4096; above INT64_MAX the hexadecimal
    // text is quoted. Negative ones stay decimal whatever their size.
    struct Case {
        // The key's length matters: the note after a double starts at the next multiple of 16
        // columns, with at least one space before it. "abcdefghij: 0.5" has 15 characters and
        // needs one space, while one more letter makes 16 and pushes the note to column 32.
        const char *key;
        // Doubles keep a decimal point, so 3.0 does not read back as an integer. The default quiet
        // NaN has no note, but other NaNs show sign and payload: 0x7ffc000000000000 without its
        // quiet bit leaves 0x4000000000000.
        KnobValue value;
        // For strings, one trailing newline is dropped, and a newline that remains selects a block
        // literal. Thus "abc\n" is quoted, while "a\n\n" still holds one and becomes a literal
        // with the + indicator. A quote inside a quoted string is doubled, and a null pointer
        // gives null, unlike an empty string.
        const char *text;
    } cases[] = {
        { "b", KnobValue(true), "b: true" },
        { "b", KnobValue(false), "b: false" },
        { "n", KnobValue(uint64_t(4095)), "n: 4095" },
        { "n", KnobValue(uint64_t(4096)), "n: 0x1000" },
        { "n", KnobValue(uint64_t(INT64_MAX)), "n: 0x7fffffffffffffff" },
        { "n", KnobValue(uint64_t(1) << 63), "n: '0x8000000000000000'" },
        { "n", KnobValue(UINT64_MAX), "n: '0xffffffffffffffff'" },
        { "n", KnobValue(uint32_t(UINT32_MAX)), "n: 0xffffffff" },
        { "n", KnobValue(int64_t(-1)), "n: -1" },
        { "n", KnobValue(int64_t(INT64_MIN)), "n: -9223372036854775808" },
        { "n", KnobValue(int32_t(-5)), "n: -5" },
        { "n", KnobValue(int32_t(4096)), "n: 0x1000" },
        { "n", KnobValue(int32_t(0)), "n: 0" },
        { "ratio", KnobValue(0.1), "ratio: 0.10000000000000001      # 0x1.999999999999ap-4" },
        { "x", KnobValue(0.5), "x: 0.5          # 0x1p-1" },
        { "x", KnobValue(3.0), "x: 3.0          # 0x1.8p+1" },
        { "x", KnobValue(-5.0), "x: -5.0         # -0x1.4p+2" },
        // Value and key fill exactly 16 columns: no padding.
        { "abcdefghij", KnobValue(0.5), "abcdefghij: 0.5 # 0x1p-1" },
        { "abcdefghijk", KnobValue(0.5), "abcdefghijk: 0.5                # 0x1p-1" },
        { "x", KnobValue(1e17), "x: 1.0e+17      # 0x1.6345785d8ap+56" },
        { "x", KnobValue(std::numeric_limits<double>::quiet_NaN()), "x: .nan" },
        { "x", KnobValue(nan_bits(0xfff8000000000000)), "x: .nan         # -nan(0)" },
        { "x", KnobValue(nan_bits(0x7ff0000000000001)), "x: .nan         # snan(0x1)" },
        { "x", KnobValue(nan_bits(0x7ffc000000000000)), "x: .nan         # nan(0x4000000000000)" },
        { "x", KnobValue(inf), "x: .inf" },
        { "x", KnobValue(-inf), "x: -.inf" },
        { "s", KnobValue(static_cast<const char *>(nullptr)), "s: null" },
        { "s", KnobValue("abc\n"), "s: 'abc'" },
        { "s", KnobValue("\n"), "s: ''" },
        { "s", KnobValue(""), "s: ''" },
        { "s", KnobValue(std::string()), "s: ''" },
        { "s", KnobValue("it's"), "s: 'it''s'" },
        { "s", KnobValue(std::string("a\nb")), "s: |2\n  a\n  b" },
        { "s", KnobValue("a\nb\n"), "s: |2\n  a\n  b" },
        { "s", KnobValue("a\n\n"), "s: |2+\n  a\n  " },
        { "s", KnobValue("  a\nb"), "s: |2\n    a\n  b" },
        { "s", KnobValue("a'\n"), "s: 'a'''" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(format_test_option_text(c.key, c.value), c.text) << c.key;
}

TEST(ValueFormat, BlockLiteralIndent)
{
    std::string out = "k: ";
    write_yaml_block_literal(out, 4, 4, "a\nbc");
    // Lines are indented by 4 + 2 = 6 spaces, yet the header says 2, because YAML counts that
    // number from the parent node's indentation. The text is appended to what out already holds
    // and ends without a newline.
    EXPECT_EQ(out, "k: |2\n      a\n      bc");
}

TEST(ValueFormat, ValueMaps)
{
    EXPECT_EQ(format_value_map({}), "");
    std::map<std::string, KnobValue> m;
    // Inserted out of order on purpose: std::map sorts keys by byte value, so "Beta" comes before
    // "alpha", as upper case precedes lower case in ASCII.
    m["zeta"] = KnobValue("x");
    m["alpha"] = KnobValue(uint64_t(1));
    m["Beta"] = KnobValue(2.0);
    // Entries are joined by newlines with none after the last, and the note's column is counted
    // from the start of its own line.
    EXPECT_EQ(format_value_map(m), "Beta: 2.0       # 0x1p+1\nalpha: 1\nzeta: 'x'");
}
