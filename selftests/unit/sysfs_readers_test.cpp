/*
 * Checks the code that fills cpu_info records and CPU lists from sysfs, /proc/cpuinfo and the MSR
 * devices, by pointing the platform root at a fixture or a scratch tree. read_records() passes a
 * list of CPUs, in the order given, through the topology reader with one shared CpuDiscoveryState.
 * The tests compare the records it returns and the PPIN entries that the same pass leaves in
 * app->package_ppins. That vector is global, so tests that run the topology reader use the
 * SysfsReaders fixture, which clears it before and after.
 */
#include "platform/probes.h"
#include "platform/sysfs_readers.h"
#include "platform_fixture.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {
// Builds a record in which nothing is known yet. Identifiers start at -1 and not 0, since 0 is a
// valid package, core or thread number; the unsigned apic_id uses 0xffffffff for the same purpose.
cpu_info unknown_record(int cpu_number)
{
    cpu_info ci;
    // Clears the padding too, which MissingFiles needs when it compares whole records with memcmp.
    memset(&ci, 0, sizeof(ci));
    ci.cpu_number = cpu_number;
    ci.thread = -1;
    ci.core = ci.module = ci.die = ci.numa_node = ci.package = -1;
    ci.apic_id = 0xffffffff;
    for (int l = 0; l < 3; ++l) {
        ci.cache[l].size_instruction = ci.cache[l].size_data = -1;
        ci.cache[l].id = -1;
    }
    return ci;
}

// Reads records in order as discovery's sysfs path does.
std::vector<cpu_info> read_records(const std::vector<int> &cpus)
{
    // One state serves the whole list, so what is stored for one CPU is still there for the next.
    // A second call starts afresh.
    CpuDiscoveryState state;
    std::vector<cpu_info> out;
    for (int cpu : cpus) {
        cpu_info ci = unknown_record(cpu);
        read_sysfs_cpu_topology(state, ci);
        // Has to follow the read: the reader compares the new package with the previous CPU's to
        // decide on a PPIN entry. Set before the read, the two would match and no change of
        // package would be seen.
        state.last_package = ci.package;
        out.push_back(ci);
    }
    return out;
}

class SysfsReaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reads append to this vector, so entries left by an earlier test would upset the sizes
        // and positions asserted below.
        app->package_ppins.clear();
        reset_msr_state();
    }
    void TearDown() override
    {
        app->package_ppins.clear();
        reset_msr_state();
        set_platform_root("");
    }
};
}

TEST(CpuList, Table)
{
    struct Case {
        const char *text;
        std::vector<CpuRange> ranges;
    };
    // Parsing stops at the first malformed item and keeps the ranges completed before it. So
    // "1,2-" gives just 1-1, as the unfinished 2- is dropped whole, and "0-3 8-11" ends at the
    // blank. 2147483647 is the largest int that fits; one more ends the list like any bad item. A
    // minus sign is accepted as part of a number, a plus sign is not.
    const Case cases[] = {
        { "0-3,8-11\n", { { 0, 3 }, { 8, 11 } } },
        { "7", { { 7, 7 } } },
        { "0,64", { { 0, 0 }, { 64, 64 } } },
        { "5-", {} },
        { "1,2,x", { { 1, 1 }, { 2, 2 } } },
        { "1,2-", { { 1, 1 } } },
        { "", {} },
        { "\n", {} },
        { "0-3 8-11", { { 0, 3 } } },
        { "0-3,", { { 0, 3 } } },
        { "2147483647", { { 2147483647, 2147483647 } } },
        { "1,2147483648", { { 1, 1 } } },
        { "-1", { { -1, -1 } } },
        { "+1", {} },
    };
    ScratchRoot root;
    RootGuard guard(root.dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_cpu_list(c.text), c.ranges);
        // The same text must give the same ranges when it comes from a file, so the two entry
        // points cannot drift apart.
        root.write("/list", c.text);
        EXPECT_EQ(read_cpu_list_file("/list"), c.ranges);
    }
    EXPECT_TRUE(read_cpu_list_file("/missing").empty());

    // Longer than one read.
    std::string big;
    std::vector<CpuRange> expect;
    // Gives 9444 characters, so numbers may be split between two reads. The values go up in twos,
    // which leaves no neighbours that could be joined: each number stays a range of its own.
    for (int i = 0; i < 2000; ++i) {
        big += (i ? "," : "") + std::to_string(2 * i);
        expect.push_back({ 2 * i, 2 * i });
    }
    root.write("/big", big + "\n");
    EXPECT_EQ(read_cpu_list_file("/big"), expect);
}

// A "processor" line selects the map that later keys go to, and the vector grows to the highest
// number seen plus one: processor 3 makes four maps, of which 0 and 2 stay empty. A blank line or
// a processor value that is not a number ends the selection, and keys then go to the general map.
// The line without a colon must not stop the parse, as apicid comes after it.
TEST(ProcCpuInfoParse, MapsByProcessorNumber)
{
    ScratchRoot root;
    RootGuard guard(root.dir);
    root.write("/proc/cpuinfo",
               "general key\t: general value \n"
               "processor\t: 3\n"
               "vendor_id\t: GenuineIntel\n"
               "microcode\t: 0xf0\n"
               "microcode\t: 0x99\n"
               "model name\t: Some CPU @ 2.00GHz\n"
               "no colon here\n"
               "apicid\t\t: 12\n"
               "\n"
               "after blank : goes to general\n"
               "processor\t: 1\n"
               "apicid\t\t: 2\n"
               "processor\t: nonsense\n"
               "orphan\t: general again\n");
    ProcCpuInfo info;
    parse_proc_cpuinfo(info);
    ASSERT_EQ(info.processors.size(), 4u);
    EXPECT_TRUE(info.processors[0].empty());
    EXPECT_TRUE(info.processors[2].empty());
    EXPECT_EQ(info.processors[3].at("vendor_id"), "GenuineIntel");
    EXPECT_EQ(info.processors[3].at("model name"), "Some CPU @ 2.00GHz");
    EXPECT_EQ(info.processors[3].at("microcode"), "0xf0");      // the first value stays
    EXPECT_EQ(info.general.at("general key"), "general value");
    EXPECT_EQ(info.general.at("after blank"), "goes to general");
    EXPECT_EQ(info.general.at("orphan"), "general again");
    // The one key is apicid: neither "processor" itself nor the later "orphan" may be stored here.
    EXPECT_EQ(info.processors[1].size(), 1u);

    // Base 0 lets the 0x prefix select hexadecimal, while the apicid lookups ask for decimal. The
    // result is empty, not 0, when there is no number to return, so a real 0 can be told from a
    // missing key.
    EXPECT_EQ(cpuinfo_value_ull(info, 3, "microcode", 0), 0xf0u);
    EXPECT_EQ(cpuinfo_value_ull(info, 3, "apicid", 10), 12u);
    EXPECT_EQ(cpuinfo_value_ull(info, 1, "apicid", 10), 2u);
    EXPECT_FALSE(cpuinfo_value_ull(info, 7, "apicid", 10));      // only 4 maps
    EXPECT_FALSE(cpuinfo_value_ull(info, 0, "apicid", 10));
    EXPECT_FALSE(cpuinfo_value_ull(info, 3, "vendor_id", 10));   // no digits
    EXPECT_FALSE(cpuinfo_value_ull(info, -1, "apicid", 10));
    // A negative CPU number must not fall through to the general map, even for a key that exists
    // there.
    EXPECT_FALSE(cpuinfo_value_ull(info, -1, "general key", 10));

    ProcCpuInfo none;
    set_platform_root(root.path("/nowhere"));
    parse_proc_cpuinfo(none);
    EXPECT_TRUE(none.processors.empty());
    EXPECT_TRUE(none.general.empty());
}

TEST(OpenFileAt, RelativeToDirectory)
{
    ScratchRoot root;
    root.write("/d/f", "x\n");
    // An O_PATH descriptor cannot be read from, but it can be the base of a relative open, which
    // is what open_file_at() needs.
    int dirfd = open(root.path("/d").c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    FILE *f = open_file_at(dirfd, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), 'x');
    fclose(f);
    EXPECT_EQ(open_file_at(dirfd, "missing"), nullptr);
    close(dirfd);
}

TEST_F(SysfsReaders, TwoPackagesWithSmt)
{
    RootGuard guard(fixture_root("two_packages_smt"));
    std::vector<cpu_info> r = read_records({ 0, 1, 2, 3, 4, 5, 6, 7 });

    struct Expect {
        int16_t package, core;
        int8_t thread;
        uint32_t apic;
        uint64_t microcode;
    };
    // CPUs 4 to 7 are the second threads of the cores of CPUs 0 to 3. The APIC IDs follow package
    // * 16 + core * 2 + thread, so CPU 7 has 16 + 2 + 1 = 0x13.
    const Expect expect[8] = {
        { 0, 0, 0, 0x00, 0x2b000590 }, { 0, 1, 0, 0x02, 0x2b000590 },
        { 1, 0, 0, 0x10, 0xf0 },       { 1, 1, 0, 0x12, 0xf0 },
        { 0, 0, 1, 0x01, 0x2b000590 }, { 0, 1, 1, 0x03, 0x2b000590 },
        { 1, 0, 1, 0x11, 0xf0 },       { 1, 1, 1, 0x13, 0xf0 },
    };
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const cpu_info &c = r[i];
        EXPECT_EQ(c.cpu_number, i);
        EXPECT_EQ(c.package, expect[i].package);
        EXPECT_EQ(c.core, expect[i].core);
        EXPECT_EQ(c.thread, expect[i].thread);
        EXPECT_EQ(c.module, 0);
        EXPECT_EQ(c.die, 0);
        EXPECT_EQ(c.apic_id, expect[i].apic);
        EXPECT_EQ(c.microcode, expect[i].microcode);
        EXPECT_EQ(c.numa_node, -1);         // nodes are discovery's business
        EXPECT_EQ(c.core_type, 0);

        // Core numbers restart in each package, while the L1 and L2 ids run on through the system.
        // CPUs 3 and 7 are both core 1 of package 1 and share id 1 * 2 + 1 = 3.
        int global_core = c.package * 2 + c.core;
        EXPECT_EQ(c.cache[0].size_data, 48 * 1024);
        EXPECT_EQ(c.cache[0].size_instruction, 32 * 1024);
        EXPECT_EQ(c.cache[0].unified, 0);
        EXPECT_EQ(c.cache[0].id, global_core);
        EXPECT_EQ(c.cache[1].size_data, 2048 * 1024);
        // A unified cache reports its full size in both fields.
        EXPECT_EQ(c.cache[1].size_instruction, 2048 * 1024);
        EXPECT_EQ(c.cache[1].unified, 1);
        EXPECT_EQ(c.cache[1].id, global_core);
        EXPECT_EQ(c.cache[2].size_data, 32 << 20);
        EXPECT_EQ(c.cache[2].unified, 1);
        EXPECT_EQ(c.cache[2].id, c.package);
    }

    // Packages alternate 0,0,1,1,0,0,1,1: one entry per change of package.
    ASSERT_EQ(app->package_ppins.size(), 4u);
    const int32_t pkgs[] = { 0, 1, 0, 1 };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(app->package_ppins[i].package, pkgs[i]);
        // Package 1 has no PPIN to read; its entries are added all the same, with 0 for unknown.
        EXPECT_EQ(app->package_ppins[i].ppin, pkgs[i] == 0 ? 0x1122334455667788u : 0u);
    }
}

TEST_F(SysfsReaders, SamePackageInARowAddsOnePpinEntry)
{
    RootGuard guard(fixture_root("two_packages_smt"));
    // Same fixture as above, but CPUs 0, 1, 4 and 5 of package 0 come first, so the package
    // changes just once after the first CPU.
    read_records({ 0, 1, 4, 5, 2, 3, 6, 7 });
    ASSERT_EQ(app->package_ppins.size(), 2u);
    EXPECT_EQ(app->package_ppins[0].package, 0);
    EXPECT_EQ(app->package_ppins[0].ppin, 0x1122334455667788u);
    EXPECT_EQ(app->package_ppins[1].package, 1);
    EXPECT_EQ(app->package_ppins[1].ppin, 0u);
}

TEST_F(SysfsReaders, MissingFiles)
{
    RootGuard guard(fixture_root("missing_files"));
    std::vector<cpu_info> r = read_records({ 0, 1, 2 });

    // cpu0: no cluster_id, die_id or microcode/version.
    EXPECT_EQ(r[0].package, 0);
    EXPECT_EQ(r[0].core, 3);
    // Without cluster_id the module takes the core number; a missing die_id has no such substitute
    // and leaves -1.
    EXPECT_EQ(r[0].module, 3);
    EXPECT_EQ(r[0].die, -1);
    EXPECT_EQ(r[0].thread, 0);
    EXPECT_EQ(r[0].apic_id, 6u);
    EXPECT_EQ(r[0].microcode, 0xf0u);
    EXPECT_EQ(r[0].cache[0].size_data, 512);
    EXPECT_EQ(r[0].cache[0].size_instruction, -1);
    EXPECT_EQ(r[0].cache[0].id, 4);         // first CPU of shared_cpu_list 4-7
    EXPECT_EQ(r[0].cache[1].size_data, 2097152);
    EXPECT_EQ(r[0].cache[1].id, 9);
    EXPECT_EQ(r[0].cache[2].size_data, -1);     // level 4 ignored, L3 without type skipped
    EXPECT_EQ(r[0].cache[2].id, -1);

    // cpu1: caches only, no identifiers, no microcode anywhere.
    EXPECT_EQ(r[1].package, -1);
    EXPECT_EQ(r[1].core, -1);
    EXPECT_EQ(r[1].thread, -1);
    EXPECT_EQ(r[1].module, -1);
    EXPECT_EQ(r[1].apic_id, 0xffffffffu);
    EXPECT_EQ(r[1].microcode, 0u);
    EXPECT_EQ(r[1].cache[0].size_data, 49152);
    EXPECT_EQ(r[1].cache[0].id, 1);

    // cpu2: no directory at all.
    cpu_info blank = unknown_record(2);
    // Comparing the whole record also catches a write to a field that has no check of its own
    // here.
    EXPECT_EQ(memcmp(&r[2], &blank, sizeof(blank)), 0);

    // Package -1 follows package 0 and gets its own (empty) PPIN entry.
    ASSERT_EQ(app->package_ppins.size(), 2u);
    EXPECT_EQ(app->package_ppins[0].package, 0);
    EXPECT_EQ(app->package_ppins[0].ppin, 0u);
    EXPECT_EQ(app->package_ppins[1].package, -1);
}

TEST_F(SysfsReaders, KnownFieldsAreLeftAlone)
{
    RootGuard guard(fixture_root("two_packages_smt"));
    CpuDiscoveryState state;
    cpu_info ci = unknown_record(2);
    ci.package = 5;
    ci.core = 7;
    ci.thread = 1;
    ci.cache[0].size_data = 1000;
    ci.microcode = 0x42;
    read_sysfs_cpu_topology(state, ci);
    EXPECT_EQ(ci.package, 5);
    EXPECT_EQ(ci.core, 7);
    EXPECT_EQ(ci.thread, 1);
    EXPECT_EQ(ci.cache[0].size_data, 1000);
    // A known L1 data size stops the cache pass as a whole: L3 stays unknown, although the fixture
    // has one for CPU 2. In the same way the APIC ID below stays unset, although its value there
    // is 0x10.
    EXPECT_EQ(ci.cache[2].size_data, -1);
    EXPECT_EQ(ci.apic_id, 0xffffffffu);
    EXPECT_EQ(ci.microcode, 0xf0u);     // microcode is always read
}

// A core of four threads lists its siblings as one range.
TEST_F(SysfsReaders, SiblingRangeGivesDistinctThreads)
{
    RootGuard guard(fixture_root("smt4_siblings"));
    std::vector<cpu_info> r = read_records({ 0, 1, 2, 3 });
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r[i].core, 0);
        // The thread number is the CPU's place among its siblings, counted through the inside of a
        // range too.
        EXPECT_EQ(r[i].thread, i);
    }
}

TEST_F(SysfsReaders, SiblingListTable)
{
    struct Case {
        const char *list;
        int cpu;
        int thread;
    };
    // Places are counted across ranges: in "0-1,8-9" the first range takes 0 and 1, so CPU 8 is
    // thread 2. A CPU that its own list does not name, such as 5 in "0,64", keeps -1.
    const Case cases[] = {
        { "0,64", 64, 1 }, { "0,64", 0, 0 }, { "0-1", 1, 1 }, { "4-7", 6, 2 },
        { "0,2,4,6", 4, 2 }, { "0-1,8-9", 8, 2 }, { "3", 3, 0 }, { "0,64", 5, -1 },
    };
    ScratchRoot root;
    RootGuard guard(root.dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " cpu " + std::to_string(c.cpu));
        std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(c.cpu) + "/topology/";
        root.write(dir + "physical_package_id", "0\n");
        root.write(dir + "core_id", "0\n");
        root.write(dir + "thread_siblings_list", std::string(c.list) + "\n");
        EXPECT_EQ(read_records({ c.cpu })[0].thread, c.thread);
    }
}

TEST_F(SysfsReaders, CacheSizesAndTypes)
{
    struct Case {
        const char *size, *type;
        int32_t data, instruction;
        uint8_t unified;
    };
    // The type decides which field gets the size: Data and Instruction fill one and leave the
    // other at -1, and another type fills both and sets unified. K and M are binary, so 48K is 48
    // * 1024 = 49152.
    const Case cases[] = {
        { "48K", "Data", 49152, -1, 0 },
        { "2M", "Unified", 2097152, 2097152, 1 },
        { "512", "Instruction", -1, 512, 0 },
        { "64G", "Data", 64, -1, 0 },           // unknown suffix: bytes
        { "32K", "Other", 32768, 32768, 1 },
    };
    ScratchRoot root;
    RootGuard guard(root.dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.type);
        std::string dir = "/sys/devices/system/cpu/cpu0/cache/index0/";
        // Each case overwrites the files of the last one. Level 1 maps to cache[0].
        root.write(dir + "level", "1\n");
        root.write(dir + "size", std::string(c.size) + "\n");
        root.write(dir + "type", std::string(c.type) + "\n");
        root.write(dir + "id", "3\n");
        cpu_info r = read_records({ 0 })[0];
        EXPECT_EQ(r.cache[0].size_data, c.data);
        EXPECT_EQ(r.cache[0].size_instruction, c.instruction);
        EXPECT_EQ(r.cache[0].unified, c.unified);
        EXPECT_EQ(r.cache[0].id, 3);
    }
}

// Without sysfs or /proc/cpuinfo values, microcode and PPIN come from the MSRs.
TEST_F(SysfsReaders, MicrocodeAndPpinFromMsrs)
{
    ScratchRoot root;
    RootGuard guard(root.dir);
    // This directory exists when the msr driver is loaded.
    root.mkdir("/sys/module/msr");
    root.write("/sys/devices/system/cpu/cpu0/topology/physical_package_id", "0\n");
    root.mkdir("/sys/devices/system/cpu/cpu1");
    // Stands in for the MSR device, where the file offset is the register number. The two 8-byte
    // values, at 0x4f and 0x8b, do not overlap and fit in the 0x100 bytes.
    std::string regs(0x100, '\0');
    const uint64_t signature = 0x000000f400000000;     // revision in the high half
    const uint64_t ppin = 0x0badc0ffee123456;
    memcpy(&regs[0x8b], &signature, 8);
    memcpy(&regs[0x4f], &ppin, 8);
    root.write("/dev/cpu/0/msr", regs);

    std::vector<cpu_info> r = read_records({ 0, 1 });
    EXPECT_EQ(r[0].microcode, 0xf4u);
    // CPU 1 has a directory but no package file, so its package is -1, a change from 0 that adds a
    // second entry.
    ASSERT_EQ(app->package_ppins.size(), 2u);
    EXPECT_EQ(app->package_ppins[0].package, 0);
    EXPECT_EQ(app->package_ppins[0].ppin, ppin);
    // No device for CPU 1: both stay unknown.
    EXPECT_EQ(r[1].microcode, 0u);
    EXPECT_EQ(app->package_ppins[1].ppin, 0u);
}
