// Stand-in for the topology requirement check until the test selection
// provides it (its definition replaces this one).
#include "test_descriptor.h"

__attribute__((weak)) int check_test_topology_requirements(TestDescriptor *)
{
    return 0;
}
