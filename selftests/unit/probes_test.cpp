/*
 * Checks the probes of the host: first lines of files, hypervisor and container names, interrupt
 * counts, MSR devices and physical addresses. Apart from the address tests, which look at the
 * running process, the tests build a scratch tree and point the platform root at it, so a path
 * such as /proc/interrupts is served from a file the test wrote. The interrupt and MSR probes
 * remember some failures between calls, so their fixtures reset that state before and after each
 * test. Checks that need other privileges or a separate address space run in a forked child that
 * reports through its exit code.
 */
#include "platform/platform.h"
#include "platform/probes.h"
#include "platform_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

TEST(ReadFirstLine, CutsAndStrips)
{
    ScratchRoot root;
    RootGuard guard(root.dir);
    // 300 characters come back as 255: a long line is cut, not refused. Only the newline is
    // stripped, so "a\r\n" keeps its carriage return. An empty file and a missing one both give
    // "", so a caller can't tell them apart.
    root.write("/long", std::string(300, 'x') + "\n");
    root.write("/word", "abc\nsecond\n");
    root.write("/noeol", "tail");
    root.write("/empty", "");
    root.write("/crlf", "a\r\n");
    EXPECT_EQ(read_first_line("/long"), std::string(255, 'x'));
    EXPECT_EQ(read_first_line("/word"), "abc");
    EXPECT_EQ(read_first_line("/noeol"), "tail");
    EXPECT_EQ(read_first_line("/empty"), "");
    EXPECT_EQ(read_first_line("/crlf"), "a\r");
    EXPECT_EQ(read_first_line("/missing"), "");
}

TEST(DetectVirtualization, HypervisorAndContainer)
{
    ScratchRoot root;
    RootGuard guard(root.dir);
    // The feature mask is global to the process. It is put back below, and since EXPECT failures
    // don't leave the test, the restore is reached even when a check fails.
    CpuFeatureMask saved = detected_cpu_features;
    CpuFeatureMask hv = cpu_feature_bit(cpu_feature_hypervisor);

    // The CPU bit alone proves a hypervisor but not which one, hence "unknown". The type file
    // names it even with the bit cleared, and an empty type file falls back to the bit.
    detected_cpu_features = saved | hv;
    EXPECT_EQ(detect_hypervisor(), "unknown");
    detected_cpu_features = saved.without(hv);
    EXPECT_EQ(detect_hypervisor(), "");
    root.write("/sys/hypervisor/type", "xen\n");
    EXPECT_EQ(detect_hypervisor(), "xen");
    root.write("/sys/hypervisor/type", "");
    detected_cpu_features = saved | hv;
    EXPECT_EQ(detect_hypervisor(), "unknown");
    detected_cpu_features = saved;

    EXPECT_EQ(detect_container(), "");
    root.write("/run/host/container-manager", "podman\n");
    EXPECT_EQ(detect_container(), "podman");
}

// --- /proc/interrupts ---

class InterruptCounts : public ::testing::Test {
protected:
    ScratchRoot root;
    // Declared after root because it is built from root.dir; members are destroyed in reverse
    // order, so the guard also goes before the directory it points at.
    RootGuard guard{ root.dir };
    // Without the reset, a test that made the reader give up would leave the following ones with
    // empty counts.
    void SetUp() override { reset_interrupt_counts_state(); }
    void TearDown() override { reset_interrupt_counts_state(); }
    void write(const std::string &text) { root.write("/proc/interrupts", text); }
};

using Counts = std::vector<uint32_t>;

// Each row is one file text with the counts expected for false (MCE plus THR) and for true (TRM).
// Results are indexed by CPU number, not by column: with CPU0 CPU2 CPU5, the values 1 2 3 become {
// 1, 0, 2, 0, 0, 3 }.
TEST_F(InterruptCounts, Table)
{
    struct Case {
        const char *name;
        const char *text;
        Counts mce;
        Counts thermal;
    };
    // Two kinds of bad header differ. Numbers that repeat, descend or are too large reject the
    // whole header and give an empty result, while a label that isn't CPU plus digits just ends
    // the columns, so CPU0 CPU-1 CPU2 keeps CPU0 alone. In the wrapping row, 4294967295 + 2 leaves
    // 1 in 32 bits.
    const Case cases[] = {
        { "machine checks and thresholds summed",
          "           CPU0       CPU1       CPU2       CPU3\n"
          "  0:         10          0          0          0   IO-APIC   2-edge      timer\n"
          "NMI:          0          0          0          0   Non-maskable interrupts\n"
          "THR:          0          5          0          0   Threshold APIC interrupts\n"
          "MCE:          1          0          0          2   Machine check exceptions\n"
          "MCP:          9          9          9          9   Machine check polls\n",
          { 1, 5, 0, 2 }, { 0, 0, 0, 0 } },
        { "offline CPUs have no column",
          "   CPU0 CPU2 CPU5\n"
          "MCE: 1 2 3 Machine check exceptions\n"
          "TRM: 4 5 6 Thermal event interrupts\n",
          { 1, 0, 2, 0, 0, 3 }, { 4, 0, 5, 0, 0, 6 } },
        { "CPU columns without machine-check lines give zeros",
          "   CPU0 CPU1 CPU2\n  1: 5 5 5 IO-APIC 1-edge i8042\n",
          { 0, 0, 0 }, { 0, 0, 0 } },
        { "more numbers than columns",
          "  CPU0 CPU1\nMCE: 1 2 3 4\nTRM: 7 8 9\n",
          { 1, 2 }, { 7, 8 } },
        { "a prefix line without values",
          "  CPU0 CPU1\nMCE:\nTHR: 3 4\n",
          { 3, 4 }, { 0, 0 } },
        { "only the first line of a prefix counts",
          "  CPU0 CPU1\nMCE: 1 1 x\nMCE: 100 100\n",
          { 1, 1 }, { 0, 0 } },
        { "the sum wraps at 32 bits",
          "  CPU0\nMCE: 4294967295\nTHR: 2\n",
          { 1 }, { 0 } },
        { "no CPU columns", "           0          1\nMCE: 1 2\n", {}, {} },
        // Damaged headers: nothing is indexed past the counts array.
        { "columns not ascending", "  CPU3 CPU0\nMCE: 1 2\n", {}, {} },
        { "a column repeated", "  CPU0 CPU1 CPU1\nMCE: 1 2 3\n", {}, {} },
        { "a huge CPU number", "  CPU0 CPU200000000\nMCE: 1 2\n", {}, {} },
        { "a CPU number beyond 64 bits", "  CPU0 CPU99999999999999999999999\nMCE: 1 2\n", {}, {} },
        { "a signed column ends the columns", "  CPU0 CPU-1 CPU2\nMCE: 1 2 3\n", { 1 }, { 0 } },
        { "a blank after CPU ends the columns", "  CPU0 CPU 5\nMCE: 1 2\n", { 1 }, { 0 } },
        { "the largest CPU number", "  CPU0 CPU65535\nMCE: 1 2\n", [] { Counts c(65536); c[0] = 1; c[65535] = 2; return c; }(),
          Counts(65536) },
        { "empty file", "", {}, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        // Needed between rows and between the two reads: a row without usable columns makes the
        // reader give up, and the next read would then be empty whatever its text.
        reset_interrupt_counts_state();
        EXPECT_EQ(read_interrupt_counts(false), c.mce);
        reset_interrupt_counts_state();
        EXPECT_EQ(read_interrupt_counts(true), c.thermal);
    }
}

TEST_F(InterruptCounts, MissingFile)
{
    EXPECT_TRUE(read_interrupt_counts(false).empty());
    write("  CPU0\nMCE: 1\n");
    EXPECT_TRUE(read_interrupt_counts(false).empty());     // the open is not retried
}

TEST_F(InterruptCounts, FreshCountsOnEveryCall)
{
    write("  CPU0 CPU1\nMCE: 1 2\nTRM: 3 4\n");
    EXPECT_EQ(read_interrupt_counts(false), (Counts{ 1, 2 }));
    EXPECT_EQ(read_interrupt_counts(true), (Counts{ 3, 4 }));
    // No reset here, so the new numbers must come from reading the file again and not from
    // anything kept from the last call.
    write("  CPU0 CPU1\nMCE: 10 20\nTRM: 30 40\n");
    EXPECT_EQ(read_interrupt_counts(false), (Counts{ 10, 20 }));
    // CPU1 went offline: the same values now belong to other columns.
    write("  CPU0 CPU2\nMCE: 10 20\n");
    // The header is parsed anew as well: 20 now sits under CPU2 and moves to index 2, leaving a
    // zero for the absent CPU1.
    EXPECT_EQ(read_interrupt_counts(false), (Counts{ 10, 0, 20 }));
}

TEST_F(InterruptCounts, NoColumnsGivesUpForGood)
{
    // A file that opens but has no CPU columns is remembered like a missing one. The mark is
    // shared by both kinds of count, so the thermal read is empty too, although it was not called
    // before.
    write("nothing here\nMCE: 1\n");
    EXPECT_TRUE(read_interrupt_counts(false).empty());
    write("  CPU0\nMCE: 1\n");
    EXPECT_TRUE(read_interrupt_counts(false).empty());
    EXPECT_TRUE(read_interrupt_counts(true).empty());
}

// --- MSRs ---

class MsrAccess : public ::testing::Test {
protected:
    ScratchRoot root;
    RootGuard guard{ root.dir };
    // Missing devices, the one module load attempt and a permission refusal all outlast a call, so
    // any of them would change the result of the next test.
    void SetUp() override { reset_msr_state(); }
    void TearDown() override { reset_msr_state(); }

    // Byte i of the fake device holds the value i, so a value read shows the offset it came from:
    // eight bytes at 0x10 are 0x10 to 0x17, which is 0x1716151413121110 in little-endian order.
    void make_device(int cpu)
    {
        std::string regs(0x100, '\0');
        for (size_t i = 0; i < regs.size(); ++i)
            regs[i] = char(i);
        root.write("/dev/cpu/" + std::to_string(cpu) + "/msr", regs);
    }
    // The fake loader logs its arguments and then where its own stdout and stderr lead. It looks
    // through /proc/$$ because inside $(...) readlink's own stdout is a pipe. The log path is the
    // full one, as the script does not know about the platform root.
    void make_modprobe()
    {
        root.write("/sbin/modprobe",
                   "#!/bin/sh\n"
                   "echo \"$*\" >> " + root.path("/modprobe.log") + "\n"
                   "out=$(readlink /proc/$$/fd/1) err=$(readlink /proc/$$/fd/2)\n"
                   "echo \"$out\" >> " + root.path("/modprobe.log") + "\n"
                   "echo \"$err\" >> " + root.path("/modprobe.log") + "\n"
                   "echo noise; echo noise >&2\n");
        chmod(root.path("/sbin/modprobe").c_str(), 0755);
    }
    // If the log does not exist, nothing is copied and the result is "", which the tests read as
    // the loader not having run.
    std::string modprobe_log()
    {
        std::ifstream in(root.path("/modprobe.log"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// The register number is the byte offset in the device file. At 0xfc only 4 of the 8 bytes exist
// in the 256-byte file, so that read must fail.
TEST_F(MsrAccess, ReadsAndWritesAtRegisterOffset)
{
    root.mkdir("/sys/module/msr");
    make_device(3);
    uint64_t v = 0;
    ASSERT_TRUE(read_msr(3, 0x10, &v));
    EXPECT_EQ(v, 0x1716151413121110u);
    ASSERT_TRUE(write_msr(3, 0x20, 0x0123456789abcdefu));
    ASSERT_TRUE(read_msr(3, 0x20, &v));
    EXPECT_EQ(v, 0x0123456789abcdefu);
    // Past the end of the device: a short read is a failure.
    EXPECT_FALSE(read_msr(3, 0xfc, &v));
}

TEST_F(MsrAccess, MissingDeviceFailsEachTimeWithoutDenial)
{
    // The module directory exists, so no load is attempted and the ENOENT comes from the device
    // itself. A missing device is not a denial and must not block later reads.
    root.mkdir("/sys/module/msr");
    uint64_t v;
    errno = 0;
    EXPECT_FALSE(read_msr(0, 0x8b, &v));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(msr_access_was_denied());
    make_device(0);
    EXPECT_TRUE(read_msr(0, 0x8b, &v));        // tried again
}

TEST_F(MsrAccess, ModuleLoaderRunsOnceWithOutputDiscarded)
{
    // No /sys/module/msr here, so the loader is wanted. Three failing accesses, on two CPUs and by
    // read and write, must leave a single log entry.
    make_modprobe();
    uint64_t v;
    EXPECT_FALSE(read_msr(0, 0x10, &v));
    EXPECT_FALSE(read_msr(1, 0x10, &v));
    EXPECT_FALSE(write_msr(0, 0x10, 0));
    EXPECT_EQ(modprobe_log(), "msr\n/dev/null\n/dev/null\n");
}

TEST_F(MsrAccess, LoaderSkippedWhenModulePresent)
{
    make_modprobe();
    root.mkdir("/sys/module/msr");
    uint64_t v;
    EXPECT_FALSE(read_msr(0, 0x10, &v));
    EXPECT_EQ(modprobe_log(), "");
}

TEST_F(MsrAccess, LoaderRunsOnceForConcurrentWorkers)
{
    make_modprobe();
    std::vector<std::thread> workers;
    // Eight threads reach the unloaded module together; a second loader run would add three more
    // lines to the log.
    for (int k = 0; k < 8; ++k)
        workers.emplace_back([k] { uint64_t v; EXPECT_FALSE(read_msr(k, 0x10, &v)); });
    for (std::thread &t : workers)
        t.join();
    EXPECT_EQ(modprobe_log(), "msr\n/dev/null\n/dev/null\n");
}

TEST_F(MsrAccess, LoaderSkippedWhenTheParentTried)
{
    make_modprobe();
    // Stands for a child told that its parent already tried. Only the load is skipped: the device
    // is still opened once it exists.
    note_msr_module_load_attempted();
    uint64_t v;
    EXPECT_FALSE(read_msr(0, 0x10, &v));
    EXPECT_EQ(modprobe_log(), "");
    make_device(0);
    EXPECT_TRUE(read_msr(0, 0x10, &v));
}

TEST_F(MsrAccess, MissingModprobeIsHarmless)
{
    uint64_t v;
    EXPECT_FALSE(read_msr(0, 0x10, &v));
    make_device(0);
    EXPECT_TRUE(read_msr(0, 0x10, &v));
}

// The counters sampled in every run: a missing device is looked for once per
// CPU, in this process and in the children it forks afterwards; a device
// that is there but fails a read is tried again.
TEST_F(MsrAccess, CounterReadsRememberMissingDevices)
{
    root.mkdir("/sys/module/msr");
    make_device(1);
    uint64_t v;
    errno = 0;
    EXPECT_FALSE(read_counter_msr(0, 0x10, &v));
    EXPECT_EQ(errno, ENOENT);
    make_device(0);
    // Cleared so that ENOENT must be set by the remembered miss itself and not be left over from
    // the first read.
    errno = 0;
    EXPECT_FALSE(read_counter_msr(0, 0x10, &v));       // not looked for again
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(read_msr(0, 0x10, &v));                 // the plain read still looks

    EXPECT_FALSE(read_counter_msr(1, 0xfc, &v));       // short read of a present device
    ASSERT_TRUE(read_counter_msr(1, 0x10, &v));
    EXPECT_EQ(v, 0x1716151413121110u);
    EXPECT_FALSE(msr_access_was_denied());
}

TEST_F(MsrAccess, LookingForDevicesMarksOnlyTheMissingOnes)
{
    root.mkdir("/sys/module/msr");
    make_device(2);
    const int cpus[] = { 0, 2, 5 };
    // CPUs 0 and 5 have no device yet and are marked; creating their devices afterwards shows that
    // counter reads answer from the marks, until the reset drops them.
    find_missing_msr_devices(cpus, 3);
    make_device(0);
    make_device(5);
    uint64_t v;
    EXPECT_FALSE(read_counter_msr(0, 0x10, &v));
    EXPECT_FALSE(read_counter_msr(5, 0x10, &v));
    ASSERT_TRUE(read_counter_msr(2, 0x10, &v));
    EXPECT_EQ(v, 0x1716151413121110u);
    reset_msr_state();
    EXPECT_TRUE(read_counter_msr(0, 0x10, &v));
}

// Permission refusals are remembered: checked in a child that gave up root.
TEST_F(MsrAccess, DenialIsRemembered)
{
    root.mkdir("/sys/module/msr");
    make_device(0);
    // Mode 0600 shuts out the uid the child switches to when the tests run as root.
    chmod(root.path("/dev/cpu/0/msr").c_str(), 0600);
    ScratchRoot open_root;
    open_root.mkdir("/sys/module/msr");
    {
        std::string regs(0x100, '\1');
        open_root.write("/dev/cpu/0/msr", regs);
    }
    // Both directories must be open to that uid: otherwise a refusal under the second root could
    // come from the directory and not from the remembered denial.
    chmod(open_root.dir.c_str(), 0755);
    chmod(root.dir.c_str(), 0755);

    // Dropping root can't be undone, so it happens in a child. Codes 10 to 14 tell which step
    // failed, and _exit skips the fixture's teardown, which is the parent's to run.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        uint64_t v;
        errno = 0;
        if (read_msr(0, 0x10, &v) || errno != EACCES)
            _exit(11);
        if (!msr_access_was_denied())
            _exit(12);
        // Even where the device would now be readable, no new attempt.
        set_platform_root(open_root.dir);
        errno = 0;
        if (read_msr(0, 0x10, &v) || errno != EACCES)
            _exit(13);
        if (write_msr(0, 0x10, 0) || errno != EACCES)
            _exit(14);
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// --- physical addresses ---

TEST(VirtToPhys, EdgesAndDecoding)
{
    EXPECT_EQ(virt_to_phys(nullptr), 0u);
    EXPECT_EQ(virt_to_phys(reinterpret_cast<void *>(4095)), 0u);
    EXPECT_EQ(virt_to_phys(reinterpret_cast<void *>(0xfffffffffffff000)), 0u);
    EXPECT_EQ(virt_to_phys(reinterpret_cast<void *>(0xffffffffffffffff)), 0u);

    const uint64_t present = uint64_t(1) << 63;
    // The frame number is shifted by 12 and the page offset added: 0x1234 and 0xabc give
    // 0x1234abc.
    EXPECT_EQ(pagemap_entry_to_phys(present | 0x1234, 0x7f0000000abc), 0x1234abcu);
    EXPECT_EQ(pagemap_entry_to_phys(0x1234, 0x7f0000000abc), 0u);          // not present
    EXPECT_EQ(pagemap_entry_to_phys(present, 0x7f0000000abc), 0u);         // frame hidden
    // Bits 54 and up are flags, not frame bits.
    EXPECT_EQ(pagemap_entry_to_phys(present | (uint64_t(1) << 55) | (uint64_t(1) << 54) | 1, 0x10), 0x1010u);
    // All 54 frame bits set: shifted by 12, the top two fall off a 64-bit value and the rest fill
    // bits 12 to 63.
    EXPECT_EQ(pagemap_entry_to_phys(present | 0x3fffffffffffff, 0x1fff), 0xfffffffffffff000u | 0xfff);
}

TEST(VirtToPhys, ResidentPageKeepsOffset)
{
    static volatile char page[8192];
    // The array is not page aligned, so a page boundary may fall between bytes 100 and 123. Byte
    // 4196 then shares the page of byte 123, so the two writes make that page resident in either
    // case.
    page[100] = 1;
    page[4096 + 100] = 1;
    const void *p = const_cast<char *>(&page[123]);
    uint64_t phys = virt_to_phys(p);
    // Zero when this process may not see frame numbers; else the offset stays.
    if (phys != 0) {
        EXPECT_EQ(phys & 0xfff, uint64_t(uintptr_t(p)) & 0xfff);
    }
}

// A forked child reads its own page map, not the one its parent opened.
TEST(VirtToPhys, ForkedChildReadsItsOwnPages)
{
    static volatile char page[4096] __attribute__((aligned(4096)));
    page[0] = 1;
    // Besides deciding on the skip, this lookup makes the parent use its page map before the fork,
    // which is the state the child must not go on using.
    if (virt_to_phys(const_cast<char *>(page)) == 0)
        GTEST_SKIP() << "frame numbers are hidden from this process";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A page only the child has: the parent's map has nothing there.
        void *mine = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mine == MAP_FAILED)
            _exit(2);
        *static_cast<volatile char *>(mine) = 1;
        _exit(virt_to_phys(mine) != 0 ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
