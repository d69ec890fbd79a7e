/*
 * Checks the random floating-point generators on three levels: exact results and draw counts from
 * queued draws, statistical limits on a real engine with a fixed seed, and recorded digests of
 * whole sequences. For the exact tests a Queued object swaps the app's random engine for one that
 * hands out listed numbers, and puts the old one back at the end of its scope. The order and
 * number of draws are therefore part of what is tested: a generator that draws once more or in
 * another order fails even if its values are still well distributed.
 */
#include "app_state.h"
#include "random.h"
#include "random_fp.h"
#include "random_sequences.h"

#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>

namespace {
// Hands out queued 32-bit draws and counts them.
class QueueEngine : public RandomEngineWrapper {
public:
    std::deque<uint32_t> values;
    int draws = 0;
    QueueEngine() : RandomEngineWrapper(ConstantEngine, 3) {}
    size_t state_size() override { return 0; }
    std::string format_seed() override { return ""; }
    void parse_seed(const char *) override {}
    void seed_from_bytes(const uint8_t *) override {}
    void reseed_thread(RandomStateSlot *, uint32_t) override {}
    uint32_t generate32(RandomStateSlot *) override
    {
        // Counted before the empty check, so a draw past the end of the queue returns 0 but still
        // shows up in the count.
        ++draws;
        if (values.empty())
            return 0;
        uint32_t v = values.front();
        values.pop_front();
        return v;
    }
    // Draws of other widths fail the test, as they would bypass the queue and its count.
    uint64_t generate48(RandomStateSlot *) override { ADD_FAILURE(); return 0; }
    uint64_t generate64(RandomStateSlot *) override { ADD_FAILURE(); return 0; }
    uint32_t generate31(RandomStateSlot *) override { ADD_FAILURE(); return 0; }
    __uint128_t generate128(RandomStateSlot *) override { ADD_FAILURE(); return 0; }
};

struct Queued {
    QueueEngine *engine = new QueueEngine;
    // Member initializers run before the constructor body, so this holds the engine in use before
    // the swap.
    RandomEngineWrapper *saved = app->random_engine;
    explicit Queued(std::initializer_list<uint32_t> v)
    {
        engine->values.assign(v);
        app->random_engine = engine;
    }
    ~Queued()
    {
        // Restored before the delete, so app never points at a freed engine.
        app->random_engine = saved;
        delete engine;
    }
};

class RandomFp : public ::testing::Test {
protected:
    // A thread_num of -1 draws from the global slot. The fixed seed makes the statistical checks
    // give the same counts on each run.
    void SetUp() override
    {
        app->thread_count = 1;
        thread_num = -1;
        random_init("LCG:20250101");
    }
};
} // namespace

TEST_F(RandomFp, SpecialTablesSizesAndRows)
{
    EXPECT_EQ(fp16_special_count(), 126);
    EXPECT_EQ(fp32_special_count(), 217);
    EXPECT_EQ(fp64_special_count(), 419);
    EXPECT_EQ(fp80_special_count(), 497);

    // The fp32 table starts with blocks of 23 entries, one per mantissa bit. Entry 92 opens the
    // runs of ones with a single bit, and 22 entries later, at 114, all 23 bits are set.
    EXPECT_EQ(fp32_special_entry(0), 0x3f800001u);
    EXPECT_EQ(fp32_special_entry(22), 0x3fc00000u);       // the walking one's last step
    EXPECT_EQ(fp32_special_entry(23), 0x3f800001u);
    EXPECT_EQ(fp32_special_entry(46), 0x3ffffffeu);
    EXPECT_EQ(fp32_special_entry(92), 0x3f800001u);       // run of ones, one long
    EXPECT_EQ(fp32_special_entry(114), 0x3fffffffu);
    EXPECT_EQ(fp32_special_entry(115), 0x3ffffffeu);      // top bits from bit 1
    EXPECT_EQ(fp32_special_entry(137), 0x3f800000u);      // ... down to none
    EXPECT_EQ(fp32_special_entry(138), 0x3fc00001u);      // top and bottom bit
    EXPECT_EQ(fp32_special_entry(149), 0x3fbffffeu);
    EXPECT_EQ(fp32_special_entry(160), 0x3fd55555u);
    EXPECT_EQ(fp32_special_entry(161), 0x3faaaaaau);
    EXPECT_EQ(fp32_special_entry(163), 0x3fa49249u);      // period 3, pattern 1
    EXPECT_EQ(fp32_special_entry(216), 0x3f800000u);

    // The stored exponent differs by format: fp32 and fp64 entries carry that of 1.0, while fp16
    // and fp80 entries carry all ones. The last fp16 entry is the exception, with exponent zero.
    EXPECT_EQ(fp16_special_entry(0), 0x7c01);
    EXPECT_EQ(fp16_special_entry(124), 0x7c00);
    EXPECT_EQ(fp16_special_entry(125), 0x0000);
    EXPECT_EQ(fp64_special_entry(0), 0x3ff0000000000001u);
    EXPECT_EQ(fp64_special_entry(418), 0x3ff0000000000000u);
    Float80 first = fp80_special_entry(0), last = fp80_special_entry(496);
    EXPECT_EQ(first.mantissa, 0x8000000000000001u);
    EXPECT_EQ(first.sign_exponent, 0x7fff);
    EXPECT_EQ(last.mantissa, 0x8000000000000000u);
    // Six blocks of 63 entries and two of 31 come before the alternating pair, and + 1 picks its
    // second pattern. The same sum for 23 bits, 6 * 23 + 2 * 11 + 1, is 161, the fp32 entry
    // checked above.
    Float80 alt = fp80_special_entry(6 * 63 + 2 * 31 + 1);
    EXPECT_EQ(alt.mantissa, 0xaaaaaaaaaaaaaaaau);
}

TEST_F(RandomFp, PlainRandomValuesBitLayout)
{
    // r1 sign, r2 exponent, r3 bit count, then one draw per chosen bit.
    struct Case {
        const char *name;
        // Captureless lambdas widen the different return types to 64 bits, so one table can hold
        // all formats.
        uint64_t (*fn)();
        std::initializer_list<uint32_t> draws;
        uint64_t result;
        int draws_used;
    } cases[] = {
        { "hfloat8", [] { return uint64_t(random_hfloat8()); }, { 1, 0x1f, 3 }, 0x80 | 0x78 | 0x7, 3 },
        { "hfloat8", [] { return uint64_t(random_hfloat8()); }, { 2, 5, 1, 2 }, 0x28 | 0x4, 4 },
        { "bfloat8", [] { return uint64_t(random_bfloat8()); }, { 3, 0x3f, 5 }, 0x80 | 0x7c | 0x3, 3 },
        { "fp16", [] { return uint64_t(random_fp16()); }, { 0, 31, 21 }, 0x7fff, 3 },
        { "fp16", [] { return uint64_t(random_fp16()); }, { 1, 15, 11 }, 0xbc00, 3 },
        { "bfloat16", [] { return uint64_t(random_bfloat16()); }, { 1, 0x1ff, 7 }, 0xffff, 3 },
        { "fp32", [] { return uint64_t(random_fp32()); }, { 0, 0x80, 23 }, 0x407fffff, 3 },
        { "fp32", [] { return uint64_t(random_fp32()); }, { 1, 127, 1, 22 }, 0xbfc00000, 4 },
        { "fp64", [] { return random_fp64(); }, { 1, 1023, 52 }, 0xbfffffffffffffff, 3 },
        { "fp64", [] { return random_fp64(); }, { 0, 2047, 53 }, 0x7ff0000000000000, 3 },
    };
    for (const Case &c : cases) {
        Queued q(c.draws);
        EXPECT_EQ(c.fn(), c.result) << c.name;
        EXPECT_EQ(q.engine->draws, c.draws_used) << c.name;
    }

    Queued q({ 1, 0x8003, 64 });
    Float80 v = random_fp80();
    EXPECT_EQ(v.mantissa, 0x8000000000000000u);           // r3 & 63 is 0
    EXPECT_EQ(v.sign_exponent, 0x8003);
    EXPECT_EQ(q.engine->draws, 3);
}

TEST_F(RandomFp, MaybeSpecialDrawOrder)
{
    {
        // percentage test, table index, sign, two exponent halves
        Queued q({ 10, 160, 1, 126, 0 });
        // 10 is below 80, so a special is chosen: entry 160 gives mantissa 0x555555, the sign is
        // set and the exponent is 126 + 0.
        EXPECT_EQ(random_fp32_maybe_special(80), 0xbf555555u);
        EXPECT_EQ(q.engine->draws, 5);
    }
    {
        // 90 is not below 80, so the plain generator takes over with its own three draws after the
        // percentage draw.
        Queued q({ 90, 0, 0x80, 23 });
        EXPECT_EQ(random_fp32_maybe_special(80), 0x407fffffu);
        EXPECT_EQ(q.engine->draws, 4);
    }
    {
        // The table index wraps at the table size: 251 becomes 125, the entry with a zero
        // mantissa.
        Queued q({ 99, 125 + 126, 0, 14, 14 });
        EXPECT_EQ(random_fp16_maybe_special(100), 0x7000);   // exponent 28, zero mantissa
        EXPECT_EQ(q.engine->draws, 5);
    }
    {
        // At 0 percent even a draw of 0 gives a plain value, yet the percentage draw is still
        // spent; skipping it would shift the values that follow.
        Queued q({ 0, 0, 0, 11 });
        EXPECT_EQ(random_fp16_maybe_special(0), 0x0000);
        EXPECT_EQ(q.engine->draws, 4);
    }
    {
        // A percentage above 100 is accepted and acts like 100. The two halves reach at most 1022
        // each, so the exponent stops at 2044, short of the all-ones 2047.
        Queued q({ 99, 418, 1, 1022, 1022 });
        EXPECT_EQ(random_fp64_maybe_special(150), 0xffc0000000000000u);
        EXPECT_EQ(q.engine->draws, 5);
    }
    {
        Queued q({ 0, 496, 0, 16382, 16382 });
        Float80 v = random_fp80_maybe_special(1);
        EXPECT_EQ(v.mantissa, 0x8000000000000000u);
        EXPECT_EQ(v.sign_exponent, 32764);
        EXPECT_EQ(q.engine->draws, 5);
    }
}

TEST_F(RandomFp, ExponentHelpersKeepTheOtherBits)
{
    {
        Queued q({ 1, 3 });
        // The bounds are inclusive and the draw is added to the lower one: 100 + 3 is 103. Sign
        // and exponent are replaced, the mantissa stays.
        EXPECT_EQ(fp32_with_exponent_in_range(0x7fffffff, 100, 110), 0x80000000u | (103u << 23) | 0x7fffff);
    }
    {
        Queued q({ 0, 2 });
        EXPECT_EQ(fp16_with_exponent_in_range(0xffff, 30, 40), 0x03ff);    // 32 cut to 5 bits
    }
    {
        Queued q({ 1, 5, 0, 0xffffffff });
        // A full 32-bit range and an empty one must not divide by zero.
        EXPECT_EQ(fp64_with_exponent_in_range(0, 0, 0xffffffffu), (1ull << 63) | (5ull << 52));
        // With the bounds reversed the exponent is the first one, 9, whatever was drawn.
        EXPECT_EQ(fp64_with_exponent_in_range(0, 9, 3), 9ull << 52);
    }
    {
        // The explicit top mantissa bit and the padding must come through unchanged; only the sign
        // and exponent field is replaced, here by 16382 + 1 with the sign set.
        Float80 in{ 0x8123456789abcdef, 0x7fff, { 1, 2, 3, 4, 5, 6 } };
        Queued q({ 1, 16382, 1 });
        Float80 out = fp80_with_random_exponent(in);
        EXPECT_EQ(out.mantissa, in.mantissa);
        EXPECT_EQ(out.sign_exponent, 0x8000 | 16383);
        EXPECT_EQ(memcmp(out.padding, in.padding, 6), 0);
    }
    // A range of one value pins the exponent. The last input, 199 * 331 = 65869, wraps in 16 bits,
    // but the ten mantissa bits compared are not affected.
    for (int i = 0; i < 200; ++i) {
        uint16_t v = fp16_with_exponent_in_range(uint16_t(i * 331), 15, 15);
        ASSERT_EQ((v >> 10) & 31, 15);
        ASSERT_EQ(v & 0x3ff, (i * 331) & 0x3ff);
    }
}

TEST_F(RandomFp, DistributionProperties)
{
    int special_exp_top = 0, plain_all_ones = 0, signs = 0;
    for (int i = 0; i < 20000; ++i) {
        uint32_t s = random_fp32_special();
        uint32_t e = (s >> 23) & 0xff;
        // The halves of an fp32 special add up to 126 + 126 = 252 at most, so 253 and above must
        // not occur.
        special_exp_top += e >= 253;
        signs += s >> 31;
        plain_all_ones += ((random_fp32() >> 23) & 0xff) == 255;
        ASSERT_NE(random_fp80().mantissa >> 63, 0u);
        uint16_t h = random_fp16_special();
        ASSERT_LE((h >> 10) & 31, 28u);
        ASSERT_LE((random_fp64_special() >> 52) & 2047, 2044u);
        ASSERT_LE(random_fp80_special().sign_exponent & 0x7fff, 32764);
    }
    EXPECT_EQ(special_exp_top, 0);
    // A uniform 8-bit exponent is all ones about 78 times in 20000; the limits, 26 and 234, are a
    // factor of three either way.
    EXPECT_GT(plain_all_ones, 20000 / 256 / 3);
    EXPECT_LT(plain_all_ones, 20000 / 256 * 3);
    EXPECT_GT(signs, 20000 / 3);
    EXPECT_LT(signs, 20000 * 2 / 3);

    // percent 0 never, 100 always: compare against the specials' mantissas.
    for (int i = 0; i < 2000; ++i) {
        uint32_t v = random_fp32_maybe_special(100);
        bool found = false;
        // Only the mantissa is compared, because the sign and exponent were drawn anew and no
        // longer match the table's.
        for (int k = 0; k < fp32_special_count() && !found; ++k)
            found = ((fp32_special_entry(k) ^ v) & 0x7fffff) == 0;
        ASSERT_TRUE(found) << std::hex << v;
    }
}

// Every value of every generator stays what it was for the same seed.
TEST(RandomFpSequences, GeneratorsRepeatTheirRecordedSequences)
{
    using random_sequences::Digest;
    // The recorded digests depend on this count, on the ranges and percentages below and on the
    // order of calls; changing one of them changes the digests without any change in a generator.
    constexpr int n = 200;
    // add() folds in a Float80 with its padding, so the padding bytes have to be repeatable too.
    auto each = [](auto call) {
        return [call](Digest &d) {
            for (int i = 0; i < n; ++i)
                d.add(call());
        };
    };
    // Through the whole table, then again with other exponents and a range
    // per pass.
    auto entries = [](auto count, auto entry, auto with_random, auto with_range, auto special_with_random) {
        return [=](Digest &d) {
            for (int i = 0; i < count(); ++i) {
                d.add(with_random(entry(i)));
                d.add(special_with_random(i));
                // Lower bounds run from 0 to 18 and widths from 0 to 44, so both single-value
                // ranges and ones past fp16's 5-bit exponent occur: at i = 8 the range is 3 to 36.
                unsigned min = unsigned(i % 7) * 3, max = min + unsigned(i % 5) * 11;
                d.add(with_range(entry(i), min, max));
            }
        };
    };
    auto maybe = [](auto call) {
        return [call](Digest &d) {
            for (unsigned percent : { 0u, 1u, 50u, 80u, 99u, 100u, 150u })
                for (int i = 0; i < n; ++i)
                    d.add(call(percent));
        };
    };
    // Rows don't depend on each other, as each digest run seeds the engine itself; a row can be
    // added or moved without touching the other digests.
    const random_sequences::Sequence rows[] = {
        { "random_hfloat8", 0xcc9f89fb3e2fd06c, each(random_hfloat8) },
        { "random_bfloat8", 0x4cdb3e5802fd0e03, each(random_bfloat8) },
        { "random_fp16", 0x625c72a1e1716d85, each(random_fp16) },
        { "random_bfloat16", 0x61a77d50db445b09, each(random_bfloat16) },
        { "random_fp32", 0x26620e08b962acb, each(random_fp32) },
        { "random_fp64", 0x8f2c4d6f0a994d79, each(random_fp64) },
        { "random_fp80", 0x916f5ff8ee65955a, each(random_fp80) },
        { "fp16 entries", 0x26ce7ad5ae3d1101, entries(fp16_special_count, fp16_special_entry, fp16_with_random_exponent,
                                     fp16_with_exponent_in_range, fp16_special_with_random_exponent) },
        { "fp32 entries", 0xb89a1cafef43dc1, entries(fp32_special_count, fp32_special_entry, fp32_with_random_exponent,
                                     fp32_with_exponent_in_range, fp32_special_with_random_exponent) },
        { "fp64 entries", 0x20d8c5258016feaa, entries(fp64_special_count, fp64_special_entry, fp64_with_random_exponent,
                                     fp64_with_exponent_in_range, fp64_special_with_random_exponent) },
        { "fp80 entries", 0x9d31243779c61bd5, entries(fp80_special_count, fp80_special_entry, fp80_with_random_exponent,
                                     fp80_with_exponent_in_range, fp80_special_with_random_exponent) },
        { "fp16_random_special_entry", 0x1ebb51976afc7b74, each(fp16_random_special_entry) },
        { "fp32_random_special_entry", 0xa687ec0bed4b1663, each(fp32_random_special_entry) },
        { "fp64_random_special_entry", 0x82de325b19369f72, each(fp64_random_special_entry) },
        { "fp80_random_special_entry", 0x7d8dcb24fb50a0cf, each(fp80_random_special_entry) },
        { "random_fp16_special", 0x7c52eb996b16c5f6, each(random_fp16_special) },
        { "random_fp32_special", 0x200488ebfb6f1bf4, each(random_fp32_special) },
        { "random_fp64_special", 0x25fabecaafabbaad, each(random_fp64_special) },
        { "random_fp80_special", 0xaf397c6fae515baa, each(random_fp80_special) },
        { "random_fp16_maybe_special", 0x33d7afa21d46acdb, maybe(random_fp16_maybe_special) },
        { "random_fp32_maybe_special", 0x3939b20e91344917, maybe(random_fp32_maybe_special) },
        { "random_fp64_maybe_special", 0xa31366bdee0267cd, maybe(random_fp64_maybe_special) },
        { "random_fp80_maybe_special", 0x4d40a8c1e2c84f42, maybe(random_fp80_maybe_special) },
    };
    random_sequences::check_sequences(rows, std::size(rows));
}
