// Stand-ins for the framework-inserted tests until they are built.
#include "platform/platform.h"

TestDescriptor smi_count_test = {};
TestDescriptor mce_check_test = {};
