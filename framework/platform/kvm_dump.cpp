// The register dump of a guest vCPU after an unexpected exit: general
// registers, segments, control registers and the extended state.
#include "platform/kvm_dump.h"
#include "platform/platform.h"
#include "diagnostics/register_dump.h"
#include "logging/logging.h"

#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>

namespace {

// The size of the KVM_GET_FPU result, which its request number carries too: 0x1A0 is 416.
constexpr size_t legacy_fpu_size = 416;
constexpr size_t xsave_default_size = kvm_xsave_size;

// Names the set flags in ascending bit order: 0x45 gives "CF PF ZF". Bits outside the table, such
// as the fixed bit 1, are left out.
std::string flag_text(uint64_t rflags)
{
    static constexpr struct { int bit; const char *name; } flags[] = {
        { 0, "CF" }, { 2, "PF" }, { 4, "AF" }, { 6, "ZF" }, { 7, "SF" }, { 10, "DF" }, { 11, "OF" }, { 18, "AC" },
    };
    std::string text;
    for (const auto &f : flags) {
        if (rflags & (uint64_t(1) << f.bit)) {
            text += f.name;
            text += ' ';
        }
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

// Takes ownership of the C string and frees it; a failed allocation turns into empty text.
std::string segment_text(const kvm_segment &segment)
{
    char *text = format_kvm_segment(&segment);
    std::string s = text ? text : "";
    free(text);
    return s;
}

// The buffers held this way come from the C allocator, so they need free and not delete.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// The vCPU's extended state as the dump prints it; empty when unreadable.
std::string extended_state_text(const KvmContext *context)
{
    // A positive answer is the buffer size KVM_GET_XSAVE2 needs; otherwise the dump uses
    // KVM_GET_XSAVE with its fixed 4096 bytes.
    int xsave2 = ioctl(context->vm_fd, kvm_request::check_extension, kvm_cap_xsave2);
    size_t size = xsave2 > 0 ? size_t(xsave2) : xsave_default_size;
    // The kernel writes at least a struct kvm_xsave.
    size_t room = (std::max(size, xsave_default_size) + 31) & ~size_t(31);
    // The size was rounded up because aligned_alloc wants a multiple of the alignment: 4097
    // becomes 4128.
    std::unique_ptr<void, FreeDeleter> buffer(aligned_alloc(32, room));
    if (!buffer)
        return {};
    // Whatever the kernel does not fill in reaches the formatter as zeros, not as old heap
    // contents.
    memset(buffer.get(), 0, room);
    int rc = xsave2 > 0 ? ioctl(context->vcpu_fd, kvm_request::get_xsave2, buffer.get())
                        : ioctl(context->vcpu_fd, kvm_request::get_xsave, buffer.get());
    // Falls back to the plain FPU state in the same buffer; if that fails too, the formatter is
    // given size 0.
    if (rc != 0)
        size = ioctl(context->vcpu_fd, kvm_request::get_fpu, buffer.get()) == 0 ? legacy_fpu_size : 0;
    std::unique_ptr<char, FreeDeleter> text(format_xsave_state_cstr(buffer.get(), size, 0xFFFFFFFF));
    if (!text)
        return {};
    return std::string("\n") + text.get();
}

// printf's %#llx: no prefix for 0.
std::string alternate_hex(uint64_t value)
{
    return value ? fmt::format("{:#x}", value) : "0";
}

// Begins with a line feed because the caller's text ends without one. When the segment registers
// cannot be read, the marker replaces the whole tail, extended state included; unreadable XCRs
// only make xcr0 show as 0.
std::string tail_text(const KvmContext *context)
{
    kvm_sregs sregs;
    if (ioctl(context->vcpu_fd, kvm_request::get_sregs, &sregs) != 0)
        return "\n<KVM_GET_SREGS failed>";
    kvm_xcrs xcrs = {};
    uint64_t xcr0 = ioctl(context->vcpu_fd, kvm_request::get_xcrs, &xcrs) == 0 ? xcrs.xcrs[0].value : 0;
    std::string tail = fmt::format(
            "\n cs  = {}\n ds  = {}\n es  = {}\n fs  = {}\n gs  = {}\n ss  = {}\n"
            " cr0 = 0x{:08x} cr2 = {} cr3 = 0x{:016x} cr4 = 0x{:08x} efer = 0x{:03x} xcr0 = 0x{:06x}\n"
            " gdt: base = 0x{:016x} limit = 0x{:04x}\n"
            " ldt: base = 0x{:016x} limit = 0x{:04x}",
            segment_text(sregs.cs), segment_text(sregs.ds), segment_text(sregs.es), segment_text(sregs.fs),
            segment_text(sregs.gs), segment_text(sregs.ss), sregs.cr0, alternate_hex(sregs.cr2), sregs.cr3, sregs.cr4,
            sregs.efer, xcr0, sregs.gdt.base, sregs.gdt.limit, sregs.ldt.base, sregs.ldt.limit);
    tail += extended_state_text(context);
    return tail;
}

} // namespace

char *format_kvm_segment(const kvm_segment *segment)
{
    std::string type;
    // With s set this is a code or data segment and its type bits become letters; a system segment
    // shows its type as a number. Bit 3 tells code from data, which changes the meaning of bits 1
    // and 2: type 11 prints as "R-Xa", type 3 as "RW-a".
    if (segment->s) {
        if (segment->type & 8) {
            type += segment->type & 2 ? "R" : "-";
            type += "-X";
            if (segment->type & 4)
                type += 'c';
        } else {
            type += 'R';
            type += segment->type & 2 ? "W" : "-";
            type += '-';
            if (segment->type & 4)
                type += 'e';
        }
        if (segment->type & 1)
            type += 'a';
    } else {
        type = fmt::format("0x{:x}", segment->type);
    }
    std::string text = fmt::format("0x{:04x} base = 0x{:012x} limit = 0x{:08x} s={} type={} dpl={} db={} g={} l={} {}",
                                   segment->selector, segment->base, segment->limit, segment->s, type,
                                   segment->dpl, segment->db, segment->g, segment->l,
                                   segment->present ? "present" : "");
    return strdup(text.c_str());
}

// The general registers come from the caller, but the rest is read from the vCPU here, so its
// descriptors must still be open and the guest must not have been entered again. Everything goes
// out as one message, which keeps the dump together in the log.
void dump_kvm_registers(KvmContext *context, const kvm_regs &regs)
{
    std::string text = fmt::format(
            "I> Register dump:\n"
            " rax = 0x{:016x} rbx = 0x{:016x} rcx = 0x{:016x} rdx = 0x{:016x}\n"
            " rsi = 0x{:016x} rdi = 0x{:016x} rsp = 0x{:016x} rbp = 0x{:016x}\n"
            " r8  = 0x{:016x} r9  = 0x{:016x} r10 = 0x{:016x} r11 = 0x{:016x}\n"
            " r12 = 0x{:016x} r13 = 0x{:016x} r14 = 0x{:016x} r15 = 0x{:016x}\n"
            " rip = 0x{:016x} rflags = 0x{:016x} [{}]",
            regs.rax, regs.rbx, regs.rcx, regs.rdx, regs.rsi, regs.rdi, regs.rsp, regs.rbp, regs.r8, regs.r9,
            regs.r10, regs.r11, regs.r12, regs.r13, regs.r14, regs.r15, regs.rip, regs.rflags,
            flag_text(regs.rflags));
    text += tail_text(context);
    log_message(thread_num, "%s", text.c_str());
}
