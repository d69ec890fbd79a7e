// zstd round trips: random data of random length at three levels, and a
// buffer of one repeated letter. A fault in the compressor or decompressor
// shows as a zstd error, a wrong length or different bytes.
#include "../compression_params.h"
#include "../compression_report.h"

#include "logging/logging.h"
#include "random.h"
#include "test_api.h"
#include "test_groups.h"
#include "test_id.h"

#include <stdlib.h>
#include <string.h>

#include <zstd.h>

namespace {

constexpr uint32_t MiB = 1024 * 1024;

void zstd_round_trip(size_t size, const void *data, int level)
{
    size_t bound = ZSTD_compressBound(size);
    void *compressed = compression_alloc(bound);
    void *output = compression_alloc(size);

    size_t csize = ZSTD_compress(compressed, bound, data, size, level);
    if (ZSTD_isError(csize))
        zstd_report_error("ZSTD_compress", csize);

    size_t dsize = ZSTD_decompress(output, size, compressed, csize);
    if (ZSTD_isError(dsize))
        zstd_report_error("ZSTD_decompress", dsize);

    if (dsize != size) {
        uint64_t actual = dsize, expected = size;
        memcmp_fail_report(&actual, &expected, sizeof(actual), UInt64Data, "decompressed data length");
    }
    if (memcmp(output, data, dsize) != 0)
        memcmp_fail_report(output, data, dsize, UInt8Data, "decompressed data");

    free(output);
    free(compressed);
}

int zstd_random_run(TestDescriptor *test, int)
{
    return compression_random_loop(test, zstd_round_trip);
}

int zstd_aaa_run(TestDescriptor *test, int)
{
    return compression_aaa_loop(test, zstd_round_trip);
}

int zstd19_init(TestDescriptor *test) { return compression_init(test, false, 19, 2 * MiB); }
int zstd_init(TestDescriptor *test) { return compression_init(test, true, 3, 32 * MiB); }
int zstd1_init(TestDescriptor *test) { return compression_init(test, false, 1, 8 * MiB); }
int zstd_aaa_init(TestDescriptor *test) { return compression_init(test, true, 19, 4 * MiB); }

const TestGroup *const zstd_groups[] = { &group_compression, nullptr };

// The random-data tests take a length modulo the bound, which has no value
// for 0; the constant-data test compresses an empty buffer.
VELMORA_KNOB_LIMIT const KnobLimit zstd_knob_limits[] = {
    { "zstd19", "maxbuffersize", 1, compression_largest_buffer, compression_size_bits },
    { "zstd", "maxbuffersize", 1, compression_largest_buffer, compression_size_bits },
    { "zstd1", "maxbuffersize", 1, compression_largest_buffer, compression_size_bits },
    { "zstd_aaa", "maxbuffersize", 0, compression_largest_buffer, compression_size_bits },
};

} // namespace

#define ZSTD_TEST(ident, text, descr, init, run, duration, fracture, flagbits) \
    VELMORA_TEST_DESCRIPTOR TestDescriptor ident = {                            \
        .compiler_minimum_cpu = minimum_cpu_features,                           \
        VELMORA_TEST_ID(text),                                                  \
        .description = descr,                                                   \
        .groups = zstd_groups,                                                  \
        .test_init = init,                                                      \
        .test_run = run,                                                        \
        .desired_duration = duration,                                           \
        .fracture_loop_count = fracture,                                        \
        .flags = flagbits,                                                      \
    }

ZSTD_TEST(zstd19_test, "zstd19",
          "ZStandard compression test - ZStandard compression and decompression with random data (level 19)",
          zstd19_init, zstd_random_run, 3000, 3, 0);
// Bit 4 (0x10) of the default-level test's flags is read by nothing in the
// framework (no TestFlags name has it): it only keeps this test's descriptor
// the same as it has always been declared.
ZSTD_TEST(zstd_test, "zstd",
          "ZStandard compression test - ZStandard compression and decompression with random data (default level)",
          zstd_init, zstd_random_run, 0, 3, 0x10);
ZSTD_TEST(zstd1_test, "zstd1",
          "ZStandard compression test - ZStandard compression and decompression with random data (level 1)",
          zstd1_init, zstd_random_run, 0, 3, 0);
ZSTD_TEST(zstd_aaa_test, "zstd_aaa",
          "ZStandard compression test (aaa...) - ZStandard compression and decompression with highly "
          "compressible data",
          zstd_aaa_init, zstd_aaa_run, 0, 0, 0);
