#pragma once
// Data-miscompare reports: the block describing the first difference between
// a computed buffer and its golden copy, and dumps of both buffers.
#include <cstddef>
#include <string>

// Produces the report's description when the report is written, from its two
// opaque arguments and the element index of the first difference.
using DescriptionProducer = std::string (*)(void *arg1, void *arg2, ptrdiff_t element_index);

// Writes the report into the calling thread's stream. offset is the first
// differing byte, -1 when none was found. Does not end the thread.
void log_memcmp_failure(int type, const void *actual, const void *expected, size_t size, ptrdiff_t offset,
                        DescriptionProducer producer, void *arg1, void *arg2);
