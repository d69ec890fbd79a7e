#include "crash_fixture.h"
#include "app_state.h"
#include "diagnostics/crash.h"
#include "diagnostics/register_dump.h"
#include "logging/logging.h"
#include "time_values.h"
#include "shmem.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>


namespace {

// ---------------------------------------------------------------------------
// Code and trap names

struct NameCase { int signal; int code; const char *name; };
TEST(CrashNames, SignalCodes)
{
    // Rows with signal 0 cover codes that don't depend on the signal, while SIGTRAP with 128 and
    // SIGSEGV with 0 check that such codes are still named for a specific signal.
    const NameCase cases[] = {
        { 0, 0, "SI_USER" }, { 0, 128, "SI_KERNEL" }, { 0, -1, "SI_QUEUE" }, { 0, -2, "SI_TIMER" },
        { 0, -3, "SI_MESGQ" }, { 0, -4, "SI_ASYNCIO" }, { 0, -5, "SI_SIGIO" }, { 0, -6, "??" },
        { 0, -7, "SI_DETHREAD" }, { 0, 1, "??" },
        { SIGILL, 1, "ILL_ILLOPC" }, { SIGILL, 9, "ILL_BADIADDR" }, { SIGILL, 10, "??" },
        { SIGTRAP, 1, "TRAP_BRKPT" }, { SIGTRAP, 5, "TRAP_UNK" }, { SIGTRAP, 128, "SI_KERNEL" },
        { SIGBUS, 2, "BUS_ADRERR" }, { SIGBUS, 4, "BUS_MCEERR_AR" }, { SIGBUS, 5, "BUS_MCEERR_AO" },
        { SIGFPE, 1, "FPE_INTDIV" }, { SIGFPE, 8, "FPE_FLTSUB" }, { SIGFPE, 9, "??" }, { SIGFPE, 13, "??" },
        { SIGFPE, 14, "FPE_FLTUNK" }, { SIGFPE, 15, "FPE_CONDTRAP" }, { SIGFPE, -6, "??" },
        { SIGSEGV, 1, "SEGV_MAPERR" }, { SIGSEGV, 2, "SEGV_ACCERR" }, { SIGSEGV, 4, "SEGV_PKUERR" },
        { SIGSEGV, 5, "??" }, { SIGSEGV, 10, "SEGV_CPERR" }, { SIGSEGV, 0, "SI_USER" },
        { SIGABRT, -6, "??" }, { SIGABRT, 0, "SI_USER" },
    };
    for (const NameCase &c : cases)
        EXPECT_STREQ(signal_code_name(c.signal, c.code), c.name) << "signal " << c.signal << " code " << c.code;
    EXPECT_STREQ(sigsegv_code_name(1), "SEGV_MAPERR");
    EXPECT_STREQ(sigfpe_code_name(9), "??");
}

TEST(CrashNames, TrapVectors)
{
    const std::pair<int, const char *> cases[] = {
        { 0, "DE" }, { 2, "NMI" }, { 3, "BP" }, { 6, "UD" }, { 9, "MF" }, { 13, "GP" }, { 14, "PF" },
        { 15, "spu" }, { 16, "MF" }, { 18, "MC" }, { 21, "CP" }, { 22, "??" }, { 25, "??" }, { 31, "??" },
        { 32, "IRET" }, { 33, "??" }, { -1, "??" },
    };
    for (auto [trap, name] : cases)
        EXPECT_STREQ(trap_name(trap), name) << trap;
}

// ---------------------------------------------------------------------------
// Code bytes around RIP

TEST(CrashReport, CodeWindowAcrossPages)
{
    long page = sysconf(_SC_PAGESIZE);
    auto *base = static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    for (int i = 0; i < 2 * page; ++i)
        base[i] = uint8_t(i);
    // The window runs from rip - 16 up to rip + 16, so placing rip 4 bytes into the second page
    // leaves 12 bytes in the first page and 20 in the second.
    uint64_t rip = reinterpret_cast<uintptr_t>(base + page + 4);

    CodeWindow w = read_code_window(getpid(), rip);
    EXPECT_EQ(w.begin, 0);
    EXPECT_EQ(w.end, 32);
    munmap(base, page);             // the first 12 bytes of the window are gone
    w = read_code_window(getpid(), rip);
    EXPECT_EQ(w.begin, 12);
    EXPECT_EQ(w.end, 32);
    std::string text = format_code_window(rip, w);
    auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], format_string("Code around RIP (0x%tx):", ptrdiff_t(rip)));
    EXPECT_EQ(lines[1], format_string("  0x%tx: ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? ?? 00 01 02 03",
                                      ptrdiff_t(rip - 16)));
    EXPECT_EQ(lines[2], format_string("  0x%tx: 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13",
                                      ptrdiff_t(rip)));

    munmap(base + page, page);      // nothing readable: no section
    EXPECT_EQ(format_code_window(rip, read_code_window(getpid(), rip)), "");
    EXPECT_EQ(format_code_window(0, read_code_window(getpid(), 0)), "");
}

TEST(CrashReport, SignalLine)
{
    ContextDumpHeader h = {};
    h.signal_number = SIGSEGV;
    h.signal_code = 1;
    h.rip = 0x1000;
    h.fault_address = 0;
    h.trap_number = 14;
    h.error_code = 6;
    EXPECT_EQ(format_signal_line(h), "Received signal 11 (Segmentation fault) code=1 (SEGV_MAPERR), RIP = 0x1000, "
                                     "CR2 = (nil), trap=14 (PF), error_code = 0x6");
    // CR2 is left out when the fault address equals RIP, and trap number -1 drops both the trap
    // and the error code, so the line ends after RIP.
    h.signal_number = SIGTRAP;
    h.signal_code = 128;
    h.fault_address = h.rip;
    h.trap_number = -1;
    EXPECT_EQ(format_signal_line(h), format_string("Received signal 5 (%s) code=128 (SI_KERNEL), RIP = 0x1000",
                                                   strsignal(SIGTRAP)));
    // An address inside the program is followed by the module name and offset, which ties this
    // check to a binary whose name ends in "-unit-tests". The error code 6 is still the one set in
    // the first stage.
    h.rip = reinterpret_cast<uintptr_t>(&format_signal_line);
    h.fault_address = h.rip;
    h.trap_number = 32;
    std::string line = format_signal_line(h);
    EXPECT_NE(line.find("-unit-tests+0x"), std::string::npos) << line;
    EXPECT_NE(line.find(", trap=32 (IRET), error_code = 0x6"), std::string::npos) << line;
}

} // namespace
