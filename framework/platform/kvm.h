#pragma once
// Runs a test's payload as guest code in a KVM virtual machine on each test
// CPU: a test puts kvm_generic_init, kvm_generic_run and kvm_generic_cleanup
// (kvm_group.h, kvm_runner.h) into its descriptor and returns its KvmConfig
// from test_kvm_config. This header holds the configuration, the context the
// handlers see, the KVM request numbers and the guest's memory layout.
#include "test_descriptor.h"

#include <linux/kvm.h>

#include <cstddef>
#include <cstdint>

struct KvmContext;

// Results: see kvm_generic_run.
using kvm_handler = int (*)(KvmContext *context, TestDescriptor *test, int cpu);

enum KvmVcpuMode : uint32_t {
    kvm_mode_real16 = 1,
    kvm_mode_prot64 = 2,
};

// Exit-handler results that mean something to the runner; any other value
// goes on to the runner's own handling of the exit.
enum KvmExitHandlerResult : int {
    kvm_exit_resume = 1,
    kvm_exit_failed = 3,
};

struct KvmConfig {
    uint32_t vcpu_mode;
    uint64_t ram_size;              // 0: the mode's default
    const uint8_t *payload_start;
    const uint8_t *payload_end;
    kvm_handler exit_handler;       // after every VM exit
    kvm_handler setup_handler;      // before every start of the guest
    kvm_handler halt_handler;       // after every clean halt
};

struct KvmContext {
    int32_t vm_fd = -1;
    int32_t vcpu_fd = -1;
    const KvmConfig *config = nullptr;
    void *ram = nullptr;
    kvm_run *run = nullptr;
    uint32_t ram_size = 0;
    int32_t run_size = 0;
};

// The KVM requests by number: in C++, <linux/kvm.h> gives the structures
// that end in a flexible array an extra byte, and with it some of the
// request numbers it computes from their sizes.
namespace kvm_request {
inline constexpr unsigned long get_api_version = 0xAE00;
inline constexpr unsigned long create_vm = 0xAE01;
inline constexpr unsigned long check_extension = 0xAE03;
inline constexpr unsigned long get_vcpu_mmap_size = 0xAE04;
inline constexpr unsigned long get_supported_cpuid = 0xC008AE05;
inline constexpr unsigned long create_vcpu = 0xAE41;
inline constexpr unsigned long set_user_memory_region = 0x4020AE46;
inline constexpr unsigned long run = 0xAE80;
inline constexpr unsigned long get_regs = 0x8090AE81;
inline constexpr unsigned long set_regs = 0x4090AE82;
inline constexpr unsigned long get_sregs = 0x8138AE83;
inline constexpr unsigned long set_sregs = 0x4138AE84;
inline constexpr unsigned long get_fpu = 0x81A0AE8C;
inline constexpr unsigned long set_cpuid2 = 0x4008AE90;
inline constexpr unsigned long get_xsave = 0x9000AEA4;
inline constexpr unsigned long get_xcrs = 0x8188AEA6;
inline constexpr unsigned long set_xcrs = 0x4188AEA7;
inline constexpr unsigned long get_xsave2 = 0x9000AECF;
}
inline constexpr int kvm_cap_user_memory = 3;
inline constexpr int kvm_cap_xsave2 = 208;
inline constexpr size_t kvm_xsave_size = 4096;

// Guest-physical layout of a prot64 guest.
inline constexpr uint64_t kvm_prot64_gdt = 0x200000;
inline constexpr uint64_t kvm_prot64_pml4 = 0x201000;
inline constexpr uint64_t kvm_prot64_pdpt = 0x202000;
inline constexpr uint64_t kvm_prot64_pd = 0x203000;
inline constexpr uint64_t kvm_prot64_code = 0x300000;
inline constexpr uint64_t kvm_prot64_scratch = 0x400000;   // zeroed before every start
inline constexpr uint64_t kvm_real16_code = 0x1000;
