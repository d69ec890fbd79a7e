#pragma once
// Fixture descriptors placed in this binary's own "tests" section. Their ids
// start with "fx_" so that checks ignore descriptors other selftests add.
#include "test_descriptor.h"

#include <string>
#include <vector>

extern const TestGroup fx_group_comp, fx_group_math, fx_group_solo, fx_group_init, fx_group_empty;
extern int fx_group_init_calls;

enum FixtureIndex {
    fx_zstd19, fx_zstd, fx_zstd1, fx_zstd_aaa,
    fx_alpha1, fx_alpha2, fx_beta, fx_optional,
    fx_solo, fx_init1, fx_init2, fx_zlib, fx_nogroup,
    fx_count
};
extern TestDescriptor fx_tests[fx_count];

std::vector<std::string> ids_of(const std::vector<TestDescriptor *> &tests);
// Drops descriptors that are not part of this fixture.
std::vector<std::string> fixture_ids(const std::vector<std::string> &ids);
