// Feature detection and the start-up check. This file is compiled for the
// baseline x86-64 whatever the build's level: it runs before anything else,
// on processors that may lack what the rest of the program was compiled for.
// Keep it free of inline functions and templates shared with other files
// (the linker might pick another file's copy of them) and of the C++ library.
#include "platform/cpu_detect.h"
#include "exit_status.h"

#include <cpuid.h>
#include <initializer_list>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// Declared for the program in app_state.h, which this file must not include
// (see above); defined with the other process-wide globals.
extern CpuFeatureMask detected_cpu_features;

const CpuFeatureMask build_minimum_cpu_features = minimum_cpu_features;

const char cpu_message_xsave_not_enabled[] = "This OS did not enable XSAVE support. Cannot run.\n";
const char cpu_message_avx_state_not_enabled[] = "This kernel did not enable necessary AVX state-saving. Cannot run.\n";

namespace {
// DERIVED marks a row that is not a plain CPUID flag: apply_leaf passes over it, and
// detect_cpu_features_from sets its bit by a rule of its own.
enum Reg : uint8_t { EAX, EBX, ECX, EDX, DERIVED };

// Where one feature is reported: the CPUID leaf and subleaf to ask, the register to look in and
// the bit to test.
struct FeatureRow {
    uint32_t leaf;
    uint8_t subleaf;
    uint8_t reg;
    uint8_t bit;
};

// A row's position is its feature number, which is also its bit in the masks and its index in
// cpu_feature_names, so the orders must change together. The trailing numbers give the index of
// the first row on their line: { 7, 0, EBX, 5 } is row 14, "avx2".
constexpr FeatureRow feature_rows[cpu_feature_count] = {
    { 1, 0, EDX, 19 }, { 1, 0, EDX, 26 }, { 1, 0, ECX, 1 }, { 1, 0, ECX, 12 },
    { 1, 0, ECX, 20 }, { 1, 0, ECX, 22 }, { 1, 0, ECX, 23 }, { 1, 0, ECX, 25 },
    { 1, 0, ECX, 28 }, { 1, 0, ECX, 29 }, { 1, 0, ECX, 30 }, { 1, 0, ECX, 31 },
    { 7, 0, EBX, 0 }, { 7, 0, EBX, 3 }, { 7, 0, EBX, 5 }, { 7, 0, EBX, 8 },             // 12
    { 7, 0, EBX, 11 }, { 7, 0, EBX, 16 }, { 7, 0, EBX, 17 }, { 7, 0, EBX, 18 },         // 16
    { 7, 0, EBX, 19 }, { 7, 0, EBX, 21 }, { 7, 0, EBX, 23 }, { 7, 0, EBX, 24 },         // 20
    { 7, 0, EBX, 28 }, { 7, 0, EBX, 29 }, { 7, 0, EBX, 30 }, { 7, 0, EBX, 31 },         // 24
    { 7, 0, ECX, 1 }, { 7, 0, ECX, 4 }, { 7, 0, ECX, 5 }, { 7, 0, ECX, 6 },             // 28
    { 7, 0, ECX, 7 }, { 7, 0, ECX, 8 }, { 7, 0, ECX, 9 }, { 7, 0, ECX, 10 },            // 32
    { 7, 0, ECX, 11 }, { 7, 0, ECX, 12 }, { 7, 0, ECX, 14 }, { 7, 0, ECX, 27 },         // 36
    { 7, 0, ECX, 28 }, { 7, 0, ECX, 29 }, { 7, 0, EDX, 5 }, { 7, 0, EDX, 14 },          // 40
    { 7, 0, EDX, 15 }, { 7, 0, EDX, 16 }, { 7, 0, EDX, 18 }, { 7, 0, EDX, 20 },         // 44
    { 7, 0, EDX, 22 }, { 7, 0, EDX, 23 }, { 7, 0, EDX, 24 }, { 7, 0, EDX, 25 },         // 48
    { 7, 1, EAX, 0 }, { 7, 1, EAX, 1 }, { 7, 1, EAX, 2 }, { 7, 1, EAX, 3 },             // 52
    { 7, 1, EAX, 4 }, { 7, 1, EAX, 5 }, { 7, 1, EAX, 7 }, { 7, 1, EAX, 21 },            // 56
    { 7, 1, EAX, 23 }, { 7, 1, EAX, 26 }, { 7, 1, EAX, 31 }, { 7, 1, ECX, 11 },         // 60
    { 7, 1, EDX, 4 }, { 7, 1, EDX, 5 }, { 7, 1, EDX, 8 }, { 7, 1, EDX, 10 },            // 64
    { 7, 1, EDX, 19 }, { 7, 1, EDX, 21 }, { 0x1d, 2, DERIVED, 0 }, { 0x1e, 1, EAX, 4 }, // 68
    { 0x1e, 1, EAX, 7 }, { 0x1e, 1, EAX, 8 }, { 0x24, 0, DERIVED, 0 }, { 0x24, 0, DERIVED, 0 }, // 72
    { 0x24, 0, DERIVED, 0 }, { 0x24, 1, ECX, 2 }, { 0x24, 1, ECX, 3 }, { 0x80000001, 0, ECX, 5 }, // 76
};

// Working form of CpuFeatureMask that can be indexed by word: w[0] holds rows 0 to 63 and w[1] the
// rows from 64 on. result() converts it back.
struct Mask {
    uint64_t w[2];
};

// Being constexpr, it lets the groups below be built at compile time, so they are ready before any
// initialiser has run. Bit 68 lands in w[1] as bit 4.
constexpr Mask mask_of(std::initializer_list<int> bits)
{
    Mask m{ { 0, 0 } };
    for (int b : bits)
        m.w[b / 64] |= uint64_t(1) << (b % 64);
    return m;
}

// The groups tie features to the register state they depend on. A group is used twice: to work out
// which state must be enabled, and to withdraw its features together when that state is not
// available.
constexpr Mask avx_group = mask_of({
    cpu_feature_avx, cpu_feature_f16c, cpu_feature_avx2, cpu_feature_avx512f, cpu_feature_avx512dq,
    cpu_feature_avx512ifma, cpu_feature_avx512cd, cpu_feature_avx512bw, cpu_feature_avx512vl,
    cpu_feature_avx512vbmi, cpu_feature_avx512vbmi2, cpu_feature_vaes, cpu_feature_vpclmulqdq,
    cpu_feature_avx512vnni, cpu_feature_avx512bitalg, cpu_feature_avx512vpopcntdq, cpu_feature_avx512fp16,
    cpu_feature_sha512, cpu_feature_sm3, cpu_feature_sm4, cpu_feature_avxvnni, cpu_feature_avx512bf16,
    cpu_feature_avxifma, cpu_feature_avxneconvert, cpu_feature_avx10_1 });
// A subset of avx_group, which is why detection looks for these features only after it has found
// something in avx_group.
constexpr Mask avx512_group = mask_of({
    cpu_feature_avx512f, cpu_feature_avx512dq, cpu_feature_avx512ifma, cpu_feature_avx512cd,
    cpu_feature_avx512bw, cpu_feature_avx512vl, cpu_feature_avx512vbmi, cpu_feature_avx512vbmi2,
    cpu_feature_avx512vnni, cpu_feature_avx512bitalg, cpu_feature_avx512vpopcntdq, cpu_feature_avx512fp16,
    cpu_feature_avx512bf16 });
constexpr Mask amx_group = mask_of({
    cpu_feature_amx_bf16, cpu_feature_amx_tile, cpu_feature_amx_int8, cpu_feature_amx_fp16,
    cpu_feature_amx_complex, cpu_feature_amx_fp8, cpu_feature_amx_avx512, cpu_feature_amx_movrs });
constexpr Mask apx_group = mask_of({ cpu_feature_apx_f });
constexpr Mask ace_group = mask_of({ cpu_feature_ace, cpu_feature_ace1 });

// XSAVE state components.
constexpr uint64_t xstate_sse_avx = (1u << 1) | (1u << 2);
// Components 5, 6 and 7 are the opmask registers, the upper halves of ZMM0-15 and the whole of
// ZMM16-31; the three bits make 0xE0, and 0xE6 together with the SSE and AVX state.
constexpr uint64_t xstate_avx512 = (1u << 5) | (1u << 6) | (1u << 7);
constexpr uint64_t xstate_vector = xstate_sse_avx | xstate_avx512;
constexpr uint64_t xstate_tile_cfg = uint64_t(1) << 17;
constexpr uint64_t xstate_tile_data = uint64_t(1) << 18;
constexpr uint64_t xstate_amx = xstate_tile_cfg | xstate_tile_data;
constexpr uint64_t xstate_apx = uint64_t(1) << 19;
// This state contains the vector and tile components too, so losing any one of them later
// withdraws ace_group as well.
constexpr uint64_t xstate_ace = xstate_vector | xstate_amx | (uint64_t(1) << 20);

bool any_of(const Mask &m, const Mask &group)
{
    return (m.w[0] & group.w[0]) || (m.w[1] & group.w[1]);
}

void remove(Mask &m, const Mask &group)
{
    m.w[0] &= ~group.w[0];
    m.w[1] &= ~group.w[1];
}

void set_bit(Mask &m, int bit)
{
    m.w[bit / 64] |= uint64_t(1) << (bit % 64);
}

bool has_bit(const Mask &m, int bit)
{
    return m.w[bit / 64] & (uint64_t(1) << (bit % 64));
}

// A register number outside the four real ones reads as 0, so no bit of it ever tests as set.
uint32_t reg_value(const CpuidRegisters &r, int reg)
{
    switch (reg) {
    case EAX: return r.eax;
    case EBX: return r.ebx;
    case ECX: return r.ecx;
    case EDX: return r.edx;
    }
    return 0;
}

// Sets the rows read from leaf/subleaf (only the registers in reg_filter).
void apply_leaf(Mask &m, uint32_t leaf, int subleaf, const CpuidRegisters &r, unsigned reg_filter)
{
    for (int i = 0; i < cpu_feature_count; ++i) {
        const FeatureRow &row = feature_rows[i];
        if (row.leaf != leaf || row.subleaf != subleaf || row.reg == DERIVED)
            continue;
        if (!(reg_filter & (1u << row.reg)))
            continue;
        if (reg_value(r, row.reg) & (uint32_t(1) << row.bit))
            set_bit(m, i);
    }
}

constexpr unsigned regs_all = (1u << EAX) | (1u << EBX) | (1u << ECX) | (1u << EDX);

// A null fatal means the program may go on; otherwise the features are only what had been
// collected when detection stopped.
CpuFeatureDetection result(const Mask &m, const char *fatal)
{
    CpuFeatureDetection d;
    d.features.low = m.w[0];
    d.features.high = m.w[1];
    d.fatal_message = fatal;
    return d;
}

// __cpuid_count does not check that the leaf exists, so the caller has to compare it with the
// highest supported leaf first.
CpuidRegisters real_cpuid(void *, uint32_t leaf, uint32_t subleaf)
{
    CpuidRegisters r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// The instruction faults unless the OS has enabled XSAVE, so detection gets here only after
// checking that. The answer comes in two halves, EDX holding the upper 32 bits.
uint64_t real_xgetbv(void *, uint32_t index)
{
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return lo | (uint64_t(hi) << 32);
}

// Linux hands out the large tile data state only to processes that ask for it. A kernel that does
// not know the request fails the call, which counts as a refusal.
bool real_request_xstate_permission(void *, int component)
{
    constexpr int arch_req_xcomp_perm = 0x1023;
    return syscall(SYS_arch_prctl, arch_req_xcomp_perm, component) == 0;
}

// Uses the bare system call because it can run before any constructor. A short write continues
// with the rest; an error or a zero result gives up silently, as there is nowhere left to report
// it.
void write_all(const char *s, size_t len)
{
    while (len) {
        ssize_t n = write(STDERR_FILENO, s, len);
        if (n <= 0)
            return;
        s += n;
        len -= size_t(n);
    }
}

// Runs as the first initialiser of the program: ahead of every constructor
// of the executable, so no code compiled for the build's level runs first.
void startup_check()
{
    check_minimum_cpu_features();
}
// Entries of .preinit_array run before the initialisers of shared libraries too, and the section
// is allowed only in an executable. Nothing refers to this pointer, so without "used" it could be
// dropped and the check would not run.
__attribute__((section(".preinit_array"), used)) void (*const startup_check_entry)() = startup_check;
} // namespace

// Must follow the order of feature_rows. A name left out at the end would be a null pointer, which
// format_missing_minimum_message would read through.
const char *const cpu_feature_names[cpu_feature_count] = {
    "clflush", "sse2", "pclmul", "fma", "sse4.2", "movbe", "popcnt", "aes",
    "avx", "f16c", "rdrnd", "hypervisor", "fsgsbase", "bmi", "avx2", "bmi2",
    "rtm", "avx512f", "avx512dq", "rdseed", "adx", "avx512ifma", "clflushopt", "clwb",
    "avx512cd", "sha", "avx512bw", "avx512vl", "avx512vbmi", "ospke", "waitpkg", "avx512vbmi2",
    "shstk", "gfni", "vaes", "vpclmulqdq", "avx512vnni", "avx512bitalg", "avx512vpopcntdq", "movdiri",
    "movdir64b", "enqcmd", "uintr", "serialize", "hybrid", "tsxldtrk", "pconfig", "ibt",
    "amx-bf16", "avx512fp16", "amx-tile", "amx-int8", "sha512", "sm3", "sm4", "raoint",
    "avxvnni", "avx512bf16", "cmpccxadd", "amx-fp16", "avxifma", "lam", "movrs", "ace",
    "avxvnniint8", "avxneconvert", "amx-complex", "avxvnniint16", "avx10.1", "apx-f", "ace1", "amx-fp8",
    "amx-avx512", "amx-movrs", "avx10.2", "avx10.3", "avx10.4", "avx10_v1_aux", "avx10_v2_aux", "lzcnt",
};

// Works in three stages: collect the CPUID bits, derive the XSAVE state those features need, then
// withdraw the features whose state is not enabled or refuse to run. On a fatal result nothing has
// been withdrawn yet.
CpuFeatureDetection detect_cpu_features_from(const CpuidSource &src)
{
    Mask m{ { 0, 0 } };
    auto cpuid = [&](uint32_t leaf, uint32_t subleaf) { return src.cpuid(src.ctx, leaf, subleaf); };

    // The highest basic leaf. An Intel processor answers a basic leaf above it with data from
    // another leaf, which would read as features it lacks, hence the max tests below.
    uint32_t max = cpuid(0, 0).eax;
    CpuidRegisters l1 = cpuid(1, 0);
    apply_leaf(m, 1, 0, l1, regs_all);

    // Bit 26 says the processor has XSAVE, bit 27 that the OS has turned it on. The first without
    // the second is fatal, so past that test xsave_usable is false only on a processor without
    // XSAVE.
    bool has_xsave = l1.ecx & (1u << 26);
    bool os_xsave = l1.ecx & (1u << 27);
    if (has_xsave && !os_xsave)
        return result(m, cpu_message_xsave_not_enabled);
    bool xsave_usable = has_xsave && os_xsave;

    if (max >= 7) {
        CpuidRegisters l7 = cpuid(7, 0);
        // EAX is left out because here it holds the highest subleaf number, not flags; a non-zero
        // value means that subleaf 1 can be read.
        apply_leaf(m, 7, 0, l7, (1u << EBX) | (1u << ECX) | (1u << EDX));
        if (l7.eax != 0)
            apply_leaf(m, 7, 1, cpuid(7, 1), regs_all);
    }
    if (max >= 13)
        (void)cpuid(0xd, 1);
    if (max >= 30) {
        if (cpuid(0x1e, 0).eax != 0)
            apply_leaf(m, 0x1e, 1, cpuid(0x1e, 1), 1u << EAX);
    }
    apply_leaf(m, 0x80000001, 0, cpuid(0x80000001, 0), 1u << ECX);

    // 29 is leaf 0x1d. The rows handled in this block are DERIVED ones and those that depend on
    // them, so they need the plain flags collected above.
    if (max >= 29) {
        if (has_bit(m, cpu_feature_ace) && (cpuid(0x1d, 2).eax & 0xff) != 0)
            set_bit(m, cpu_feature_ace1);
        if (max >= 36 && has_bit(m, cpu_feature_avx10_1)) {
            CpuidRegisters l24 = cpuid(0x24, 0);
            // Versions are cumulative: version 3 sets avx10.2 and avx10.3 but not avx10.4.
            unsigned version = l24.ebx & 0xff;
            if (version >= 2)
                set_bit(m, cpu_feature_avx10_2);
            if (version >= 3)
                set_bit(m, cpu_feature_avx10_3);
            if (version >= 4)
                set_bit(m, cpu_feature_avx10_4);
            if (l24.eax != 0)
                apply_leaf(m, 0x24, 1, cpuid(0x24, 1), 1u << ECX);
        }
    }

    // Collects the state components the found features rely on. A processor with AVX2 and AVX-512F
    // but no APX, AMX or ACE needs 0x6 | 0xE0 = 0xE6.
    uint64_t needed = 0;
    if (any_of(m, apx_group))
        needed |= xstate_apx;
    if (any_of(m, avx_group)) {
        needed |= xstate_sse_avx;
        if (any_of(m, avx512_group))
            needed |= xstate_avx512;
    }
    if (any_of(m, amx_group))
        needed |= xstate_amx;
    bool has_ace = any_of(m, ace_group);
    if (has_ace)
        needed |= xstate_ace;

    if (has_ace && !xsave_usable)
        return result(m, cpu_message_avx_state_not_enabled);

    // With nothing needed, the groups are already empty and removing them changes nothing. Without
    // XSAVE, vector features are fatal, while APX and AMX alone are just withdrawn.
    if (needed == 0 || !xsave_usable) {
        if (needed & xstate_vector)
            return result(m, cpu_message_avx_state_not_enabled);
        remove(m, apx_group);
        remove(m, avx_group);
        remove(m, avx512_group);
        remove(m, amx_group);
        remove(m, ace_group);
        return result(m, nullptr);
    }

    // Masking with needed means a clear bit can stand for "not needed" as well as "not enabled";
    // the tests below work for both, since features that need no state are absent anyway.
    uint64_t enabled = src.xgetbv(src.ctx, 0) & needed;
    // The kernel is asked only when tile data is needed. A refusal clears bit 18, which makes both
    // the AMX and the ACE state incomplete, so both groups are removed below.
    if ((needed & xstate_tile_data) && !src.request_xstate_permission(src.ctx, 18))
        enabled &= ~xstate_tile_data;

    // Missing vector state ends the program, unlike missing APX or tile state. With 0xE6 needed
    // and 0x06 enabled, 0xE0 is left over and the run is refused.
    if ((needed & xstate_vector) & ~enabled)
        return result(m, cpu_message_avx_state_not_enabled);

    if (!(enabled & xstate_apx))
        remove(m, apx_group);
    if ((enabled & xstate_sse_avx) != xstate_sse_avx)
        remove(m, avx_group);
    // A processor with AVX2 but no AVX-512 has 0x6 here and takes this branch too, harmlessly,
    // since it has no row of the group set.
    if ((enabled & xstate_vector) != xstate_vector)
        remove(m, avx512_group);
    if ((enabled & xstate_amx) != xstate_amx)
        remove(m, amx_group);
    if ((enabled & xstate_ace) != xstate_ace)
        remove(m, ace_group);
    return result(m, nullptr);
}

// Does not return. With at_once the process ends through _exit, which skips atexit handlers and
// static destructors; exit runs them.
static void refuse(const char *message, size_t len, bool at_once)
{
    write_all(message, len);
    if (at_once)
        _exit(exit_config);
    exit(exit_config);
}

int format_missing_minimum_message(char *buf, int size, CpuFeatureMask detected, CpuFeatureMask minimum)
{
    uint64_t missing[2] = { minimum.low & ~detected.low, minimum.high & ~detected.high };
    // With no room even for the terminator, buf is left untouched, and the 0 returned looks the
    // same as "nothing missing".
    if (size <= 0)
        return 0;
    int len = 0;
    auto append = [&](const char *s) {
        // Stops one byte short of size so that the terminator always fits; a text that is too long
        // is cut off.
        for (; *s && len < size - 1; ++s)
            buf[len++] = *s;
    };
    if (missing[0] || missing[1]) {
        append("Cannot run on this CPU.\nThis application requires certain features not found in your CPU:");
        for (int i = 0; i < cpu_feature_count; ++i) {
            // If only row 14 is missing, missing[0] is 0x4000 and the loop appends " avx2".
            if (missing[i / 64] & (uint64_t(1) << (i % 64))) {
                append(" ");
                append(cpu_feature_names[i]);
            }
        }
        append("\nexit: invalid\n");
    }
    buf[len] = '\0';
    return len;
}

CpuFeatureMask check_cpu_features_against(const CpuidSource &src, CpuFeatureMask minimum)
{
    CpuFeatureDetection d = detect_cpu_features_from(src);
    // Tested before the minimum, because the features of a fatal result may include some the
    // kernel does not support.
    if (d.fatal_message)
        refuse(d.fatal_message, strlen(d.fatal_message), false);
    char buf[2048];
    int len = format_missing_minimum_message(buf, sizeof(buf), d.features, minimum);
    if (len)
        refuse(buf, size_t(len), true);
    return d.features;
}

void check_minimum_cpu_features()
{
    // The real functions ignore ctx, so it is null.
    CpuidSource src = { real_cpuid, real_xgetbv, real_request_xstate_permission, nullptr };
    // Assigned before constructors run, so the variable must not have a dynamic initialiser, which
    // would overwrite the result later.
    detected_cpu_features = check_cpu_features_against(src, minimum_cpu_features);
}
