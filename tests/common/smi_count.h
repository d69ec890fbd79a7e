#pragma once
// The framework-inserted SMI counter (outside the registry section: the test
// set adds it as a special test).
#include "test_descriptor.h"

extern TestDescriptor smi_count_test;
