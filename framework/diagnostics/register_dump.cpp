// Register and extended-state text for crash reports and guest dumps.
#include "diagnostics/register_dump.h"

#include <cpuid.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

namespace {

struct GprSlot {
    char name[4];
    uint32_t index;
};
// Listed in print order. The index follows glibc's gregset_t, where r8 comes first and rsp is 15;
// RIP (16) and the flags (17) are left to rip_and_flags.
constexpr GprSlot gpr_slots[16] = {
    { "rax", 13 }, { "rbx", 11 }, { "rcx", 14 }, { "rdx", 12 }, { "rsi", 9 },  { "rdi", 8 },
    { "rbp", 10 }, { "rsp", 15 }, { "r8", 0 },   { "r9", 1 },   { "r10", 2 },  { "r11", 3 },
    { "r12", 4 },  { "r13", 5 },  { "r14", 6 },  { "r15", 7 },
};

// The position in the table is the bit number, so a blank must stay as a placeholder: dropping the
// one at bit 1 would shift PF and everything after it.
constexpr char eflags_names[21][4] = {
    "CF", "", "PF", "", "AF", "", "ZF", "SF", "TF", "IF", "DF",
    "OF", "", "",   "NT", "", "RF", "VM", "AC", "VIF", "VIP",
};
// Bits 11 to 13 are blank because they hold the stack top, a number that format_x87 prints
// separately.
constexpr char fsw_names[15][4] = {
    "IE", "DE", "ZE", "OE", "UE", "PE", "SF", "ES", "C0", "C1", "C2", "", "", "", "C3",
};
constexpr char mxcsr_names[16][4] = {
    "IE", "DE", "ZE", "OE", "UE", "PE", "DAZ", "IM", "DM", "ZM", "OM", "UM", "PM", "", "", "FTZ",
};
constexpr char rc_names[4][9] = { "nearest", "down", "up", "truncate" };

// XSAVE state-component numbers. The same number is a bit position in the masks, XSTATE_BV and
// XCR0, and an index into XsaveLayout::offset. X87 and SSE sit at fixed places in the legacy area
// and need no offset.
enum XsaveComponent {
    X87 = 0, SSE = 1, YMM_Hi128 = 2, Opmask = 5, ZMM_Hi256 = 6, Hi16_ZMM = 7,
    XTILECFG = 17, XTILEDATA = 18, APX = 19,
};
constexpr size_t legacy_size = 512;

// Copies the bytes because a field in the image need not be aligned for T. Nothing is
// bounds-checked here: callers establish the size first.
template <typename T> T load(const void *area, size_t offset)
{
    T v;
    memcpy(&v, static_cast<const uint8_t *>(area) + offset, sizeof(v));
    return v;
}

template <typename... Args> void append(std::string &out, fmt::format_string<Args...> pattern, Args &&...args)
{
    fmt::format_to(std::back_inserter(out), pattern, std::forward<Args>(args)...);
}

void gpr_line(std::string &out, const char *name, uint64_t value)
{
    append(out, " {:<5} = 0x{:016x}", name, value);
    int64_t s = int64_t(value);
    // Small values, negative ones included, get a decimal copy: 0xffffffffffffffff is followed by
    // (-1), while 4097 stays hexadecimal.
    if (s >= -4096 && s <= 4096)
        append(out, " ({})", s);
    out += '\n';
}

// The component's data is usable when the processor places it past the
// legacy area and the image is long enough to hold all of it.
bool component_fits(const XsaveLayout &layout, int n, size_t length, size_t size)
{
    int32_t off = layout.offset[n];
    // An absent component has offset 0 and fails the first test, which also keeps a negative
    // offset from turning into a huge size_t. With offset 576 and length 256, size must be at
    // least 832.
    return off > int32_t(legacy_size) && size_t(off) + length <= size;
}

// Prints 16 bytes with the high quadword first, so that successive lanes read from most to least
// significant.
void lane(std::string &out, const void *area, size_t offset)
{
    append(out, "{:016x}:{:016x} ", load<uint64_t>(area, offset + 8), load<uint64_t>(area, offset));
}

void format_x87(std::string &out, const void *area)
{
    uint16_t fcw = load<uint16_t>(area, 0);
    uint16_t fsw = load<uint16_t>(area, 2);
    uint16_t ftw = load<uint16_t>(area, 4);
    append(out, " fcw   = {:#x}\n fsw   = {:#x} [{}top={} ]\n ftw   = {:#x}\n", fcw, fsw,
           NamedFlags{ fsw, fsw_names, 15 }, (fsw >> 11) & 7, ftw);
    // FXSAVE keeps an abridged tag with one bit per register; zero means that the x87 stack is
    // empty, so there are no values to show.
    if (ftw == 0)
        return;
    for (int k = 0; k < 8; ++k) {
        size_t off = 32 + 16 * size_t(k);
        uint64_t significand = load<uint64_t>(area, off);
        uint16_t sign_exponent = load<uint16_t>(area, off + 8);
        long double value = 0;
        memcpy(&value, static_cast<const uint8_t *>(area) + off, 10);
        append(out, " st({}) = {:04x}{:016x} ({:a})\n", k, sign_exponent, significand, value);
    }
}

void format_vectors(std::string &out, const void *area, size_t size, uint32_t mask, const XsaveLayout &layout)
{
    uint32_t mxcsr = load<uint32_t>(area, 24);
    append(out, " mxcsr = 0x{:08x} [{}RC={} ]\n", mxcsr, NamedFlags{ mxcsr, mxcsr_names, 16 },
           rc_names[(mxcsr >> 13) & 3]);

    char letter = 'x';
    bool ymm = false, zmm = false, hi16 = false, opmask = false;
    // The letter follows the mask, but the upper lanes also need the component to fit in the
    // image; otherwise the line has fewer lanes.
    if (mask & (1u << YMM_Hi128)) {
        letter = 'y';
        ymm = component_fits(layout, YMM_Hi128, 16 * 16, size);
    }
    if (mask & (1u << ZMM_Hi256)) {
        letter = 'z';
        zmm = component_fits(layout, ZMM_Hi256, 16 * 32, size);
    }
    if (mask & (1u << Hi16_ZMM))
        hi16 = component_fits(layout, Hi16_ZMM, 16 * 64, size);
    if (mask & (1u << Opmask))
        opmask = component_fits(layout, Opmask, 8 * 8, size);

    for (int i = 0; i < 16; ++i) {
        append(out, " {}mm{:<2} = ", letter, i);
        // A register is put together from three areas, top first: zmm1 takes 32 bytes at ZMM_Hi256
        // + 32, 16 at YMM_Hi128 + 16 and the low 16 at legacy offset 176.
        if (zmm) {
            size_t off = size_t(layout.offset[ZMM_Hi256]) + 32 * size_t(i);
            lane(out, area, off + 16);
            lane(out, area, off);
        }
        if (ymm)
            lane(out, area, size_t(layout.offset[YMM_Hi128]) + 16 * size_t(i));
        lane(out, area, 160 + 16 * size_t(i));
        out += '\n';
    }
    if (hi16) {
        for (int i = 16; i < 32; ++i) {
            size_t off = size_t(layout.offset[Hi16_ZMM]) + 64 * size_t(i - 16);
            append(out, " zmm{:<2} = ", i);
            for (int l = 3; l >= 0; --l)
                lane(out, area, off + 16 * size_t(l));
            out += '\n';
        }
    }
    if (opmask) {
        for (int i = 0; i < 8; ++i)
            append(out, "    k{} = 0x{:016x}\n", i, load<uint64_t>(area, size_t(layout.offset[Opmask]) + 8 * size_t(i)));
    }
}

void format_amx(std::string &out, const void *area, size_t size, uint32_t mask, const XsaveLayout &layout)
{
    if (!component_fits(layout, XTILECFG, 64, size))
        return;
    size_t cfg = size_t(layout.offset[XTILECFG]);
    uint8_t palette = load<uint8_t>(area, cfg);
    uint8_t start_row = load<uint8_t>(area, cfg + 1);
    uint16_t colsb[16];
    uint8_t rows[16];
    for (int t = 0; t < 16; ++t) {
        colsb[t] = load<uint16_t>(area, cfg + 16 + 2 * size_t(t));
        rows[t] = load<uint8_t>(area, cfg + 48 + size_t(t));
    }
    append(out, " xtilecfg = palette: {}, start_row: {}\n", palette, start_row);
    for (int t = 0; t < 16; ++t)
        append(out, "            tile{:<2} {{ colsb: {}, rows: {} }}\n", t, colsb[t], rows[t]);

    // Tile contents are decoded for palette 1 alone, whose eight tiles of 1024 bytes make up the
    // 8192 checked here.
    if (!(mask & (1u << XTILEDATA)) || palette != 1 || !component_fits(layout, XTILEDATA, 8192, size))
        return;
    size_t data = size_t(layout.offset[XTILEDATA]);
    for (int t = 0; t < 8; ++t) {
        append(out, " tmm{:<2} =", t);
        if (rows[t] == 0) {
            out += " <0 rows>\n";
            continue;
        }
        // Palette 1 tiles hold at most 16 rows of 64 bytes; a configuration
        // beyond that must not read into the next tile or past the image.
        int nrows = rows[t] > 16 ? 16 : rows[t];
        int ncols = colsb[t] > 64 ? 64 : colsb[t];
        for (int r = 0; r < nrows; ++r) {
            if (r == 0)
                append(out, " {:2}: {{", r);
            else
                append(out, "         {:2}: {{", r);
            // The strides are fixed whatever the configured width: row 3 of tile 2 starts 2 * 1024
            // + 3 * 64 = 2240 bytes into the data.
            size_t row = data + 1024 * size_t(t) + 64 * size_t(r);
            for (int c = 0; c < ncols; ++c)
                append(out, " {:02x}", load<uint8_t>(area, row + size_t(c)));
            out += " }\n";
        }
    }
}

uint64_t read_xcr0()
{
    unsigned a, b, c, d;
    // XGETBV raises an undefined-instruction fault unless the OS has set OSXSAVE, so this test
    // must come first.
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE))
        return 3;       // no XSAVE: the legacy FXSAVE state only
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

// Returns nullptr for empty text, otherwise a malloc'd copy with its terminator, which the caller
// must free().
char *to_cstr(const std::string &text)
{
    if (text.empty())
        return nullptr;
    char *p = static_cast<char *>(malloc(text.size() + 1));
    memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

} // namespace

XsaveLayout machine_xsave_layout()
{
    XsaveLayout layout;
    layout.xcr0 = read_xcr0();
    if (__get_cpuid_max(0, nullptr) >= 0xd) {
        // Sub-leaves 0 and 1 describe the XSAVE area and features as a whole; component offsets
        // start at 2. Without leaf 0xd the offsets stay 0 and component_fits refuses them.
        for (int n = 2; n < 32; ++n) {
            unsigned a, b, c, d;
            __cpuid_count(0xd, n, a, b, c, d);
            layout.offset[n] = int32_t(b);
        }
    }
    return layout;
}

void format_flag_names(std::string &out, const NamedFlags &flags)
{
    bool first = true;
    // The limit of 64 keeps the shift defined. For flags 0x246 bits 1, 2, 6 and 9 are set; bit 1
    // has a blank name and is skipped, leaving " PF ZF IF ".
    for (size_t bit = 0; bit < flags.count && bit < 64; ++bit) {
        if (!(flags.bits & (uint64_t(1) << bit)) || flags.names[bit][0] == '\0')
            continue;
        if (first)
            out += ' ';
        first = false;
        out.append(flags.names[bit], strnlen(flags.names[bit], 4));
        out += ' ';
    }
}

void format_rip_line(std::string &out, uint64_t rip)
{
    append(out, " {:<5} = 0x{:016x}", "rip", rip);
    Dl_info info;
    // dladdr searches the objects loaded in this process, so the name is meaningful for an address
    // from this process. Without a symbol the line ends after the number.
    if (dladdr(reinterpret_cast<void *>(rip), &info) && info.dli_sname)
        append(out, " <{}+{:#x}>", info.dli_sname, int64_t(rip - reinterpret_cast<uintptr_t>(info.dli_saddr)));
    out += '\n';
}

void format_apx_registers(std::string &out, const void *area, size_t size, const XsaveLayout &layout)
{
    if (!component_fits(layout, APX, 128, size))
        return;
    size_t off = size_t(layout.offset[APX]);
    for (int i = 0; i < 16; ++i) {
        char name[4] = { 'r', char('0' + (16 + i) / 10), char('0' + (16 + i) % 10), '\0' };
        gpr_line(out, name, load<uint64_t>(area, off + 8 * size_t(i)));
    }
}

void format_xsave_components(std::string &out, const void *area, size_t size, uint32_t mask,
                             const XsaveLayout &layout)
{
    // The x87 and SSE readers use fixed legacy offsets without checking, so a shorter image is
    // refused here for every component.
    if (size < legacy_size)
        return;
    if (mask & (1u << APX))
        format_apx_registers(out, area, size, layout);
    if (mask & (1u << X87))
        format_x87(out, area);
    constexpr uint32_t vector_bits = (1u << SSE) | (1u << YMM_Hi128) | (1u << Opmask) | (1u << ZMM_Hi256) |
            (1u << Hi16_ZMM);
    if (mask & vector_bits)
        format_vectors(out, area, size, mask, layout);
    if (mask & ((1u << XTILECFG) | (1u << XTILEDATA)))
        format_amx(out, area, size, mask, layout);
}

static void gpr_lines(std::string &out, const uint64_t *gregs)
{
    for (const GprSlot &slot : gpr_slots)
        gpr_line(out, slot.name, gregs[slot.index]);
}

static void rip_and_flags(std::string &out, const uint64_t *gregs)
{
    format_rip_line(out, gregs[16]);
    append(out, " flags = 0x{:08x} [{}]\n", gregs[17], NamedFlags{ gregs[17], eflags_names, 21 });
}

void format_register_dump(std::string &out, const uint64_t *gregs, const void *xsave, size_t size,
                          const XsaveLayout &layout)
{
    gpr_lines(out, gregs);
    uint32_t mask = 0;
    // 512 bytes is a plain FXSAVE image without a header, so x87 and SSE are taken as present.
    // From 576 bytes on, a 64-byte header follows whose first word, XSTATE_BV, names the saved
    // components. For other sizes the mask stays 0 and no extended state is printed.
    if (size == legacy_size) {
        mask = (1u << X87) | (1u << SSE);
    } else if (size >= 576) {
        uint64_t bv = load<uint64_t>(xsave, 512);
        // A component bit that is not enabled in XCR0 marks the header as unusable, and the
        // extended state is left out.
        if ((bv & ~layout.xcr0) == 0) {
            // r16 to r31 are printed here to follow r15 directly; clearing the bit below stops
            // format_xsave_components from printing them again.
            if (bv & (1u << APX))
                format_apx_registers(out, xsave, size, layout);
            mask = uint32_t(bv) & ~(1u << APX);
        }
    }
    rip_and_flags(out, gregs);
    if (mask)
        format_xsave_components(out, xsave, size, mask, layout);
}

void format_register_dump(std::string &out, const uint64_t *gregs, const void *xsave, size_t size)
{
    format_register_dump(out, gregs, xsave, size, machine_xsave_layout());
}

void add_registers_heading(std::string &text)
{
    if (!text.empty())
        text.insert(0, "Registers:\n");
}

void format_gpr_dump(std::string &out, const uint64_t *gregs)
{
    gpr_lines(out, gregs);
    rip_and_flags(out, gregs);
}

char *format_gpr_dump_cstr(const uint64_t *gregs)
{
    std::string text;
    format_gpr_dump(text, gregs);
    return to_cstr(text);
}

void format_xsave_state(std::string &out, const void *area, size_t size, uint32_t mask, const XsaveLayout &layout)
{
    // Same image rules as format_register_dump, but the caller's mask narrows the result: mask 7
    // with XSTATE_BV 3 leaves 3, so x87 and xmm lines appear and no ymm.
    uint32_t components = 0;
    if (size == legacy_size) {
        components = mask & 3;
    } else if (size >= 576) {
        uint64_t bv = load<uint64_t>(area, 512);
        if ((bv & ~layout.xcr0) == 0)
            components = mask & uint32_t(bv);
    }
    if (components)
        format_xsave_components(out, area, size, components, layout);
}

void format_xsave_state(std::string &out, const void *area, size_t size, uint32_t mask)
{
    format_xsave_state(out, area, size, mask, machine_xsave_layout());
}

char *format_xsave_state_cstr(const void *area, size_t size, uint32_t mask)
{
    std::string text;
    format_xsave_state(text, area, size, mask);
    return to_cstr(text);
}
