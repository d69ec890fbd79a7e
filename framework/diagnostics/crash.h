#pragma once
// What the framework core uses of the crash and hang diagnostics.
#include "app_state.h"

#include <cstddef>
#include <cstdint>
#include <string>

// --on-hang and --on-crash: 0, or 64 for a word it does not know or an
// action that needs a gdb there is none of (reported).
int parse_crash_hang_options(const char *on_hang, const char *on_crash);
void install_crash_handler();
void receive_context_dumps(const int *pids, size_t count);
void on_child_hang(int pid, const int *pids, size_t count);

// ---- Settings ---------------------------------------------------------------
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

bool find_gdb();

inline bool crash_backtrace_wanted() { return (on_crash_action & crash_backtrace) == crash_backtrace; }

// ---- Context dump -------------------------------------------------------------
// One datagram per crashing child: this header, then (with the context bit)
// the 23 saved general registers and the first N bytes of the XSAVE image.
struct ContextDumpHeader {
    int32_t pid;
    int32_t tid;
    uint64_t fault_address;
    uint64_t rip;
    int32_t thread_number;      // global worker index, -1 a slice's main thread
    int32_t signal_number;
    int32_t signal_code;
    int32_t trap_number;
    uint64_t error_code;
};
static_assert(sizeof(ContextDumpHeader) == 48);
constexpr size_t context_register_count = 23;
constexpr size_t context_dump_fixed_size = sizeof(ContextDumpHeader) + 8 * context_register_count;
static_assert(context_dump_fixed_size == 232);

// The crash handshake word (a slice record's thread_state).
constexpr int32_t crash_wait_pending = 2;
constexpr int32_t crash_wait_released = 3;
int32_t *crash_wait_word_for_slice(int slice);

// How many bytes of the saved extended state go into the datagram.
// `cpuid` fills eax, ebx, ecx, edx for a leaf and sub-leaf.
using CpuidFunction = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
size_t context_image_length(const void *fpregs, unsigned long uc_flags, CpuidFunction cpuid);
void machine_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);

// ---- Report -------------------------------------------------------------------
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

// ---- External programs --------------------------------------------------------
struct MarkerPoll {
    struct pollfd *pfd;
    int64_t deadline_ns;        // coarse monotonic clock
};
int run_and_wait(int out_fd, const char *const *argv);
bool read_until_marker(MarkerPoll &poll_state, int fd, std::string &text, size_t marker_length, const char *marker);
void gdb_backtrace(const char *pid_text, int slice, int tid, int thread);
