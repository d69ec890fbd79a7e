/*
 * Defines one contiguous array of small descriptors, together with the groups they point to, so
 * that selection checks have known ids, groups, quality levels and flags to work on. The
 * descriptors share a run function that returns 0, and the order of the array must match the index
 * enum. Two helpers turn descriptor lists into id lists and cut those down to the fixture's own
 * ids, keeping order and duplicates.
 */
#include "test_registry_fixture.h"
#include "test_id.h"

const TestGroup fx_group_comp = { "fxcomp", "Fixture compression group", nullptr };
const TestGroup fx_group_math = { "fxmath", "Fixture math group", nullptr };
const TestGroup fx_group_solo = { "fxsolo", "Fixture group of one", nullptr };
// No descriptor below points to this group, so an index built from descriptors has no key for it.
const TestGroup fx_group_empty = { "fxempty", "Fixture group without members", nullptr };

int fx_group_init_calls;
static int fx_replacement_init(TestDescriptor *) { return -255; }
// Nothing here resets the counter, so a check must set it or read it first.
static test_callback fx_init_group_init()
{
    ++fx_group_init_calls;
    return fx_replacement_init;
}
const TestGroup fx_group_init = { "fxinit", "Fixture group with an initialiser", fx_init_group_init };

static int fx_run(TestDescriptor *, int) { return 0; }

// Each list ends with a null pointer, which marks where a walk over the groups stops.
static const TestGroup *const comp[] = { &fx_group_comp, nullptr };
static const TestGroup *const math[] = { &fx_group_math, nullptr };
static const TestGroup *const solo[] = { &fx_group_solo, nullptr };
static const TestGroup *const init[] = { &fx_group_init, nullptr };
// Puts fx_zlib in two groups, so both "@fxcomp" and "@fxmath" select it.
static const TestGroup *const comp_math[] = { &fx_group_comp, &fx_group_math, nullptr };

// The arguments after the flags become the minimum CPU list; with none, the braces stay empty.
#define FX(name, desc, grp, quality, flg, ...) \
    { VELMORA_TEST_ID(name), .description = desc, .groups = grp, .test_run = fx_run, \
      .minimum_cpu = { __VA_ARGS__ }, .quality_level = quality, .flags = flg }

// One array keeps the fixture contiguous and in this order in the section.
VELMORA_TEST_DESCRIPTOR TestDescriptor fx_tests[fx_count] = {
    FX("fx_zstd19", "Fixture zstd 19", comp, QualityProduction, 0),
    FX("fx_zstd", "Fixture zstd", comp, QualityProduction, 0, uint64_t(1) << cpu_feature_avx2),
    FX("fx_zstd1", "Fixture zstd 1", comp, QualityProduction, 0),
    FX("fx_zstd_aaa", "Fixture zstd aaa", comp, QualityProduction, 0),
    FX("fx_alpha1", "Fixture alpha 1", math, QualityAlpha, 0),
    FX("fx_alpha2", "Fixture alpha 2", math, QualityAlpha, 0),
    FX("fx_beta", "Fixture beta", math, QualityBeta, 0),
    FX("fx_optional", "Fixture optional", math, QualityProduction, TestFlagOptional),
    FX("fx_solo", "Fixture solo", solo, QualityProduction, 0),
    FX("fx_init1", "Fixture init 1", init, QualityProduction, 0),
    FX("fx_init2", "Fixture init 2", init, QualityProduction, 0),
    FX("fx_zlib", "Fixture zlib", comp_math, QualityProduction, 0),
    FX("fx_nogroup", "Fixture without groups", nullptr, QualityProduction, 0),
};

std::vector<std::string> ids_of(const std::vector<TestDescriptor *> &tests)
{
    std::vector<std::string> r;
    for (const TestDescriptor *t : tests)
        r.push_back(t->id);
    return r;
}

std::vector<std::string> fixture_ids(const std::vector<std::string> &ids)
{
    std::vector<std::string> r;
    // Searching backwards from position 0 can match only at the start, so an id with "fx_" further
    // in is dropped.
    for (const std::string &id : ids)
        if (id.rfind("fx_", 0) == 0)
            r.push_back(id);
    return r;
}
