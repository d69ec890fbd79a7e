// Preloaded into a program to show which allocator and random functions a
// shared library ends up calling. Writes "name=0|1" lines to the file named
// by VELMORA_SHIM_OUT; with VELMORA_SHIM_SRAND set it calls srand() at once.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE *out;

struct range_query {
    uintptr_t addr;
    int inside;
};

// The first object dl_iterate_phdr reports is the main program.
static int in_first_object(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    struct range_query *q = data;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + ph->p_vaddr;
        if (ph->p_type == PT_LOAD && q->addr >= start && q->addr < start + ph->p_memsz)
            q->inside = 1;
    }
    return 1;
}

static int in_program(const void *p)
{
    struct range_query q = { (uintptr_t)p, 0 };
    dl_iterate_phdr(in_first_object, &q);
    return q.inside;
}

static void report(const char *name, int value)
{
    fprintf(out, "%s=%d\n", name, value);
}

__attribute__((constructor)) static void shim_start(void)
{
    if (getenv("VELMORA_SHIM_SRAND"))
        srand(1);
    const char *path = getenv("VELMORA_SHIM_OUT");
    if (!path || !(out = fopen(path, "w")))
        return;
    static const char *const names[] = { "malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign",
                                         "memalign", "valloc", "pvalloc", "rand", "random", "srand",
                                         "drand48", "mrand48" };
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        char key[64];
        snprintf(key, sizeof(key), "lookup_%s", names[i]);
        report(key, in_program(dlsym(RTLD_DEFAULT, names[i])));
    }
    // The addresses this library's own calls are bound to.
    void *(*volatile m)(size_t) = malloc;
    int (*volatile r)(void) = rand;
    report("bound_malloc", in_program((void *)m));
    report("bound_rand", in_program((void *)r));

    // A freed block full of garbage comes back zeroed.
    unsigned char *p = malloc(200);
    memset(p, 0xa5, 200);
    free(p);
    p = m(200);
    int zero = 1;
    for (int i = 0; i < 200; ++i)
        zero &= p[i] == 0;
    free(p);
    report("zero_after_reuse", zero);
    fflush(out);
}
