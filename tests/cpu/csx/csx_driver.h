#pragma once
// The Core Sweep (CSX) self-test tests: the file protocol of the maker's
// kernel driver, one sysfs directory per driver instance.
#include "owned_fd.h"
#include "test_descriptor.h"

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

struct CsxTestData {
    const char *sysfs_name;
    char image_id[256];
    char image_version[256];
};

constexpr size_t csx_buffer_size = 256;

int csx_preinit(TestDescriptor *test);
int csx_scan_init(TestDescriptor *test);
int csx_array_bist_init(TestDescriptor *test);
int csx_klmq_init(TestDescriptor *test);
int csx_init(TestDescriptor *test);
int csx_run(TestDescriptor *test, int cpu);

// A descriptor of the instance directory, loading the driver module once
// when the directory is missing; negative on failure (errno set).
int open_csx_dir(const char *path);
// Reads at most 255 bytes, drops the trailing newlines, closes fd; the text
// length, or -1 with an empty text (also, with EOVERFLOW, when the file
// holds more).
int csx_read_fd(OwnedFd fd, char *buffer);
int csx_read_file(int dirfd, const char *name, char *buffer);
// One write of the whole text; errno tells why it failed.
bool csx_write_file(int dirfd, const char *name, const char *text);
bool csx_details_code_is(uint64_t details, unsigned code);
