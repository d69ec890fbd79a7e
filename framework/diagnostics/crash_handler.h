#pragma once
// The test child's half of a crash: the handler that sends one context-dump
// datagram to the parent and waits on the slice's handshake word.
#include <cstddef>
#include <cstdint>

// One datagram per crashing child: this header, then (with the context bit)
// the 23 saved general registers and the first N bytes of the XSAVE image.
struct ContextDumpHeader {
    int32_t pid;
    int32_t tid;
    uint64_t fault_address;
    uint64_t rip;
    int32_t thread_number;      // global worker index, -1 a slice's main thread
    int32_t signal_number;
    int32_t signal_code;
    int32_t trap_number;
    uint64_t error_code;
};
static_assert(sizeof(ContextDumpHeader) == 48);
constexpr size_t context_register_count = 23;
constexpr size_t context_dump_fixed_size = sizeof(ContextDumpHeader) + 8 * context_register_count;
static_assert(context_dump_fixed_size == 232);

void install_crash_handler();

// The crash handshake word (a slice record's thread_state).
constexpr int32_t crash_wait_pending = 2;
constexpr int32_t crash_wait_released = 3;
int32_t *crash_wait_word_for_slice(int slice);

// How many bytes of the saved extended state go into the datagram.
// `cpuid` fills eax, ebx, ecx, edx for a leaf and sub-leaf.
using CpuidFunction = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
size_t context_image_length(const void *fpregs, unsigned long uc_flags, CpuidFunction cpuid);
void machine_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
