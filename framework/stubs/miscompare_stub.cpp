// Stand-in for the data-miscompare report until it is built: one error
// message, so that a miscompare is never lost.
#include "logging/miscompare.h"
#include "logging/logging.h"

static ptrdiff_t element_stride(int type)
{
    switch (type) {
    case 73: return 16;
    case 66: return 2;
    case 80:
    case 81: return 1;
    }
    return (type & 0x3f) + 1;
}

void log_memcmp_failure(int type, const void *actual, const void *, size_t size, ptrdiff_t offset,
                        DescriptionProducer producer, void *arg1, void *arg2)
{
    record_first_failure(thread_num);
    std::string description;
    if (producer)
        description = producer(arg1, arg2, offset < 0 ? offset : offset / element_stride(type));
    log_message(thread_num, "E> Data mismatch (type %d) in %zu bytes at %p, offset %td: %s",
                type, size, actual, offset, description.c_str());
    fire_first_error_hook();
}
