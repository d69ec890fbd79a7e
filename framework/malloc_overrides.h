#pragma once
#include <cstddef>

// Prints "Out of memory condition" and ends the process: SIGKILL for
// requests up to 256 MiB, SIGABRT (and a possible core) above.
[[noreturn]] void out_of_memory(size_t size);
