// Data-miscompare reports and data dumps, as records in a real thread stream.
#include "logging/miscompare.h"
#include "logging_fixture.h"
#include "test_api.h"
#include "test_run_fixture.h"
#include "platform/platform.h"

#include <cstring>
#include <map>
#include <sys/mman.h>

namespace {
// Holds the index last passed to index_producer, so tests can check both the element computed from
// a byte offset and whether the producer ran.
ptrdiff_t last_index;
// A description callback: the first pointer is the text to return, and null gives an empty
// description.
std::string index_producer(void *text, void *, ptrdiff_t index)
{
    last_index = index;
    return text ? static_cast<const char *>(text) : "";
}

int hook_calls;
void count_hook(void *) { ++hook_calls; }

std::string address_text(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

// The "physical:" line when the frame number can be read, else nothing.
std::string physical_line(const void *p)
{
    // A result of 0 means that the frame number could not be read, in which case the report has no
    // such line either. The width of 12 includes the 0x, so 0x1234000 prints as 0x0001234000.
    uint64_t phys = virt_to_phys(p);
    if (!phys)
        return {};
    char buf[64];
    snprintf(buf, sizeof(buf), "physical:    '%#012lx'\n", static_cast<unsigned long>(phys));
    return buf;
}

// The key lines of a block, after its two header lines.
std::map<std::string, std::string> block_keys(const std::string &body)
{
    // Splits a report into key and value so that a test can check single fields. The body must
    // contain the blank line after "data-miscompare:", since parsing starts behind it. A line
    // "type:        float" becomes "type" and "float"; quotes stay part of the value.
    std::map<std::string, std::string> out;
    size_t pos = body.find("\n\n");
    std::string_view rest = std::string_view(body).substr(pos + 2);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        size_t colon = line.find(':');
        // Lines indented by two spaces are the text under "details:" and may contain colons of
        // their own, so they are not taken for keys.
        if (line.substr(0, 2) != "  " && colon != std::string_view::npos) {
            size_t v = line.find_first_not_of(' ', colon + 1);
            out[std::string(line.substr(0, colon))] = v == std::string_view::npos ? "" : std::string(line.substr(v));
        }
        // The last line of a block has no newline, so the loop has to end here after handling it.
        if (nl == std::string_view::npos)
            break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}
} // namespace

class MiscompareTest : public StreamBlockTest {
protected:
    // The base class goes first because it sets up app and the thread records used here. The value
    // -100 means that the producer was not called; -1 would not do, as it is a real argument when
    // no difference is located.
    void SetUp() override
    {
        StreamBlockTest::SetUp();
        thread_num = 0;
        hook_calls = 0;
        last_index = -100;
        app->first_error_hook = count_hook;
    }
};

// The whole report for a float buffer: block, then both dumps.
TEST_F(MiscompareTest, FloatReportInYaml)
{
    // 2.0f is stored as 00 00 00 40. Setting byte 6, which is byte 2 of the second element, to 1
    // gives 0x40010000, or 0x1.02p+1. The offset line is therefore [ 4, 2 ], the element index 6 /
    // 4 = 1, and the mask the XOR of both values.
    float actual[2] = { 1.0f, 2.0f }, expected[2] = { 1.0f, 2.0f };
    reinterpret_cast<unsigned char *>(expected)[6] = 1;
    log_memcmp_failure(FloatData, actual, expected, sizeof(actual), 6, index_producer,
                       const_cast<char *>("second element"), nullptr);
    EXPECT_EQ(last_index, 1);
    EXPECT_GT(rec(0)->failure_time, 0);
    EXPECT_EQ(hook_calls, 1);
    // Both buffers count towards the data budget: 2 * 8 bytes.
    EXPECT_EQ(rec(0)->data_bytes_logged, 16);

    std::vector<CopiedRecord> r = records(0);
    ASSERT_EQ(r.size(), 3u);
    // The address is that of the differing byte, actual + 6, and not the start of its element.
    std::string block = "data-miscompare:\n\n"
                        "description: 'second element'\n"
                        "type:        float\n"
                        "offset:      [ 4, 2 ]\n"
                        "address:     '" + address_text(reinterpret_cast<char *>(actual) + 6) + "'\n" +
                        physical_line(reinterpret_cast<char *>(actual) + 6) +
                        "actual:      '0x40000000 (0x1p+1)'\n"
                        "expected:    '0x40010000 (0x1.02p+1)'\n"
                        "mask:        '0x00010000'";
    EXPECT_EQ(r[0], (CopiedRecord{ Structured, LogLevelError, block }));
    EXPECT_EQ(r[1], (CopiedRecord{ Preformatted, LogLevelInfo,
                                   "       actual data:\n        00 00 80 3f  00 00 00 40\n" }));
    EXPECT_EQ(r[2], (CopiedRecord{ Preformatted, LogLevelInfo,
                                   "       expected data:\n        00 00 80 3f  00 00 01 40\n" }));
    EXPECT_EQ(rec(0)->messages_logged, 3);
}

// Element start, producer index and element width for every kind of code.
TEST_F(MiscompareTest, ElementPlacementByType)
{
    struct Case {
        int type;
        ptrdiff_t offset;
        ptrdiff_t index;
        const char *name;
        const char *offset_line;
        size_t hex_digits;
    } cases[] = {
        { FloatData, 6, 1, "float", "[ 4, 2 ]", 8 },
        { Float64xData, 37, 2, "_Float64x", "[ 32, 5 ]", 20 },
        { BFloat16Data, 5, 2, "_BFloat16", "[ 4, 1 ]", 4 },
        { HFloat8Data, 5, 5, "HFloat8", "[ 5, 0 ]", 2 },
        { BFloat8Data, 7, 7, "BFloat8", "[ 7, 0 ]", 2 },
        { UInt8Data, 9, 9, "uint8_t", "[ 9, 0 ]", 2 },
        { UInt16Data, 9, 4, "uint16_t", "[ 8, 1 ]", 4 },
        { UInt64Data, 23, 2, "uint64_t", "[ 16, 7 ]", 16 },
        { UInt128Data, 40, 2, "uint128_t", "[ 32, 8 ]", 32 },
        { Float16Data, 3, 1, "_Float16", "[ 2, 1 ]", 4 },
        { DoubleData, 8, 1, "double", "[ 8, 0 ]", 16 },
        { Float128Data, 17, 1, "_Float128", "[ 16, 1 ]", 32 },
        { Int8Data, 2, 2, "int8_t", "[ 2, 0 ]", 2 },
        { Int16Data, 2, 1, "int16_t", "[ 2, 0 ]", 4 },
        { Int32Data, 13, 3, "int32_t", "[ 12, 1 ]", 8 },
        { Int64Data, 15, 1, "int64_t", "[ 8, 7 ]", 16 },
        { Int128Data, 20, 1, "int128_t", "[ 16, 4 ]", 32 },
        // Unknown codes show one byte, but the index uses the general rule.
        { 2, 5, 1, "uint8_t", "[ 5, 0 ]", 2 },
        { 0x45, 13, 2, "uint8_t", "[ 13, 0 ]", 2 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        truncate_thread_log(rec(0));
        rec(0)->data_bytes_logged = 0;
        unsigned char actual[64] = {}, expected[64] = {};
        // Everything else is zero, so the only non-zero byte in the mask marks where the report
        // believes the difference to be.
        expected[c.offset] = 0x80;
        log_memcmp_failure(c.type, actual, expected, sizeof(actual), c.offset, index_producer, nullptr, nullptr);
        EXPECT_EQ(last_index, c.index);
        std::vector<CopiedRecord> r = records(0);
        ASSERT_EQ(r.size(), 3u);
        auto keys = block_keys(r[0].body);
        EXPECT_EQ(keys["type"], c.name);
        EXPECT_EQ(keys["offset"], c.offset_line);
        std::string mask = keys["mask"];
        ASSERT_EQ(mask.size(), c.hex_digits + 4) << mask;       // quotes and 0x
        // The differing byte sits where the offset line says, most significant first.
        size_t within = size_t(c.offset) % 16 % (c.hex_digits / 2 ? c.hex_digits / 2 : 1);
        // A _Float64x has 10 bytes of value but takes 16 in memory. Offset 37 therefore belongs to
        // the element at 32, and 5 is the byte within it.
        if (c.type == Float64xData)
            within = 5;
        EXPECT_EQ(mask.substr(3 + c.hex_digits - 2 * within - 2, 2), "80") << mask;
        EXPECT_EQ(keys["address"], "'" + address_text(actual + c.offset) + "'");
        // Only the start is compared, because some types add a decoded value in parentheses after
        // the hex digits.
        EXPECT_EQ(keys["actual"].substr(0, c.hex_digits + 3), "'0x" + std::string(c.hex_digits, '0'));
    }
}

// The first line of the description goes into the quoted field and the others go under "details:",
// indented by two spaces. Newlines at the end are dropped, so the body ends with the d of "third".
TEST_F(MiscompareTest, DescriptionQuotingAndDetails)
{
    unsigned char a[4] = { 1 }, e[4] = { 2 };
    log_memcmp_failure(UInt8Data, a, e, 4, 0, index_producer, const_cast<char *>("first\nsecond\nthird\n\n"),
                       nullptr);
    std::string body = records(0)[0].body;
    EXPECT_NE(body.find("description: 'first'\n"), std::string::npos) << body;
    EXPECT_NE(body.find("actual:      '0x01 (1)'\nexpected:    '0x02 (2)'\nmask:        '0x03'\n"
                        "details:\n  second\n  third"), std::string::npos) << body;
    EXPECT_EQ(body.back(), 'd');

    truncate_thread_log(rec(0));
    // A quote inside a single-quoted YAML string is written twice, and the escape byte becomes
    // '?'. With just one line of text there is no "details" key.
    log_memcmp_failure(UInt8Data, a, e, 4, 0, index_producer, const_cast<char *>("it's \x1b[31m"), nullptr);
    body = records(0)[0].body;
    EXPECT_NE(body.find("description: 'it''s ?[31m'\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("details"), std::string::npos);

    truncate_thread_log(rec(0));
    // A null producer is allowed and gives an empty description.
    log_memcmp_failure(UInt8Data, a, e, 4, 0, nullptr, nullptr, nullptr);
    body = records(0)[0].body;
    EXPECT_NE(body.find("description: ''\ntype:        uint8_t\n"), std::string::npos) << body;
}

// An offset of -1 means that the buffers compared unequal but no differing byte was found. The
// failure is still marked and the hook still fires, but the address falls back to the start of the
// buffer, nothing is dumped and the data budget stays untouched.
TEST_F(MiscompareTest, NoDifferenceLocated)
{
    int a[4] = {}, e[4] = {};
    log_memcmp_failure(Int32Data, a, e, sizeof(a), -1, index_producer, const_cast<char *>("d"), nullptr);
    EXPECT_EQ(last_index, -1);
    EXPECT_EQ(hook_calls, 1);
    EXPECT_GT(rec(0)->failure_time, 0);
    EXPECT_EQ(rec(0)->data_bytes_logged, 0);
    std::vector<CopiedRecord> r = records(0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (CopiedRecord{ Structured, LogLevelError,
                                   "data-miscompare:\n\ndescription: 'd'\ntype:        int32_t\n"
                                   "offset:      null\naddress:     '" + address_text(a) + "'\n" + physical_line(a) +
                                   "actual:      null\nexpected:    null\nmask:        null\n"
                                   "remark:      'memcmp_offset() could not locate difference'" }));
}

TEST_F(MiscompareTest, NoOutputWritesNothingButRecordsTheFailure)
{
    shmem()->settings.output_format = OutputFormatNone;
    unsigned char a[4] = {}, e[4] = { 1 };
    log_memcmp_failure(UInt8Data, a, e, 4, 0, index_producer, nullptr, nullptr);
    log_data("x", a, 4);
    EXPECT_GT(rec(0)->failure_time, 0);
    // Without output the hook does not fire either; failure_time is the only trace of the
    // miscompare.
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(last_index, -100) << "the description is not even produced";
    EXPECT_EQ(rec(0)->messages_logged, 0);
    EXPECT_EQ(file_bytes(rec(0)->log_fd), "");
}

// The report is written past the message limit; log_data is not.
TEST_F(MiscompareTest, MessageLimitAppliesOnlyToLogData)
{
    rec(0)->messages_logged = shmem()->settings.max_messages;
    unsigned char a[4] = {}, e[4] = { 1 };
    log_data("x", a, 4);
    // A dump refused by the message limit does not use up data budget. The miscompare report below
    // still writes its block and both dumps.
    EXPECT_EQ(rec(0)->data_bytes_logged, 0);
    log_memcmp_failure(UInt8Data, a, e, 4, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(records(0).size(), 3u);
}

// Window placement against the data budget, in the TAP titles.
TEST_F(MiscompareTest, DumpWindows)
{
    struct Case {
        size_t size;
        ptrdiff_t offset;
        uint32_t budget;
        int32_t already_logged;
        size_t start, length;
    } cases[] = {
        { 64, 10, 128, 0, 0, 64 },          // exactly the budget: whole buffers
        { 65, 10, 128, 0, 0, 64 },
        { 1000, 10, 128, 0, 0, 64 },
        { 1000, 63, 128, 0, 0, 64 },
        { 1000, 64, 128, 0, 32, 64 },
        { 1000, 500, 128, 0, 468, 64 },
        { 1000, 936, 128, 0, 936, 64 },
        { 1000, 990, 128, 0, 936, 64 },
        { 1000, 500, 128, 100, 493, 14 },   // 28 bytes left
        { 1000, 500, 128, 128, 500, 0 },    // nothing left: titles only
        { 1000, 500, 128, 5000, 500, 0 },
        { 1000, 999, UINT32_MAX, 0, 0, 1000 },
        { 1000, 999, 0, 0, 999, 0 },
    };
    shmem()->settings.output_format = OutputFormatTap;
    std::vector<unsigned char> a(1000), e(1000);
    // Both buffers are equal: the report takes the offset it is given and does not look for a
    // difference itself. The step of 7 gives 256 different values before repeating, so the first
    // dumped byte shows where the window starts: byte 468 is 0xcc.
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = e[i] = uint8_t(i * 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.offset << ", budget " << c.budget
                                        << " after " << c.already_logged);
        truncate_thread_log(rec(0));
        shmem()->settings.max_logdata = c.budget;
        rec(0)->data_bytes_logged = c.already_logged;
        log_memcmp_failure(UInt8Data, a.data(), e.data(), c.size, c.offset, nullptr, nullptr, nullptr);
        std::vector<CopiedRecord> r = records(0);
        ASSERT_EQ(r.size(), 3u);
        for (int i = 1; i <= 2; ++i) {
            // The title names the last byte, not the end, so an empty window at 500 reads "Bytes
            // 500..499".
            std::string title = "     data(Bytes " + std::to_string(c.start) + ".." +
                std::to_string(ptrdiff_t(c.start + c.length) - 1) + (i == 1 ? " of actual)" : " of expected)");
            const std::string &body = r[i].body;
            EXPECT_EQ(body.substr(0, body.find('\n')), title);
            // Every dumped byte, and nothing more.
            size_t bytes = 0;
            // Counts a space followed by two hex digits and then a space, a newline or the end.
            // Without the check on what follows, the "da" of "data" and the "ac" of "actual" in
            // the title would count as bytes.
            for (size_t p = 0; (p = body.find(' ', p)) != std::string::npos; ++p)
                if (p + 3 <= body.size() && isxdigit(body[p + 1]) && isxdigit(body[p + 2]) &&
                    (p + 3 == body.size() || body[p + 3] == ' ' || body[p + 3] == '\n') && body[p - 1] != '.')
                    ++bytes;
            EXPECT_EQ(bytes, c.length) << body;
            if (c.length) {
                char first[8];
                snprintf(first, sizeof(first), " %02x", a[c.start]);
                // The 6 skips the newline after the title and five spaces of indentation; the byte
                // itself begins with its own space.
                EXPECT_EQ(body.substr(title.size() + 6, 3), first) << body;
            }
        }
        // The counter grows by the full size of both buffers, not by what was dumped: 100 used
        // plus a 1000-byte report makes 2100. After a large report no budget is left for later
        // dumps.
        EXPECT_EQ(uint32_t(rec(0)->data_bytes_logged), uint32_t(c.already_logged) + 2 * c.size);
    }
}

TEST_F(MiscompareTest, DumpLayouts)
{
    unsigned char a[40], e[40];
    for (int i = 0; i < 40; ++i)
        a[i] = e[i] = uint8_t(i);
    e[33] = 0xff;
    std::string bytes0_31;
    // Bytes have a space in front, with one more after every 4 and two more after 16. A line holds
    // 32 bytes, so bytes 32 to 39 go on the next one.
    for (int i = 0; i < 32; ++i)
        bytes0_31 += (i == 0 ? "" : i % 16 == 0 ? "  " : i % 4 == 0 ? " " : "") + format_string(" %02x", i);

    shmem()->settings.output_format = OutputFormatKeyValue;
    // The key-value format puts title and bytes on one line without any grouping.
    log_memcmp_failure(UInt8Data, a, e, 40, 33, nullptr, nullptr, nullptr);
    std::string kv = "     data(Bytes 0..39 of actual)";
    for (int i = 0; i < 40; ++i)
        kv += format_string(" %02x", i);
    EXPECT_EQ(records(0)[1].body, kv + "\n");

    truncate_thread_log(rec(0));
    // Each report here adds 80 bytes to the counter, so it is cleared to keep the next window from
    // shrinking.
    rec(0)->data_bytes_logged = 0;
    shmem()->settings.output_format = OutputFormatTap;
    log_memcmp_failure(UInt8Data, a, e, 40, 33, nullptr, nullptr, nullptr);
    EXPECT_EQ(records(0)[2].body, "     data(Bytes 0..39 of expected)\n     " + bytes0_31 +
                                      "\n      20 ff 22 23  24 25 26 27\n");

    truncate_thread_log(rec(0));
    rec(0)->data_bytes_logged = 0;
    shmem()->settings.output_format = OutputFormatYaml;
    // The YAML indent moves the title and the data rows alike: the title has 7 spaces without it
    // and 9 here.
    shmem()->settings.output_yaml_indent = 2;
    log_memcmp_failure(UInt8Data, a, e, 40, 33, nullptr, nullptr, nullptr);
    EXPECT_EQ(records(0)[1].body, "         actual data:\n         " + bytes0_31 +
                                      "\n          20 21 22 23  24 25 26 27\n");
}

TEST_F(MiscompareTest, LogDataLayoutsAndBudget)
{
    unsigned char data[200];
    for (int i = 0; i < 200; ++i)
        data[i] = uint8_t(i);

    shmem()->settings.output_yaml_indent = 2;
    log_data("it's", data, 4);
    // An empty buffer still gets its record with the title, just no data rows.
    log_data("empty", data, 0);
    std::vector<CopiedRecord> r = records(0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (CopiedRecord{ Preformatted, LogLevelInfo,
                                   "      - level: info\n        text: 'it''s'\n        data:\n"
                                   "         00 01 02 03\n" }));
    EXPECT_EQ(r[1].body, "      - level: info\n        text: 'empty'\n        data:\n");

    truncate_thread_log(rec(0));
    shmem()->settings.output_format = OutputFormatTap;
    log_data("t", data, 5);
    shmem()->settings.output_format = OutputFormatKeyValue;
    log_data("k", data, 5);
    r = records(0);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].body, "  - >-\n    data(t)\n     00 01 02 03  04\n");
    EXPECT_EQ(r[1].body, "    data(k) 00 01 02 03 04\n");

    // A dump that starts within the budget is whole; the next one is refused.
    truncate_thread_log(rec(0));
    rec(0)->data_bytes_logged = 0;
    log_data("big", data, 200);
    log_data("small", data, 1);
    r = records(0);
    ASSERT_EQ(r.size(), 1u);
    // Each of the 200 bytes takes a space and two digits, and one newline ends the line.
    EXPECT_EQ(r[0].body.size(), std::string("    data(big)").size() + 200 * 3 + 1);
    // 200 + 1: the refused dump is counted as well, unlike one dropped by the message limit.
    EXPECT_EQ(rec(0)->data_bytes_logged, 201);
}

// The counter saturates: a huge buffer cannot wrap it back into the budget.
TEST_F(MiscompareTest, DataCounterSaturates)
{
    unsigned char byte = 0;
    // The field is a signed int32_t but is used as an unsigned count. Adding 0x20 to 0xfffffff0
    // would wrap to 0x10 and look like a nearly unused budget; it must stop at 0xffffffff instead.
    rec(0)->data_bytes_logged = int32_t(0xfffffff0u);
    log_data("x", &byte, 0x20);
    EXPECT_EQ(uint32_t(rec(0)->data_bytes_logged), 0xffffffffu);
    log_data("x", &byte, 1);
    EXPECT_EQ(records(0).size(), 0u);
}

// An element that would run past the end of the buffers is read only up to
// that end (the last page here is followed by an unmapped one).
TEST_F(MiscompareTest, ShortBufferAtPageEnd)
{
    long page = sysconf(_SC_PAGESIZE);
    // Four pages are mapped and the second and fourth are made inaccessible. Each 4-byte buffer
    // ends right at such a page, so reading a full 8-byte element would crash the test.
    auto *map = static_cast<unsigned char *>(
        mmap(nullptr, size_t(page) * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, size_t(page), PROT_NONE), 0);
    ASSERT_EQ(mprotect(map + 3 * page, size_t(page), PROT_NONE), 0);
    unsigned char *a = map + page - 4, *e = map + 3 * page - 4;
    memset(a, 0x11, 4);
    memset(e, 0x11, 4);
    // The bytes 11 11 13 11 read as 0x11131111. The four bytes that the buffer does not have count
    // as zeros in the upper half of the uint64_t.
    e[2] = 0x13;
    log_memcmp_failure(UInt64Data, a, e, 4, 2, nullptr, nullptr, nullptr);
    auto keys = block_keys(records(0)[0].body);
    EXPECT_EQ(keys["offset"], "[ 0, 2 ]");
    EXPECT_EQ(keys["actual"], "'0x0000000011111111'");
    EXPECT_EQ(keys["expected"], "'0x0000000011131111'");
    EXPECT_EQ(keys["mask"], "'0x0000000000020000'");
    munmap(map, size_t(page) * 4);
}

// Buffers beyond 4 GiB: offsets, windows and the counter stay exact.
TEST_F(MiscompareTest, BuffersBeyondFourGigabytes)
{
    const size_t size = size_t(5) << 30;
    // Just beyond 4 GiB: cut to 32 bits it would become 205032707, and the index, the offset line
    // and the window would all be wrong. The element starts at 4500000000 and the difference is
    // its byte 3.
    const ptrdiff_t offset = ptrdiff_t(4500000003);
    // Untouched pages read as zeros and cost nothing.
    void *map = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED)
        GTEST_SKIP() << "no room for 10 GiB of address space";
    auto *a = static_cast<unsigned char *>(map), *e = a + size;
    e[offset] = 0x5a;
    shmem()->settings.output_format = OutputFormatKeyValue;
    log_memcmp_failure(UInt64Data, a, e, size, offset, index_producer, nullptr, nullptr);
    EXPECT_EQ(last_index, offset / 8);
    std::vector<CopiedRecord> r = records(0);
    ASSERT_EQ(r.size(), 3u);
    auto keys = block_keys(r[0].body);
    EXPECT_EQ(keys["offset"], "[ 4500000000, 3 ]");
    EXPECT_EQ(keys["expected"], "'0x000000005a000000'");
    std::string expected_dump = "     data(Bytes 4499999971..4500000034 of expected)";
    // The window starts 32 bytes before the difference, so 5a is at position 32 of the 64 bytes
    // dumped.
    for (int i = 0; i < 64; ++i)
        expected_dump += i == 32 ? " 5a" : " 00";
    EXPECT_EQ(r[2].body, expected_dump + "\n");
    // Twice 5 GiB does not fit in 32 bits, so the counter stops at its maximum.
    EXPECT_EQ(uint32_t(rec(0)->data_bytes_logged), UINT32_MAX);
    munmap(map, 2 * size);
}

// A test whose worker 1 computes one wrong element reports it through the
// test API, in a forked child, into that worker's own stream only.
struct MiscompareRunTest : TestRunFixture {
    // Reads a stream by its descriptor. Each body is copied into a string because the record
    // points into the mapping, which is gone when the function returns; returning true keeps the
    // walk going.
    static std::vector<CopiedRecord> stream_records(int fd)
    {
        std::vector<CopiedRecord> out;
        MappedStream s = map_stream_file(fd);
        for_each_stream_record(s, [&](const StreamRecord &r) {
            out.push_back({ r.type, r.level, std::string(r.body) });
            return true;
        });
        unmap_stream(s);
        return out;
    }
};

TEST_F(MiscompareRunTest, WrongElementInAWorker)
{
    make_block(3);
    TestDescriptor t = {};
    t.id = "fixture_wrong_element";
    t.desired_duration = -1;
    // The lambda captures nothing, as it has to convert to a plain function pointer, so the
    // buffers are made anew in each call.
    t.test_run = [](TestDescriptor *, int thread) -> int {
        double golden[100], computed[100];
        for (int i = 0; i < 100; ++i)
            golden[i] = computed[i] = i * 0.5;
        // The right value is 35.0, or 0x4041800000000000. 35.25 is 0x4041a00000000000, so the two
        // differ in byte 5 of element 70, at offset 70 * 8 + 5 = 565.
        if (thread == 1)
            computed[70] = 35.25;
        if (memcmp(computed, golden, sizeof(golden)) != 0)
            memcmp_fail_report(computed, golden, sizeof(golden), DoubleData, "E> element %d of %s", 70, "z");
        return 0;
    };
    // The run itself returns 0 although a worker fails; the failure shows in that worker's state,
    // its failure time and its stream.
    EXPECT_EQ(run_in_child(&t), 0);
    EXPECT_EQ(worker(0).thread_state, thread_succeeded);
    EXPECT_EQ(worker(1).thread_state, thread_failed);
    EXPECT_GT(worker(1).failure_time, 0);
    EXPECT_EQ(stream_records(worker(0).log_fd).size(), 0u);
    EXPECT_EQ(stream_records(worker(2).log_fd).size(), 0u);

    std::vector<CopiedRecord> r = stream_records(worker(1).log_fd);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].type, Structured);
    EXPECT_EQ(r[0].level, LogLevelError);
    auto keys = block_keys(r[0].body);
    // The formatted message is used as it stands: the "E> " stays in the description and is not
    // taken as a status prefix.
    EXPECT_EQ(keys["description"], "'E> element 70 of z'");
    EXPECT_EQ(keys["type"], "double");
    EXPECT_EQ(keys["offset"], "[ 560, 5 ]");
    EXPECT_EQ(keys["actual"], "'0x4041a00000000000 (0x1.1ap+5)'");
    EXPECT_EQ(keys["expected"], "'0x4041800000000000 (0x1.18p+5)'");
    EXPECT_EQ(keys["mask"], "'0x0000200000000000'");
    // 800-byte buffers in a 128-byte budget: bytes 533..596, the difference
    // a quarter budget in.
    EXPECT_EQ(r[1], (CopiedRecord{ Preformatted, LogLevelInfo,
                                   "       actual data:\n       "
                                   " 80 40 40 00  00 00 00 00  c0 40 40 00  00 00 00 00"
                                   "   00 41 40 00  00 00 00 00  40 41 40 00  00 00 00 00\n       "
                                   " a0 41 40 00  00 00 00 00  c0 41 40 00  00 00 00 00"
                                   "   00 42 40 00  00 00 00 00  40 42 40 00  00 00 00 00\n" }));
    EXPECT_EQ(r[2].body.substr(0, r[2].body.find('\n')), "       expected data:");
    // Both 800-byte buffers are counted in full, although just 64 bytes of each were dumped.
    EXPECT_EQ(worker(1).data_bytes_logged, 1600);
}
