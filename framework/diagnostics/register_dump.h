#pragma once
// Text of a thread's saved machine state: general registers, RIP, RFLAGS
// and the FXSAVE/XSAVE image (x87, SSE/AVX/AVX-512, opmask, AMX, APX).
#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

// A bit field shown as the names of its set bits: " PF ZF IF " or "".
struct NamedFlags {
    uint64_t bits;
    const char (*names)[4];     // one per bit, bit 0 first; "" is not shown
    size_t count;
};

void format_flag_names(std::string &out, const NamedFlags &flags);

template <> struct fmt::formatter<NamedFlags> {
    constexpr auto parse(format_parse_context &ctx) { return ctx.begin(); }
    template <typename Ctx> auto format(const NamedFlags &flags, Ctx &ctx) const
    {
        return format_flag_names_thunk(flags, ctx.out());
    }
    template <typename It> static It format_flag_names_thunk(const NamedFlags &flags, It out)
    {
        std::string text;
        format_flag_names(text, flags);
        return std::copy(text.begin(), text.end(), out);
    }
};

// Where each XSAVE component lives in the standard format (CPUID leaf 0xD
// sub-leaf n, EBX; 0 when absent) and which components the OS enabled.
// The machine's own layout is read afresh on every call; tests pass one.
struct XsaveLayout {
    uint64_t xcr0 = 0;
    int32_t offset[32] = {};
};
XsaveLayout machine_xsave_layout();

void format_register_dump(std::string &out, const uint64_t *gregs, const void *xsave, size_t xsave_size);
void format_register_dump(std::string &out, const uint64_t *gregs, const void *xsave, size_t xsave_size,
                          const XsaveLayout &layout);
void add_registers_heading(std::string &text);
void format_gpr_dump(std::string &out, const uint64_t *gregs);
char *format_gpr_dump_cstr(const uint64_t *gregs);
void format_xsave_state(std::string &out, const void *area, size_t size, uint32_t mask);
void format_xsave_state(std::string &out, const void *area, size_t size, uint32_t mask, const XsaveLayout &layout);
char *format_xsave_state_cstr(const void *area, size_t size, uint32_t mask);
// Components are read only where they fit inside `size` bytes of the image.
void format_xsave_components(std::string &out, const void *area, size_t size, uint32_t mask,
                             const XsaveLayout &layout);
void format_apx_registers(std::string &out, const void *area, size_t size, const XsaveLayout &layout);
void format_rip_line(std::string &out, uint64_t rip);
