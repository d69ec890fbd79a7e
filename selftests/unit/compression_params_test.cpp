// The parameter word of the compression tests: knob decoding and the random
// length bound.
#include "knobs.h"
#include "tests/cpu/compression_params.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

struct KnobCase {
    const char *name;
    std::initializer_list<const char *> knobs;
    // With true, the zstd.level knob may replace the level passed in. With false the passed level
    // stands, so zstd.level=5 still yields 3.
    bool level_knob;
    int32_t level;
    uint32_t maxbuffersize;
};

struct CompressionParams : ::testing::Test {
    void TearDown() override { knobs_clear(); }
};

TEST_F(CompressionParams, KnobsGiveTheWord)
{
    const KnobCase cases[] = {
        { "defaults", {}, true, 3, 32u << 20 },
        { "hexadecimal level", { "zstd.level=0x13" }, true, 19, 32u << 20 },
        { "octal size", { "zstd.maxbuffersize=010" }, true, 3, 8 },
        { "trailing junk gives the default", { "zstd.level=5x", "zstd.maxbuffersize=12 " }, true, 3, 32u << 20 },
        { "zero", { "zstd.level=0", "zstd.maxbuffersize=0" }, true, 0, 0 },
        { "negative level", { "zstd.level=-7" }, true, -7, 32u << 20 },
        { "size above 32 bits keeps the low bits", { "zstd.maxbuffersize=0x100000005" }, true, 3, 5 },
        { "level above 32 bits keeps the low bits", { "zstd.level=0x100000013" }, true, 19, 32u << 20 },
        { "largest size", { "zstd.maxbuffersize=0xffffffff" }, true, 3, 0xffffffffu },
        { "fixed level ignores the knob", { "zstd.level=5" }, false, 3, 32u << 20 },
        { "another test's knob", { "zlib.level=5", "zlib.maxbuffersize=7" }, true, 3, 32u << 20 },
    };
    for (const KnobCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Knobs outlive a row, so without this call zstd.level=0x13 from the second row would also
        // reach the third, which expects the default level.
        knobs_clear();
        for (const char *k : c.knobs)
            ASSERT_TRUE(knob_set(k)) << k;
        // Knob names start with the descriptor's id, which is why the zlib.* knobs leave this zstd
        // test at its defaults.
        TestDescriptor t = {};
        t.id = "zstd";
        EXPECT_EQ(compression_init(&t, c.level_knob, 3, 32u << 20), 0);
        uint64_t word = compression_params_of(&t);
        EXPECT_EQ(compression_level(word), c.level);
        EXPECT_EQ(compression_maxbuffersize(word), c.maxbuffersize);
        // The level passes through uint32_t before widening, otherwise a negative one would
        // sign-extend into the size half. Level -7 with the default size gives 0x02000000fffffff9.
        EXPECT_EQ(word, uint64_t(uint32_t(c.level)) | uint64_t(c.maxbuffersize) << 32);
    }
}

TEST(CompressionLength, StaysWithinTheBoundWithoutWrapping)
{
    struct {
        uint32_t draw, bound;
        // The expected length is draw mod bound plus 4096: draw 7 with bound 5 gives 2 + 4096. It
        // is a size_t because the largest bound pushes the sum past 32 bits, where a uint32_t
        // would wrap to a tiny length.
        size_t length;
    } cases[] = {
        { 0, 1, 4096 },
        { 0xffffffffu, 1, 4096 },
        { 0xffffffffu, 0, 4096 },          // 0 counts as the smallest bound
        { 12345, 8u << 20, 12345 + 4096 },
        { (8u << 20) + 3, 8u << 20, 3 + 4096 },
        { 0xfffffffeu, 0xffffffffu, size_t(0xfffffffeu) + 4096 },   // beyond 32 bits
        { 7, 5, 2 + 4096 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(compression_random_length(c.draw, c.bound), c.length) << c.draw << " mod " << c.bound;
}

} // namespace
