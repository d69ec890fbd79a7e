/*
 * Checks the text that the crash report code produces for a set of CPU registers. The tests build
 * a synthetic register array (Registers) and a synthetic extended-state image (Image), pass both
 * with a layout from full_layout to the formatters, and split the text into lines to compare. The
 * image holds a different value in nearly every register part, so text taken from a wrong offset
 * shows up. Its header says which components are present, so tests call set_bv before formatting a
 * full image.
 */
#include "crash_fixture.h"
#include "app_state.h"
#include "diagnostics/crash.h"
#include "diagnostics/register_dump.h"
#include "logging/logging.h"
#include "time_values.h"
#include "shmem.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>


namespace {

// ---------------------------------------------------------------------------
// Register and extended-state text


size_t count_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    size_t n = 0;
    // A line shorter than the prefix does not match, and the result of the comparison is added as
    // 0 or 1.
    for (const std::string &l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Returns the first match as a pointer into the vector, so it is valid only until lines is
// reassigned. The result is null when nothing matches.
const std::string *find_line(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const std::string &l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return &l;
    return nullptr;
}

// A processor with every component the formatter knows, at the usual offsets.
XsaveLayout full_layout()
{
    XsaveLayout l;
    // 0xe7 sets bits 0 to 2 and 5 to 7: x87, SSE, AVX and the three AVX-512 parts. Bits 17 and 18
    // are the AMX configuration and data, and bit 19 is APX.
    l.xcr0 = 0xe7 | (1u << 17) | (1u << 18) | (1u << 19);
    l.offset[2] = 576;
    l.offset[5] = 1088;
    l.offset[6] = 1152;
    l.offset[7] = 1664;
    l.offset[17] = 2752;
    l.offset[18] = 2816;
    // Offsets do not rise with the component number. The sixteen 8-byte APX registers take up 960
    // to 1087 and end exactly where component 5 begins.
    l.offset[19] = 960;
    return l;
}

struct Image {
    // The size is that of the last component's end: tile data starts at 2816 and holds eight tiles
    // of 1024 bytes, and 2816 + 8192 = 11008.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(11008);
    void put64(size_t off, uint64_t v) { memcpy(&bytes[off], &v, 8); }
    void put32(size_t off, uint32_t v) { memcpy(&bytes[off], &v, 4); }
    void put16(size_t off, uint16_t v) { memcpy(&bytes[off], &v, 2); }
    Image()
    {
        // The start of the legacy area: control word at 0, status word at 2 and MXCSR at 24. In
        // the status word 0x3821, bits 11 to 13 give top = 7, and bits 5 and 0 are PE and IE.
        put16(0, 0x37f);
        put16(2, 0x3821);
        put32(24, 0x1f80);
        for (int i = 0; i < 16; ++i) {
            // The number tells where a value came from: the hundreds digit names the component and
            // the rest the register and quadword. Register 5 has 0x5 and 0x105 in its XMM part,
            // 0x205 and 0x305 in the YMM part, and 0x450 to 0x453 above that.
            put64(160 + 16 * i, i);
            put64(168 + 16 * i, 0x100 + i);
            put64(576 + 16 * i, 0x200 + i);             // YMM_Hi128
            put64(584 + 16 * i, 0x300 + i);
            for (int q = 0; q < 4; ++q)                 // ZMM_Hi256
                put64(1152 + 32 * i + 8 * q, 0x400 + 16 * i + q);
            for (int q = 0; q < 8; ++q)                 // Hi16_ZMM
                put64(1664 + 64 * i + 8 * q, 0x500 + 16 * i + q);
            put64(960 + 8 * i, 0x600 + i);              // APX r16..r31
        }
        for (int k = 0; k < 8; ++k)
            put64(1088 + 8 * k, 0x700 + k);
    }
    // Sets the header field at offset 512, right after the legacy area, whose bits name the
    // components saved in the image. It is 0 in a new Image.
    void set_bv(uint64_t bv) { put64(512, bv); }
};

struct Registers {
    uint64_t g[23] = {};
    Registers()
    {
        // The indexes follow the order of the Linux signal context, not the order of the output.
        // The values sit on both sides of a limit: -4096 and 4096 are also printed in decimal,
        // while 4097 and -4097 appear in hex only.
        g[11] = uint64_t(-4096);    // rbx
        g[14] = 4096;               // rcx
        g[12] = 4097;               // rdx
        g[9] = uint64_t(-4097);     // rsi
        g[17] = 0x246;
    }
};

TEST(RegisterDump, GeneralRegistersOnly)
{
    Registers r;
    Image img;
    // Three ways to have no extended state: no image, a size that is neither the 512-byte legacy
    // area nor long enough for the header, and a full header that names no component. What remains
    // is 16 registers, rip and flags.
    for (size_t size : { size_t(0), size_t(540), size_t(576) }) {
        img.set_bv(0);
        std::string text;
        format_register_dump(text, r.g, img.bytes.data(), size, full_layout());
        auto lines = lines_of(text);
        ASSERT_EQ(lines.size(), 18u) << "size " << size << ":\n" << text;
        EXPECT_EQ(lines[0], " rax   = 0x0000000000000000 (0)");
        EXPECT_EQ(lines[1], " rbx   = 0xfffffffffffff000 (-4096)");
        EXPECT_EQ(lines[2], " rcx   = 0x0000000000001000 (4096)");
        EXPECT_EQ(lines[3], " rdx   = 0x0000000000001001");
        EXPECT_EQ(lines[4], " rsi   = 0xffffffffffffefff");
        EXPECT_EQ(lines[8], " r8    = 0x0000000000000000 (0)");
        EXPECT_EQ(lines[15], " r15   = 0x0000000000000000 (0)");
        EXPECT_EQ(lines[16], " rip   = 0x0000000000000000");
        EXPECT_EQ(lines[17], " flags = 0x00000246 [ PF ZF IF ]");
    }
}

// Bits without a name are left out of the brackets but stay in the number: the fixed bit 1, bit
// 21, and bits 12 and 13 in the last row. With no named bit set, the brackets are empty.
TEST(RegisterDump, FlagNames)
{
    const std::pair<uint64_t, const char *> cases[] = {
        { 0x2, " flags = 0x00000002 []" },
        { 0x40202, " flags = 0x00040202 [ IF AC ]" },
        { 0x200002, " flags = 0x00200002 []" },
        { 0x1c0ed5, " flags = 0x001c0ed5 [ CF PF AF ZF SF IF DF OF AC VIF VIP ]" },
        { 0x37fd7, " flags = 0x00037fd7 [ CF PF AF ZF SF TF IF DF OF NT RF VM ]" },
    };
    for (auto [flags, expected] : cases) {
        Registers r;
        r.g[17] = flags;
        std::string text;
        format_gpr_dump(text, r.g);
        EXPECT_EQ(lines_of(text).back(), expected);
    }
}

TEST(RegisterDump, RipSymbol)
{
    std::string text;
    // Uses an address four bytes into a function known to exist, so the symbol lookup has
    // something to find. The name itself is not compared, just the brackets and the offset.
    format_rip_line(text, reinterpret_cast<uintptr_t>(&format_rip_line) + 4);
    EXPECT_NE(text.find(" <"), std::string::npos) << text;
    EXPECT_NE(text.find("+0x4>\n"), std::string::npos) << text;
}

TEST(RegisterDump, FxsaveImage)
{
    Registers r;
    // A separate allocation of exactly 512 bytes, so a read past the legacy area leaves the buffer
    // instead of landing unnoticed in the larger image. This size has no header, and the x87 and
    // SSE lines are printed without one.
    std::vector<uint8_t> exact(512);
    Image img;
    memcpy(exact.data(), img.bytes.data(), 512);
    std::string text;
    format_register_dump(text, r.g, exact.data(), 512, full_layout());
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 18u + 4 + 16) << text;
    EXPECT_EQ(lines[18], " fcw   = 0x37f");
    EXPECT_EQ(lines[19], " fsw   = 0x3821 [ IE PE top=7 ]");
    EXPECT_EQ(lines[20], " ftw   = 0x0");
    EXPECT_EQ(lines[21], " mxcsr = 0x00001f80 [ IM DM ZM OM UM PM RC=nearest ]");
    EXPECT_EQ(lines[22], " xmm0  = 0000000000000100:0000000000000000 ");
    EXPECT_EQ(lines[37], " xmm15 = 000000000000010f:000000000000000f ");
    EXPECT_EQ(count_prefix(lines, " st("), 0u);

    // A non-empty tag word shows the x87 stack.
    uint64_t one = 0x8000000000000000;
    // Builds 1.0 in the first stack entry: mantissa 0x8000000000000000 followed by exponent
    // 0x3fff. Byte 4 is the tag byte, and 0x80 marks one register as in use, which is enough for
    // all eight entries to be printed.
    memcpy(&exact[32], &one, 8);
    exact[40] = 0xff, exact[41] = 0x3f;
    exact[4] = 0x80;
    exact[24 + 1] = 0x7f;    // MXCSR 0x7f80: RC = 3
    text.clear();
    format_xsave_state(text, exact.data(), 512, ~0u, full_layout());
    lines = lines_of(text);
    EXPECT_EQ(count_prefix(lines, " st("), 8u);
    ASSERT_NE(find_line(lines, " st(0) = "), nullptr);
    EXPECT_EQ(find_line(lines, " st(0) = ")->substr(0, 30), " st(0) = 3fff8000000000000000 ");
    ASSERT_NE(find_line(lines, " mxcsr"), nullptr);
    EXPECT_EQ(*find_line(lines, " mxcsr"), " mxcsr = 0x00007f80 [ IM DM ZM OM UM PM RC=truncate ]");
}

TEST(RegisterDump, VectorWidths)
{
    // The bits present decide the register name and width. Bit 2 gives 16 ymm lines; bits 5 to 7
    // give 32 zmm lines and the mask registers. With bit 5 alone the x87 lines are dropped, while
    // the xmm registers and mxcsr are still printed.
    struct Case { uint64_t bv; const char *reg5; size_t vector_lines; size_t k_lines; bool x87; };
    const Case cases[] = {
        { 0x7, " ymm5  = 0000000000000305:0000000000000205 0000000000000105:0000000000000005 ", 16, 0, true },
        { 0xe7, " zmm5  = 0000000000000453:0000000000000452 0000000000000451:0000000000000450 "
                "0000000000000305:0000000000000205 0000000000000105:0000000000000005 ", 32, 8, true },
        { 0x20, " xmm5  = 0000000000000105:0000000000000005 ", 16, 8, false },
    };
    for (const Case &c : cases) {
        Registers r;
        Image img;
        img.set_bv(c.bv);
        std::string text;
        format_register_dump(text, r.g, img.bytes.data(), img.bytes.size(), full_layout());
        auto lines = lines_of(text);
        // The first nine characters are the name and the equals sign, as in " ymm5  = ". The first
        // four, used for the count below, match every register of that width.
        const std::string *line = find_line(lines, std::string(c.reg5).substr(0, 9));
        ASSERT_NE(line, nullptr) << text;
        EXPECT_EQ(*line, c.reg5);
        EXPECT_EQ(count_prefix(lines, " mxcsr = "), 1u);
        EXPECT_EQ(count_prefix(lines, std::string(c.reg5).substr(0, 4)), c.vector_lines);
        EXPECT_EQ(count_prefix(lines, "    k"), c.k_lines);
        EXPECT_EQ(count_prefix(lines, " fcw"), c.x87 ? 1u : 0u);
        if (c.vector_lines == 32) {
            // Registers 16 to 31 come whole from one component, so all eight quadwords of zmm31
            // are in the 0x5f0 group instead of being pieced together from three places.
            EXPECT_EQ(*find_line(lines, " zmm31 = "),
                      " zmm31 = 00000000000005f7:00000000000005f6 00000000000005f5:00000000000005f4 "
                      "00000000000005f3:00000000000005f2 00000000000005f1:00000000000005f0 ");
            EXPECT_EQ(*find_line(lines, "    k7"), "    k7 = 0x0000000000000707");
        }
    }
}

TEST(RegisterDump, ComponentsOutsideXcr0AreSuppressed)
{
    Registers r;
    Image img;
    // Bit 19 is set in the image but missing from xcr0. That one bit suppresses the whole extended
    // dump, including the x87, SSE and AVX parts that xcr0 does allow.
    img.set_bv(0x80007);
    XsaveLayout layout = full_layout();
    layout.xcr0 = 0x7;
    std::string text;
    format_register_dump(text, r.g, img.bytes.data(), img.bytes.size(), layout);
    EXPECT_EQ(lines_of(text).size(), 18u) << text;
    text.clear();
    format_xsave_state(text, img.bytes.data(), img.bytes.size(), ~0u, layout);
    EXPECT_EQ(text, "");
    EXPECT_EQ(format_xsave_state_cstr(img.bytes.data(), 540, ~0u), nullptr);
}

TEST(RegisterDump, ApxRegisters)
{
    Registers r;
    Image img;
    img.set_bv(0x80003);
    std::string text;
    format_register_dump(text, r.g, img.bytes.data(), img.bytes.size(), full_layout());
    auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 34u) << text;
    EXPECT_EQ(lines[15], " r15   = 0x0000000000000000 (0)");
    EXPECT_EQ(lines[16], " r16   = 0x0000000000000600 (1536)");
    EXPECT_EQ(lines[31], " r31   = 0x000000000000060f (1551)");
    EXPECT_EQ(lines[32].substr(0, 9), " rip   = ");
    // The general register part has already printed these lines between r15 and rip, so the
    // extended part that follows must not repeat them.
    EXPECT_EQ(count_prefix(lines, " r16"), 1u);

    // Through the extended-state entry point the APX lines come first.
    text.clear();
    format_xsave_state(text, img.bytes.data(), img.bytes.size(), ~0u, full_layout());
    EXPECT_EQ(text.substr(0, 35), " r16   = 0x0000000000000600 (1536)\n");
}

TEST(RegisterDump, AmxTiles)
{
    Registers r;
    Image img;
    img.set_bv(0x60003);
    // In the configuration, byte 0 is the palette and byte 1 the start row. The row widths are
    // 16-bit values from offset 16 and the row counts are bytes from offset 48. In the data, a
    // tile takes 1024 bytes and a row 64, so row 1 of tile 0 is at data + 64.
    size_t cfg = 2752, data = 2816;
    img.bytes[cfg] = 1;
    img.bytes[cfg + 1] = 3;
    img.put16(cfg + 16 + 0, 2), img.bytes[cfg + 48 + 0] = 2;     // tile 0: 2 rows of 2 bytes
    img.put16(cfg + 16 + 2, 0), img.bytes[cfg + 48 + 1] = 2;     // tile 1: 2 rows, no columns
    img.put16(cfg + 16 + 6, 64), img.bytes[cfg + 48 + 3] = 0;    // tile 3: no rows
    img.put16(cfg + 16 + 8, 100), img.bytes[cfg + 48 + 4] = 40;  // tile 4: beyond palette 1's limits
    img.put16(cfg + 16 + 30, 7), img.bytes[cfg + 48 + 15] = 9;
    const uint8_t t0[] = { 1, 2 }, t0r1[] = { 3, 4 };
    memcpy(&img.bytes[data], t0, 2);
    memcpy(&img.bytes[data + 64], t0r1, 2);

    std::string text;
    format_register_dump(text, r.g, img.bytes.data(), img.bytes.size(), full_layout());
    auto lines = lines_of(text);
    ASSERT_NE(find_line(lines, " xtilecfg"), nullptr) << text;
    EXPECT_EQ(*find_line(lines, " xtilecfg"), " xtilecfg = palette: 1, start_row: 3");
    EXPECT_EQ(count_prefix(lines, "            tile"), 16u);
    EXPECT_EQ(*find_line(lines, "            tile0 "), "            tile0  { colsb: 2, rows: 2 }");
    EXPECT_EQ(*find_line(lines, "            tile15"), "            tile15 { colsb: 7, rows: 9 }");
    EXPECT_NE(text.find(" tmm0  =  0: { 01 02 }\n          1: { 03 04 }\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" tmm1  =  0: { }\n          1: { }\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" tmm3  = <0 rows>\n"), std::string::npos) << text;
    // Tile 4 is cut to 16 rows of 64 bytes: it never reads into tile 5.
    const std::string *row15 = find_line(lines, "         15: {");
    ASSERT_NE(row15, nullptr);
    // Each byte prints as a space and two digits, and the line closes with a space and a brace: 64
    // * 3 + 2 characters after the opening brace.
    EXPECT_EQ(row15->size(), std::string("         15: {").size() + 64 * 3 + 2);
    EXPECT_EQ(count_prefix(lines, "         16: {"), 0u);
    // The configuration lists 16 tiles but palette 1 has eight, so tile 15 appears above with its
    // sizes and has no data lines.
    EXPECT_EQ(count_prefix(lines, " tmm"), 8u);

    // Another palette: configuration only.
    img.bytes[cfg] = 2;
    text.clear();
    format_register_dump(text, r.g, img.bytes.data(), img.bytes.size(), full_layout());
    lines = lines_of(text);
    EXPECT_EQ(count_prefix(lines, " xtilecfg = palette: 2"), 1u);
    EXPECT_EQ(count_prefix(lines, "            tile"), 16u);
    EXPECT_EQ(count_prefix(lines, " tmm"), 0u);

    // An image too short for the tile data it names prints no tile data.
    img.bytes[cfg] = 1;
    text.clear();
    // 4000 bytes contain the configuration, which ends at 2816, but not the 8192 bytes of tile
    // data after it. The configuration is still printed.
    format_register_dump(text, r.g, img.bytes.data(), 4000, full_layout());
    EXPECT_EQ(count_prefix(lines_of(text), " tmm"), 0u);
    EXPECT_EQ(count_prefix(lines_of(text), " xtilecfg"), 1u);
}

// The heading goes in front of text that is already there, and an empty text stays empty, so a
// dump that produced nothing gets no heading.
TEST(RegisterDump, Heading)
{
    std::string empty;
    add_registers_heading(empty);
    EXPECT_EQ(empty, "");
    std::string x = "x";
    add_registers_heading(x);
    EXPECT_EQ(x, "Registers:\nx");
    Registers r;
    // The C string version returns heap memory that the caller releases with free.
    char *p = format_gpr_dump_cstr(r.g);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strncmp(p, " rax   = ", 9), 0);
    free(p);
}

} // namespace
