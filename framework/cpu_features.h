/*
 * Represents sets of processor features as two 64-bit words, so that testing, joining and
 * subtracting sets takes a few bitwise operations and can be done at compile time. The enumerators
 * give each feature its position, cpu_feature_bit turns a position into a one-bit mask, and the
 * operators combine such masks. The build's minimum set is written as raw words, so it depends on
 * the enumerators' numbering.
 */
#pragma once
// The processor features the program knows: a 128-bit mask whose bit n is
// row n of the feature table, the row numbers, and what this build requires.
#include <cstdint>

// 128-bit feature mask; bit n is row n of the feature table.
struct CpuFeatureMask {
    // Rows 0 to 63 are held here, rows 64 to 127 in high.
    uint64_t low = 0;
    uint64_t high = 0;

    // Subset test: true when no bit of o is missing here, so an empty o is contained in every
    // mask.
    constexpr bool contains(const CpuFeatureMask &o) const
    { return (low & o.low) == o.low && (high & o.high) == o.high; }
    constexpr CpuFeatureMask operator|(const CpuFeatureMask &o) const { return { low | o.low, high | o.high }; }
    constexpr CpuFeatureMask operator&(const CpuFeatureMask &o) const { return { low & o.low, high & o.high }; }
    // Set difference: required.without(present) leaves just the missing features, and is empty
    // when present contains required.
    constexpr CpuFeatureMask without(const CpuFeatureMask &o) const { return { low & ~o.low, high & ~o.high }; }
    constexpr bool empty() const { return low == 0 && high == 0; }
    constexpr bool operator==(const CpuFeatureMask &) const = default;
};
static_assert(sizeof(CpuFeatureMask) == 16);

// Feature bit numbers: the row order of the feature table.
enum CpuFeatureBit : int {
    // Renumbering a row changes the meaning of the literal masks below, which must then be
    // recomputed.
    cpu_feature_clflush = 0,
    cpu_feature_sse2 = 1,
    cpu_feature_pclmul = 2,
    cpu_feature_fma = 3,
    cpu_feature_sse4_2 = 4,
    cpu_feature_movbe = 5,
    cpu_feature_popcnt = 6,
    cpu_feature_aes = 7,
    cpu_feature_avx = 8,
    cpu_feature_f16c = 9,
    cpu_feature_rdrnd = 10,
    cpu_feature_hypervisor = 11,
    cpu_feature_fsgsbase = 12,
    cpu_feature_bmi = 13,
    cpu_feature_avx2 = 14,
    cpu_feature_bmi2 = 15,
    cpu_feature_rtm = 16,
    cpu_feature_avx512f = 17,
    cpu_feature_avx512dq = 18,
    cpu_feature_rdseed = 19,
    cpu_feature_adx = 20,
    cpu_feature_avx512ifma = 21,
    cpu_feature_clflushopt = 22,
    cpu_feature_clwb = 23,
    cpu_feature_avx512cd = 24,
    cpu_feature_sha = 25,
    cpu_feature_avx512bw = 26,
    cpu_feature_avx512vl = 27,
    cpu_feature_avx512vbmi = 28,
    cpu_feature_ospke = 29,
    cpu_feature_waitpkg = 30,
    cpu_feature_avx512vbmi2 = 31,
    cpu_feature_shstk = 32,
    cpu_feature_gfni = 33,
    cpu_feature_vaes = 34,
    cpu_feature_vpclmulqdq = 35,
    cpu_feature_avx512vnni = 36,
    cpu_feature_avx512bitalg = 37,
    cpu_feature_avx512vpopcntdq = 38,
    cpu_feature_movdiri = 39,
    cpu_feature_movdir64b = 40,
    cpu_feature_enqcmd = 41,
    cpu_feature_uintr = 42,
    cpu_feature_serialize = 43,
    cpu_feature_hybrid = 44,
    cpu_feature_tsxldtrk = 45,
    cpu_feature_pconfig = 46,
    cpu_feature_ibt = 47,
    cpu_feature_amx_bf16 = 48,
    cpu_feature_avx512fp16 = 49,
    cpu_feature_amx_tile = 50,
    cpu_feature_amx_int8 = 51,
    cpu_feature_sha512 = 52,
    cpu_feature_sm3 = 53,
    cpu_feature_sm4 = 54,
    cpu_feature_raoint = 55,
    cpu_feature_avxvnni = 56,
    cpu_feature_avx512bf16 = 57,
    cpu_feature_cmpccxadd = 58,
    cpu_feature_amx_fp16 = 59,
    cpu_feature_avxifma = 60,
    cpu_feature_lam = 61,
    cpu_feature_movrs = 62,
    cpu_feature_ace = 63,
    // First row of the high word: 64 becomes bit 0 of high.
    cpu_feature_avxvnniint8 = 64,
    cpu_feature_avxneconvert = 65,
    cpu_feature_amx_complex = 66,
    cpu_feature_avxvnniint16 = 67,
    cpu_feature_avx10_1 = 68,
    cpu_feature_apx_f = 69,
    cpu_feature_ace1 = 70,
    cpu_feature_amx_fp8 = 71,
    cpu_feature_amx_avx512 = 72,
    cpu_feature_amx_movrs = 73,
    cpu_feature_avx10_2 = 74,
    cpu_feature_avx10_3 = 75,
    cpu_feature_avx10_4 = 76,
    cpu_feature_avx10_v1_aux = 77,
    cpu_feature_avx10_v2_aux = 78,
    cpu_feature_lzcnt = 79,
    // One past the last row, not a feature; a new row must raise it, and the mask has room up to
    // 128.
    cpu_feature_count = 80
};

// n must be 0 to 127. The two cases keep each shift below 64, since a wider one is undefined: row
// 79 gives high = 1 << 15 = 0x8000.
constexpr CpuFeatureMask cpu_feature_bit(int n)
{
    return n < 64 ? CpuFeatureMask{ uint64_t(1) << n, 0 } : CpuFeatureMask{ 0, uint64_t(1) << (n - 64) };
}

// What this build's own code was compiled for.
#if VELMORA_GENERIC_BUILD
constexpr CpuFeatureMask minimum_cpu_features{ 0xD6, 0 };
#else
// 0xF3FE sets rows 1 to 9 and 12 to 15, leaving out clflush, rdrnd and hypervisor; 0x8000 in high
// is row 79, lzcnt.
constexpr CpuFeatureMask minimum_cpu_features{ 0xF3FE, 0x8000 };
#endif
