#pragma once
#include <cstdint>

// 128-bit feature mask; bit n is row n of the feature table.
struct CpuFeatureMask {
    uint64_t low = 0;
    uint64_t high = 0;

    constexpr bool contains(const CpuFeatureMask &o) const
    { return (low & o.low) == o.low && (high & o.high) == o.high; }
    constexpr CpuFeatureMask operator|(const CpuFeatureMask &o) const { return { low | o.low, high | o.high }; }
    constexpr CpuFeatureMask operator&(const CpuFeatureMask &o) const { return { low & o.low, high & o.high }; }
    constexpr CpuFeatureMask without(const CpuFeatureMask &o) const { return { low & ~o.low, high & ~o.high }; }
    constexpr bool empty() const { return low == 0 && high == 0; }
    constexpr bool operator==(const CpuFeatureMask &) const = default;
};
static_assert(sizeof(CpuFeatureMask) == 16);

// Feature bit numbers used by the framework itself; the full table lives with
// the detection code.
enum CpuFeatureBit : int {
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
};

constexpr CpuFeatureMask cpu_feature_bit(int n)
{
    return n < 64 ? CpuFeatureMask{ uint64_t(1) << n, 0 } : CpuFeatureMask{ 0, uint64_t(1) << (n - 64) };
}

// Set before main() by the start-up check.
extern CpuFeatureMask detected_cpu_features;
// What this build requires of the CPU at start-up.
extern const CpuFeatureMask build_minimum_cpu_features;
