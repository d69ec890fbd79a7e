/*
 * Feeds CPU feature detection with made-up processors and checks the resulting masks, refusals and
 * messages. A FakeCpu holds CPUID answers, XCR0 and the kernel's reply on tile data, and hands
 * them to the detector through a CpuidSource of callbacks whose context is the FakeCpu itself. The
 * builder functions stack up from a pre-AVX processor to one with AVX-512 and AMX, and the tests
 * copy one and change single bits. The callbacks log the leaves they are asked for, so tests can
 * also check what was not read. Two tests look at the real processor's mask instead, and one runs
 * the exiting check in child processes.
 */
#include "cpu_features.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace {
// What the feature check had already stored when the first ordinary
// constructor of the program ran.
const CpuFeatureMask features_seen_by_constructors = detected_cpu_features;

// A processor described by its CPUID answers, XCR0 and the kernel's answer
// to the tile-data permission request.
struct FakeCpu {
    // Keyed by leaf and subleaf. A pair that was not set reads as CpuidRegisters{}, that is, as no
    // features.
    std::map<std::pair<uint32_t, uint32_t>, CpuidRegisters> leaves;
    // Bit mask of the register states the kernel has enabled: 0x3 is x87 and SSE, bit 2 the AVX
    // upper halves, bits 5 to 7 the AVX-512 state, bits 17 and 18 the AMX tile state.
    uint64_t xcr0 = 0;
    bool grant_tiles = true;
    int permission_requests = 0;
    std::vector<std::pair<uint32_t, uint32_t>> queried;

    // Creates the entry on first use, so a test can assign or OR bits without preparing it. Map
    // references stay valid when further leaves are added.
    CpuidRegisters &leaf(uint32_t l, uint32_t s = 0) { return leaves[{ l, s }]; }

    CpuFeatureDetection detect() { return detect_cpu_features_from(source()); }
    CpuidSource source()
    {
        CpuidSource src;
        // The lambda captures nothing and finds its processor through ctx, as do the two below.
        src.cpuid = [](void *ctx, uint32_t l, uint32_t s) {
            auto *self = static_cast<FakeCpu *>(ctx);
            self->queried.emplace_back(l, s);
            // Uses find and not operator[], so that a query leaves the processor's description
            // unchanged.
            auto it = self->leaves.find({ l, s });
            return it == self->leaves.end() ? CpuidRegisters{} : it->second;
        };
        src.xgetbv = [](void *ctx, uint32_t) { return static_cast<FakeCpu *>(ctx)->xcr0; };
        src.request_xstate_permission = [](void *ctx, int component) {
            auto *self = static_cast<FakeCpu *>(ctx);
            // State component 18 is the AMX tile data, which Linux grants to a process on request.
            EXPECT_EQ(component, 18);
            ++self->permission_requests;
            return self->grant_tiles;
        };
        // The source points back at this object, so the FakeCpu has to stay alive and in place
        // while the source is in use.
        src.ctx = this;
        return src;
    }
    // Looks through the log of all detections run on this object. It is copied along with the
    // processor, so a negative check needs an object that has not detected before.
    bool was_queried(uint32_t l, uint32_t s) const
    {
        return std::find(queried.begin(), queried.end(), std::make_pair(l, s)) != queried.end();
    }
};

// Shifts an unsigned one, so that bit(31) is well defined.
constexpr uint32_t bit(int n) { return uint32_t(1) << n; }

// A pre-AVX processor: sse2, pclmul, sse4.2, popcnt, aes, XSAVE enabled.
FakeCpu old_cpu()
{
    FakeCpu c;
    // The highest basic leaf. At 0xd it covers leaf 7, which then reads as zeros here, but not
    // 0x1d, 0x1e or 0x24.
    c.leaf(0).eax = 0xd;
    // EDX bit 19 is clflush and bit 26 is sse2.
    c.leaf(1).edx = bit(19) | bit(26);
    // In order: pclmul, sse4.2, popcnt, aes, then XSAVE (26) and OSXSAVE (27). Bit 27 says that
    // the OS has turned XSAVE on; tests clear 26 and 27 separately to tell the two situations
    // apart.
    c.leaf(1).ecx = bit(1) | bit(20) | bit(23) | bit(25) | bit(26) | bit(27);
    c.xcr0 = 0x3;
    return c;
}

// A processor at the main build's level (AVX2 and friends), AVX state enabled.
FakeCpu avx2_cpu()
{
    FakeCpu c = old_cpu();
    c.leaf(0).eax = 0x10;
    // fma, movbe, avx and f16c, added to the older processor's bits.
    c.leaf(1).ecx |= bit(12) | bit(22) | bit(28) | bit(29);
    // fsgsbase, bmi, avx2 and bmi2.
    c.leaf(7).ebx = bit(0) | bit(3) | bit(5) | bit(8);
    // lzcnt, which is reported in an extended leaf.
    c.leaf(0x80000001).ecx = bit(5);
    c.xcr0 = 0x7;
    return c;
}

// AVX-512 and AMX on top, with every state component enabled.
FakeCpu server_cpu()
{
    FakeCpu c = avx2_cpu();
    // High enough for the AVX10 leaf 0x24 and the tile leaves 0x1d and 0x1e to be read.
    c.leaf(0).eax = 0x24;
    // avx512f, avx512dq, avx512bw and avx512vl.
    c.leaf(7).ebx |= bit(16) | bit(17) | bit(30) | bit(31);
    // amx-bf16, amx-tile and amx-int8.
    c.leaf(7).edx = bit(22) | bit(24) | bit(25);
    // Comes to 0x600e7: SSE and AVX state, the three AVX-512 components and the two tile
    // components. Tests take groups out of this value to imitate a kernel that lacks them.
    c.xcr0 = 0x7 | 0xe0 | (3 << 17);
    return c;
}

bool has(const CpuFeatureMask &m, int b) { return m.contains(cpu_feature_bit(b)); }

// The AMX features server_cpu announces; they have to disappear together when tile state is
// unavailable.
const CpuFeatureMask amx_rows = cpu_feature_bit(cpu_feature_amx_bf16) | cpu_feature_bit(cpu_feature_amx_tile)
        | cpu_feature_bit(cpu_feature_amx_int8);
} // namespace

TEST(CpuFeatures, MinimumPerFlavour)
{
#if VELMORA_GENERIC_BUILD
    // 0xD6 sets bits 1, 2, 4, 6 and 7: sse2, pclmul, sse4.2, popcnt and aes, exactly what old_cpu
    // offers besides clflush.
    EXPECT_EQ(build_minimum_cpu_features, (CpuFeatureMask{ 0xD6, 0 }));
#else
    // Adds fma, movbe, avx, f16c, fsgsbase, bmi, avx2 and bmi2 to the generic set, and lzcnt as
    // bit 15 of the second word.
    EXPECT_EQ(build_minimum_cpu_features, (CpuFeatureMask{ 0xF3FE, 0x8000 }));
#endif
    EXPECT_TRUE(detected_cpu_features.contains(build_minimum_cpu_features));
}

TEST(CpuFeatures, NamesJoinedWithCommas)
{
    EXPECT_EQ(cpu_features_to_string(0, 0), "");
    EXPECT_EQ(cpu_features_to_string((1u << 1) | (1u << 4) | (1u << 6), 0), "sse2,sse4.2,popcnt");
    // Crosses the word boundary: bit 63 of the first word comes before bit 0 of the second, with
    // the same comma between them.
    EXPECT_EQ(cpu_features_to_string(uint64_t(1) << 63, 1 | (1u << 15)), "ace,avxvnniint8,lzcnt");
    EXPECT_EQ(cpu_features_to_string(cpu_feature_bit(cpu_feature_amx_tile) | cpu_feature_bit(cpu_feature_avx10_2)),
              "amx-tile,avx10.2");
}

TEST(CpuFeatures, ReadsTheTableRows)
{
    FakeCpu c = server_cpu();
    c.leaf(7).ecx = bit(8);                   // gfni
    // EAX of leaf 7 is its highest subleaf. Without this 1 the three features set in subleaf 1
    // would not be read.
    c.leaf(7).eax = 1;
    c.leaf(7, 1).eax = bit(4) | bit(31);      // avxvnni, movrs
    c.leaf(7, 1).edx = bit(10);               // avxvnniint16
    CpuFeatureDetection d = c.detect();
    ASSERT_EQ(d.fatal_message, nullptr);
    // Names follow the order of the feature bits, not that of the leaves, so lzcnt from the
    // extended leaf comes last.
    EXPECT_EQ(cpu_features_to_string(d.features),
              "clflush,sse2,pclmul,fma,sse4.2,movbe,popcnt,aes,avx,f16c,fsgsbase,bmi,avx2,bmi2,avx512f,"
              "avx512dq,avx512bw,avx512vl,gfni,amx-bf16,amx-tile,amx-int8,avxvnni,movrs,avxvnniint16,lzcnt");
    // Three AMX features are announced, yet the kernel is asked once.
    EXPECT_EQ(c.permission_requests, 1);
}

TEST(CpuFeatures, SubleavesOnlyWhenAnnounced)
{
    FakeCpu c = avx2_cpu();
    c.leaf(7, 1).eax = bit(4);                // present but leaf 7 EAX says no subleaf 1
    c.leaf(0x1e, 1).eax = bit(4);             // max leaf is below 0x1e
    CpuFeatureDetection d = c.detect();
    EXPECT_FALSE(has(d.features, cpu_feature_avxvnni));
    EXPECT_FALSE(has(d.features, cpu_feature_amx_fp8));
    EXPECT_FALSE(c.was_queried(7, 1));
    EXPECT_FALSE(c.was_queried(0x1e, 0));

    FakeCpu old = old_cpu();
    // Lowers the highest leaf below 7, so the bmi bit set on the next line must go unread.
    old.leaf(0).eax = 6;
    old.leaf(7).ebx = bit(3);
    EXPECT_FALSE(has(old.detect().features, cpu_feature_bmi));
    EXPECT_FALSE(old.was_queried(7, 0));
    // The extended leaf has a number range of its own and is read despite the low basic maximum.
    EXPECT_TRUE(old.was_queried(0x80000001, 0));
}

TEST(CpuFeatures, KernelStateDecidesOrRefuses)
{
    struct Case {
        const char *name;
        FakeCpu cpu;
        // Null when detection must succeed; the two masks below are checked in that case alone.
        const char *fatal;
        CpuFeatureMask must_have, must_lack;
    };
    FakeCpu avx512_no_state = server_cpu();
    // Leaves out 0xe0, so the processor has AVX-512 but the kernel does not save its registers.
    avx512_no_state.xcr0 = 0x7 | (3 << 17);
    FakeCpu amx_refused = server_cpu();
    amx_refused.grant_tiles = false;
    FakeCpu amx_no_state = server_cpu();
    // The AVX-512 state stays (0xe7), and bits 17 and 18 for the tiles are missing.
    amx_no_state.xcr0 = 0xe7;
    FakeCpu xsave_off = avx2_cpu();
    // XSAVE exists but the OS has not turned it on, which has a message of its own. Clearing bit
    // 26 as well, as below, means there is no XSAVE at all: an error if AVX is announced,
    // acceptable if not.
    xsave_off.leaf(1).ecx &= ~bit(27);
    FakeCpu no_xsave_avx = avx2_cpu();
    no_xsave_avx.leaf(1).ecx &= ~(bit(26) | bit(27));
    FakeCpu no_xsave_plain = old_cpu();
    no_xsave_plain.leaf(1).ecx &= ~(bit(26) | bit(27));
    FakeCpu avx_no_state = avx2_cpu();
    avx_no_state.xcr0 = 0x3;
    FakeCpu apx_no_state = avx2_cpu();
    apx_no_state.leaf(7).eax = 1;
    // EDX bit 21 of subleaf 1 is apx-f. Its registers are XCR0 bit 19, which the second APX
    // processor below adds.
    apx_no_state.leaf(7, 1).edx = bit(21);
    FakeCpu apx_enabled = apx_no_state;
    apx_enabled.xcr0 |= 1 << 19;
    FakeCpu ace_without_xsave = old_cpu();
    ace_without_xsave.leaf(1).ecx &= ~(bit(26) | bit(27));
    ace_without_xsave.leaf(0).eax = 7;
    ace_without_xsave.leaf(7).eax = 1;
    ace_without_xsave.leaf(7, 1).ecx = bit(11);

    // Unsaved AVX or AVX-512 state refuses the processor, since its other software would find the
    // bits in CPUID. AMX and APX without their state are dropped from the mask and detection goes
    // on.
    Case cases[] = {
        { "avx512 without kernel state", avx512_no_state, cpu_message_avx_state_not_enabled, {}, {} },
        { "amx permission refused", amx_refused, nullptr, cpu_feature_bit(cpu_feature_avx512f), amx_rows },
        { "amx without kernel state", amx_no_state, nullptr, cpu_feature_bit(cpu_feature_avx512bw), amx_rows },
        { "xsave not enabled", xsave_off, cpu_message_xsave_not_enabled, {}, {} },
        { "avx without xsave", no_xsave_avx, cpu_message_avx_state_not_enabled, {}, {} },
        { "no xsave, no avx", no_xsave_plain, nullptr, cpu_feature_bit(cpu_feature_sse4_2), {} },
        { "avx without ymm state", avx_no_state, cpu_message_avx_state_not_enabled, {}, {} },
        { "apx without state", apx_no_state, nullptr, cpu_feature_bit(cpu_feature_avx2),
          cpu_feature_bit(cpu_feature_apx_f) },
        { "apx with state", apx_enabled, nullptr, cpu_feature_bit(cpu_feature_apx_f), {} },
        { "ace without xsave", ace_without_xsave, cpu_message_avx_state_not_enabled, {}, {} },
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        CpuFeatureDetection d = c.cpu.detect();
        // On char pointers this compares addresses, so it checks which message constant was
        // returned. The wording is compared after the loop.
        EXPECT_EQ(d.fatal_message, c.fatal);
        if (c.fatal)
            continue;
        EXPECT_TRUE(d.features.contains(c.must_have));
        // Tests for an empty intersection; a negated contains() would already pass with one of the
        // three AMX rows gone.
        EXPECT_TRUE((d.features & c.must_lack).empty()) << cpu_features_to_string(d.features & c.must_lack);
    }
    EXPECT_EQ(std::string(cpu_message_avx_state_not_enabled),
              "This kernel did not enable necessary AVX state-saving. Cannot run.\n");
    EXPECT_EQ(std::string(cpu_message_xsave_not_enabled), "This OS did not enable XSAVE support. Cannot run.\n");
}

TEST(CpuFeatures, Avx10Versions)
{
    const CpuFeatureMask versions = cpu_feature_bit(cpu_feature_avx10_2) | cpu_feature_bit(cpu_feature_avx10_3)
            | cpu_feature_bit(cpu_feature_avx10_4);
    // Versions are cumulative: 3 gives avx10.2 and avx10.3, 9 gives the same as 4, and 0 or 1
    // gives none of these rows. Version 4 without the AVX10 bit counts for nothing.
    struct Case {
        uint32_t version;
        bool avx10_1;
        CpuFeatureMask expected;
    } cases[] = {
        { 0, true, {} },
        { 1, true, {} },
        { 2, true, cpu_feature_bit(cpu_feature_avx10_2) },
        { 3, true, cpu_feature_bit(cpu_feature_avx10_2) | cpu_feature_bit(cpu_feature_avx10_3) },
        { 4, true, versions },
        { 9, true, versions },
        { 4, false, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " avx10.1 " << c.avx10_1);
        FakeCpu cpu = server_cpu();
        cpu.leaf(7).eax = 1;
        cpu.leaf(7, 1).edx = c.avx10_1 ? bit(19) : 0;
        cpu.leaf(0x24).ebx = c.version;
        CpuFeatureDetection d = cpu.detect();
        ASSERT_EQ(d.fatal_message, nullptr);
        EXPECT_EQ(d.features & versions, c.expected) << cpu_features_to_string(d.features);
        // Leaf 0x24 is read exactly when bit 19 announces it, even though the highest leaf would
        // allow it in both cases.
        EXPECT_EQ(cpu.was_queried(0x24, 0), c.avx10_1);
    }

    // The auxiliary rows come from subleaf 1, read only when subleaf 0 announces it.
    FakeCpu cpu = server_cpu();
    cpu.leaf(7).eax = 1;
    cpu.leaf(7, 1).edx = bit(19);
    cpu.leaf(0x24, 1).ecx = bit(2) | bit(3);
    // EAX of leaf 0x24 is still zero here, so subleaf 1 is not announced and its bits must be
    // ignored.
    EXPECT_FALSE(has(cpu.detect().features, cpu_feature_avx10_v1_aux));
    cpu.leaf(0x24).eax = 1;
    CpuFeatureMask m = cpu.detect().features;
    EXPECT_TRUE(has(m, cpu_feature_avx10_v1_aux));
    EXPECT_TRUE(has(m, cpu_feature_avx10_v2_aux));
}

TEST(CpuFeatures, Ace1NeedsAce)
{
    FakeCpu cpu = server_cpu();
    // Enables the state ace depends on. With it and the leaf 0x1d value in place, the one thing
    // lacking at first is the ace bit in CPUID.
    cpu.xcr0 |= 1 << 20;
    cpu.leaf(7).eax = 1;
    cpu.leaf(0x1d, 2).eax = 0x10;
    EXPECT_FALSE(has(cpu.detect().features, cpu_feature_ace1));
    cpu.leaf(7, 1).ecx = bit(11);
    CpuFeatureMask m = cpu.detect().features;
    EXPECT_TRUE(has(m, cpu_feature_ace));
    EXPECT_TRUE(has(m, cpu_feature_ace1));
    // Taking the state away again removes ace, and ace1 with it, although CPUID still announces
    // both.
    cpu.xcr0 &= ~(uint64_t(1) << 20);
    m = cpu.detect().features;
    EXPECT_FALSE(has(m, cpu_feature_ace));
    EXPECT_FALSE(has(m, cpu_feature_ace1));
}

TEST(CpuFeatures, MissingMinimumMessage)
{
    // Both minimums are spelled out here, so either build tests the messages of both flavours.
    constexpr CpuFeatureMask main_minimum{ 0xF3FE, 0x8000 };
    constexpr CpuFeatureMask generic_minimum{ 0xD6, 0 };
    char buf[1024];

    CpuFeatureMask old = old_cpu().detect().features;
    EXPECT_GT(format_missing_minimum_message(buf, sizeof(buf), old, main_minimum), 0);
    EXPECT_STREQ(buf, "Cannot run on this CPU.\nThis application requires certain features not found in your CPU:"
                      " fma movbe avx f16c fsgsbase bmi avx2 bmi2 lzcnt\nexit: invalid\n");
    // Nothing missing gives 0 and an empty string, which overwrites the text left by the call
    // before.
    EXPECT_EQ(format_missing_minimum_message(buf, sizeof(buf), old, generic_minimum), 0);
    EXPECT_STREQ(buf, "");

    // AVX present in CPUID but dropped for lack of kernel state counts as missing.
    FakeCpu no_ymm = avx2_cpu();
    no_ymm.leaf(1).ecx &= ~(bit(26) | bit(27));
    no_ymm.leaf(1).ecx &= ~(bit(28) | bit(29));
    no_ymm.leaf(7).ebx &= ~bit(5);
    CpuFeatureMask m = no_ymm.detect().features;
    format_missing_minimum_message(buf, sizeof(buf), m, main_minimum);
    EXPECT_STREQ(buf, "Cannot run on this CPU.\nThis application requires certain features not found in your CPU:"
                      " avx f16c avx2\nexit: invalid\n");

    EXPECT_EQ(format_missing_minimum_message(buf, sizeof(buf), avx2_cpu().detect().features, main_minimum), 0);
    // A short buffer is cut, never overrun.
    char tiny[8];
    // The result is the number of characters kept, 7 plus the terminator in 8 bytes, and not the
    // full length that snprintf would return.
    EXPECT_EQ(format_missing_minimum_message(tiny, sizeof(tiny), old, main_minimum), 7);
    EXPECT_STREQ(tiny, "Cannot ");
}

TEST(CpuFeatures, CheckedBeforeAnyConstructor)
{
    // The copy was made while this program's constructors ran. Had the check come later, the copy
    // would be empty or differ from the final mask.
    EXPECT_FALSE(features_seen_by_constructors.empty());
    EXPECT_EQ(features_seen_by_constructors, detected_cpu_features);
    EXPECT_TRUE(detected_cpu_features.contains(cpu_feature_bit(cpu_feature_sse2)));
}

TEST(CpuFeatures, UnusableCpuEndsWithStatus78)
{
    constexpr CpuFeatureMask main_minimum{ 0xF3FE, 0x8000 };
    constexpr CpuFeatureMask generic_minimum{ 0xD6, 0 };
    FakeCpu old = old_cpu();
    // The check ends the process, so it runs in a child whose status and stderr are examined. The
    // anchors make sure that nothing else is printed.
    EXPECT_EXIT(check_cpu_features_against(old.source(), main_minimum), testing::ExitedWithCode(78),
                "^Cannot run on this CPU.\nThis application requires certain features not found in your CPU:"
                " fma movbe avx f16c fsgsbase bmi avx2 bmi2 lzcnt\nexit: invalid\n$");
    // When the minimum is met the check returns the full detected mask, not just the minimum, and
    // so can run in this process.
    EXPECT_EQ(check_cpu_features_against(old.source(), generic_minimum), old.detect().features);

    FakeCpu xsave_off = avx2_cpu();
    xsave_off.leaf(1).ecx &= ~bit(27);
    // The generic minimum needs no AVX, yet the processor is refused: an unusable kernel state is
    // decided before any minimum matters.
    EXPECT_EXIT(check_cpu_features_against(xsave_off.source(), generic_minimum), testing::ExitedWithCode(78),
                "^This OS did not enable XSAVE support. Cannot run.\n$");
    FakeCpu avx512_no_state = server_cpu();
    avx512_no_state.xcr0 = 0x7;
    EXPECT_EXIT(check_cpu_features_against(avx512_no_state.source(), generic_minimum), testing::ExitedWithCode(78),
                "^This kernel did not enable necessary AVX state-saving. Cannot run.\n$");
}
