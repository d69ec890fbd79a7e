// Data-miscompare reports and data dumps. They go into the calling thread's
// stream like any other record; the dumps are bounded by the per-thread data
// budget so that a failure in a large buffer cannot flood the log.
#include "logging/miscompare.h"
#include "logging/log_format.h"
#include "logging/logging.h"
#include "logging/value_format.h"
#include "platform/platform.h"

#include <atomic>
#include <cstring>

namespace {
// Turns a failed buffer comparison into records in the thread's stream. log_memcmp_failure marks
// the thread as failed, asks the producer for a description, writes one Structured YAML block and
// then, if a differing offset is known, a hex dump of each buffer through log_data_common.
// log_data uses the same dump writer for buffers a test names itself. Both charge
// data_bytes_logged through add_data_bytes before dumping: log_data goes by the count before its
// own bytes, and the report cuts its dumps to what was left. The type table supplies the name,
// width and alignment used to cut out the differing element.
struct TypeInfo {
    int code;
    const char *name;
    int value_size;
    int alignment;          // the element start is a multiple of this
};

// The first entry doubles as the fallback of type_info, so it has to stay a one-byte type. No
// value_size may exceed 16, the size of the element copies in format_data_miscompare_yaml.
constexpr TypeInfo type_table[] = {
    { UInt8Data, "uint8_t", 1, 1 },       { UInt16Data, "uint16_t", 2, 2 },
    { UInt32Data, "uint32_t", 4, 4 },     { UInt64Data, "uint64_t", 8, 8 },
    { UInt128Data, "uint128_t", 16, 16 }, { Float16Data, "_Float16", 2, 2 },
    { BFloat16Data, "_BFloat16", 2, 2 },  { FloatData, "float", 4, 4 },
    { DoubleData, "double", 8, 8 },       { Float64xData, "_Float64x", 10, 16 },
    { Float128Data, "_Float128", 16, 16 }, { HFloat8Data, "HFloat8", 1, 1 },
    { BFloat8Data, "BFloat8", 1, 1 },     { Int8Data, "int8_t", 1, 1 },
    { Int16Data, "int16_t", 2, 2 },       { Int32Data, "int32_t", 4, 4 },
    { Int64Data, "int64_t", 8, 8 },       { Int128Data, "int128_t", 16, 16 },
};

// Unknown codes are shown as bytes.
const TypeInfo &type_info(int code)
{
    for (const TypeInfo &t : type_table)
        if (t.code == code)
            return t;
    return type_table[0];
}

// The producer's index follows the general rule even for unknown codes.
ptrdiff_t element_stride(int code)
{
    // The listed codes have fixed strides; for the others the low six bits hold the stride minus
    // one, so low bits of 7 give 8. The result is between 1 and 64, never 0, and
    // log_memcmp_failure divides by it.
    switch (code) {
    case Float64xData: return 16;
    case BFloat16Data: return 2;
    case HFloat8Data:
    case BFloat8Data: return 1;
    }
    return (code & 0x3f) + 1;
}

// Doubles each single quote, the only escape a single-quoted YAML scalar knows: it's becomes
// it''s.
void append_single_quote_escaped(std::string &out, std::string_view text)
{
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
}

// Raises the thread's data counter and returns its value before. The
// counter saturates instead of wrapping, so a huge buffer can never make
// the budget look fresh again.
uint32_t add_data_bytes(uint64_t bytes)
{
    // The field is a plain int32_t whose bits are used as an unsigned count, so totals above
    // INT32_MAX still compare correctly. Relaxed order is enough because the counter guards no
    // other data.
    std::atomic_ref<int32_t> counter(thread_state_for(thread_num)->data_bytes_logged);
    int32_t old = counter.load(std::memory_order_relaxed);
    for (;;) {
        // Added in 64 bits so that the overflow is visible: 0xFFFFFFF0 plus 0x20 is stored as
        // UINT32_MAX, not as 0x10.
        uint64_t sum = uint64_t(uint32_t(old)) + bytes;
        uint32_t next = sum > UINT32_MAX ? UINT32_MAX : uint32_t(sum);
        // A failed exchange reloads old, so the next round adds to the current count.
        if (counter.compare_exchange_weak(old, int32_t(next), std::memory_order_relaxed))
            return uint32_t(old);
    }
}

// Leaves the line out when virt_to_phys gives 0. The width of 12 includes the 0x prefix, so 0x1000
// prints as 0x0000001000.
void append_physical_line(std::string &out, const void *address)
{
    if (uint64_t phys = virt_to_phys(address))
        out += format_string("physical:    '%#012lx'\n", static_cast<unsigned long>(phys));
}
} // namespace

// With the default size of SIZE_MAX nothing is clipped, and both buffers must then hold the whole
// element around offset. A negative offset gives a block with null in place of the values.
void format_data_miscompare_yaml(int type, size_t description_length, const char *description,
                                 const void *actual, const void *expected, ptrdiff_t offset, size_t size)
{
    const TypeInfo &t = type_info(type);
    // Trailing newlines are dropped first, so "sum wrong\n" has no details, while "sum wrong\nlane
    // 3\n" gives the description "sum wrong" and the details "lane 3".
    std::string_view desc(description ? description : "", description ? description_length : 0);
    while (!desc.empty() && desc.back() == '\n')
        desc.remove_suffix(1);
    size_t nl = desc.find('\n');
    std::string_view first = desc.substr(0, nl);
    // npos + 1 wraps to 0, so without the test a one-line description would appear again as its
    // own details.
    std::string_view details = nl == std::string_view::npos ? std::string_view() : desc.substr(nl + 1);

    std::string text = "data-miscompare:\n\ndescription: '";
    append_single_quote_escaped(text, first);
    text += "'\ntype:        ";
    text += t.name;
    text += '\n';

    if (offset < 0) {
        text += format_string("offset:      null\naddress:     '%p'\n", actual);
        append_physical_line(text, actual);
        text += "actual:      null\nexpected:    null\nmask:        null\n"
                "remark:      'memcmp_offset() could not locate difference'";
    } else {
        // Rounds down to the start of the element: offset 13 in a uint64_t buffer gives start 8,
        // and the report shows [ 8, 5 ].
        size_t start = size_t(offset) - size_t(offset) % size_t(t.alignment);
        // Copies of the elements, zero-filled where the buffers end early.
        unsigned char a[16] = {}, e[16] = {}, mask[16];
        size_t n = size_t(t.value_size);
        // With size 10 and start 8, a uint64_t is cut to 2 bytes. Comparing start with size first
        // keeps the subtraction from wrapping.
        if (size != SIZE_MAX)
            n = start < size ? std::min(n, size - start) : 0;
        memcpy(a, static_cast<const unsigned char *>(actual) + start, n);
        memcpy(e, static_cast<const unsigned char *>(expected) + start, n);
        for (int i = 0; i < 16; ++i)
            mask[i] = a[i] ^ e[i];
        // The address is that of the differing byte, not of the element's start.
        const void *where = static_cast<const unsigned char *>(actual) + offset;
        text += format_string("offset:      [ %td, %td ]\naddress:     '%p'\n", ptrdiff_t(start),
                              offset - ptrdiff_t(start), where);
        append_physical_line(text, where);
        text += format_string("actual:      '0x%s'\nexpected:    '0x%s'\nmask:        '0x%s'",
                              format_miscompare_value(t.code, t.value_size, a, true).c_str(),
                              format_miscompare_value(t.code, t.value_size, e, true).c_str(),
                              format_miscompare_value(t.code, t.value_size, mask, false).c_str());
    }

    // The block so far ends without a newline, so this part begins with one. Each detail line is
    // indented to stay inside the block scalar's key.
    if (!details.empty()) {
        text += "\ndetails:\n";
        for (;;) {
            size_t end = details.find('\n');
            text += "  ";
            if (end == std::string_view::npos) {
                text += details;
                break;
            }
            text += details.substr(0, end + 1);
            details.remove_prefix(end + 1);
        }
    }
    // Test-supplied text must not carry control characters into the log.
    make_printable(text);
    write_stream_record(thread_num, Structured, LogLevelError, text.size(), text.data());
}

void log_data_common(const char *name, const void *data, size_t size, bool from_report)
{
    if (!output_enabled())
        return;
    std::string safe_name = name ? name : "";
    make_printable(safe_name);

    DataDumpLayout layout = log_format().data_dump_layout(safe_name, from_report);
    std::string &text = layout.head;
    const std::string &indent = layout.line_indent;

    static const char digits[] = "0123456789abcdef";
    const auto *bytes = static_cast<const unsigned char *>(data);
    // Three characters per byte, a newline and indent per 32 bytes, and room for the group gaps;
    // only an estimate to avoid repeated growth.
    text.reserve(text.size() + size * 3 + size / 32 * (indent.size() + 1) + size / 4 + 1);
    for (size_t i = 0; i < size; ++i) {
        // Wrapped dumps have 32 bytes a line. Each byte brings its own leading space, so groups of
        // four stand two spaces apart and the halves of a line three. At i = 0 the first branch
        // also runs and puts the data on a line below the head.
        if (layout.wrapped) {
            if (i % 32 == 0) {
                text += '\n';
                text += indent;
            } else if (i % 16 == 0) {
                text += "  ";
            } else if (i % 4 == 0) {
                text += ' ';
            }
        }
        text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    text += '\n';
    write_stream_record(thread_num, Preformatted, LogLevelInfo, text.size(), text.data());
}

// With max_logdata at 1000 and 900 bytes counted, a 4000-byte dump is written whole and raises the
// count to 4900; later dumps are dropped.
void log_data(const char *name, const void *data, size_t size)
{
    if (!output_enabled())
        return;
    const PerThreadState *r = thread_state_for(thread_num);
    // Once the message limit is reached, the dump is refused without being charged to the data
    // budget.
    if (std::atomic_ref<const int32_t>(r->messages_logged).load(std::memory_order_relaxed)
            >= app->shmem->settings.max_messages)
        return;
    // A dump that starts within the budget is written whole.
    if (add_data_bytes(size) <= app->shmem->settings.max_logdata)
        log_data_common(name, data, size, false);
}

void log_memcmp_failure(int type, const void *actual, const void *expected, size_t size, ptrdiff_t offset,
                        DescriptionProducer producer, void *arg1, void *arg2)
{
    // Marked before the output check, so the failure counts even when nothing is logged.
    record_first_failure(thread_num);
    if (!output_enabled())
        return;

    std::string description;
    // The producer gets an element index: byte 20 with a stride of 4 is element 5. A negative
    // offset is passed on undivided, since -1 / 4 is 0 and would name the first element.
    if (producer)
        description = producer(arg1, arg2, offset < 0 ? offset : offset / element_stride(type));
    format_data_miscompare_yaml(type, description.size(), description.data(), actual, expected, offset, size);
    if (offset < 0) {
        fire_first_error_hook();
        return;
    }

    // Both buffers are charged at full size even if the dumps below are shortened, so one
    // oversized report uses up the thread's remaining budget.
    uint64_t both = uint64_t(size) * 2;
    uint32_t old = add_data_bytes(both);
    uint64_t max = app->shmem->settings.max_logdata;
    uint64_t remaining = old > max ? 0 : max - old;
    uint64_t start = 0, length = size;
    // Each buffer gets half of what is left, as a window around the difference. With size 1000 and
    // 400 bytes left the window is 200 long: offset 50 gives start 0, offset 500 gives 400 and
    // offset 900 gives 800. Here half is below size, so size - half cannot wrap.
    if (remaining < both) {
        uint64_t half = remaining / 2, quarter = remaining / 4;
        length = half;
        if (uint64_t(offset) < half)
            start = 0;
        else if (uint64_t(offset) >= size - half)
            start = size - half;
        else
            start = uint64_t(offset) - quarter;
    }

    static const char *const words[] = { "actual", "expected" };
    const void *buffers[] = { actual, expected };
    for (int i = 0; i < 2; ++i) {
        // The end in the title is inclusive: start 400 and length 200 are passed as 400 and 599.
        std::string title = log_format().miscompare_dump_name(words[i], ptrdiff_t(start),
                                                               ptrdiff_t(start + length) - 1);
        log_data_common(title.c_str(), static_cast<const unsigned char *>(buffers[i]) + start, length, true);
    }
    // The hook runs after the report and both dumps have been handed to the stream.
    fire_first_error_hook();
}
