#pragma once
// Random floating-point bit patterns for tests: plain random values biased
// towards mantissas with few set bits, and special values whose mantissas
// are corner-case bit patterns, with a random sign and a mostly moderate
// exponent.
#include <cstddef>
#include <cstdint>

// An 80-bit extended value as stored in memory; the padding is carried
// through unchanged.
struct Float80 {
    uint64_t mantissa;          // bit 63 is the explicit integer bit
    uint16_t sign_exponent;     // sign in bit 15
    uint8_t padding[6];
};
static_assert(sizeof(Float80) == 16);

uint8_t random_hfloat8();
uint8_t random_bfloat8();
uint16_t random_fp16();
uint16_t random_bfloat16();
uint32_t random_fp32();
uint64_t random_fp64();
Float80 random_fp80();

int fp16_special_count();
uint16_t fp16_special_entry(int index);
uint16_t fp16_with_random_exponent(uint16_t value);
uint16_t fp16_with_exponent_in_range(uint16_t value, unsigned min, unsigned max);
uint16_t fp16_special_with_random_exponent(int index);
uint16_t fp16_random_special_entry();
uint16_t random_fp16_special();
uint16_t random_fp16_maybe_special(unsigned percent);

int fp32_special_count();
uint32_t fp32_special_entry(int index);
uint32_t fp32_with_random_exponent(uint32_t value);
uint32_t fp32_with_exponent_in_range(uint32_t value, unsigned min, unsigned max);
uint32_t fp32_special_with_random_exponent(int index);
uint32_t fp32_random_special_entry();
uint32_t random_fp32_special();
uint32_t random_fp32_maybe_special(unsigned percent);
// count values of random_fp32_maybe_special(percent) in order, as that many
// calls would give them.
void random_fp32_maybe_special_fill(uint32_t *out, size_t count, unsigned percent);

int fp64_special_count();
uint64_t fp64_special_entry(int index);
uint64_t fp64_with_random_exponent(uint64_t value);
uint64_t fp64_with_exponent_in_range(uint64_t value, unsigned min, unsigned max);
uint64_t fp64_special_with_random_exponent(int index);
uint64_t fp64_random_special_entry();
uint64_t random_fp64_special();
uint64_t random_fp64_maybe_special(unsigned percent);

int fp80_special_count();
Float80 fp80_special_entry(int index);
Float80 fp80_with_random_exponent(Float80 value);
Float80 fp80_with_exponent_in_range(Float80 value, unsigned min, unsigned max);
Float80 fp80_special_with_random_exponent(int index);
Float80 fp80_random_special_entry();
Float80 random_fp80_special();
Float80 random_fp80_maybe_special(unsigned percent);
