#pragma once
// The KVM device: opened once per run by the "kvm" group's initialiser and
// checked by each KVM test's init.
#include "test_descriptor.h"

test_callback kvm_group_init();
int kvm_open_failed(TestDescriptor *test);
int kvm_generic_init(TestDescriptor *test);
int kvm_generic_cleanup(TestDescriptor *test);
