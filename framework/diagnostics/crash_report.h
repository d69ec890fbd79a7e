#pragma once
// The parent's half of a crash: the context dumps read from the children
// and the report lines made of them.
#include "diagnostics/crash_handler.h"

#include <cstddef>
#include <cstdint>
#include <string>

void receive_context_dumps(const int *pids, size_t count);

const char *siginfo_code_name(int code);
const char *sigill_code_name(int code);
const char *sigtrap_code_name(int code);
const char *sigbus_code_name(int code);
const char *sigfpe_code_name(int code);
const char *sigsegv_code_name(int code);
const char *signal_code_name(int signal, int code);
const char *trap_name(int trap);

// The 32 code bytes from rip - 16: bytes [begin, end) were read; the
// text is empty when none were.
struct CodeWindow {
    uint8_t bytes[32] = {};
    int begin = 0;
    int end = 0;
};
CodeWindow read_code_window(int pid, uint64_t rip);
std::string format_code_window(uint64_t rip, const CodeWindow &window);
std::string format_signal_line(const ContextDumpHeader &header);
