// The run of a KVM test on one worker: builds a VM with one vCPU, starts the
// guest again after every clean halt while the test's time lasts, and fails
// the worker on any other exit with the exit's details and a register dump.
#include "platform/kvm_runner.h"
#include "platform/kvm_dump.h"
#include "platform/platform.h"
#include "logging/logging.h"
#include "owned_fd.h"
#include "test_api.h"

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#ifndef MADV_COLD
// The Linux value, for C library headers that do not define the name.
#  define MADV_COLD 20
#endif

namespace {

// What one page directory entry maps; prot64 RAM is always a whole number of these.
constexpr uint64_t page_2m = 0x200000;
// Two pages for the tables and the code below 4 MiB, and one for scratch memory and the stack.
constexpr uint64_t prot64_default_ram = 3 * page_2m;
constexpr uint64_t prot64_max_pages = 512;      // one page directory: 1 GiB
constexpr uint32_t real16_default_ram = 0x200000;
constexpr uint32_t cpuid_first_room = 80;
// Compared before the room is doubled, so the tables tried hold 80, 160, 320, 640, 1280, 2560 and
// at last 5120 entries.
constexpr uint32_t cpuid_max_room = 4096;
constexpr uint32_t halts_per_cold_advice = 16;
// After this many clean halts the VM is thrown away and built anew.
constexpr uint32_t halts_per_vm = 127;
// VMX exit reason 33 (0x21), invalid guest state, with bit 31 set to mark a failed entry.
constexpr uint64_t invalid_guest_state = 0x80000021;

// Owns one mapped region and unmaps it when it is replaced or destroyed. Copying is disabled
// because two owners would unmap the same range twice.
struct Mapping {
    void *base = nullptr;
    size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() { reset(); }
    // Without arguments this only unmaps, and on an empty mapping it does nothing, so it may be
    // called repeatedly.
    void reset(void *next = nullptr, size_t next_size = 0)
    {
        if (base)
            munmap(base, size);
        base = next;
        size = next_size;
    }
    // A failed call leaves the previous mapping in place. MAP_FAILED is not null, so a null test
    // would not catch it.
    bool map(size_t length, int flags, int fd)
    {
        void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, fd, 0);
        if (p == MAP_FAILED)
            return false;
        reset(p, length);
        return true;
    }
};

// Owns what the context names; the context is what handlers see.
struct KvmVm {
    OwnedFd vm, vcpu;
    Mapping run, ram;
    KvmContext context;

    explicit KvmVm(const KvmConfig *config) { context.config = config; }
    // Returns to the state before build_vm, keeping only the configuration, which the next build
    // needs. Clearing the context makes sure that no old descriptor or pointer stays visible in
    // it. The run area may be unmapped after its descriptor is closed, since a mapping does not
    // depend on the descriptor.
    void release()
    {
        vcpu.reset();
        vm.reset();
        run.reset();
        ram.reset();
        const KvmConfig *config = context.config;
        context = KvmContext{};
        context.config = config;
    }
    // Turns a guest-physical address into a host pointer. This works by plain addition because the
    // single memory slot starts at guest address 0; RAM must be mapped and the address must lie
    // below ram_size.
    uint8_t *guest(uint64_t address) { return static_cast<uint8_t *>(context.ram) + address; }
};

// Must directly follow the failed call, before anything else can change errno. The result is
// negative even when errno is not set, so a caller never takes it for success.
int negated_errno()
{
    return errno > 0 ? -errno : -EIO;
}

// kvm_generic_run has refused null and reversed ends before any VM is built, so the difference is
// not negative.
size_t payload_length(const KvmConfig *config)
{
    return size_t(config->payload_end - config->payload_start);
}

// A set-up call the kernel refused: the worker fails, and says which call
// and why rather than leaving a failure without a cause.
int kvm_call_failed(const char *call)
{
    // errno must still be that of the refused call, so nothing may run between that call and this
    // function.
    log_message(thread_num, "E> KVM set-up failed: %s: %s\n", call, strerror(errno));
    return 1;
}

void log_unsupported_mode(uint32_t mode)
{
    log_message(thread_num, "W> Unsupported vcpu mode in KVM test %d.\n", int(mode));
}

// struct kvm_cpuid2 as the kernel lays it out: a count, padding, then the
// entries (the header's C++ form puts them a few bytes further on).
struct CpuidBuffer {
    static constexpr size_t entries_offset = 8;
    std::vector<uint8_t> bytes;
    // The count tells the kernel how many entries fit. The vector starts out zeroed, which also
    // clears the padding.
    explicit CpuidBuffer(uint32_t room)
        : bytes(entries_offset + size_t(room) * sizeof(kvm_cpuid_entry2))
    {
        count() = room;
    }
    // Refers into the buffer itself, so assigning or incrementing it changes the table the kernel
    // reads.
    uint32_t &count() { return *reinterpret_cast<uint32_t *>(bytes.data()); }
    kvm_cpuid_entry2 *entries() { return reinterpret_cast<kvm_cpuid_entry2 *>(bytes.data() + entries_offset); }
    void *table() { return bytes.data(); }
};

// Decides by function number alone, so every subleaf of a kept function goes to the guest.
bool kept_cpuid_function(uint32_t function)
{
    switch (function) {
    case 1: case 7: case 0xd: case 0x1d: case 0x1e: case 0x24: case 0x80000001:
        return true;
    }
    return false;
}

// Asks KVM what it supports, keeps the entries of the chosen functions and gives those to the
// vCPU.
int set_guest_cpuid(KvmVm &vm)
{
    // The kernel refuses a table too small for all it supports (E2BIG):
    // give it more room rather than fail every run on a larger processor.
    uint32_t room = cpuid_first_room;
    std::unique_ptr<CpuidBuffer> supported;
    for (;;) {
        supported = std::make_unique<CpuidBuffer>(room);
        if (ioctl(kvm_fd.get(), kvm_request::get_supported_cpuid, supported->table()) == 0)
            break;
        if (errno != E2BIG || room >= cpuid_max_room)
            return kvm_call_failed("KVM_GET_SUPPORTED_CPUID");
        room *= 2;
    }

    // On success the kernel has replaced the count with the number of entries it wrote.
    uint32_t supported_count = std::min(supported->count(), room);
    CpuidBuffer kept(supported_count);
    // The constructor stored the room here; from now on it counts the entries kept, which can
    // never exceed supported_count.
    kept.count() = 0;
    for (uint32_t k = 0; k < supported_count; ++k) {
        kvm_cpuid_entry2 e = supported->entries()[k];
        if (!kept_cpuid_function(e.function))
            continue;
        // Bits 26 and 27 of ECX in leaf 1 are XSAVE and OSXSAVE. A prot64 guest is left out here,
        // as prot64_setup_sregs turns OSXSAVE on in CR4.
        if (vm.context.config->vcpu_mode == kvm_mode_real16 && e.function == 1 && (e.ecx & (1u << 26)))
            e.ecx |= 1u << 27;      // OSXSAVE goes with XSAVE
        kept.entries()[kept.count()++] = e;
    }
    return ioctl(vm.vcpu.get(), kvm_request::set_cpuid2, kept.table()) == 0 ? 0 : kvm_call_failed("KVM_SET_CPUID2");
}

// Makes all of the RAM one slot at guest address 0, so context.ram and ram_size must be set
// before. The plain ioctl result is returned, with errno left for the caller to report.
int set_user_memory(KvmVm &vm)
{
    kvm_userspace_memory_region region = {};
    region.slot = 0;
    region.flags = 0;
    region.guest_phys_addr = 0;
    region.memory_size = vm.context.ram_size;
    region.userspace_addr = reinterpret_cast<uint64_t>(vm.context.ram);
    return ioctl(vm.vm.get(), kvm_request::set_user_memory_region, &region);
}

int real16_setup(KvmVm &vm, kvm_sregs &sregs)
{
    const KvmConfig *config = vm.context.config;
    uint32_t size = uint32_t(config->ram_size);
    if (size == 0)
        size = real16_default_ram;
    if (!vm.ram.map(size, MAP_PRIVATE | MAP_ANONYMOUS, -1))
        return kvm_call_failed("mmap");
    vm.context.ram = vm.ram.base;
    vm.context.ram_size = size;
    if (set_user_memory(vm) != 0)
        return kvm_call_failed("KVM_SET_USER_MEMORY_REGION");

    size_t length = payload_length(config);
    // The first test keeps the unsigned subtraction from wrapping. With the default of 0x200000
    // bytes, a payload of up to 0x1ff000 bytes fits.
    if (size <= kvm_real16_code || length > size - kvm_real16_code) {
        log_message(thread_num, "E> KVM payload of %zu bytes does not fit in the guest memory above 0x%llx (%u bytes).",
                    length, (unsigned long long)kvm_real16_code, unsigned(size));
        return 1;
    }
    memcpy(vm.guest(kvm_real16_code), config->payload_start, length);

    // At reset the CS base is 0xffff0000. With base 0, the rip that start_guest sets is directly
    // the guest-physical address of the payload.
    sregs.cs.base = 0;
    sregs.cs.selector = 0;
    sregs.ss = sregs.ds;
    return ioctl(vm.vcpu.get(), kvm_request::set_sregs, &sregs) == 0 ? 0 : kvm_call_failed("KVM_SET_SREGS");
}

// Maps the RAM, then writes a GDT and page tables into it that map each guest address to itself
// with 2 MiB pages. The registers that point to these tables are loaded later, by
// prot64_setup_sregs.
int prot64_setup_ram(KvmVm &vm)
{
    uint64_t size = kvm_prot64_ram_size(vm.context.config->ram_size);
    if (!vm.ram.map(size, MAP_PRIVATE | MAP_ANONYMOUS, -1)) {
        log_message(thread_num, "W> kvm_prot64_setup_ram(): mmap failed\n");
        return 1;
    }
    // Fresh anonymous memory is already zero.
    vm.context.ram = vm.ram.base;
    // Fits in 32 bits, because kvm_prot64_ram_size never returns more than 1 GiB.
    vm.context.ram_size = uint32_t(size);
    if (set_user_memory(vm) != 0) {
        log_message(thread_num, "W> kvm_prot64_setup_ram(): KVM_SET_USER_MEMORY_REGION failed\n");
        return 1;
    }

    auto *gdt = reinterpret_cast<uint64_t *>(vm.guest(kvm_prot64_gdt));
    // A selector is the entry's index times 8, so the code entry is 8 and the data entry 0x10.
    // These must agree with the selectors in prot64_setup_sregs; entry 0 has to be the null
    // descriptor.
    gdt[0] = 0;
    gdt[1] = 0x00af9b000000ffff;    // 64-bit code
    gdt[2] = 0x00cf93000000ffff;    // data
    // The 3 means present and writable. One entry at each upper level is enough, since a single
    // page directory covers the whole RAM.
    reinterpret_cast<uint64_t *>(vm.guest(kvm_prot64_pml4))[0] = kvm_prot64_pdpt | 3;
    reinterpret_cast<uint64_t *>(vm.guest(kvm_prot64_pdpt))[0] = kvm_prot64_pd | 3;
    auto *pd = reinterpret_cast<uint64_t *>(vm.guest(kvm_prot64_pd));
    // The first 4 MiB (tables, GDT and code) are read-only to the guest.
    pd[0] = 0x81;
    pd[1] = page_2m | 0x81;
    // Entry 2 becomes 0x400083: address 4 MiB, present, writable, 2 MiB page. At 1 GiB the loop
    // ends with entry 511, the last one of the directory.
    for (uint64_t k = 2; k < size / page_2m; ++k)
        pd[k] = k * page_2m | 0x83;
    return 0;
}

// Reads extended control register 0 of the host, which xgetbv returns in two halves. The
// instruction needs OSXSAVE to be enabled by the host's kernel.
uint64_t host_xcr0()
{
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return uint64_t(hi) << 32 | lo;
}

// Loads 64-bit mode as a finished state, so the payload starts in it and needs no switching code
// of its own.
int prot64_setup_sregs(KvmVm &vm, kvm_sregs &sregs)
{
    kvm_segment code = {};
    code.base = 0;
    code.limit = 0xfffff;
    code.selector = 8;
    code.type = 11;
    code.present = 1;
    code.dpl = 0;
    code.db = 0;
    code.s = 1;
    // 64-bit code requires l set and db clear; the data segment, copied from this one, has the two
    // the other way round.
    code.l = 1;
    code.g = 1;
    code.avl = 0;
    code.unusable = 0;
    kvm_segment data = code;
    data.selector = 0x10;
    data.type = 3;
    data.db = 1;
    data.l = 0;
    sregs.cs = code;
    sregs.ds = sregs.es = sregs.ss = data;
    sregs.gdt.base = kvm_prot64_gdt;
    // The limit is the offset of the last valid byte: three entries of 8 bytes, less 1.
    sregs.gdt.limit = 23;
    sregs.cr0 |= 0x80000001;        // PG, PE
    sregs.cr3 = kvm_prot64_pml4;
    sregs.cr4 |= 0x40620;           // PAE, OSFXSR, OSXMMEXCPT, OSXSAVE
    // A processor sets LMA itself when paging is switched on. Here the state is loaded whole, so
    // LMA has to be given along with LME, PG and PAE.
    sregs.efer |= 0x500;            // LME, LMA
    if (ioctl(vm.vcpu.get(), kvm_request::set_sregs, &sregs) != 0) {
        log_message(thread_num, "W> kvm_prot64_setup_sregs: KVM_SET_SREGS failed");
        return 1;
    }

    kvm_xcrs xcrs = {};
    if (ioctl(vm.vcpu.get(), kvm_request::get_xcrs, &xcrs) != 0)
        return kvm_call_failed("KVM_GET_XCRS");
    // The set read above already has the count and the register number, so only the value is
    // replaced: that of the host, cut to its low ten bits.
    xcrs.xcrs[0].value = host_xcr0() & 0x3ff;
    return ioctl(vm.vcpu.get(), kvm_request::set_xcrs, &xcrs) == 0 ? 0 : kvm_call_failed("KVM_SET_XCRS");
}

int prot64_setup_payload(KvmVm &vm)
{
    size_t length = payload_length(vm.context.config);
    // The same as kvm_prot64_code + length > ram_size: with 6 MiB of RAM, a payload of 0x300000
    // bytes still passes and one byte more does not.
    if (length + (kvm_prot64_code - 1) >= vm.context.ram_size) {
        log_message(thread_num, "W> kvm_prot64_setup_payload(): invalid input\n");
        return 1;
    }
    memcpy(vm.guest(kvm_prot64_code), vm.context.config->payload_start, length);
    return 0;
}

// RAM comes first, because the tables and the payload are written into it.
int prot64_setup(KvmVm &vm, kvm_sregs &sregs)
{
    if (int rc = prot64_setup_ram(vm))
        return rc;
    if (int rc = prot64_setup_sregs(vm, sregs))
        return rc;
    return prot64_setup_payload(vm);
}

// Fills an empty KvmVm and leaves the vCPU's initial general registers in start. Returns 0 on
// success, -255 after logging a skip when the device is busy, and another non-zero value on
// failure. What a failed build has already opened or mapped stays with vm, whose owner releases
// it.
int build_vm(KvmVm &vm, kvm_regs &start)
{
    // The kernel gives up creating a VM when a signal arrives (a child's
    // end, a timer): that is no fault of the CPU, so try again.
    int fd;
    do {
        fd = ioctl(kvm_fd.get(), kvm_request::create_vm, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EBUSY) {
            log_skip(thread_num, OSResourceIssueSkipCategory, "Cannot create VM: device busy");
            return -255;
        }
        return kvm_call_failed("KVM_CREATE_VM");
    }
    vm.vm.reset(fd);
    vm.context.vm_fd = fd;

    // The shared area can be larger than struct kvm_run, so KVM is asked for the size to map.
    int run_size = ioctl(kvm_fd.get(), kvm_request::get_vcpu_mmap_size, 0);
    if (run_size <= 0)
        return kvm_call_failed("KVM_GET_VCPU_MMAP_SIZE");
    vm.context.run_size = run_size;
    fd = ioctl(vm.vm.get(), kvm_request::create_vcpu, 0);
    if (fd < 0)
        return kvm_call_failed("KVM_CREATE_VCPU");
    vm.vcpu.reset(fd);
    vm.context.vcpu_fd = fd;
    if (!vm.run.map(size_t(run_size), MAP_SHARED, vm.vcpu.get()))
        return kvm_call_failed("mmap of the vCPU run area");
    vm.context.run = static_cast<kvm_run *>(vm.run.base);

    // Must come before the mode's set-up, because KVM checks CR4 and XCR0 against the features in
    // the guest's CPUID table.
    if (set_guest_cpuid(vm) != 0)
        return 1;

    // The set-up functions change only some fields of the vCPU's reset state, so the rest has to
    // be read first.
    kvm_sregs sregs;
    if (ioctl(vm.vcpu.get(), kvm_request::get_sregs, &sregs) != 0)
        return negated_errno();
    switch (vm.context.config->vcpu_mode) {
    case kvm_mode_real16:
        if (int rc = real16_setup(vm, sregs))
            return rc;
        break;
    case kvm_mode_prot64:
        if (int rc = prot64_setup(vm, sregs))
            return rc;
        break;
    default:
        log_unsupported_mode(vm.context.config->vcpu_mode);
        return 1;
    }

    if (ioctl(vm.vcpu.get(), kvm_request::get_regs, &start) != 0)
        return negated_errno();
    return 0;
}

// Prepares every start, the first as well as later ones on the same VM. As start still holds the
// values from build_vm, the registers not set here go back to their initial contents, whatever the
// guest left in them.
int start_guest(KvmVm &vm, kvm_regs &start)
{
    const KvmConfig *config = vm.context.config;
    // Bit 1 of RFLAGS is reserved and reads as 1; with the other bits clear, interrupts are off.
    start.rflags = 2;
    start.rdx = 0x600;
    switch (config->vcpu_mode) {
    case kvm_mode_real16:
        // Only registers are reset in this mode: until the VM is rebuilt, the guest finds its
        // memory as the last start left it.
        start.rip = kvm_real16_code;
        break;
    case kvm_mode_prot64: {
        start.rip = kvm_prot64_code;
        // The stack begins 4 KiB below the end of RAM, at 0x5ff000 with the default 6 MiB, and so
        // lies in the range cleared next.
        start.rsp = start.rbp = vm.context.ram_size - 0x1000;
        uint64_t size = vm.context.ram_size;
        memset(vm.guest(kvm_prot64_scratch), 0, size - kvm_prot64_scratch);
        // A payload reaching past 4 MiB must start every run intact.
        size_t length = payload_length(config);
        // Copies back the part of the payload that the memset has just erased. The first 0x100000
        // bytes lie below the scratch area, so of a payload of 0x140000 bytes the last 0x40000 are
        // restored.
        if (kvm_prot64_code + length > kvm_prot64_scratch) {
            size_t skip = kvm_prot64_scratch - kvm_prot64_code;
            memcpy(vm.guest(kvm_prot64_scratch), config->payload_start + skip, length - skip);
        }
        break;
    }
    default:
        log_unsupported_mode(config->vcpu_mode);
        return 1;
    }
    return ioctl(vm.vcpu.get(), kvm_request::set_regs, &start) == 0 ? 0 : 1;
}

// Most details of an exit share a union in kvm_run, and only the member that belongs to the exit
// reason holds valid data, hence one case per reason.
void log_exit(const kvm_run *run)
{
    using ull = unsigned long long;
    switch (run->exit_reason) {
    case KVM_EXIT_UNKNOWN:
        log_message(thread_num, "E> KVM exit reason: %s, Hardware exit reason: 0x%llx", "KVM_EXIT_UNKNOWN",
                    ull(run->hw.hardware_exit_reason));
        return;
    case KVM_EXIT_EXCEPTION:
        log_message(thread_num, "E> KVM exit reason: %s, Exception code: 0x%x, error_code: 0x%x",
                    "KVM_EXIT_EXCEPTION", run->ex.exception, run->ex.error_code);
        return;
    case KVM_EXIT_IO:
        log_message(thread_num,
                    "E> KVM exit reason: %s, io.direction: 0x%x, io.size: 0x%x, io.port: io.0x%x, io.count: 0x%x, "
                    "io.data_offset: 0x%llx",
                    "KVM_EXIT_IO", unsigned(run->io.direction), unsigned(run->io.size), unsigned(run->io.port),
                    run->io.count, ull(run->io.data_offset));
        return;
    case KVM_EXIT_HYPERCALL:
        log_message(thread_num, "E> KVM exit reason: %s, hypercall.nr: 0x%llx, hypercall.ret: 0x%llx",
                    "KVM_EXIT_HYPERCALL", ull(run->hypercall.nr), ull(run->hypercall.ret));
        return;
    case KVM_EXIT_DEBUG:
        log_message(thread_num,
                    "E> KVM exit reason: %s, debug.arch.exception: 0x%x, debug.arch.pad: 0x%x, debug.arch.pc: 0x%llx, "
                    "debug.arch.dr6: 0x%llx, debug.arch.dr7: 0x%llx",
                    "KVM_EXIT_DEBUG", run->debug.arch.exception, run->debug.arch.pad, ull(run->debug.arch.pc),
                    ull(run->debug.arch.dr6), ull(run->debug.arch.dr7));
        return;
    case KVM_EXIT_MMIO:
        log_message(thread_num, "E> KVM exit reason: %s, mmio.phys_addr: 0x%llx, mmio.len: 0x%x, mmio.is_write: 0x%x",
                    "KVM_EXIT_MMIO", ull(run->mmio.phys_addr), run->mmio.len, unsigned(run->mmio.is_write));
        return;
    case KVM_EXIT_FAIL_ENTRY:
        log_message(thread_num, "E> KVM exit reason: %s, Hardware entry exit reason: 0x%llx, cpu:%u",
                    "KVM_EXIT_FAIL_ENTRY", ull(run->fail_entry.hardware_entry_failure_reason), run->fail_entry.cpu);
        return;
    case KVM_EXIT_TPR_ACCESS:
        log_message(thread_num, "E> KVM exit reason: %s, tpr_access.rip: 0x%llx, tpr_access.is_write: 0x%x tpr_access.pad: 0x%x",
                    "KVM_EXIT_TPR_ACCESS", ull(run->tpr_access.rip), run->tpr_access.is_write, run->tpr_access.pad);
        return;
    case KVM_EXIT_DCR:
        log_message(thread_num, "E> KVM exit reason: %s, dcr.dcrn: 0x%x, dcr.data: 0x%x, dcr.is_write: 0x%x",
                    "KVM_EXIT_DCR", run->dcr.dcrn, run->dcr.data, unsigned(run->dcr.is_write));
        return;
    case KVM_EXIT_INTERNAL_ERROR:
        log_message(thread_num, "E> KVM exit reason: %s, internal.suberror: 0x%x, internal.ndata: 0x%x",
                    "KVM_EXIT_INTERNAL_ERROR", run->internal.suberror, run->internal.ndata);
        return;
    case KVM_EXIT_OSI:
        log_message(thread_num, "E> KVM exit reason: %s, Please have a look at GPRs", "KVM_EXIT_OSI");
        return;
    case KVM_EXIT_SYSTEM_EVENT:
        log_message(thread_num, "E> KVM exit reason: %s, system_event.type: 0x%x", "KVM_EXIT_SYSTEM_EVENT",
                    run->system_event.type);
        return;
    case KVM_EXIT_HYPERV:
        log_message(thread_num, "E> KVM exit reason: %s, hyperv.type: 0x%x", "KVM_EXIT_HYPERV", run->hyperv.type);
        return;
    // Both exits fill in the same msr member; only the printed name differs.
    case KVM_EXIT_X86_RDMSR:
    case KVM_EXIT_X86_WRMSR:
        log_message(thread_num, "E> KVM exit reason: %s, msr.error: 0x%x, msr.reason: 0x%x",
                    run->exit_reason == KVM_EXIT_X86_RDMSR ? "KVM_EXIT_X86_RDMSR" : "KVM_EXIT_X86_WRMSR",
                    unsigned(run->msr.error), run->msr.reason);
        return;
    case KVM_EXIT_XEN:
        log_message(thread_num, "E> KVM exit reason: %s, xen.type: 0x%x", "KVM_EXIT_XEN", run->xen.type);
        return;
    case KVM_EXIT_NOTIFY:
        log_message(thread_num, "E> KVM exit reason: %s, notify.flags: 0x%x", "KVM_EXIT_NOTIFY", run->notify.flags);
        return;
    }
    // Reached for reasons without a case above, such as the KVM_EXIT_SHUTDOWN that follows a
    // triple fault.
    log_message(thread_num, "E> Unexpected exit reason: %d.\n", int(run->exit_reason));
}

// A failed entry for an SS descriptor that is not a code or data segment.
bool invalid_ss_entry(KvmVm &vm)
{
    const kvm_run *run = vm.context.run;
    if (run->exit_reason != KVM_EXIT_FAIL_ENTRY || run->fail_entry.hardware_entry_failure_reason != invalid_guest_state)
        return false;
    kvm_sregs sregs;
    // When the registers cannot be read the answer is no, and the exit is then handled like any
    // other.
    return ioctl(vm.vcpu.get(), kvm_request::get_sregs, &sregs) == 0 && sregs.ss.s == 0;
}

int enter_guest(KvmVm &vm)
{
    // A signal to this thread is no fault of the guest: enter it again.
    int rc;
    do {
        rc = ioctl(vm.vcpu.get(), kvm_request::run, 0);
    } while (rc < 0 && errno == EINTR);
    // An exit of the guest returns 0 here, with its reason in the run area; a negative value means
    // that the call itself failed.
    return rc;
}

} // namespace

// Returns a whole number of 2 MiB pages, from 3 up to 512. Less than 2 MiB, 0 included, selects
// the default without a message; 2 MiB to just under 6 MiB, and 1 GiB or more, select it with a
// warning.
uint64_t kvm_prot64_ram_size(uint64_t configured)
{
    uint64_t pages = configured / page_2m;
    if (pages == 0)
        return prot64_default_ram;
    if (pages <= 2 || pages >= prot64_max_pages) {
        log_message(thread_num,
                    "W> Invalid config: 'ram_size' is either too big (>= 1GB) or too small (<= %uMB). \n"
                    "Now using default RAM size of %luMB.\n",
                    4u, 6ul);
        return prot64_default_ram;
    }
    // Rounds up to the next page: 7 MiB has 3 full pages and becomes 8 MiB. The largest case, 511
    // pages and a remainder, gives exactly 1 GiB, which the page directory still covers.
    if (configured % page_2m) {
        log_message(thread_num,
                    "W> Invalid config: 'ram_size' is rounded-up to be a multiple of 2MB for prot64 mode.\n"
                    "Now using RAM size of %luMB.\n",
                    (unsigned long)((pages + 1) * 2));
        return (pages + 1) * page_2m;
    }
    return configured;
}

// Each turn of the outer loop is one start of the guest, and each turn of the inner loop one entry
// into it. Returns 0 once the test's time is over without a failure, otherwise the non-zero result
// of the step that ended the run.
int kvm_generic_run(TestDescriptor *test, int cpu)
{
    const KvmConfig *config = test->test_kvm_config ? test->test_kvm_config(test) : nullptr;
    if (!config || !config->payload_start || !config->payload_end || config->payload_end < config->payload_start) {
        log_message(thread_num, "E> Test '%s' does not provide proper KVM payload.", test->id);
        return 1;
    }

    // Everything the VM holds is released on every way out, a forced end
    // of this thread included.
    KvmVm vm(config);
    // Stays valid across rebuilds, because release() assigns to the same context object; the
    // descriptors and pointers inside it change.
    KvmContext *context = &vm.context;
    kvm_regs start = {};
    bool skip_setup = false;
    uint32_t halts = 0;
    for (;;) {
        // True at 16, 32, 48 halts and so on. The advice lets the kernel reclaim the guest's pages
        // sooner and keeps their contents, so its result does not matter.
        if (halts != 0 && halts % halts_per_cold_advice == 0)
            madvise(context->ram, context->ram_size, MADV_COLD);
        // Builds the first VM, then a new one after 127, 254, ... halts. The old one is released
        // first, as build_vm expects an empty KvmVm.
        if (halts == 0 || halts % halts_per_vm == 0) {
            vm.release();
            if (int rc = build_vm(vm, start))
                return rc;
        }

        if (int rc = start_guest(vm, start))
            return rc;
        // Runs after start_guest, which would otherwise overwrite the registers and memory that
        // the handler prepares.
        if (!skip_setup && config->setup_handler)
            if (int rc = config->setup_handler(context, test, cpu))
                return rc;

        bool restart = false;
        for (;;) {
            if (enter_guest(vm) < 0)
                return 1;
            if (invalid_ss_entry(vm)) {
                // The next start goes without the setup handler, and a clean halt brings it back.
                // The halt count is not raised, so when it is 0 or a multiple of 127 the VM is
                // rebuilt first.
                skip_setup = true;
                if (!test_time_condition())
                    return 0;
                restart = true;
                break;
            }
            // Sees clean halts too. Result 1 enters the guest again where it stopped, without a
            // new start; 3 fails the worker; any other value, 0 included, leaves the exit to the
            // checks below.
            if (config->exit_handler) {
                int rc = config->exit_handler(context, test, cpu);
                if (rc == kvm_exit_resume)
                    continue;
                if (rc == kvm_exit_failed) {
                    log_message(thread_num, "E> KVM exit handler for VM-Exit %d failed", int(context->run->exit_reason));
                    return 1;
                }
            }
            break;
        }
        if (restart)
            continue;

        kvm_regs regs;
        if (ioctl(context->vcpu_fd, kvm_request::get_regs, &regs) != 0)
            return negated_errno();
        if (context->run->exit_reason != KVM_EXIT_HLT) {
            log_exit(context->run);
            dump_kvm_registers(context, regs);
            return 1;
        }
        // The payload reports through rax when it halts: 0 is a pass. The value is printed as
        // signed, so all bits set reads as -1.
        if (regs.rax != 0) {
            log_message(thread_num, "E> KVM test reported exit code %lld", (long long)regs.rax);
            dump_kvm_registers(context, regs);
            return 1;
        }
        // Called only after a halt with rax 0; a non-zero result ends the run and becomes its
        // result.
        if (config->halt_handler)
            if (int rc = config->halt_handler(context, test, cpu))
                return rc;
        ++halts;
        skip_setup = false;
        // The time is checked after a start and not before it, so even a very short test enters
        // the guest once.
        if (!test_time_condition())
            return 0;
    }
}
