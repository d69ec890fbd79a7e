#pragma once
// Numeric test ids: the first three bytes of the SHA-256 digest of the id
// text, big-endian. Computed by the compiler so that no descriptor carries a
// hand-copied value that could drift from its id.
#include "test_descriptor.h"

#include <cstddef>
#include <cstdint>

namespace velmora_sha256 {

constexpr uint32_t k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Digest word 0 (the first four bytes) of the message.
constexpr uint32_t first_word(const char *text, size_t len)
{
    uint32_t h[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    uint64_t bitlen = uint64_t(len) * 8;
    size_t total = ((len + 8) / 64 + 1) * 64;
    for (size_t block = 0; block < total; block += 64) {
        uint32_t w[64] = {};
        for (int i = 0; i < 64; ++i) {
            size_t pos = block + i;
            uint8_t byte;
            if (pos < len)
                byte = uint8_t(text[pos]);
            else if (pos == len)
                byte = 0x80;
            else if (pos >= total - 8)
                byte = uint8_t(bitlen >> (8 * (total - 1 - pos)));
            else
                byte = 0;
            w[i / 4] |= uint32_t(byte) << (24 - 8 * (i % 4));
        }
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    return h[0];
}

} // namespace velmora_sha256

constexpr uint32_t test_numeric_id(const char *id)
{
    size_t len = 0;
    while (id[len])
        ++len;
    return velmora_sha256::first_word(id, len) >> 8;
}

static_assert(test_numeric_id("zstd") == 0x242dad);
static_assert(test_numeric_id("zlib") == 0x0ea55c);
static_assert(test_numeric_id("mce_check") == 0xc02565);
static_assert(test_numeric_id("smi_count") == 0xe4f3fe);
static_assert(test_numeric_id("") == 0xe3b0c4);

template <uint32_t V> inline constexpr uint32_t test_numeric_id_constant = V;

// The id and numeric id fields of a descriptor's designated initialiser:
//     VELMORA_TEST_DESCRIPTOR TestDescriptor zstd_test = {
//         .compiler_minimum_cpu = ..., VELMORA_TEST_ID("zstd"), .description = ...
// The numeric id is forced to be a compile-time constant.
#define VELMORA_TEST_ID(text) \
    .numeric_id = test_numeric_id_constant<test_numeric_id(text)>, .id = text

// For the few tests whose numeric id is assigned by their own table rather
// than derived from the id; the check shows the value really differs.
#define VELMORA_TEST_ID_ASSIGNED(text, value) \
    .numeric_id = ([] { static_assert((value) != test_numeric_id(text), \
                                      "assigned id equals the derived one: use VELMORA_TEST_ID"); \
                        return uint32_t(value); }()), \
    .id = text
