#pragma once
// Which worker thread ran on which cpu_info record. With thread ratios and
// several slices a thread's number is not its record's index: the pairing
// always goes through the slice records of the current run.
#include <vector>

// The cpu_info index (in this process's window) of worker thread n, or -1
// when no slice of the current run has that worker.
int cpu_index_of_thread(int n);

// For every record of this process's window, the worker thread that ran on
// it, or -1 when none did.
std::vector<int> threads_by_cpu_index();
