/*
 * Tests crash and hang reporting, from name lookups up to real child processes that crash. The
 * early tests format made-up register images and compare the text line by line. The fixture tests
 * swap the global app for a fresh one with two slices of two threads, whose shared block and logs
 * serve parent and children. A crashing child sends a context dump over a socket pair and waits;
 * the parent receives it, logs the report and releases the child. The tests then read the logs,
 * where n means a worker and ~n the main thread of slice n.
 */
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
// Code and trap names

struct NameCase { int signal; int code; const char *name; };
TEST(CrashNames, SignalCodes)
{
    const NameCase cases[] = {
        { 0, 0, "SI_USER" }, { 0, 128, "SI_KERNEL" }, { 0, -1, "SI_QUEUE" }, { 0, -2, "SI_TIMER" },
        { 0, -3, "SI_MESGQ" }, { 0, -4, "SI_ASYNCIO" }, { 0, -5, "SI_SIGIO" }, { 0, -6, "??" },
        { 0, -7, "SI_DETHREAD" }, { 0, 1, "??" },
        { SIGILL, 1, "ILL_ILLOPC" }, { SIGILL, 9, "ILL_BADIADDR" }, { SIGILL, 10, "??" },
        { SIGTRAP, 1, "TRAP_BRKPT" }, { SIGTRAP, 5, "TRAP_UNK" }, { SIGTRAP, 128, "SI_KERNEL" },
        { SIGBUS, 2, "BUS_ADRERR" }, { SIGBUS, 4, "BUS_MCEERR_AR" }, { SIGBUS, 5, "BUS_MCEERR_AO" },
        { SIGFPE, 1, "FPE_INTDIV" }, { SIGFPE, 8, "FPE_FLTSUB" }, { SIGFPE, 9, "??" }, { SIGFPE, 13, "??" },
        { SIGFPE, 14, "FPE_FLTUNK" }, { SIGFPE, 15, "FPE_CONDTRAP" }, { SIGFPE, -6, "??" },
        { SIGSEGV, 1, "SEGV_MAPERR" }, { SIGSEGV, 2, "SEGV_ACCERR" }, { SIGSEGV, 4, "SEGV_PKUERR" },
        { SIGSEGV, 5, "??" }, { SIGSEGV, 10, "SEGV_CPERR" }, { SIGSEGV, 0, "SI_USER" },
        { SIGABRT, -6, "??" }, { SIGABRT, 0, "SI_USER" },
    };
    for (const NameCase &c : cases)
        EXPECT_STREQ(signal_code_name(c.signal, c.code), c.name) << "signal " << c.signal << " code " << c.code;
    EXPECT_STREQ(sigsegv_code_name(1), "SEGV_MAPERR");
    EXPECT_STREQ(sigfpe_code_name(9), "??");
}

TEST(CrashNames, TrapVectors)
{
    const std::pair<int, const char *> cases[] = {
        { 0, "DE" }, { 2, "NMI" }, { 3, "BP" }, { 6, "UD" }, { 9, "MF" }, { 13, "GP" }, { 14, "PF" },
        { 15, "spu" }, { 16, "MF" }, { 18, "MC" }, { 21, "CP" }, { 22, "??" }, { 25, "??" }, { 31, "??" },
        { 32, "IRET" }, { 33, "??" }, { -1, "??" },
    };
    for (auto [trap, name] : cases)
        EXPECT_STREQ(trap_name(trap), name) << trap;
}

// ---------------------------------------------------------------------------
// Extended-state length of the datagram

struct FakeCpu {
    // Highest CPUID leaf, as reported by leaf 0. The default of 13 makes leaf 0xd, the XSAVE
    // description, available; the value 12 hides it.
    uint32_t max_leaf = 13;
    // Bit n stands for XSAVE component n, as in XCR0 and XSTATE_BV. fake_cpuid splits the mask
    // into EAX and EDX.
    uint64_t supported = 0;
    uint32_t enabled_size = 0;
    uint32_t size[64] = {}, offset[64] = {};
};
FakeCpu fake_cpu;
// Answers from fake_cpu in the register order EAX, EBX, ECX, EDX. Leaf 0xd with subleaf 0 gives
// the supported mask and the enabled size, and subleaves 1 to 63 give one component's size and
// offset. Other requests return zeros, so r is fully written in each case.
void fake_cpuid(uint32_t leaf, uint32_t sub, uint32_t r[4])
{
    r[0] = r[1] = r[2] = r[3] = 0;
    if (leaf == 0) {
        r[0] = fake_cpu.max_leaf;
    } else if (leaf == 0xd && sub == 0) {
        r[0] = uint32_t(fake_cpu.supported);
        r[1] = fake_cpu.enabled_size;
        r[3] = uint32_t(fake_cpu.supported >> 32);
    } else if (leaf == 0xd && sub < 64) {
        r[0] = fake_cpu.size[sub];
        r[1] = fake_cpu.offset[sub];
    }
}

TEST(ContextDump, ImageLengthRule)
{
    // bv is the XSTATE_BV value written into the image header. When some supported components are
    // absent, the length is the end of the furthest present one: 0x27 has bits 0, 1, 2 and 5, and
    // component 5 ends at 1088 + 64 = 1152, beyond component 2, which ends at 576 + 256 = 832.
    struct Case { uint32_t max_leaf; unsigned long uc_flags; uint64_t bv; bool null_area; size_t expected; };
    const Case cases[] = {
        { 13, 1, 0x7, true, 0 },            // no area at all
        { 13, 0, 0x7, false, 512 },         // plain FXSAVE frame
        { 12, 1, 0x7, false, 512 },         // no XSAVE leaf
        { 13, 1, 0xe7, false, 2688 },       // every supported component present: the enabled size
        { 13, 1, 0x3, false, 512 },         // only x87/SSE present
        { 13, 1, 0x7, false, 832 },         // AVX but no AVX-512 state
        { 13, 1, 0x27, false, 1152 },       // opmask is the furthest present component
        { 13, 1, 0x40007, false, 11008 },   // tile data present though not "supported" here
    };
    fake_cpu = {};
    fake_cpu.supported = 0xe7;
    // Equals the end of component 7, 1664 + 1024, the furthest one in the mask 0xe7. Component 18
    // is described below but is not in that mask; it gives the last case its length of 2816 + 8192
    // = 11008.
    fake_cpu.enabled_size = 2688;
    fake_cpu.size[2] = 256, fake_cpu.offset[2] = 576;
    fake_cpu.size[5] = 64, fake_cpu.offset[5] = 1088;
    fake_cpu.size[6] = 512, fake_cpu.offset[6] = 1152;
    fake_cpu.size[7] = 1024, fake_cpu.offset[7] = 1664;
    fake_cpu.size[18] = 8192, fake_cpu.offset[18] = 2816;
    // Has room for the 512-byte legacy part and the XSAVE header, with the 64-byte alignment that
    // XSAVE areas need. Lengths up to 11008 are expected from it, so the rule has to work from the
    // header and CPUID without touching component data.
    alignas(64) uint8_t area[1024] = {};
    for (const Case &c : cases) {
        fake_cpu.max_leaf = c.max_leaf;
        // XSTATE_BV is the first 8 bytes of the XSAVE header, which follows the 512-byte legacy
        // area.
        memcpy(area + 512, &c.bv, 8);
        EXPECT_EQ(context_image_length(c.null_area ? nullptr : area, c.uc_flags, fake_cpuid), c.expected)
                << "XSTATE_BV " << std::hex << c.bv;
    }
}

// ---------------------------------------------------------------------------
// Register and extended-state text

std::vector<std::string> lines_of(const std::string &text)
{
    // Splits at newlines and drops them. A final newline adds no empty last entry, while an empty
    // line in the middle is kept, so the line counts in the tests match the number of printed
    // lines.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

size_t count_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    // Each comparison adds 1 or 0. A line shorter than the prefix compares as unequal, so it
    // doesn't count.
    size_t n = 0;
    for (const std::string &l : lines)
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

const std::string *find_line(const std::vector<std::string> &lines, const std::string &prefix)
{
    // The result points into lines, so it is valid only until that vector is changed; a test that
    // assigns a new dump to lines must look the line up again. Null means that no line matched.
    for (const std::string &l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return &l;
    return nullptr;
}

// A processor with every component the formatter knows, at the usual offsets.
XsaveLayout full_layout()
{
    XsaveLayout l;
    // Bits 0, 1, 2, 5, 6 and 7 plus 17, 18 and 19: x87, SSE, AVX, three AVX-512 parts, two AMX
    // parts and APX. Offsets don't follow the bit numbers: APX, bit 19, sits at 960, below the
    // opmask registers of bit 5 at 1088.
    l.xcr0 = 0xe7 | (1u << 17) | (1u << 18) | (1u << 19);
    l.offset[2] = 576;
    l.offset[5] = 1088;
    l.offset[6] = 1152;
    l.offset[7] = 1664;
    l.offset[17] = 2752;
    l.offset[18] = 2816;
    l.offset[19] = 960;
    return l;
}

struct Image {
    // 11008 is the end of the AMX tile data, 2816 + 8192, so the offsets in full_layout lie
    // inside. Bytes start at zero, which leaves the x87 tag word empty and XSTATE_BV clear until
    // set_bv is called.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(11008);
    // memcpy works at any offset, aligned or not, but off + 8 must stay within bytes because
    // nothing checks it.
    void put64(size_t off, uint64_t v) { memcpy(&bytes[off], &v, 8); }
    void put32(size_t off, uint32_t v) { memcpy(&bytes[off], &v, 4); }
    void put16(size_t off, uint16_t v) { memcpy(&bytes[off], &v, 2); }
    // Gives registers recognisable values, so a line built from the wrong component or index shows
    // up. The third hex digit tells the component and the lower ones the register: for register 5,
    // the XMM part holds 0x5 and 0x105, and the upper half of YMM holds 0x205 and 0x305.
    Image()
    {
        put16(0, 0x37f);
        put16(2, 0x3821);
        put32(24, 0x1f80);
        for (int i = 0; i < 16; ++i) {
            put64(160 + 16 * i, i);
            put64(168 + 16 * i, 0x100 + i);
            put64(576 + 16 * i, 0x200 + i);             // YMM_Hi128
            put64(584 + 16 * i, 0x300 + i);
            // Steps of 16 per register leave the last hex digit for the quadword, so quadword 2 of
            // register 5 holds 0x452.
            for (int q = 0; q < 4; ++q)                 // ZMM_Hi256
                put64(1152 + 32 * i + 8 * q, 0x400 + 16 * i + q);
            for (int q = 0; q < 8; ++q)                 // Hi16_ZMM
                put64(1664 + 64 * i + 8 * q, 0x500 + 16 * i + q);
            put64(960 + 8 * i, 0x600 + i);              // APX r16..r31
        }
        for (int k = 0; k < 8; ++k)
            put64(1088 + 8 * k, 0x700 + k);
    }
    // Marks which components the image claims to hold. The constructor fills in the vector, opmask
    // and APX data regardless, so changing this mask is enough to change what gets printed.
    void set_bv(uint64_t bv) { put64(512, bv); }
};

struct Registers {
    // Uses the gregs order of an x86-64 Linux ucontext, not the order of printing: index 11 is
    // rbx, 16 is rip and 17 is the flags.
    uint64_t g[23] = {};
    Registers()
    {
        // These four values sit on both sides of the limit for the decimal form: -4096 and 4096
        // get one in parentheses, while 4097 and -4097 are shown in hex alone.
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
    // Three images that must add nothing: none at all, one too short for a whole XSAVE header, and
    // one with the full 576 bytes of legacy area and header but a zero XSTATE_BV. The 18 lines
    // left are 16 general registers, rip and flags.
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

TEST(RegisterDump, FlagNames)
{
    // Bits without a printed name must leave no trace: bit 1, bit 21 in 0x200002 and the IOPL bits
    // 12 and 13 in 0x37fd7. In 0x40202, bits 9 and 18 give IF and AC.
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
    // An address 4 bytes past the start of a function has to print as its symbol plus 0x4, so the
    // symbol must be one that can be found at run time.
    format_rip_line(text, reinterpret_cast<uintptr_t>(&format_rip_line) + 4);
    EXPECT_NE(text.find(" <"), std::string::npos) << text;
    EXPECT_NE(text.find("+0x4>\n"), std::string::npos) << text;
}

TEST(RegisterDump, FxsaveImage)
{
    Registers r;
    // Exactly 512 bytes with no XSAVE header behind them, as in a plain FXSAVE frame. The
    // formatter has to take this size as x87 and SSE state and must not look for XSTATE_BV at
    // offset 512.
    std::vector<uint8_t> exact(512);
    Image img;
    memcpy(exact.data(), img.bytes.data(), 512);
    std::string text;
    format_register_dump(text, r.g, exact.data(), 512, full_layout());
    auto lines = lines_of(text);
    // 18 general lines, then fcw, fsw, ftw and mxcsr, then 16 XMM registers. In the fsw value
    // 0x3821, bits 11 to 13 give top=7, and bits 0 and 5 give IE and PE.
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
    // The significand fills the first 8 bytes of the first x87 slot and the exponent 0x3fff the
    // next two, low byte first. Together they are 1.0, printed as 3fff8000000000000000.
    memcpy(&exact[32], &one, 8);
    exact[40] = 0xff, exact[41] = 0x3f;
    // Bit 7 marks physical register 7 as used, which is st(0) while top is 7. One used register is
    // enough for all eight st lines to appear.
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
    // reg5 is the full line expected for register 5. Its first nine characters also serve to find
    // that line, and its first four, such as " ymm", to count the lines of that width.
    struct Case { uint64_t bv; const char *reg5; size_t vector_lines; size_t k_lines; bool x87; };
    // With only the opmask bit set (0x20), the vector lines fall back to XMM width and the x87
    // lines disappear, but mxcsr is still expected once. Quadwords are printed in high:low pairs,
    // highest first.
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
        const std::string *line = find_line(lines, std::string(c.reg5).substr(0, 9));
        ASSERT_NE(line, nullptr) << text;
        EXPECT_EQ(*line, c.reg5);
        EXPECT_EQ(count_prefix(lines, " mxcsr = "), 1u);
        EXPECT_EQ(count_prefix(lines, std::string(c.reg5).substr(0, 4)), c.vector_lines);
        EXPECT_EQ(count_prefix(lines, "    k"), c.k_lines);
        EXPECT_EQ(count_prefix(lines, " fcw"), c.x87 ? 1u : 0u);
        // Registers 16 to 31 come from a component of their own. Register 31 is entry 15 there, so
        // its quadwords run from 0x500 + 16 * 15 = 0x5f0 to 0x5f7.
        if (c.vector_lines == 32) {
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
    // Bit 19 is set in the image but not in the layout's XCR0 of 0x7. Such an image is refused as
    // a whole: although bits 0 to 2 are enabled, no x87, SSE or AVX lines may appear, just the 18
    // general ones.
    img.set_bv(0x80007);
    XsaveLayout layout = full_layout();
    layout.xcr0 = 0x7;
    std::string text;
    format_register_dump(text, r.g, img.bytes.data(), img.bytes.size(), layout);
    EXPECT_EQ(lines_of(text).size(), 18u) << text;
    text.clear();
    format_xsave_state(text, img.bytes.data(), img.bytes.size(), ~0u, layout);
    EXPECT_EQ(text, "");
    // The C string form returns null, not an empty string, when there is nothing to print.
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
    // In the 64-byte tile configuration, byte 0 is the palette, byte 1 the start row, 16-bit
    // column sizes begin at offset 16 and 8-bit row counts at offset 48. The tile data follows,
    // with 1024 bytes per tile.
    size_t cfg = 2752, data = 2816;
    img.bytes[cfg] = 1;
    img.bytes[cfg + 1] = 3;
    img.put16(cfg + 16 + 0, 2), img.bytes[cfg + 48 + 0] = 2;     // tile 0: 2 rows of 2 bytes
    img.put16(cfg + 16 + 2, 0), img.bytes[cfg + 48 + 1] = 2;     // tile 1: 2 rows, no columns
    img.put16(cfg + 16 + 6, 64), img.bytes[cfg + 48 + 3] = 0;    // tile 3: no rows
    img.put16(cfg + 16 + 8, 100), img.bytes[cfg + 48 + 4] = 40;  // tile 4: beyond palette 1's limits
    // Tile 15 has a configuration entry but no register: 16 entries are listed, while palette 1
    // has 8 tiles, hence the 8 tmm entries below.
    img.put16(cfg + 16 + 30, 7), img.bytes[cfg + 48 + 15] = 9;
    const uint8_t t0[] = { 1, 2 }, t0r1[] = { 3, 4 };
    memcpy(&img.bytes[data], t0, 2);
    // Rows are 64 bytes apart however few columns a tile uses, so row 1 of tile 0 starts at data +
    // 64 although row 0 holds 2 bytes.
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
    // Each of the 64 bytes takes three characters, a space and two hex digits, and the closing
    // brace with its space adds two. Tile 4 is the only one here that has a row 15.
    EXPECT_EQ(row15->size(), std::string("         15: {").size() + 64 * 3 + 2);
    EXPECT_EQ(count_prefix(lines, "         16: {"), 0u);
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
    // 4000 bytes would hold tile 0, which ends at 2816 + 1024 = 3840, but not the whole 8192-byte
    // component, so no tile is printed. The configuration at 2752 still fits.
    format_register_dump(text, r.g, img.bytes.data(), 4000, full_layout());
    EXPECT_EQ(count_prefix(lines_of(text), " tmm"), 0u);
    EXPECT_EQ(count_prefix(lines_of(text), " xtilecfg"), 1u);
}

TEST(RegisterDump, Heading)
{
    std::string empty;
    // The heading goes in front of existing text and is skipped for empty text, so a report
    // without registers gets no bare heading.
    add_registers_heading(empty);
    EXPECT_EQ(empty, "");
    std::string x = "x";
    add_registers_heading(x);
    EXPECT_EQ(x, "Registers:\nx");
    Registers r;
    // The caller owns this string and releases it with free.
    char *p = format_gpr_dump_cstr(r.g);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(strncmp(p, " rax   = ", 9), 0);
    free(p);
}

// ---------------------------------------------------------------------------
// Code bytes around RIP

TEST(CrashReport, CodeWindowAcrossPages)
{
    long page = sysconf(_SC_PAGESIZE);
    auto *base = static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    for (int i = 0; i < 2 * page; ++i)
        base[i] = uint8_t(i);
    // Byte i of the mapping holds i modulo 256, and the page size is a multiple of 256, so the
    // second page starts again at 00 and the byte at rip is 04. Of the 32 bytes from rip - 16, the
    // first 12 lie in the first page.
    uint64_t rip = reinterpret_cast<uintptr_t>(base + page + 4);

    CodeWindow w = read_code_window(getpid(), rip);
    EXPECT_EQ(w.begin, 0);
    EXPECT_EQ(w.end, 32);
    munmap(base, page);             // the first 12 bytes of the window are gone
    w = read_code_window(getpid(), rip);
    EXPECT_EQ(w.begin, 12);
    EXPECT_EQ(w.end, 32);
    std::string text = format_code_window(rip, w);
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], format_string("Code around RIP (0x%tx):", ptrdiff_t(rip)));
    EXPECT_EQ(lines[1], format_string("  0x%tx: ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? 00 01 02 03",
                                      ptrdiff_t(rip - 16)));
    EXPECT_EQ(lines[2], format_string("  0x%tx: 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13",
                                      ptrdiff_t(rip)));

    munmap(base + page, page);      // nothing readable: no section
    EXPECT_EQ(format_code_window(rip, read_code_window(getpid(), rip)), "");
    EXPECT_EQ(format_code_window(0, read_code_window(getpid(), 0)), "");
}

TEST(CrashReport, SignalLine)
{
    ContextDumpHeader h = {};
    h.signal_number = SIGSEGV;
    h.signal_code = 1;
    h.rip = 0x1000;
    h.fault_address = 0;
    h.trap_number = 14;
    h.error_code = 6;
    EXPECT_EQ(format_signal_line(h), "Received signal 11 (Segmentation fault) code=1 (SEGV_MAPERR), RIP = 0x1000, "
                                     "CR2 = (nil), trap=14 (PF), error_code = 0x6");
    // The same header is reused from here on. With the fault address equal to RIP there is no CR2
    // part, and a trap number of -1 leaves out both trap and error code, although error_code is
    // still 6.
    h.signal_number = SIGTRAP;
    h.signal_code = 128;
    h.fault_address = h.rip;
    h.trap_number = -1;
    EXPECT_EQ(format_signal_line(h), format_string("Received signal 5 (%s) code=128 (SI_KERNEL), RIP = 0x1000",
                                                   strsignal(SIGTRAP)));
    // A real code address adds the module name and offset after RIP. Just parts of the line are
    // checked, because the address can change from run to run.
    h.rip = reinterpret_cast<uintptr_t>(&format_signal_line);
    h.fault_address = h.rip;
    h.trap_number = 32;
    std::string line = format_signal_line(h);
    EXPECT_NE(line.find("-unit-tests+0x"), std::string::npos) << line;
    EXPECT_NE(line.find(", trap=32 (IRET), error_code = 0x6"), std::string::npos) << line;
}

// ---------------------------------------------------------------------------
// Settings

// Runs f in a child process and returns its exit status (or 128 + signal).
int in_child(const std::function<int()> &f)
{
    // f runs in a copy of the process, so limits, environment and ordinary globals that it changes
    // stay in the child. What gets back is the exit status and writes to the shared block.
    pid_t pid = fork();
    if (pid == 0) {
        int r = f();
        // The block is shared: the parent must not see this child's pair.
        app->shmem->context_dump_rx_fd = app->shmem->context_dump_tx_fd = -1;
        // _exit skips the exit handlers and stdio buffers inherited from the test program. The
        // status keeps the low 8 bits, so f has to return 0 to 255.
        _exit(r);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// TearDown puts back the previous app, PATH and actions, so tests don't affect each other. Workers
// have global numbers, s * 2 and s * 2 + 1 for slice s, and main threads are addressed by the
// complement of their slice, ~0 and ~1.
struct CrashFixture : ::testing::Test {
    ApplicationState *saved = nullptr;
    std::string saved_path;
    bool had_path = false;
    int slices = 2;
    int threads_per_slice = 2;
    // Set when the test process itself, not a child, creates the socket pair, so that TearDown
    // closes it.
    bool owns_socket = false;

    void SetUp() override
    {
        // had_path tells an unset PATH from an empty one, so that TearDown can restore either.
        if (const char *p = getenv("PATH"))
            saved_path = p, had_path = true;
        saved = app;
        app = new ApplicationState;
        app->cpu_count = slices * threads_per_slice;
        create_shared_memory();
        app->slice_plans.plans[SlicePlans::Heuristic].assign(slices, CpuSlice{});
        app->thread_count = slices * threads_per_slice;
        grow_shared_memory();
        app->shmem->settings.max_messages = 100;
        // Slice 0 starts at thread 0 and slice 1 at thread 2. start_child relies on this to find a
        // child's own thread data.
        for (int i = 0; i < slices; ++i)
            app->main_thread_data[i].slice.first_thread = i * threads_per_slice;
        create_thread_streams();
        on_crash_action = crash_context;
        on_hang_action = hang_ps;
        xsave_state_size = 0;
    }
    void TearDown() override
    {
        // A test that closes the pair itself sets context_dump_rx_fd to -1 to skip this.
        if (owns_socket && app->shmem->context_dump_rx_fd >= 0) {
            close(app->shmem->context_dump_rx_fd);
            close(app->shmem->context_dump_tx_fd);
        }
        for (int i = 0; i < slices; ++i)
            close(app->main_thread_data[i].log_fd);
        for (int i = 0; i < app->thread_count; ++i)
            close(app->thread_data[i].log_fd);
        // Address and size are read from app, so the block is unmapped before app is deleted.
        munmap(app->shmem, app->shmem_size);
        delete app;
        app = saved;
        if (had_path)
            setenv("PATH", saved_path.c_str(), 1);
        else
            unsetenv("PATH");
        on_crash_action = crash_context;
        on_hang_action = hang_ps;
    }

    // A directory with an executable "gdb" for the search.
    std::string fake_gdb_dir()
    {
        // mkdtemp replaces the trailing X characters in place, so this must be a writable array.
        // The gdb file stays empty: mode 0755 is enough for the search, and tests that run it
        // write a script into it first.
        char tmpl[] = "/tmp/velmora-gdb-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string gdb = dir + "/gdb";
        int fd = open(gdb.c_str(), O_CREAT | O_WRONLY, 0755);
        close(fd);
        return dir;
    }

    // Takes a global worker number, or ~slice for a main thread. Each body is turned into a string
    // of its own before the stream is unmapped, so the result stays valid afterwards.
    std::vector<std::string> messages(int thread)
    {
        std::vector<std::string> out;
        MappedStream s = map_thread_stream(thread_state_for(thread));
        for_each_stream_record(s, [&](const StreamRecord &r) {
            out.emplace_back(r.body);
            return true;
        });
        unmap_stream(s);
        return out;
    }
};

using CrashOptions = CrashFixture;

TEST_F(CrashOptions, BadWordsReturn64)
{
    // A null word means that the option was not given. Words must match exactly, so "Kill" and
    // "backtrace " with its trailing space are refused; known words that need gdb fail too when it
    // can't be found.
    struct Case { const char *hang, *crash, *message; };
    const Case cases[] = {
        { "Kill", nullptr, "unknown action for --on-hang: Kill" },
        { "bogus", "bogus", "unknown action for --on-hang: bogus" },
        { nullptr, "core+kill", "unknown action for --on-crash: core+kill" },
        { nullptr, "backtrace ", "unknown action for --on-crash: backtrace " },
        { "backtrace", nullptr, "--on-hang=backtrace requires gdb but we couldn't find it." },
        { "attach-gdb", nullptr, "--on-hang=attach-gdb requires gdb but we couldn't find it." },
        { "ps", "attach-gdb", "--on-crash=attach-gdb requires gdb but we couldn't find it." },
        { nullptr, "core+backtrace", "--on-crash=core+backtrace requires gdb but we couldn't find it." },
    };
    // This PATH has only empty entries, which the search skips, so gdb counts as missing even on a
    // machine that has it.
    setenv("PATH", "::", 1);
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parse_crash_hang_options(c.hang, c.crash), 64);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(app->shmem->context_dump_rx_fd, -1) << "nothing is set up before the words are checked";
    }
}

TEST_F(CrashOptions, GdbSearch)
{
    std::string dir = fake_gdb_dir();
    setenv("PATH", ("::/nonexistent:" + dir).c_str(), 1);
    EXPECT_TRUE(find_gdb());
    setenv("PATH", ":::", 1);
    EXPECT_FALSE(find_gdb());
    setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(find_gdb());
    // An empty or unset PATH falls back to the system directories, so the expected answer depends
    // on the machine. ":::" is different: it has entries, all of them empty, and finds nothing.
    bool system_gdb = access("/usr/bin/gdb", X_OK) == 0 || access("/bin/gdb", X_OK) == 0;
    setenv("PATH", "", 1);
    EXPECT_EQ(find_gdb(), system_gdb);
    unsetenv("PATH");
    EXPECT_EQ(find_gdb(), system_gdb);
}

struct Outcome {
    int crash;
    int hang;
    bool socket;
};

// Encodes the settings after parsing, as the child's exit status.
int parsed(const char *hang, const char *crash)
{
    // Bits 0 to 4 hold the crash action, 5 and 6 the hang action and 7 whether the socket exists,
    // so the sum fits an exit status. The default without gdb gives 0x02 + 0x20 + 0x80 = 0xa2.
    parse_crash_hang_options(hang, crash);
    return on_crash_action | (on_hang_action << 5) | ((app->shmem->context_dump_rx_fd >= 0) << 7);
}

TEST_F(CrashOptions, Settings)
{
    std::string dir = fake_gdb_dir();
    struct Case { const char *path, *hang, *crash; int crash_action, hang_action; bool socket; };
    // Without options the crash action depends on gdb: 0x12 when it is found and 0x02 when it
    // isn't. "core" adds 0x01 to what it is combined with, so "context+core" is 0x03. The socket
    // is expected in each case but the plain kill and core ones.
    const Case cases[] = {
        { dir.c_str(), nullptr, nullptr, 0x12, 1, true },
        { "::", nullptr, nullptr, 0x02, 1, true },
        { "::", "kill", "kill", 0x00, 0, false },
        { "::", nullptr, "core", 0x01, 1, false },
        { "::", nullptr, "coredump", 0x01, 1, false },
        { "::", nullptr, "context+core", 0x03, 1, true },
        { dir.c_str(), "ps", "attach-gdb", 0x10, 1, true },
        { dir.c_str(), "backtrace", nullptr, 0x12, 2, true },
        { dir.c_str(), "gdb", "core+backtrace", 0x13, 3, true },
        { dir.c_str(), "attach-gdb", "context", 0x02, 3, true },
    };
    for (const Case &c : cases) {
        int status = in_child([&] {
            setenv("PATH", c.path, 1);
            struct rlimit core = { 0, RLIM_INFINITY };
            setrlimit(RLIMIT_CORE, &core);
            // Bit 7 is cut off and asked for by a second child, so a status of 128 or more can
            // only mean that the child died from a signal.
            return parsed(c.hang, c.crash) & 0x7f;
        });
        EXPECT_EQ(status, c.crash_action | (c.hang_action << 5)) << (c.hang ? c.hang : "-") << " "
                                                                  << (c.crash ? c.crash : "-");
        int socket = in_child([&] {
            setenv("PATH", c.path, 1);
            return parsed(c.hang, c.crash) >> 7;
        });
        EXPECT_EQ(socket, c.socket) << (c.crash ? c.crash : "-");
    }
}

TEST_F(CrashOptions, CoreLimitAndDumpable)
{
    setenv("PATH", "::", 1);
    // kill/kill: no core file, no attaching.
    EXPECT_EQ(in_child([] {
        // The result is 0 when all holds, and each bit names one failed expectation: 1 for the
        // soft limit, 2 for the dumpable flag, 4 for the socket.
        parse_crash_hang_options("kill", "kill");
        struct rlimit core;
        getrlimit(RLIMIT_CORE, &core);
        return (core.rlim_cur == 0 ? 0 : 1) | (prctl(PR_GET_DUMPABLE) == 0 ? 0 : 2)
                | (app->shmem->context_dump_rx_fd == -1 ? 0 : 4);
    }), 0);
    // core: the soft limit is raised to the hard one.
    EXPECT_EQ(in_child([] {
        struct rlimit core = { 0, 1 << 20 };
        // Done in a child because an unprivileged process can't raise its hard limit again once it
        // is lowered.
        if (setrlimit(RLIMIT_CORE, &core) != 0)
            return 9;
        parse_crash_hang_options(nullptr, "core");
        getrlimit(RLIMIT_CORE, &core);
        return (core.rlim_cur == 1 << 20 ? 0 : 1) | (prctl(PR_GET_DUMPABLE) == 1 ? 0 : 2);
    }), 0);
    // context leaves the limits alone.
    EXPECT_EQ(in_child([] {
        struct rlimit core = { 4096, 1 << 20 };
        setrlimit(RLIMIT_CORE, &core);
        parse_crash_hang_options(nullptr, "context");
        getrlimit(RLIMIT_CORE, &core);
        return core.rlim_cur == 4096 && core.rlim_max == 1 << 20 ? 0 : 1;
    }), 0);
}

TEST_F(CrashOptions, HardCoreLimitZeroWarns)
{
    setenv("PATH", "::", 1);
    // Runs in the process that EXPECT_EXIT creates. Despite the warning the action must stay 3,
    // which is passed on as exit code 7. The descriptors in the shared block are reset first
    // because their numbers mean nothing to the parent.
    auto zero_hard_limit = [] {
        struct rlimit core = { 0, 0 };
        setrlimit(RLIMIT_CORE, &core);
        parse_crash_hang_options(nullptr, "core+context");
        int status = on_crash_action == 3 ? 7 : 8;
        app->shmem->context_dump_rx_fd = app->shmem->context_dump_tx_fd = -1;
        exit(status);
    };
    // The pattern is a regular expression, hence the escaped plus sign.
    EXPECT_EXIT(zero_hard_limit(), ::testing::ExitedWithCode(7),
                "cannot honor --on-crash=core\\+context: system hard core file size limit is 0.");
}

TEST_F(CrashOptions, SocketPairFailureDropsContext)
{
    setenv("PATH", "::", 1);
    struct Case { const char *crash; int action; bool soft_zero; };
    // Losing the context part leaves action 0 for "context", where the soft core limit must then
    // be 0, and action 1 for "core+context", where it must not be.
    const Case cases[] = { { "context", 0, true }, { "core+context", 1, false } };
    for (const Case &c : cases) {
        int status = in_child([&] {
            struct rlimit core;
            getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = 4096 < core.rlim_max ? 4096 : core.rlim_max;
            setrlimit(RLIMIT_CORE, &core);
            // No descriptor left for the pair.
            int lowest = dup(0);
            // lowest is the smallest free descriptor number. With it as the limit, just the
            // smaller numbers are allowed, and those are in use, so creating another descriptor
            // fails.
            close(lowest);
            struct rlimit files = { rlim_t(lowest), rlim_t(lowest) };
            setrlimit(RLIMIT_NOFILE, &files);
            parse_crash_hang_options(nullptr, c.crash);
            getrlimit(RLIMIT_CORE, &core);
            // The low five bits carry the action, bit 5 a zero soft limit and 0x40 a receive
            // descriptor that was left set. So "context" should give 32 and "core+context" 1.
            return on_crash_action | (app->shmem->context_dump_rx_fd == -1 ? 0 : 0x40)
                    | ((core.rlim_cur == 0) << 5);
        });
        EXPECT_EQ(status, c.action | (c.soft_zero << 5)) << c.crash;
    }
}

TEST_F(CrashOptions, SocketPairProperties)
{
    setenv("PATH", "::", 1);
    for (ForkMode mode : { ForkMode::fork_each_test, ForkMode::exec_each_test }) {
        int status = in_child([&] {
            app->fork_mode = mode;
            parse_crash_hang_options(nullptr, "context");
            int rx = app->shmem->context_dump_rx_fd, tx = app->shmem->context_dump_tx_fd;
            // The buffer needs space for one dump per slice, rounded up to a multiple of 1024.
            // With an extended state of 2688 bytes and 2 slices this is 3248 * 2 = 6496, rounded
            // up to 7168.
            int wanted = ((xsave_state_size + 560) * app->shmem->slice_count + 1023) & ~1023;
            int rcv = 0;
            socklen_t len = sizeof(rcv);
            getsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
            int bad = 0;
            bad |= (fcntl(rx, F_GETFL) & O_NONBLOCK) ? 0 : 1;
            bad |= (fcntl(rx, F_GETFD) & FD_CLOEXEC) ? 0 : 2;
            // A child started through exec still needs the sending end, so in that mode it must
            // survive the exec. The receiving end belongs to the parent and is closed on exec in
            // both modes.
            bool tx_cloexec = fcntl(tx, F_GETFD) & FD_CLOEXEC;
            bad |= tx_cloexec == (mode != ForkMode::exec_each_test) ? 0 : 4;
            bad |= rcv >= wanted ? 0 : 8;
            bad |= xsave_state_size >= 512 ? 0 : 16;
            return bad;
        });
        EXPECT_EQ(status, 0) << "fork mode " << int(mode);
    }
}

// ---------------------------------------------------------------------------
// The crash handshake between a test child and the parent

struct CrashHandshake : CrashFixture {
    void SetUp() override
    {
        CrashFixture::SetUp();
        setenv("PATH", "::", 1);
        // Creates the pair in the test process, so that children forked later inherit it.
        parse_crash_hang_options(nullptr, "context");
        owns_socket = true;
        ASSERT_GE(app->shmem->context_dump_rx_fd, 0);
    }

    // Starts a test child for the slice; `body` runs on its main thread with
    // the crash handler installed.
    pid_t start_child(int slice, const std::function<void()> &body)
    {
        pid_t pid = fork();
        if (pid == 0) {
            // Keeps the deliberate crashes from writing core files.
            struct rlimit core = { 0, 0 };
            setrlimit(RLIMIT_CORE, &core);
            // Shifts the child's view so that index 0 is its own slice and first thread. For slice
            // 1, thread_data advances by 2, so local thread 1 is global thread 3. The next line
            // reads first_thread through the pointer moved here, so the order matters. The
            // parent's app is not affected and keeps global numbers.
            app->main_thread_data += slice;
            app->thread_data += app->main_thread_data->slice.first_thread;
            app->thread_count = threads_per_slice;
            // -1 stands for the main thread of the slice. A body that crashes in a worker sets
            // thread_num in that thread.
            thread_num = -1;
            install_crash_handler();
            body();
            _exit(0);
        }
        return pid;
    }

    // The parent's wait: context dumps are served until every child ended.
    // The bound only keeps a broken handshake from hanging the test run.
    std::vector<int> serve(const std::vector<int> &pids)
    {
        // -1 marks a child that is still running. The position in pids is the slice number, so
        // tests that use slice 1 put an unrelated number first.
        std::vector<int> status(pids.size(), -1);
        size_t left = pids.size();
        for (int rounds = 0; left && rounds < 6000; ++rounds) {
            struct pollfd pfd = { app->shmem->context_dump_rx_fd, POLLIN, 0 };
            // The poll waits at most 10 ms, so a child that ends without sending a dump is noticed
            // as well. 6000 idle rounds come to about a minute.
            if (poll(&pfd, 1, 10) > 0)
                receive_context_dumps(pids.data(), pids.size());
            for (size_t i = 0; i < pids.size(); ++i) {
                int st;
                if (status[i] != -1)
                    continue;
                int r = waitpid(pids[i], &st, WNOHANG);
                // waitpid fails for a number that is no child of this process, such as the
                // unrelated first entries. These get -2 and count as finished; otherwise the loop
                // would run to its bound.
                if (r == pids[i] || r < 0) {
                    status[i] = r < 0 ? -2 : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
                    --left;
                }
            }
        }
        // Children that outlast the bound are killed and reaped here but keep the status -1, which
        // no test expects.
        for (size_t i = 0; i < pids.size(); ++i) {
            if (status[i] == -1) {
                kill(pids[i], SIGKILL);
                waitpid(pids[i], nullptr, 0);
            }
        }
        return status;
    }

    static const std::string *starting(const std::vector<std::string> &msgs, const std::string &prefix)
    {
        // The result points into msgs, which must outlive it, and is null when nothing matches.
        for (const std::string &m : msgs)
            if (m.compare(0, prefix.size(), prefix) == 0)
                return &m;
        return nullptr;
    }
};

// The fault itself is what the test is about: the sanitizers must not
// report it first.
__attribute__((no_sanitize("address", "undefined"))) void *null_write(void *)
{
    // Credits the crash to local worker 1 instead of the main thread. The write below goes through
    // a volatile pointer, so that the compiler keeps it.
    thread_num = 1;
    *static_cast<volatile int *>(nullptr) = 1;
    return nullptr;
}

TEST_F(CrashHandshake, WorkerSegfaultIsReportedAndChildDies)
{
    pid_t pid = start_child(1, [] {
        pthread_t t;
        pthread_create(&t, nullptr, null_write, nullptr);
        pthread_join(t, nullptr);
    });
    std::vector<int> pids = { 12345678, pid };
    auto status = serve(pids);
    EXPECT_EQ(status[1], 128 + SIGSEGV);

    // Slice 1's worker 1 is global thread 3.
    auto msgs = messages(3);
    const std::string *line = starting(msgs, "E> Received signal 11 (Segmentation fault) code=1 (SEGV_MAPERR), RIP = 0x");
    ASSERT_NE(line, nullptr) << testing::PrintToString(msgs);
    // 6 is the page fault error code for a write (2) from user mode (4) to a page that is not
    // present.
    EXPECT_NE(line->find(", CR2 = (nil), trap=14 (PF), error_code = 0x6"), std::string::npos) << *line;
    EXPECT_NE(line->find("-unit-tests+0x"), std::string::npos) << *line;
    const std::string *regs = starting(msgs, "Registers:\n rax   = 0x");
    ASSERT_NE(regs, nullptr);
    EXPECT_NE(regs->find("\n flags = 0x"), std::string::npos);
    EXPECT_NE(regs->find("\n mxcsr = 0x"), std::string::npos);
    EXPECT_TRUE(regs->find("\n xmm15 = ") != std::string::npos || regs->find("\n ymm15 = ") != std::string::npos);
    const std::string *code = starting(msgs, "Code around RIP (0x");
    ASSERT_NE(code, nullptr);
    // RIP lies in the program's own code here, so the whole window must be readable.
    EXPECT_EQ(code->find("??"), std::string::npos) << *code;
    // The release is recorded in the main thread's state of the child's slice even though a worker
    // crashed.
    EXPECT_EQ(thread_state_for(~1)->thread_state, crash_wait_released);
    EXPECT_GT(thread_state_for(3)->failure_time, 0);
    EXPECT_TRUE(messages(~0).empty());
}

TEST_F(CrashHandshake, MainThreadAbortGoesToItsSlice)
{
    pid_t pid = start_child(1, [] { abort(); });
    std::vector<int> pids = { 4242424, pid };
    EXPECT_EQ(serve(pids)[1], 128 + SIGABRT);
    auto msgs = messages(~1);
    // An abort gives a single line without registers or code bytes, in the log of the main thread
    // that raised it.
    ASSERT_EQ(msgs.size(), 1u) << testing::PrintToString(msgs);
    EXPECT_EQ(msgs[0], "W> Received signal 6 (Abort) - could be a software error");
    EXPECT_TRUE(messages(~0).empty());
}

TEST_F(CrashHandshake, TwoChildrenCrashTogether)
{
    // Both dumps may be queued in the one socket pair at the same time, and each child must get
    // its own answer.
    std::vector<int> pids = {
        start_child(0, [] { raise(SIGILL); }),
        start_child(1, [] { raise(SIGFPE); }),
    };
    auto status = serve(pids);
    EXPECT_EQ(status[0], 128 + SIGILL);
    EXPECT_EQ(status[1], 128 + SIGFPE);
    ASSERT_FALSE(messages(~0).empty());
    EXPECT_EQ(messages(~0)[0].substr(0, 25), "E> Received signal 4 (Ill");
    ASSERT_FALSE(messages(~1).empty());
    EXPECT_EQ(messages(~1)[0].substr(0, 25), "E> Received signal 8 (Flo");
}

TEST_F(CrashHandshake, PlainKillReturnsAfterTheReport)
{
    // A SIGSEGV from kill() is not repeated: the child reports it and goes on.
    pid_t pid = start_child(0, [] {
        // After the release the handler returns and the body reaches its own _exit(42). A faulting
        // instruction would instead run again and kill the child.
        kill(getpid(), SIGSEGV);
        _exit(42);
    });
    std::vector<int> pids = { pid };
    EXPECT_EQ(serve(pids)[0], 42);
    EXPECT_NE(starting(messages(~0), "E> Received signal 11 (Segmentation fault) code=0 (SI_USER), RIP = "), nullptr);
}

TEST_F(CrashHandshake, UnknownSenderIsNotReleased)
{
    pid_t pid = start_child(0, [] { raise(SIGSEGV); });
    std::vector<int> others = { pid + 100000 };
    // Serve with a list that lacks the child until its dump was seen.
    for (int i = 0; i < 6000 && messages(~0).empty(); ++i) {
        struct pollfd pfd = { app->shmem->context_dump_rx_fd, POLLIN, 0 };
        if (poll(&pfd, 1, 10) > 0)
            receive_context_dumps(others.data(), others.size());
    }
    auto msgs = messages(~0);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], format_string("W> Received a context dump from PID %d that doesn't seem to match any "
                                     "child slice", pid));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the child still waits";
    EXPECT_EQ(thread_state_for(~0)->thread_state, crash_wait_pending);
    // Nothing is going to release this child, so the test has to kill and reap it.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(CrashHandshake, SenderInTheChildsGroupIsMatched)
{
    // A wrapper that does not exec: the crashing process is its child, in
    // the group the wrapper leads.
    pid_t wrapper = fork();
    if (wrapper == 0) {
        // setsid makes the wrapper the leader of a new process group, which the crashing
        // grandchild inherits. The list given to serve holds the wrapper's ID alone, so the sender
        // has to be matched through that group.
        setsid();
        pid_t pid = start_child(0, [] { raise(SIGSEGV); });
        int st = 0;
        waitpid(pid, &st, 0);
        // Passes a signal on as 128 + signal, so serve returns the same status as for a direct
        // child.
        _exit(WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1);
    }
    std::vector<int> pids = { wrapper };
    EXPECT_EQ(serve(pids)[0], 128 + SIGSEGV);
    auto msgs = messages(~0);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].substr(0, 26), "E> Received signal 11 (Seg") << testing::PrintToString(msgs);
    EXPECT_EQ(thread_state_for(~0)->thread_state, crash_wait_released);
}

TEST_F(CrashHandshake, CrashedChildEndsWhenItsParentIsGone)
{
    // The parent dies while the child waits for its answer; a helper that
    // adopts orphans sees how the child ends.
    pid_t helper = fork();
    if (helper == 0) {
        // Orphans go to the nearest subreaper among their ancestors, so once middle has exited,
        // helper can wait for the crashed child.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        pid_t middle = fork();
        if (middle == 0) {
            start_child(0, [] { raise(SIGSEGV); });
            // Leave once the child waits: its dump is in the queue.
            struct pollfd pfd = { app->shmem->context_dump_rx_fd, POLLIN, 0 };
            // poll leaves the dump unread, so the child never gets an answer.
            poll(&pfd, 1, 30000);
            _exit(0);
        }
        waitpid(middle, nullptr, 0);
        int st = 0;
        // If the child kept waiting, SIGALRM would end helper after 30 seconds and the WIFEXITED
        // check below would fail.
        alarm(30);
        pid_t r = wait(&st);
        _exit(r > 0 && WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV ? 0 : 1);
    }
    int st = 0;
    waitpid(helper, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(CrashHandshake, NoWaitWhenTheDumpCannotBeSent)
{
    // Closed before the fork, so the child holds no copy of the receiving end either and its send
    // has no one to reach.
    close(app->shmem->context_dump_rx_fd);
    pid_t pid = start_child(0, [] { raise(SIGSEGV); });
    int st = 0;
    // Nothing serves the child: it must end on its own.
    for (int i = 0; i < 6000 && waitpid(pid, &st, WNOHANG) == 0; ++i)
        usleep(10000);
    // Once the loop has reaped the child, waitpid returns -1 here; 0 means that it is still
    // running.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the child waited for an answer that could not come";
    }
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
    // Tells TearDown to leave the pair alone, which is why the sending end is closed here.
    app->shmem->context_dump_rx_fd = -1;
    close(app->shmem->context_dump_tx_fd);
}

TEST_F(CrashHandshake, IgnoredMachineCheckIsASkip)
{
    // The kernel lets a process queue a fault code only to itself, from
    // its main thread.
    app->ignore_mce_errors = true;
    pid_t pid = start_child(0, [] {
        siginfo_t si = {};
        si.si_signo = SIGBUS;
        si.si_code = BUS_MCEERR_AO;
        // The raw system call lets the sender choose si_code, which kill and raise don't.
        syscall(SYS_rt_sigqueueinfo, getpid(), SIGBUS, &si);
    });
    std::vector<int> pids = { pid };
    // 255 shows that the handler ended the child; a body that simply returned would have given 0.
    EXPECT_EQ(serve(pids)[0], 255);
    EXPECT_EQ(thread_state_for(~0)->thread_state, thread_skipped);
    EXPECT_NE(starting(messages(~0), "W> MCE was delivered to or is related to this thread"), nullptr);
    EXPECT_NE(thread_find_skip_record(~0).find("Caught signal SIGBUS for MCE Error (Action Optional)"),
              std::string::npos) << thread_find_skip_record(~0);

    // Without the option the same signal is an ordinary crash.
    app->ignore_mce_errors = false;
    // Clears the skipped state and the messages of the first child, because the second one uses
    // the same slice.
    reset_slice_record(app->main_thread_data);
    truncate_thread_log(app->main_thread_data);
    pid = start_child(0, [] {
        siginfo_t si = {};
        si.si_signo = SIGBUS;
        si.si_code = BUS_MCEERR_AR;
        syscall(SYS_rt_sigqueueinfo, getpid(), SIGBUS, &si);
        _exit(3);
    });
    pids = { pid };
    EXPECT_EQ(serve(pids)[0], 3);
    EXPECT_NE(starting(messages(~0), "E> Received signal 7 (Bus error) code=4 (BUS_MCEERR_AR)"), nullptr)
            << testing::PrintToString(messages(~0));
}

TEST_F(CrashHandshake, HeaderOnlyForAttachAction)
{
    // A child of the attach action sends the bare header; here the parent
    // reads it as a context dump so that its length can be seen.
    pid_t pid = start_child(0, [] {
        // Set after the fork, so the action changes in the child alone.
        on_crash_action = crash_gdb;
        raise(SIGSEGV);
    });
    struct pollfd pfd = { app->shmem->context_dump_rx_fd, POLLIN, 0 };
    ASSERT_EQ(poll(&pfd, 1, 60000), 1);
    // Larger than the header, so extra bytes in the datagram would show in n.
    char buffer[512];
    ssize_t n = recv(app->shmem->context_dump_rx_fd, buffer, sizeof(buffer), 0);
    EXPECT_EQ(n, ssize_t(sizeof(ContextDumpHeader)));
    ContextDumpHeader h;
    memcpy(&h, buffer, sizeof(h));
    EXPECT_EQ(h.pid, pid);
    EXPECT_EQ(h.signal_number, SIGSEGV);
    // raise sends the signal to its own thread with tgkill, hence SI_TKILL.
    EXPECT_EQ(h.signal_code, SI_TKILL);
    EXPECT_EQ(h.thread_number, -1);
    *crash_wait_word_for_slice(0) = crash_wait_released;
    // The word is changed before the wake-up. The other way round, the child could wake, still see
    // the old value and go back to sleep.
    syscall(SYS_futex, crash_wait_word_for_slice(0), 1 /* FUTEX_WAKE */, 1, nullptr, nullptr, 0);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV);
}

// ---------------------------------------------------------------------------
// Hang actions and the debugger

struct HangActions : CrashHandshake {};

TEST_F(HangActions, PsListingOnTheSliceMainThread)
{
    if (access("/usr/bin/ps", X_OK) != 0 && access("/bin/ps", X_OK) != 0)
        GTEST_SKIP() << "no ps";
    // SetUp left a PATH that leads to no program, but ps has to be found here.
    setenv("PATH", "/usr/bin:/bin", 1);
    pid_t pid = start_child(1, [] { pause(); });
    std::vector<int> pids = { 1, pid };
    on_hang_action = hang_ps;
    on_child_hang(pid, pids.data(), pids.size());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto msgs = messages(~1);
    ASSERT_EQ(msgs.size(), 1u);
    std::string heading = msgs[0].substr(0, msgs[0].find('\n'));
    EXPECT_NE(heading.find("PID"), std::string::npos) << msgs[0];
    EXPECT_NE(heading.find("WCHAN"), std::string::npos) << msgs[0];
    EXPECT_NE(msgs[0].find(format_string("%d", pid)), std::string::npos) << msgs[0];

    // The kill action must log nothing, so the count stays at the one message from before.
    on_hang_action = hang_kill;
    on_child_hang(pid, pids.data(), pids.size());
    EXPECT_EQ(messages(~1).size(), 1u);
}

TEST_F(HangActions, RunAndWaitReportsAMissingProgram)
{
    const char *argv[] = { "velmora-no-such-program", nullptr };
    int devnull = open("/dev/null", O_WRONLY);
    EXPECT_GT(run_and_wait(devnull, argv), 0);
    close(devnull);
}

TEST(MarkerReads, MarkersAtTheEndOnly)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd pfd = {};
    MarkerPoll ps = { &pfd, coarse_now_ns() + 60'000'000'000 };
    std::string text = "stale";
    ASSERT_EQ(write(p[1], "abc\n(gdb) ", 10), 10);
    // The old content of text is dropped and the marker cut off: of the 10 bytes written, the 7 of
    // the marker go and "abc" remains.
    EXPECT_TRUE(read_until_marker(ps, p[0], text, 7, "\n(gdb) "));
    EXPECT_EQ(text, "abc");
    ASSERT_EQ(write(p[1], "x", 1), 1);
    // With an empty marker, whatever data arrives completes the read.
    EXPECT_TRUE(read_until_marker(ps, p[0], text, 0, ""));
    EXPECT_EQ(text, "x");
    // A marker followed by more output is not seen; end of file ends the read.
    ASSERT_EQ(write(p[1], "\n\1\nmore", 7), 7);
    close(p[1]);
    EXPECT_FALSE(read_until_marker(ps, p[0], text, 3, "\n\1\n"));
    close(p[0]);
    // A deadline in the past returns at once.
    ASSERT_EQ(pipe(p), 0);
    ps.deadline_ns = coarse_now_ns() - 1;
    // Both ends of the pipe are open and nothing was written, so just the deadline can end this
    // call.
    EXPECT_FALSE(read_until_marker(ps, p[0], text, 1, "x"));
    close(p[0]);
    close(p[1]);
}

bool gdb_usable()
{
    return access("/usr/bin/gdb", X_OK) == 0;
}

TEST_F(HangActions, GdbBacktraceOfAHungChild)
{
    if (!gdb_usable())
        GTEST_SKIP() << "no gdb";
    setenv("PATH", "/usr/bin:/bin", 1);
    // gdb uses this variable to download debug information. The test with a scripted gdb further
    // down checks that the debugger sees it empty.
    setenv("DEBUGINFOD_URLS", "http://127.0.0.1:9/", 1);
    pid_t pid = start_child(0, [] { pause(); });
    std::vector<int> pids = { pid };
    // Gives the child time to reach pause, whose name is looked for in the backtrace.
    usleep(100000);
    on_hang_action = hang_backtrace;
    on_child_hang(pid, pids.data(), pids.size());
    unsetenv("DEBUGINFOD_URLS");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto msgs = messages(~0);
    ASSERT_EQ(msgs.size(), 1u) << testing::PrintToString(msgs);
    EXPECT_EQ(msgs[0].substr(0, 10), "Backtrace:");
    EXPECT_NE(msgs[0].find("#0 "), std::string::npos) << msgs[0];
    EXPECT_NE(msgs[0].find("pause"), std::string::npos) << msgs[0];
}

void *deep_crash(void *)
{
    thread_num = 0;
    asm volatile("ud2");
    return nullptr;
}

TEST_F(HangActions, CrashBacktraceNamesTheFaultingFrame)
{
    if (!gdb_usable())
        GTEST_SKIP() << "no gdb";
    setenv("PATH", "/usr/bin:/bin", 1);
    // Set before the fork, so that child and parent use the same action.
    on_crash_action = crash_backtrace;
    pid_t pid = start_child(0, [] {
        pthread_t t;
        pthread_create(&t, nullptr, deep_crash, nullptr);
        pthread_join(t, nullptr);
    });
    std::vector<int> pids = { pid };
    EXPECT_EQ(serve(pids)[0], 128 + SIGILL);
    // The output is split: the signal line and the faulting frame go to the log of the crashing
    // worker, the full backtrace to the main thread of the slice.
    auto worker = messages(0);
    ASSERT_NE(starting(worker, "E> Received signal 4 (Illegal instruction) code=2 (ILL_ILLOPN)"), nullptr)
            << testing::PrintToString(worker);
    const std::string *frame = starting(worker, "W> ");
    ASSERT_NE(frame, nullptr) << testing::PrintToString(worker);
    EXPECT_NE(frame->find("deep_crash"), std::string::npos) << *frame;
    EXPECT_NE(frame->find("ud2"), std::string::npos) << *frame;
    auto main_msgs = messages(~0);
    ASSERT_EQ(main_msgs.size(), 1u) << testing::PrintToString(main_msgs);
    EXPECT_EQ(main_msgs[0].substr(0, 10), "Backtrace:");
    EXPECT_NE(main_msgs[0].find("deep_crash"), std::string::npos);
}

} // namespace

namespace {

// A gdb that answers the conversation, then stops talking but never exits.
TEST_F(HangActions, StuckDebuggerIsEndedAndItsEnvironmentCleaned)
{
    std::string dir = fake_gdb_dir();
    std::string script = dir + "/gdb";
    // The file keeps mode 0755 from fake_gdb_dir, because fopen truncates an existing file without
    // changing its mode.
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script is an fprintf format, so its percent signs are doubled. It prints a prompt, reads
    // five lines, sends an end byte and reads three more, the last of which it echoes. exec keeps
    // the process ID written to the pid file, and closing stdout and stderr ends the output while
    // the process lives on.
    fprintf(f, "#!/bin/sh\n"
               "echo \"$$\" > '%s/pid'\n"
               "printf 'Attaching to %%s\\n(gdb) ' \"$6\"\n"
               "read a; read b; read c; read d; read e\n"
               "printf '\\001\\n'\n"
               "read f; read g; read h\n"
               "printf 'Backtrace:[%%s][%%s][%%s]' \"$h\" \"$DEBUGINFOD_URLS\" \"${DEBUGINFO_URLS-unset}\"\n"
               "exec sleep 1000 >&- 2>&-\n", dir.c_str());
    fclose(f);
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    setenv("DEBUGINFOD_URLS", "http://127.0.0.1:9/", 1);
    setenv("DEBUGINFO_URLS", "http://127.0.0.1:9/", 1);

    on_hang_action = hang_backtrace;
    std::vector<int> pids = { 101, 202 };
    on_child_hang(202, pids.data(), pids.size());

    EXPECT_STREQ(getenv("DEBUGINFOD_URLS"), "http://127.0.0.1:9/");
    unsetenv("DEBUGINFOD_URLS");
    unsetenv("DEBUGINFO_URLS");
    auto msgs = messages(~1);
    ASSERT_EQ(msgs.size(), 1u) << testing::PrintToString(msgs);
    // The brackets hold the last line read and the two variables. The script would print "unset"
    // for a missing DEBUGINFO_URLS, so the empty third pair means that the variable exists but is
    // empty.
    EXPECT_EQ(msgs[0], "Backtrace:[quit][][]");

    // The stuck gdb was killed and reaped before the call returned.
    FILE *p = fopen((dir + "/pid").c_str(), "r");
    ASSERT_NE(p, nullptr);
    int gdb_pid = 0;
    ASSERT_EQ(fscanf(p, "%d", &gdb_pid), 1);
    fclose(p);
    // Signal 0 just tests whether the process exists. A zombie would still be found, so ESRCH
    // shows that it was reaped too.
    EXPECT_EQ(kill(gdb_pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Fake gdbs that talk as the real one does when things go wrong; neither
// may hold the caller until the conversation's deadline.
TEST_F(HangActions, DebuggerEndsAreRecognisedAtOnce)
{
    struct Case {
        const char *name;
        const char *body;       // after the prompt's preamble
        std::vector<std::string> slice_messages, thread_messages;
    };
    const Case cases[] = {
        { "attach refused",
          "printf 'Attaching to process %s\\nwarning: process %s is already traced by process 1\\n"
          "ptrace: Operation not permitted.\\n(gdb) ' \"$6\" \"$6\"\n"
          "exec sleep 1000\n",
          { "W> gdb could not attach to process 4242: ptrace: Operation not permitted." }, {} },
        // The crashing thread is not among the inferior's: only the end byte
        // follows the continuation prompts.
        { "no such thread",
          "printf 'Attaching to process %s\\n(gdb) ' \"$6\"\n"
          "read a; read b; read c; read d; read e\n"
          "printf '\\001\\n'\n"
          "i=0; while [ $i -lt 22 ]; do read l; i=$((i+1)); done\n"
          "printf '>>>>>>>>>>>>>>>>>>>>>>>\\001\\n'\n"
          "read f; read g; read h\n"
          "printf 'Backtrace:none'\n",
          { "Backtrace:none" }, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = fake_gdb_dir();
        FILE *f = fopen((dir + "/gdb").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Here the script is an argument and not the format, so its percent signs are written as
        // they are.
        fprintf(f, "#!/bin/sh\n%s", c.body);
        fclose(f);
        setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
        // Both cases log to slice 0 and thread 0, so messages from the first would spoil the exact
        // comparison in the second.
        reset_slice_record(app->main_thread_data);
        truncate_thread_log(app->main_thread_data);
        truncate_thread_log(thread_state_for(0));
        int64_t start = coarse_now_ns();
        gdb_backtrace("4242", 0, 77, 0);
        // The first script sleeps for 1000 seconds after its prompt, so finishing within 15 shows
        // that the refusal was recognised from the text and not from the script's end.
        EXPECT_LT(coarse_now_ns() - start, 15'000'000'000) << "waited for the deadline";
        EXPECT_EQ(messages(~0), c.slice_messages);
        EXPECT_EQ(messages(0), c.thread_messages);
    }
}

} // namespace

// Global and unmangled, so that the program's dynamic symbols name it.
extern "C" void *crash_test_fault_with_known_registers(void *)
{
    thread_num = 0;
    // xor clears all of rax, so the store goes to address 0. The clobber list tells the compiler
    // which registers are overwritten.
    asm volatile("mov $0x5a5a5a5a5a5a, %%r12\n\t"
                 "mov $0x123, %%r13\n\t"
                 "xor %%eax, %%eax\n\t"
                 "movl $1, (%%rax)\n\t"
                 ::: "r12", "r13", "rax", "memory");
    return nullptr;
}

namespace {

TEST_F(CrashHandshake, ReportCarriesTheFaultingRegistersAndCode)
{
    pid_t pid = start_child(0, [] {
        pthread_t t;
        pthread_create(&t, nullptr, crash_test_fault_with_known_registers, nullptr);
        pthread_join(t, nullptr);
    });
    std::vector<int> pids = { pid };
    EXPECT_EQ(serve(pids)[0], 128 + SIGSEGV);
    auto msgs = messages(0);
    const std::string *regs = starting(msgs, "Registers:\n");
    ASSERT_NE(regs, nullptr) << testing::PrintToString(msgs);
    auto lines = lines_of(*regs);
    ASSERT_GE(lines.size(), 19u);
    EXPECT_EQ(lines[1], " rax   = 0x0000000000000000 (0)");
    EXPECT_EQ(lines[13], " r12   = 0x00005a5a5a5a5a5a");
    EXPECT_EQ(lines[14], " r13   = 0x0000000000000123 (291)");
    EXPECT_EQ(lines[17].substr(0, 9), " rip   = ");
    EXPECT_NE(lines[17].find("<crash_test_fault_with_known_registers+0x"), std::string::npos)
            << lines[17];
    const std::string *code = starting(msgs, "Code around RIP");
    ASSERT_NE(code, nullptr);
    auto code_lines = lines_of(*code);
    // The instruction is c7 00 followed by the constant 1 in four bytes, lowest first. Six bytes
    // of three characters each make the 18 compared below.
    ASSERT_EQ(code_lines.size(), 3u);
    // The second row starts at RIP: movl $1, (%rax).
    EXPECT_EQ(code_lines[2].substr(code_lines[2].find(':') + 1, 18), " c7 00 01 00 00 00") << *code;
}

} // namespace

namespace {

void breakpoint_then_exit()
{
    asm volatile("int3");
    _exit(5);       // the trap is not repeated once the report is done
}

void divide_by_zero()
{
    // Written in assembly because division by zero is undefined in C++ and need not reach a div
    // instruction. It divides edx:eax = 1 by ecx = 0.
    asm volatile("xor %%edx, %%edx\n\tmov $1, %%eax\n\txor %%ecx, %%ecx\n\tdiv %%ecx" ::: "eax", "ecx", "edx");
}

void touch_past_end_of_file()
{
    int fd = memfd_create("", 0);
    // A mapping may be longer than its file, but touching a page wholly past the end of the file
    // raises SIGBUS, not SIGSEGV.
    auto *p = static_cast<volatile char *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    p[0] = 1;       // the file is empty
}

TEST_F(CrashHandshake, HardwareFaults)
{
    struct Case { void (*body)(); int status; const char *line; };
    const Case cases[] = {
        { breakpoint_then_exit, 5, "E> Received signal 5 (Trace/breakpoint trap) code=128 (SI_KERNEL), RIP = " },
        { divide_by_zero, 128 + SIGFPE, "E> Received signal 8 (Floating point exception) code=1 (FPE_INTDIV), "
                                        "RIP = " },
        { touch_past_end_of_file, 128 + SIGBUS, "E> Received signal 7 (Bus error) code=2 (BUS_ADRERR), RIP = " },
    };
    // Matched to cases by index, so both arrays must keep the same order.
    const char *traps[] = { ", trap=3 (BP)", ", trap=0 (DE)", ", trap=14 (PF)" };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        reset_slice_record(app->main_thread_data);
        truncate_thread_log(app->main_thread_data);
        auto body = c.body;
        std::vector<int> pids = { start_child(0, [body] { body(); }) };
        EXPECT_EQ(serve(pids)[0], c.status) << c.line;
        auto msgs = messages(~0);
        const std::string *line = starting(msgs, c.line);
        ASSERT_NE(line, nullptr) << testing::PrintToString(msgs);
        EXPECT_NE(line->find(traps[i]), std::string::npos) << *line;
        EXPECT_NE(starting(msgs, "Registers:\n"), nullptr);
        EXPECT_NE(starting(msgs, "Code around RIP"), nullptr);
    }
}

} // namespace
