#pragma once
// --cpuset: narrows the CPU records of the shared block to the chosen CPUs.
struct cpu_info;

// Narrows the selected CPUs by one --cpuset argument. False (the message
// printed) when the argument is invalid or selects nothing: exit status 64.
bool apply_cpuset_param(const char *arg);
// One step of a --cpuset argument being applied: adds or removes the CPU.
void update_cpu_selection(const cpu_info &ci);
