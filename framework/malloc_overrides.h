#pragma once
#include <cstddef>

// Prints "Out of memory condition" and ends the process: SIGKILL for
// requests up to 256 MiB, SIGABRT (and a possible core) above.
[[noreturn]] void out_of_memory(size_t size);

// Asks for transparent huge pages over the 2 MiB-aligned interior of a block
// of 4 MiB or more. Worth it only for memory not yet touched: it then faults
// in 2 MiB at a time instead of 4 KiB.
void advise_huge_pages(void *block, size_t size);

// Fixes the C library allocator's thresholds for mapping and trimming
// instead of letting it learn them from the blocks a process frees: a test
// child, new in every run, would start from the defaults and give back and
// fault in again its work space in every iteration.
void tune_library_allocator();
