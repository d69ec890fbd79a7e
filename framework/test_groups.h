#pragma once
// The test groups. A test names its groups in its descriptor; membership is
// derived from the descriptors (see TestSet).
#include "test_descriptor.h"

extern const TestGroup group_special;
extern const TestGroup group_fuzzing;
extern const TestGroup group_math;
extern const TestGroup group_compression;
extern const TestGroup group_kvm;
