/*
 * Defines the group records that test descriptors point to through their groups field. Only
 * group_kvm carries a group_init function; the null in the others means they have none.
 */
#include "test_groups.h"
#include "platform/platform.h"

const TestGroup group_special = {
    "special", "Special framework-inserted tests", nullptr
};
const TestGroup group_fuzzing = {
    "fuzzing", "Tests that fuzz framework functions using AFL++ persistent mode", nullptr
};
const TestGroup group_math = {
    "math", "Tests that perform math using, e.g., Eigen", nullptr
};
const TestGroup group_compression = {
    "compression", "Tests that drive compression routines in various libraries", nullptr
};
const TestGroup group_kvm = {
    "kvm", "Tests that create virtual machines using Linux's KVM support", kvm_group_init
};
