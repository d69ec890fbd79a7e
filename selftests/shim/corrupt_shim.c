// Preloaded into a program to corrupt the data a library hands back: every
// ZSTD_decompress result gets the byte at VELMORA_CORRUPT_OFFSET flipped by
// VELMORA_CORRUPT_XOR (default 0x01), when the output is long enough.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <stdlib.h>

typedef size_t (*decompress_fn)(void *, size_t, const void *, size_t);

size_t ZSTD_decompress(void *dst, size_t capacity, const void *src, size_t size)
{
    static decompress_fn real;
    if (!real)
        real = (decompress_fn)dlsym(RTLD_NEXT, "ZSTD_decompress");
    size_t n = real(dst, capacity, src, size);
    const char *at = getenv("VELMORA_CORRUPT_OFFSET");
    const char *x = getenv("VELMORA_CORRUPT_XOR");
    // zstd error codes are huge values: never touch the output then.
    if (at && n < (size_t)-1000) {
        size_t offset = strtoull(at, NULL, 0);
        if (offset < n)
            ((unsigned char *)dst)[offset] ^= x ? (unsigned char)strtoul(x, NULL, 0) : 1;
    }
    return n;
}
