#pragma once
// The register dump of a guest vCPU after an unexpected exit.
#include "platform/kvm.h"

void dump_kvm_registers(KvmContext *context, const kvm_regs &regs);
// Newly allocated (free it), or null when that fails.
char *format_kvm_segment(const kvm_segment *segment);
