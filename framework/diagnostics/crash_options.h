#pragma once
// --on-crash and --on-hang: the actions they name and the set-up they need.
#include "app_state.h"

#include <cstdint>

enum CrashAction : uint8_t {
    crash_kill = 0,
    crash_core = 0x01,
    crash_context = 0x02,
    crash_gdb = 0x10,
    crash_backtrace = crash_gdb | crash_context,
};
enum HangAction : uint8_t {
    hang_kill = 0,
    hang_ps = 1,
    hang_backtrace = 2,
    hang_gdb = 3,
};

// --on-hang and --on-crash: 0, or 64 for a word it does not know or an
// action that needs a gdb there is none of (reported).
int parse_crash_hang_options(const char *on_hang, const char *on_crash);

bool find_gdb();

inline bool crash_backtrace_wanted() { return (on_crash_action & crash_backtrace) == crash_backtrace; }
