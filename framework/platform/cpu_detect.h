#pragma once
// Feature detection and the start-up check: which table rows this processor
// and its kernel provide, and the refusal when the build's minimum is not met.
#include "cpu_features.h"

#include <cstdint>

// Names of the table rows, in bit order ("sse4.2", "amx-tile", ...).
extern const char *const cpu_feature_names[cpu_feature_count];

// What the start-up check found: detected_cpu_features (app_state.h).
// What this build requires of the CPU at start-up (= minimum_cpu_features).
extern const CpuFeatureMask build_minimum_cpu_features;

// Detection over an exchangeable source of CPUID/XGETBV answers, so that the
// decisions can be checked against any processor.
struct CpuidRegisters {
    uint32_t eax, ebx, ecx, edx;
};
struct CpuidSource {
    CpuidRegisters (*cpuid)(void *ctx, uint32_t leaf, uint32_t subleaf);
    uint64_t (*xgetbv)(void *ctx, uint32_t index);
    // Asks the kernel for permission to use XSAVE state component n; true when granted.
    bool (*request_xstate_permission)(void *ctx, int component);
    void *ctx;
};

struct CpuFeatureDetection {
    CpuFeatureMask features;
    // Non-null when the program cannot run: the message for standard error.
    const char *fatal_message;
};

CpuFeatureDetection detect_cpu_features_from(const CpuidSource &source);
// Runs before every other initialiser of the program.
void check_minimum_cpu_features();
// Its work over a given source: detects, and ends the process with status 78
// and the message on standard error when the program cannot run.
CpuFeatureMask check_cpu_features_against(const CpuidSource &source, CpuFeatureMask minimum);
// The start-up refusal text for the features of `minimum` missing from
// `detected`, or an empty string when nothing is missing.
// Writes at most size - 1 bytes plus a terminator; returns the length.
int format_missing_minimum_message(char *buf, int size, CpuFeatureMask detected, CpuFeatureMask minimum);

extern const char cpu_message_xsave_not_enabled[];
extern const char cpu_message_avx_state_not_enabled[];
