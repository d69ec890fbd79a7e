#pragma once
// Relating a test's failures to the machine's topology: the one-character-
// per-core failure map of the reports, and what the failure history of the
// retests says about the failing cores and packages. Both return text; the
// logging side prints it.
#include <cstdint>
#include <string>
#include <vector>

struct TestDescriptor;
struct Topology;

// Bit n set: the thread failed in retest n.
struct ThreadFailureMask { uint64_t low = 0, high = 0; };

// One character per core, packages separated by ':'; empty when no worker
// failed.
std::string format_topology_map(const Topology &topology, const TestDescriptor *test);
// The same over the machine's topology.
std::string topology_thread_map(const TestDescriptor *test);
// The lines of the topology analysis ("# Topology analysis:" first), without
// line ends; none when the topology is unknown.
std::vector<std::string> failure_topology_analysis(const TestDescriptor *test,
                                                   const std::vector<ThreadFailureMask> &history);
