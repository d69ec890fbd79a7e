// Preloaded into a program to make zlib's deflate fault as a broken core
// or library would: VELMORA_FAULT=segv writes through a null pointer,
// VELMORA_FAULT=abort calls abort(). Without the variable deflate is zlib's.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef int (*deflate_fn)(void *, int);

static volatile uintptr_t no_memory;

int deflate(void *stream, int flush)
{
    const char *fault = getenv("VELMORA_FAULT");
    if (fault && strcmp(fault, "segv") == 0)
        *(volatile int *)no_memory = 1;
    if (fault && strcmp(fault, "abort") == 0)
        abort();
    static deflate_fn real;
    if (!real)
        real = (deflate_fn)dlsym(RTLD_NEXT, "deflate");
    return real(stream, flush);
}
