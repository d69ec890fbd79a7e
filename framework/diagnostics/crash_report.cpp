// The parent's half of a crash: read the context dumps the children sent,
// log the report into the crashed thread's stream, run the debugger
// action, then let the child die.
#include "diagnostics/crash_report.h"
#include "diagnostics/crash_options.h"
#include "diagnostics/debugger.h"
#include "diagnostics/register_dump.h"
#include "app_state.h"
#include "logging/logging.h"

#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <memory>

namespace {

// Drains the context-dump socket and turns each datagram into log records or a debugger run for
// the slice that sent it. The sender's pid picks the slice, the signal number picks the report,
// and the name tables and formatters build the text. Registers come from the datagram, while code
// bytes are read from the child's memory and backtraces from gdb, so the child must still be
// waiting at that point. Writing the slice's handshake word is therefore the last step for a
// matched dump.
struct CodeName {
    int code;
    const char *name;
};

template <size_t N> const char *find_name(const CodeName (&table)[N], int code)
{
    for (const CodeName &c : table)
        if (c.code == code)
            return c.name;
    return nullptr;
}

constexpr CodeName generic_codes[] = {
    { 0, "SI_USER" },   { 128, "SI_KERNEL" }, { -1, "SI_QUEUE" }, { -2, "SI_TIMER" },
    { -3, "SI_MESGQ" }, { -4, "SI_ASYNCIO" }, { -5, "SI_SIGIO" }, { -7, "SI_DETHREAD" },
};
constexpr CodeName ill_codes[] = {
    { 1, "ILL_ILLOPC" }, { 2, "ILL_ILLOPN" }, { 3, "ILL_ILLADR" }, { 4, "ILL_ILLTRP" },   { 5, "ILL_PRVOPC" },
    { 6, "ILL_PRVREG" }, { 7, "ILL_COPROC" }, { 8, "ILL_BADSTK" }, { 9, "ILL_BADIADDR" },
};
constexpr CodeName trap_codes[] = {
    { 1, "TRAP_BRKPT" }, { 2, "TRAP_TRACE" }, { 3, "TRAP_BRANCH" }, { 4, "TRAP_HWBKPT" }, { 5, "TRAP_UNK" },
};
constexpr CodeName bus_codes[] = {
    { 1, "BUS_ADRALN" }, { 2, "BUS_ADRERR" }, { 3, "BUS_OBJERR" }, { 4, "BUS_MCEERR_AR" }, { 5, "BUS_MCEERR_AO" },
};
constexpr CodeName fpe_codes[] = {
    { 1, "FPE_INTDIV" }, { 2, "FPE_INTOVF" }, { 3, "FPE_FLTDIV" }, { 4, "FPE_FLTOVF" },  { 5, "FPE_FLTUND" },
    { 6, "FPE_FLTRES" }, { 7, "FPE_FLTINV" }, { 8, "FPE_FLTSUB" }, { 14, "FPE_FLTUNK" }, { 15, "FPE_CONDTRAP" },
};
constexpr CodeName segv_codes[] = {
    { 1, "SEGV_MAPERR" }, { 2, "SEGV_ACCERR" }, { 3, "SEGV_BNDERR" }, { 4, "SEGV_PKUERR" }, { 10, "SEGV_CPERR" },
};

template <size_t N> const char *specific_or_generic(const CodeName (&table)[N], int code)
{
    const char *name = find_name(table, code);
    return name ? name : siginfo_code_name(code);
}

// Indexed by trap number, so the order matters: entry 14 is "PF". Each entry has room for three
// characters and the terminator.
constexpr char trap_names[22][4] = {
    "DE", "DB", "NMI", "BP", "OF", "BR", "UD", "NM", "DF", "MF", "TS",
    "NP", "SS", "GP",  "PF", "spu", "MF", "AC", "MC", "XM", "VE", "CP",
};

void release_slice(int slice)
{
    int32_t *word = crash_wait_word_for_slice(slice);
    // The word must change before the wake: a waiter that wakes and still reads the old value
    // would go back to sleep. The wake covers all waiters on the word.
    __atomic_store_n(word, crash_wait_released, __ATOMIC_RELEASE);
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

ssize_t read_child(int pid, void *buffer, uint64_t address, size_t length)
{
    struct iovec local = { buffer, length };
    struct iovec remote = { reinterpret_cast<void *>(address), length };
    return process_vm_readv(pid, &local, 1, &remote, 1, 0);
}

// A child leads its own process group; under a wrapper the sender is one
// of the group's other members.
int slice_of_sender(const int *pids, size_t count, pid_t sender)
{
    for (size_t i = 0; i < count; ++i)
        if (pids[i] == sender)
            return int(i);
    // getpgid gives -1 when the sender is already gone; the group > 0 test keeps that from
    // matching an entry of pids.
    pid_t group = getpgid(sender);
    for (size_t i = 0; group > 0 && i < count; ++i)
        if (pids[i] == group)
            return int(i);
    return -1;
}

} // namespace

const char *siginfo_code_name(int code)
{
    const char *name = find_name(generic_codes, code);
    return name ? name : "??";
}
const char *sigill_code_name(int code) { return specific_or_generic(ill_codes, code); }
const char *sigtrap_code_name(int code) { return specific_or_generic(trap_codes, code); }
const char *sigbus_code_name(int code) { return specific_or_generic(bus_codes, code); }
const char *sigfpe_code_name(int code) { return specific_or_generic(fpe_codes, code); }
const char *sigsegv_code_name(int code) { return specific_or_generic(segv_codes, code); }

const char *signal_code_name(int signal, int code)
{
    switch (signal) {
    case SIGILL: return sigill_code_name(code);
    case SIGTRAP: return sigtrap_code_name(code);
    case SIGBUS: return sigbus_code_name(code);
    case SIGFPE: return sigfpe_code_name(code);
    case SIGSEGV: return sigsegv_code_name(code);
    }
    return siginfo_code_name(code);
}

const char *trap_name(int trap)
{
    if (trap >= 0 && trap < int(std::size(trap_names)))
        return trap_names[trap];
    if (trap == 32)
        return "IRET";
    return "??";
}

std::string format_signal_line(const ContextDumpHeader &h)
{
    std::string line = format_string("Received signal %d (%s) code=%d (%s), RIP = %p", h.signal_number,
                                     strsignal(h.signal_number), h.signal_code,
                                     signal_code_name(h.signal_number, h.signal_code),
                                     reinterpret_cast<void *>(h.rip));
    Dl_info info;
    // dladdr searches this process's own mappings, so a module is named only if the address falls
    // in one loaded here. With the module based at 0x7f0000000000 and RIP at 0x7f0000001234, the
    // offset printed is 0x1234.
    if (dladdr(reinterpret_cast<void *>(h.rip), &info) && info.dli_fname
            && reinterpret_cast<uintptr_t>(info.dli_fbase) < h.rip) {
        const char *base = strrchr(info.dli_fname, '/');
        base = base ? base + 1 : info.dli_fname;
        line += format_string(" (%s+%#tx)", base, ptrdiff_t(h.rip - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    }
    // When the fault address equals RIP, as in a jump to an unmapped page, it would only repeat
    // the value already printed.
    if (h.fault_address != h.rip)
        line += format_string(", CR2 = %p", reinterpret_cast<void *>(h.fault_address));
    if (h.trap_number >= 0)
        line += format_string(", trap=%d (%s), error_code = 0x%lx", h.trap_number, trap_name(h.trap_number),
                              static_cast<unsigned long>(h.error_code));
    return line;
}

// Bytes are kept at their offset from rip - 16 even if only part could be read, so bytes[16]
// belongs to RIP itself. Failed reads leave begin and end at 0.
CodeWindow read_code_window(int pid, uint64_t rip)
{
    CodeWindow w;
    uint64_t start = rip - 16;
    uint64_t last = start + 31;
    if ((start >> 12) == (last >> 12)) {
        ssize_t r = read_child(pid, w.bytes, start, 32);
        if (r > 0)
            w.end = int(r);
        return w;
    }
    // The window crosses a page, and either page may be unreadable, so each side is read on its
    // own. For RIP 0x401008 the start is 0x400ff8 and m is 8: 8 bytes come from the first page and
    // 24 from the second. If only the second can be read, the window is [8, 32).
    size_t m = 4096 - (start & 4095);
    ssize_t a = read_child(pid, w.bytes, start, m);
    ssize_t b = read_child(pid, w.bytes + m, start + m, 32 - m);
    if (a > 0) {
        w.end = b > 0 ? int(m + size_t(b)) : int(a);
    } else if (b > 0) {
        w.begin = int(m);
        w.end = int(m + size_t(b));
    }
    return w;
}

std::string format_code_window(uint64_t rip, const CodeWindow &w)
{
    std::string text;
    if (w.end <= w.begin)
        return text;
    text = format_string("Code around RIP (0x%tx):\n", ptrdiff_t(rip));
    for (int k = 0; k < 2; ++k) {
        text += format_string("  0x%tx:", ptrdiff_t(rip - 16 + 16 * uint64_t(k)));
        for (int i = 16 * k; i < 16 * k + 16; ++i) {
            if (i >= w.begin && i < w.end)
                text += format_string(" %02x", w.bytes[i]);
            else
                text += " ??";
        }
        text += '\n';
    }
    return text;
}

static void write_info(int thread, const std::string &text)
{
    if (!text.empty())
        write_user_message_record(thread, LogLevelInfo, text.size(), text.data());
}

void receive_context_dumps(const int *pids, size_t count)
{
    int rx = app->shmem->context_dump_rx_fd;
    if (rx == -1)
        return;

    ContextDumpHeader header;
    uint64_t gregs[context_register_count];
    size_t image_capacity = xsave_state_size > 0 ? size_t(xsave_state_size) : 0;
    // aligned_alloc wants a size that is a multiple of the alignment: 2696 becomes 2704. An
    // unknown image size of 0 still allocates 16 bytes, while the capacity offered to recvmsg
    // stays 0.
    std::unique_ptr<void, decltype(&free)> image(aligned_alloc(16, (image_capacity + 15) & ~size_t(15) ?: 16), free);

    for (;;) {
        struct iovec iov[3] = {
            { &header, sizeof(header) },
            { gregs, sizeof(gregs) },
            { image.get(), image_capacity },
        };
        struct msghdr msg = {};
        msg.msg_iov = iov;
        // Without the context bit only the header is offered. Each recvmsg takes one whole
        // datagram, so a longer one is cut and its tail does not turn up in the next read.
        msg.msg_iovlen = (on_crash_action & crash_context) ? 3 : 1;
        ssize_t r = recvmsg(rx, &msg, 0);
        // This is the normal way out: the socket is non-blocking, so an empty queue gives -1. An
        // interrupted read is retried, and a datagram shorter than the header ends the loop too.
        if (r < ssize_t(sizeof(header))) {
            if (r < 0 && errno == EINTR)
                continue;
            return;
        }
        // 232 bytes means header and registers are complete; whatever follows is the saved image.
        // A datagram of 1064 bytes leaves an image of 832.
        bool have_registers = size_t(r) >= context_dump_fixed_size;
        size_t image_length = have_registers ? size_t(r) - context_dump_fixed_size : 0;

        int slice = slice_of_sender(pids, count, header.pid);
        if (slice < 0) {
            log_message(-1, "W> Received a context dump from PID %ld that doesn't seem to match any child slice",
                        long(header.pid));
            continue;
        }
        char pid_text[16];
        snprintf(pid_text, sizeof(pid_text), "%d", header.pid);

        // Plain gdb is an interactive session on the real standard output, with nothing logged.
        // The parent waits here until the user leaves gdb, and only then lets the child go.
        if (on_crash_action == crash_gdb) {
            const char *argv[] = { "gdb", "-p", pid_text, nullptr };
            run_and_wait(real_stdout_fd(), argv);
            release_slice(slice);
            continue;
        }

        // A worker by its global index; anything else is the slice's main thread.
        int thread = ~slice;
        // The complement keeps main threads apart from worker indexes: slice 0 is -1 and slice 2
        // is -3. The range check keeps a bad index in the datagram from being used as a log
        // stream.
        if (header.thread_number >= 0 && header.thread_number < thread_count())
            thread = header.thread_number;

        switch (header.signal_number) {
        case SIGILL:
        case SIGTRAP:
        case SIGBUS:
        case SIGFPE:
        case SIGSEGV: {
            log_message(thread, "E> %s", format_signal_line(header).c_str());
            if (crash_backtrace_wanted())
                gdb_backtrace(pid_text, slice, header.tid, thread);
            if (have_registers) {
                std::string text;
                format_register_dump(text, gregs, image.get(), image_length);
                add_registers_heading(text);
                write_info(thread, text);
            }
            write_info(thread, format_code_window(header.rip, read_code_window(header.pid, header.rip)));
            break;
        }
        case SIGABRT:
            log_message(thread, "W> Received signal %d (Abort) - could be a software error", SIGABRT);
            [[fallthrough]];
        default:
            // Thread id 0 tells gdb_backtrace to skip the search for a faulting frame; only the
            // full backtrace is taken.
            if (crash_backtrace_wanted())
                gdb_backtrace(pid_text, slice, 0, thread);
            break;
        }
        // Last on purpose: gdb and the code-window read both need the child alive and still
        // waiting on its word.
        release_slice(slice);
    }
}
