// --dump-cpu-info: the processor generation, its signature and features, and
// one line per CPU of the current window.
#include "platform/cpu_dump.h"
#include "platform/platform.h"
#include "platform/topology.h"

#include <stdio.h>

#include <iterator>

namespace {
// The features a processor must have to be given this name. The name is stored in the row itself,
// so it is limited to 31 characters plus the terminator.
struct ProcessorGeneration {
    CpuFeatureMask features;
    char name[32];
};

// Newest first: the first row whose features the processor has names it.
// Rows with the same set as an earlier row can never match.
constexpr ProcessorGeneration processor_generations[] = {
    { { 0x7F0DC9FFDD3EF77A, 0x87B3 }, "Diamond Rapids" },
    { { 0x770089FFDD3EF77A, 0x8433 }, "Nova Lake" },
    { { 0x370089FFDD3EF77A, 0x8013 }, "AVX10.1 with AVX-IFMA" },
    { { 0xB0DC9FFDD3EF77A, 0x8010 }, "Granite Rapids" },
    { { 0x30DC9FFDD3EF77A, 0x8000 }, "Sapphire Rapids" },
    { { 0x30089FFDD3EF77A, 0x8010 }, "Granite Rapids without AMX" },
    { { 0x30089FFDD3EF77A, 0x8000 }, "Sapphire Rapids without AMX" },
    { { 0x3580898F4018F77A, 0x8003 }, "Grand Ridge" },
    { { 0x3500898F4018F77A, 0x8003 }, "Sierra Forest" },
    { { 0x81FF9D3EF77A, 0x8000 }, "Tiger Lake" },
    { { 0x3500898F4018F77A, 0x800B }, "Lunar Lake" },
    { { 0x3500898F4018F77A, 0x8003 }, "Arrow Lake" },
    { { 0x3500898F4018F77A, 0x8003 }, "Meteor Lake" },
    { { 0x407E9D3EF77A, 0x8000 }, "Ice Lake server" },
    { { 0x7E9D3EF77A, 0x8000 }, "Ice Lake client" },
    { { 0x100898F4018F77A, 0x8000 }, "Alder Lake" },
#if VELMORA_GENERIC_BUILD
    { { 0x20000100D1EF77A, 0x8000 }, "Cooper Lake" },
    { { 0x1D3EF77A, 0x8000 }, "Cannon Lake" },
#else
    { { 0x1D3EF77A, 0x8000 }, "Cannon Lake" },
    { { 0x20000100D1EF77A, 0x8000 }, "Cooper Lake" },
#endif
    { { 0x100D1EF77A, 0x8000 }, "Cascade Lake" },
    { { 0xD1EF77A, 0x8000 }, "Skylake server" },
    { { 0x18F77A, 0x8000 }, "Skylake" },
    { { 0x18240881472, 0x8000 }, "Tremont" },
    { { 0x18F77A, 0x8000 }, "Broadwell" },
    { { 0xF77A, 0x8000 }, "Haswell" },
    { { 0x81472, 0x8000 }, "Goldmont" },
    { { 0x1752, 0x0 }, "Ivy Bridge" },
    { { 0x472, 0x0 }, "Silvermont" },
    { { 0x152, 0x0 }, "Sandy Bridge" },
    { { 0x52, 0x0 }, "Nehalem" },
    { { 0x2, 0x0 }, "x86-64 baseline" },
};
// Both branches of the conditional hold the same two rows in a different order, so the count is
// the same for either build.
static_assert(std::size(processor_generations) == 30);

// A row matches when none of its features is missing; extra features do not matter, which is why
// richer rows must come first. Without rdseed, Skylake's 0x18F77A fails and the search goes on to
// Haswell's 0xF77A. The last row asks only for sse2, so "<unknown>" means that even this was not
// detected. The returned pointer refers to the static table and stays valid.
const char *processor_generation_name(CpuFeatureMask detected)
{
    for (const ProcessorGeneration &g : processor_generations) {
        CpuFeatureMask missing = g.features.without(detected);
        if (missing.empty())
            return g.name;
        // At higher verbosity, each row rejected before the match explains itself on standard
        // output.
        if (verbosity_level() > 1)
            printf("CPU is not %s: missing %s\n", g.name, cpu_features_to_string(missing).c_str());
    }
    return "<unknown>";
}
} // namespace

void dump_cpu_info()
{
    // Looked up before anything else is printed, so that those explanations come ahead of the
    // summary line instead of in the middle of it.
    const char *name = processor_generation_name(detected_cpu_features);
    printf("Detected CPU: %s; family-model-stepping (hex): %02x-%02x-%02x; CPU features: %s\n", name,
           unsigned(app->family), unsigned(app->model), unsigned(app->stepping),
           cpu_features_to_string(detected_cpu_features).c_str());
    // The column titles must stay in the order of the arguments printed in the loop below.
    printf("# CPU\tPkgID\tCoreID\tThrdID\tModId\tDieId\tNUMAId\tApicId\tMicrocode\tPPIN\n");
    // i is a position in the current window, while the first column shows the OS number of that
    // CPU, which can differ.
    for (int i = 0; i < num_cpus(); ++i) {
        const cpu_info *ci = cpu_info_at(i);
        printf("%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t0x%lx", ci->cpu_number, ci->package, ci->core, ci->thread,
               ci->module, ci->die, ci->numa_node, int(ci->apic_id), (unsigned long)ci->microcode);
        // A PPIN of 0 counts as unknown: the row then ends after the microcode, one column shorter
        // than the header.
        if (uint64_t ppin = cpu_info_ppin(*ci))
            printf("\t%016lx", (unsigned long)ppin);
        printf("\n");
    }
}
