// zlib round trips in the gzip format: random data of random length at three
// levels and a buffer of one repeated letter, plus a fuzz test that varies
// length, content and level and checks the gzip check value too.
#include "../compression_params.h"
#include "../compression_report.h"

#include "logging/logging.h"
#include "random.h"
#include "test_api.h"
#include "test_groups.h"
#include "test_id.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <zlib.h>

namespace {

constexpr uint32_t MiB = 1024 * 1024;
constexpr int window_bits = 31;         // 32 KiB window, gzip wrapper
constexpr int memory_level = 8;

// Hands zlib as much of the rest as its 32-bit counter takes. Buffers up to
// 4 GiB go in whole on the first call; only larger ones arrive in pieces.
inline void top_up(uInt &avail, size_t &rest)
{
    size_t add = std::min<size_t>(rest, UINT_MAX - avail);
    avail += uInt(add);
    rest -= add;
}

void zlib_round_trip(size_t size, const void *data, int level)
{
    size_t compressed_size = 2 * size;
    Bytef *compressed = static_cast<Bytef *>(compression_alloc(compressed_size));
    Bytef *output = static_cast<Bytef *>(compression_alloc(size));

    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    int ret = deflateInit2(&stream, level, Z_DEFLATED, window_bits, memory_level, Z_DEFAULT_STRATEGY);
    if (ret != Z_OK)
        zlib_report_error("deflateInit2", ret);

    size_t in_rest = size, out_rest = compressed_size;
    stream.next_in = static_cast<Bytef *>(const_cast<void *>(data));
    stream.next_out = compressed;
    for (;;) {
        top_up(stream.avail_in, in_rest);
        top_up(stream.avail_out, out_rest);
        ret = deflate(&stream, in_rest ? Z_NO_FLUSH : Z_FINISH);
        if (ret == Z_STREAM_END)
            break;
        if (ret != Z_OK)
            zlib_report_error("deflate", ret);
    }
    deflateEnd(&stream);
    size_t compressed_length = compressed_size - out_rest - stream.avail_out;

    memset(&stream, 0, sizeof(stream));
    in_rest = compressed_length;
    out_rest = size;
    stream.next_in = compressed;
    stream.next_out = output;
    top_up(stream.avail_in, in_rest);
    top_up(stream.avail_out, out_rest);
    ret = inflateInit2(&stream, window_bits);
    if (ret != Z_OK)
        zlib_report_error("inflateInit2", ret);
    for (;;) {
        ret = inflate(&stream, in_rest ? Z_NO_FLUSH : Z_FINISH);
        if (ret == Z_STREAM_END)
            break;
        // A stream cut short, or one that decodes to more than the output
        // holds, cannot progress once everything has been handed over.
        bool can_progress = ret == Z_OK || (ret == Z_BUF_ERROR && (in_rest || out_rest));
        if (!can_progress)
            zlib_report_error("inflate", ret);
        top_up(stream.avail_in, in_rest);
        top_up(stream.avail_out, out_rest);
    }
    inflateEnd(&stream);

    if (memcmp(output, data, size) != 0)
        memcmp_fail_report(output, data, size, UInt8Data, "decompressed data");

    free(output);
    free(compressed);
}

int zlib_random_run(TestDescriptor *test, int)
{
    return compression_random_loop(test, zlib_round_trip);
}

int zlib_aaa_run(TestDescriptor *test, int)
{
    return compression_aaa_loop(test, zlib_round_trip);
}

constexpr size_t fuzz_input_size = 4 * MiB;
constexpr size_t fuzz_output_size = 4 * MiB;
constexpr size_t fuzz_compressed_size = 8 * MiB;

// One fuzz iteration: 0 when it passed, 1 for a failure reported by value.
int zfuzz_iteration(Bytef *input, Bytef *output, Bytef *compressed)
{
    size_t length = size_t(random32() % uint32_t(fuzz_input_size - 4096)) + 4096;
    if (length & 1) {
        memset_random(input, length);
    } else {
        for (size_t i = 0; i < length; ++i)
            input[i] = Bytef('A' + random32() % 26);
    }
    uLong check = crc32(crc32(0, nullptr, 0), input, uInt(length));
    int level = int(random32() % 9) + 1;

    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, memory_level, Z_DEFAULT_STRATEGY) != Z_OK)
        return 1;
    stream.next_in = input;
    stream.avail_in = uInt(length);
    stream.next_out = compressed;
    stream.avail_out = uInt(fuzz_compressed_size);
    int ret;
    do {
        // Everything is handed over at once: any result but Z_OK and the end
        // means the stream cannot complete.
        ret = deflate(&stream, Z_FINISH);
        if (ret != Z_OK && ret != Z_STREAM_END) {
            deflateEnd(&stream);
            return 1;
        }
    } while (ret != Z_STREAM_END);
    size_t compressed_length = fuzz_compressed_size - stream.avail_out;
    uLong adler = stream.adler;
    deflateEnd(&stream);
    if (compressed_length == 0 || uint32_t(adler) != uint32_t(check))
        return 1;

    memset(&stream, 0, sizeof(stream));
    stream.next_in = compressed;
    stream.avail_in = uInt(compressed_length);
    stream.next_out = output;
    stream.avail_out = uInt(fuzz_output_size);
    if (inflateInit2(&stream, window_bits) != Z_OK)
        return 1;
    do {
        ret = inflate(&stream, Z_FINISH);
        if (ret != Z_OK && ret != Z_STREAM_END) {
            inflateEnd(&stream);
            return 1;
        }
    } while (ret != Z_STREAM_END);
    size_t decompressed_length = fuzz_output_size - stream.avail_out;
    inflateEnd(&stream);
    if (decompressed_length != length || decompressed_length == 0)
        return 1;

    if (memcmp(output, input, length) != 0)
        memcmp_fail_report(output, input, length, UInt8Data, "decompressed data");
    return 0;
}

int zfuzz_run(TestDescriptor *, int)
{
    Bytef *input = static_cast<Bytef *>(compression_alloc(fuzz_input_size));
    Bytef *output = static_cast<Bytef *>(compression_alloc(fuzz_output_size));
    Bytef *compressed = static_cast<Bytef *>(compression_alloc(fuzz_compressed_size));
    int result = 1;
    if (input && output && compressed) {
        do {
            result = zfuzz_iteration(input, output, compressed);
        } while (result == 0 && test_time_condition());
    }
    free(compressed);
    free(output);
    free(input);
    return result;
}

int zlib9_init(TestDescriptor *test) { return compression_init(test, false, 6, 4 * MiB); }
int zlib_init(TestDescriptor *test) { return compression_init(test, true, 6, 4 * MiB); }
int zlib1_init(TestDescriptor *test) { return compression_init(test, false, 1, 4 * MiB); }
int zlib_aaa_init(TestDescriptor *test) { return compression_init(test, true, 9, 4 * MiB); }

const TestGroup *const zlib_groups[] = { &group_compression, nullptr };

// As for zstd: a bound of 0 has no value for the random lengths. A
// constant-data buffer of a few bytes or none is taken: zlib then reports
// that the stream does not fit, which the test reports as it is.
VELMORA_KNOB_LIMIT const KnobLimit zlib_knob_limits[] = {
    { "zlib9", "maxbuffersize", 1, compression_largest_buffer, compression_size_bits },
    { "zlib", "maxbuffersize", 1, compression_largest_buffer, compression_size_bits },
    { "zlib1", "maxbuffersize", 1, compression_largest_buffer, compression_size_bits },
    { "zlib_aaa", "maxbuffersize", 0, compression_largest_buffer, compression_size_bits },
};

} // namespace

#define ZLIB_TEST(ident, text, descr, group_list, init, run, duration, fracture) \
    VELMORA_TEST_DESCRIPTOR TestDescriptor ident = {                              \
        .compiler_minimum_cpu = minimum_cpu_features,                             \
        VELMORA_TEST_ID(text),                                                    \
        .description = descr,                                                     \
        .groups = group_list,                                                     \
        .test_init = init,                                                        \
        .test_run = run,                                                          \
        .desired_duration = duration,                                             \
        .fracture_loop_count = fracture,                                          \
    }

ZLIB_TEST(zfuzz_test, "zfuzz", "Zlib fuzz test", zlib_groups, nullptr, zfuzz_run, 0, 0);
ZLIB_TEST(zlib9_test, "zlib9", "Zlib compression test -  Zlib compression and decompression with random data (level 9)",
          nullptr, zlib9_init, zlib_random_run, 2000, 3);
ZLIB_TEST(zlib_test, "zlib", "Zlib compression test -  Zlib compression and decompression with random data (level 6)",
          zlib_groups, zlib_init, zlib_random_run, 2000, 3);
ZLIB_TEST(zlib1_test, "zlib1", "Zlib compression test -  Zlib compression and decompression with random data (level 1)",
          zlib_groups, zlib1_init, zlib_random_run, 1000, 3);
ZLIB_TEST(zlib_aaa_test, "zlib_aaa",
          "Zlib compression test (aaa...) - Zlib compression and decompression with highly compressible data",
          zlib_groups, zlib_aaa_init, zlib_aaa_run, 0, 0);
