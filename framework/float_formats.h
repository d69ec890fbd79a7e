#pragma once
// Floating-point formats narrower than single precision, as bit patterns:
// HFloat8 (1 sign, 4 exponent, 3 mantissa bits), BFloat8 (1, 5, 2), IEEE half
// and bfloat16 (the upper half of a float).
#include <cstdint>

uint8_t float_to_bfloat8(float f);
float bfloat8_to_float(uint8_t b);
uint8_t float_to_hfloat8(float f);
float hfloat8_to_float(uint8_t b);
// Truncating and saturating to the largest finite half.
uint16_t float_to_half(float f);
// Exact; a NaN comes back positive and quiet, carrying the payload.
float half_to_float(uint16_t h);
// Round to nearest even; subnormals flush to zero.
uint16_t float_to_bfloat16(float f);
