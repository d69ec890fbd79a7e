#pragma once
// Data-miscompare reports: the block describing the first difference between
// a computed buffer and its golden copy, and dumps of both buffers.
#include "data_type.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Produces the report's description when the report is written, from its two
// opaque arguments and the element index of the first difference.
using DescriptionProducer = std::string (*)(void *arg1, void *arg2, ptrdiff_t element_index);

// Writes the report into the calling thread's stream. offset is the first
// differing byte, -1 when none was found. Does not end the thread.
void log_memcmp_failure(int type, const void *actual, const void *expected, size_t size, ptrdiff_t offset,
                        DescriptionProducer producer, void *arg1, void *arg2);

// The "data-miscompare" block as one Structured record. `size` is the
// length of the buffers when known: elements are never read past it.
void format_data_miscompare_yaml(int type, size_t description_length, const char *description,
                                 const void *actual, const void *expected, ptrdiff_t offset,
                                 size_t size = SIZE_MAX);
// One Preformatted record with a hex dump of the buffer.
void log_data_common(const char *name, const void *data, size_t size, bool from_report);
// Test API: dumps a named buffer when the message and data limits allow.
void log_data(const char *name, const void *data, size_t size);
