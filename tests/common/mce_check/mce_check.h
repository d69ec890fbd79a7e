#pragma once
// The framework-inserted machine-check counter (outside the registry
// section: the test set adds it as a special test).
#include "test_descriptor.h"

extern TestDescriptor mce_check_test;
