/*
 * Runs CPU discovery against a scripted processor and a sysfs tree, then compares the cpu_info
 * records and the Topology with expected values. A test describes its CPUID answers in a
 * FakeProcessor and calls discover(), which installs the fake, the sysfs root and a fresh shared
 * block before init_topology() fills that block. Answers depend on the CPU pinned last, so the
 * fake also logs what was pinned and from which thread. Discovery writes to process-wide state,
 * which the fixture saves and restores. The last tests use no fake and compare the records with
 * the running machine's own sysfs.
 */
#include "platform/discovery.h"
#include "platform/probes.h"
#include "platform/topology.h"
#include "test_seams.h"
#include "platform_fixture.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace {
// A processor that answers CPUID for whichever CPU the caller pinned to last.
class FakeProcessor : public CpuEnumerationSource {
public:
    // shift is the number of low x2APIC id bits to drop to get the id of the next level up; type 1
    // is SMT and 2 is core.
    struct Level { uint32_t type, shift; };
    // Holds plain counts; cpuid() converts them to the minus-one encoding. The size is ways *
    // partitions * line * sets: 12 * 1 * 64 * 64 gives 49152 bytes.
    struct Cache { uint32_t type, level, sharing, ways, partitions, line, sets; };

    uint32_t max_leaf = 0x16;
    uint32_t signature = 0x000906ea;
    std::vector<Level> levels;          // of leaf 0x0B, or 0x1F when max_leaf >= 0x1F
    std::vector<Cache> caches;          // leaf 4
    std::map<int, uint32_t> apic;       // OS CPU -> x2APIC id
    std::map<int, uint32_t> leaf1a;     // OS CPU -> leaf 0x1A EAX

    bool refuse_threads = false;
    // Stays -1 until the first pin(), which lets cpuid() tell an unpinned query from one meant for
    // a given CPU.
    int current = -1;
    std::vector<int> pinned;
    std::vector<pid_t> pin_threads;

    // Logs the request without changing the real affinity, so a test can use CPU numbers that the
    // host does not have.
    bool pin(int cpu) override
    {
        current = cpu;
        pinned.push_back(cpu);
        pin_threads.push_back(pid_t(syscall(SYS_gettid)));
        return true;
    }

    bool run_on_new_thread(void *(*body)(void *), void *arg) override
    {
        return !refuse_threads && CpuEnumerationSource::run_on_new_thread(body, arg);
    }

    CpuidRegisters cpuid(uint32_t leaf, uint32_t sub) override
    {
        CpuidRegisters r{};
        uint32_t my_apic = apic.count(current) ? apic[current] : 0;
        // Just one topology leaf answers. With max_leaf 0x20 that is 0x1F, and a query of leaf
        // 0x0B returns zeros.
        uint32_t topo_leaf = max_leaf >= 0x1f ? 0x1f : 0x0b;
        if (leaf > max_leaf)
            return r;
        if (leaf == 0) {
            r.eax = max_leaf;
        } else if (leaf == 1) {
            r.eax = signature;
        } else if (leaf == topo_leaf) {
            // Sub-leaves past the last level keep type 0 in ECX, which ends an enumeration, but
            // still return the x2APIC id.
            r.ecx = sub & 0xff;
            r.edx = my_apic;
            if (sub < levels.size()) {
                r.eax = levels[sub].shift;
                r.ebx = 1u << levels[sub].shift;
                r.ecx |= levels[sub].type << 8;
            }
        } else if (leaf == 0x1a) {
            // Before the first pin there is no CPU to look up, so the entry of the lowest-numbered
            // CPU is returned. A hybrid check made before the enumeration then still gets a
            // non-zero answer.
            if (current >= 0)
                r.eax = leaf1a.count(current) ? leaf1a[current] : 0;
            else
                r.eax = leaf1a.empty() ? 0 : leaf1a.begin()->second;
        } else if (leaf == 4 && sub < caches.size()) {
            const Cache &c = caches[sub];
            // The sharing count, line size, partitions, ways and sets are all encoded minus one,
            // so a Cache must not hold 0 in them: the subtraction would wrap and spill into the
            // neighbouring bits.
            r.eax = c.type | (c.level << 5) | ((c.sharing - 1) << 14);
            r.ebx = (c.line - 1) | ((c.partitions - 1) << 12) | ((c.ways - 1) << 22);
            r.ecx = c.sets - 1;
        }
        return r;
    }
};

LogicalProcessorSet set_of(const std::vector<int> &cpus)
{
    // Sixteen 64-bit words cover CPUs 0 to 1023, and callers must stay in that range. CPU 130
    // becomes bit 2 of word 2.
    LogicalProcessorSet set(16, 0);
    for (int c : cpus)
        set[c / 64] |= uint64_t(1) << (c % 64);
    return set;
}

// A shared block of its own for the records, and everything discovery
// touches put back afterwards.
class CpuDiscovery : public ::testing::Test {
protected:
    SharedMemory *block = nullptr;
    SharedMemory *saved_shmem = nullptr;
    cpu_info *saved_window = nullptr;
    int saved_count = 0;

    void SetUp() override
    {
        saved_shmem = app->shmem;
        saved_window = cpu_info_window;
        saved_count = app->cpu_count;
        app->package_ppins.clear();
        reset_msr_state();
    }
    void TearDown() override
    {
        // The fake is a local of the test body and is gone by now, so the source is reset first.
        // The block is freed last, once app->shmem and cpu_info_window no longer refer to it.
        set_cpu_enumeration_source(nullptr);
        set_platform_root("");
        Topology::topology() = Topology{};
        app->shmem = saved_shmem;
        cpu_info_window = saved_window;
        app->cpu_count = saved_count;
        app->package_ppins.clear();
        reset_msr_state();
        free(block);
    }

    void discover(const std::vector<int> &cpus, const std::string &root, FakeProcessor *fake)
    {
        discover(set_of(cpus), int(cpus.size()), root, fake);
    }
    void discover(const LogicalProcessorSet &set, int count, const std::string &root, FakeProcessor *fake)
    {
        // aligned_alloc() wants a multiple of the alignment, hence the rounding: 5000 bytes become
        // 8192. The previous block is not released here, so a test that calls discover() again
        // frees it first.
        size_t size = sizeof(SharedMemory) + sizeof(cpu_info) * size_t(count);
        block = static_cast<SharedMemory *>(aligned_alloc(4096, (size + 4095) & ~size_t(4095)));
        memset(block, 0x5a, size);      // discovery must initialise every record
        block->shm_cpu_count = 0;
        app->shmem = block;
        app->cpu_count = count;
        // Root and source must be in place before init_topology(), which reads through both.
        set_platform_root(root);
        set_cpu_enumeration_source(fake);
        init_topology(set);
    }

    // Searches by OS number because the records are sorted by position, so record i need not
    // describe CPU i. Returns null when the CPU has no record.
    const cpu_info *find(int cpu_number) const
    {
        for (int i = 0; i < num_cpus(); ++i)
            if (cpu_info_at(i)->cpu_number == cpu_number)
                return cpu_info_at(i);
        return nullptr;
    }
    std::vector<int> order() const
    {
        std::vector<int> v;
        for (int i = 0; i < num_cpus(); ++i)
            v.push_back(cpu_info_at(i)->cpu_number);
        return v;
    }
};

// Two packages of x2APIC ids 0x00-0x03 and 0x40-0x43, two threads per core.
FakeProcessor two_package_processor()
{
    // Shift 1 separates the thread and shift 6 the package: id 0x43 is package 0x43 >> 6 = 1, core
    // (0x43 & 0x3f) >> 1 = 1, thread 1.
    FakeProcessor p;
    p.levels = { { 1, 1 }, { 2, 6 } };
    p.caches = {
        { 1, 1, 2, 12, 1, 64, 64 },         // L1d 48K
        { 2, 1, 2, 8, 1, 64, 64 },          // L1i 32K
        { 3, 2, 2, 16, 1, 64, 2048 },       // L2 2M
        { 3, 3, 128, 16, 1, 64, 32768 },    // L3 32M
    };
    const uint32_t ids[8] = { 0, 1, 2, 3, 0x40, 0x41, 0x42, 0x43 };
    for (int i = 0; i < 8; ++i)
        p.apic[i] = ids[i];
    return p;
}
}

TEST_F(CpuDiscovery, CpuidPathOnEveryCpu)
{
    FakeProcessor fake = two_package_processor();
    // The sysfs tree deliberately disagrees about the positions: CPUID wins.
    discover({ 0, 1, 2, 3, 4, 5, 6, 7 }, fixture_root("two_packages_smt"), &fake);

    EXPECT_EQ(app->family, 6);
    EXPECT_EQ(app->model, 0x9e);
    EXPECT_EQ(app->stepping, 0xa);

    EXPECT_EQ(fake.pinned, (std::vector<int>{ 0, 1, 2, 3, 4, 5, 6, 7 }));
    pid_t me = pid_t(syscall(SYS_gettid));
    for (pid_t t : fake.pin_threads)
        EXPECT_NE(t, me);       // pinned on the enumeration thread, not here

    // Positions follow the x2APIC ids, while NUMA node and microcode come from the fixture tree,
    // as the fake offers neither. That tree puts CPU 2 in package 1, so package 0 here proves that
    // CPUID was used.
    struct Expect { int16_t package, core; int8_t thread; int16_t numa; uint64_t microcode; };
    const Expect expect[8] = {
        { 0, 0, 0, 0, 0x2b000590 }, { 0, 0, 1, 0, 0x2b000590 }, { 0, 1, 0, 1, 0xf0 }, { 0, 1, 1, 1, 0xf0 },
        { 1, 0, 0, 0, 0x2b000590 }, { 1, 0, 1, 0, 0x2b000590 }, { 1, 1, 0, 1, 0xf0 }, { 1, 1, 1, 1, 0xf0 },
    };
    for (int cpu = 0; cpu < 8; ++cpu) {
        SCOPED_TRACE(cpu);
        const cpu_info *c = find(cpu);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->apic_id, fake.apic[cpu]);
        EXPECT_EQ(c->package, expect[cpu].package);
        EXPECT_EQ(c->core, expect[cpu].core);
        EXPECT_EQ(c->thread, expect[cpu].thread);
        EXPECT_EQ(c->module, c->core);      // L2 shared by two threads: one core per module
        EXPECT_EQ(c->die, -1);
        EXPECT_EQ(c->core_type, 0);
        EXPECT_EQ(c->numa_node, expect[cpu].numa);
        EXPECT_EQ(c->microcode, expect[cpu].microcode);
        EXPECT_EQ(c->cache[0].size_data, 49152);
        EXPECT_EQ(c->cache[0].size_instruction, 32768);
        EXPECT_EQ(c->cache[0].unified, 0);
        // A cache id is the x2APIC id without the bits that tell its sharers apart: two sharers
        // drop one bit, so CPU 7 with id 0x43 gets 0x21.
        EXPECT_EQ(c->cache[0].id, int16_t(fake.apic[cpu] >> 1));
        EXPECT_EQ(c->cache[1].size_data, 2097152);
        EXPECT_EQ(c->cache[1].size_instruction, 2097152);
        EXPECT_EQ(c->cache[1].unified, 1);
        EXPECT_EQ(c->cache[2].size_data, 32 << 20);
        // 128 sharers drop seven bits, which turns even 0x43 into 0, so both packages show the
        // same L3 id.
        EXPECT_EQ(c->cache[2].id, 0);
    }

    ASSERT_EQ(app->package_ppins.size(), 2u);
    EXPECT_EQ(app->package_ppins[0].package, 0);
    EXPECT_EQ(app->package_ppins[1].package, 1);

    const Topology &t = Topology::topology();
    ASSERT_EQ(t.packages.size(), 2u);
    for (const Topology::Package &p : t.packages) {
        EXPECT_EQ(p.all_cores.cores.size(), 2u);
        EXPECT_EQ(p.domains.size(), 2u);        // one per NUMA node
        for (const Topology::Core &c : p.all_cores.cores)
            EXPECT_EQ(c.num_threads, 2);
    }
}

TEST_F(CpuDiscovery, ModuleFromL2SharingAndCoreNumbersWithinPackage)
{
    FakeProcessor fake = two_package_processor();
    // Four sharers drop two id bits. CPU 6 has id 0x42, so its L2 id is 0x10, while its module is
    // counted within the package: (0x42 & 0x3f) >> 2 = 0.
    fake.caches[2].sharing = 4;         // one L2 for two cores
    ScratchRoot empty;
    discover({ 0, 1, 2, 3, 4, 5, 6, 7 }, empty.dir, &fake);
    for (int cpu = 0; cpu < 8; ++cpu) {
        const cpu_info *c = find(cpu);
        EXPECT_EQ(c->module, 0) << cpu;
        EXPECT_EQ(c->core, (cpu % 4) / 2) << cpu;
        EXPECT_EQ(c->numa_node, -1);
        EXPECT_EQ(c->cache[1].id, int16_t(fake.apic[cpu] >> 2));
    }
}

TEST_F(CpuDiscovery, HybridCoresSortPerformanceFirst)
{
    FakeProcessor fake;
    fake.max_leaf = 0x20;
    // Shift 3 yields the module, 4 the die and 6 the package. Id 22 is thus thread 0, core 11,
    // module 2, die 1, package 0.
    fake.levels = { { 1, 1 }, { 2, 3 }, { 3, 4 }, { 5, 6 } };
    // OS CPUs 0-3: efficiency cores; 4-7: two performance cores with two threads.
    const uint32_t ids[8] = { 16, 18, 20, 22, 0, 1, 2, 3 };
    for (int i = 0; i < 8; ++i) {
        fake.apic[i] = ids[i];
        // The top byte of leaf 0x1A EAX is the core type, 0x20 for efficiency and 0x40 for
        // performance cores; the records hold these as 2 and 1.
        fake.leaf1a[i] = (i < 4 ? 0x20u : 0x40u) << 24 | 1;
    }
    ScratchRoot empty;
    discover({ 0, 1, 2, 3, 4, 5, 6, 7 }, empty.dir, &fake);

    EXPECT_EQ(order(), (std::vector<int>{ 4, 5, 6, 7, 0, 1, 2, 3 }));
    for (int cpu = 0; cpu < 8; ++cpu) {
        SCOPED_TRACE(cpu);
        const cpu_info *c = find(cpu);
        bool e_core = cpu < 4;
        uint32_t a = ids[cpu];
        EXPECT_EQ(c->core_type, e_core ? 2 : 1);
        EXPECT_EQ(c->package, 0);
        EXPECT_EQ(c->thread, int8_t(a & 1));
        EXPECT_EQ(c->core, int16_t(a >> 1));
        EXPECT_EQ(c->module, int16_t(a >> 3));
        EXPECT_EQ(c->die, int16_t(a >> 4));
        EXPECT_EQ(c->cache[0].size_data, -1);   // no leaf 4, no sysfs
    }
    const Topology &t = Topology::topology();
    ASSERT_EQ(t.packages.size(), 1u);
    // No NUMA node is known here, so the split into two domains comes from the core types: two
    // performance cores first, then four efficiency cores.
    ASSERT_EQ(t.packages[0].domains.size(), 2u);
    EXPECT_EQ(t.packages[0].domains[0].cores.size(), 2u);
    EXPECT_EQ(t.packages[0].domains[1].cores.size(), 4u);
    EXPECT_EQ(t.packages[0].all_cores.cores.size(), 6u);
}

TEST_F(CpuDiscovery, SignatureDecoding)
{
    // The extended family is added when the base family is 15: 0x00b40f40 gives 0xf + 0xb = 0x1a.
    // Its extended model goes above the base model: 4 << 4 | 4 = 0x44.
    struct Case { uint32_t eax; uint8_t family; uint16_t model; uint8_t stepping; };
    const Case cases[] = {
        { 0x000906ea, 6, 0x9e, 0xa },
        { 0x00a00f11, 0x19, 0x01, 1 },
        { 0x00b40f40, 0x1a, 0x44, 0 },
        { 0x00000f29, 0x0f, 0x02, 9 },
        { 0x00050657, 6, 0x55, 7 },
        { 0x00010f43, 0x0f, 0x14, 3 },
        { 0x000206a0, 6, 0x2a, 0 },
        { 0x00010543, 5, 0x04, 3 },     // extended model only for families 6 and 15
    };
    ScratchRoot empty;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eax);
        FakeProcessor fake;
        fake.signature = c.eax;
        fake.max_leaf = 1;
        // Releases the block of the previous round before discover() overwrites the pointer; in
        // the first round it is null, which free() accepts.
        free(block);
        discover({ 0 }, empty.dir, &fake);
        EXPECT_EQ(app->family, c.family);
        EXPECT_EQ(app->model, c.model);
        EXPECT_EQ(app->stepping, c.stepping);
    }
}

// Where CPUID cannot place the CPUs, every field comes from sysfs.
TEST_F(CpuDiscovery, SysfsPathWhenCpuidIsIncomplete)
{
    // hybrid fills leaf1a with a performance-core value. With max_leaf 0x20 the fake does return
    // it, so the core type 0 expected below shows that this path does not use it.
    struct Case {
        const char *name;
        uint32_t max_leaf;
        std::vector<FakeProcessor::Level> levels;
        bool hybrid;
    };
    const Case cases[] = {
        { "no SMT level width", 0x16, { { 1, 0 }, { 2, 4 } }, false },
        { "no core level", 0x16, { { 1, 1 } }, false },
        { "leaf 0x0B reports nothing", 0x16, {}, false },
        { "leaf 0x1F reports nothing and 0x0B is not tried", 0x20, {}, true },
        { "largest leaf below 0x0B", 0x0a, { { 1, 1 }, { 2, 4 } }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcessor fake = two_package_processor();
        fake.max_leaf = c.max_leaf;
        fake.levels = c.levels;
        if (c.hybrid)
            for (int i = 0; i < 8; ++i)
                fake.leaf1a[i] = 0x40000000;
        free(block);
        app->package_ppins.clear();
        discover({ 0, 1, 2, 3, 4, 5, 6, 7 }, fixture_root("two_packages_smt"), &fake);

        // The levels must be judged unusable before the walk over the CPUs starts, so no pin may
        // have happened.
        EXPECT_TRUE(fake.pinned.empty());
        // Sysfs order: package, NUMA node, core, thread.
        EXPECT_EQ(order(), (std::vector<int>{ 0, 4, 1, 5, 2, 6, 3, 7 }));
        for (int cpu = 0; cpu < 8; ++cpu) {
            const cpu_info *r = find(cpu);
            EXPECT_EQ(r->package, (cpu / 2) % 2);
            EXPECT_EQ(r->core, cpu % 2);
            EXPECT_EQ(r->thread, cpu / 4);
            EXPECT_EQ(r->numa_node, (cpu / 2) % 2);
            EXPECT_EQ(r->core_type, 0);
            // The fixture's ids hold the package at bit 4, the core at bit 1 and the thread at bit
            // 0: CPU 7 has 16 + 2 + 1 = 0x13.
            EXPECT_EQ(r->apic_id, uint32_t(((cpu / 2) % 2) * 16 + (cpu % 2) * 2 + cpu / 4));
            EXPECT_EQ(r->cache[2].size_data, 32 << 20);
        }
        EXPECT_EQ(Topology::topology().packages.size(), 2u);
        EXPECT_EQ(app->package_ppins.size(), 4u);
    }
}

TEST_F(CpuDiscovery, SysfsPathWhenNoThreadCanStart)
{
    FakeProcessor fake = two_package_processor();
    // The CPUID data is complete here, but it is gathered on the enumeration thread, so a failed
    // start has to fall back to sysfs. CPU 2 tells the paths apart: CPUID would give package 0 and
    // id 2.
    fake.refuse_threads = true;
    discover({ 0, 1, 2, 3, 4, 5, 6, 7 }, fixture_root("two_packages_smt"), &fake);
    EXPECT_TRUE(fake.pinned.empty());
    EXPECT_EQ(order(), (std::vector<int>{ 0, 4, 1, 5, 2, 6, 3, 7 }));
    EXPECT_EQ(find(2)->package, 1);
    EXPECT_EQ(find(2)->apic_id, 0x10u);
    EXPECT_EQ(Topology::topology().packages.size(), 2u);
}

TEST_F(CpuDiscovery, NumaNodesFromCpuLists)
{
    ScratchRoot root;
    root.write("/sys/devices/system/node/node1/cpulist", "0-3,8-11\n");
    root.write("/sys/devices/system/node/node0/cpulist", "4-7,12-15\n");
    // A directory name that is not "node" plus a number must be skipped. This list and the next
    // cover CPUs 0-15, so accepting one could move CPUs to a wrong node.
    root.write("/sys/devices/system/node/node/cpulist", "0-15\n");
    root.write("/sys/devices/system/node/node2x/cpulist", "0-15\n");
    root.write("/sys/devices/system/node/online", "0-1\n");
    FakeProcessor fake;
    fake.max_leaf = 1;
    // CPUs 5 and 9 are outside the affinity set; 16 has no node.
    std::vector<int> cpus = { 0, 1, 2, 3, 4, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16 };
    discover(cpus, root.dir, &fake);
    for (int cpu : cpus) {
        int expect = cpu == 16 ? -1 : (cpu < 4 || (cpu >= 8 && cpu < 12)) ? 1 : 0;
        EXPECT_EQ(find(cpu)->numa_node, expect) << cpu;
    }
    EXPECT_TRUE(Topology::topology().empty());      // no positions known
}

TEST_F(CpuDiscovery, SparseAffinitySetAboveOneWord)
{
    FakeProcessor fake;
    fake.max_leaf = 1;
    ScratchRoot empty;
    discover({ 3, 64, 130, 1023 }, empty.dir, &fake);
    EXPECT_EQ(order(), (std::vector<int>{ 3, 64, 130, 1023 }));
    for (int i = 0; i < 4; ++i) {
        const cpu_info *c = cpu_info_at(i);
        // With neither CPUID levels nor sysfs to read, the fields must hold their unknown values
        // and not the 0x5a bytes that discover() filled in.
        EXPECT_EQ(c->package, -1);
        EXPECT_EQ(c->apic_id, 0xffffffffu);
        EXPECT_EQ(c->microcode, 0u);
        EXPECT_EQ(c->cache[2].id, -1);
        EXPECT_EQ(c->cache[2].unified, 0);
    }
}

// --- this machine, as it is ---

namespace {
std::string sysfs_text(const std::string &path)
{
    // A file that cannot be opened yields an empty string, which check_against_sysfs() takes as a
    // missing entry.
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

// Turns 48K into 49152. Without a K or M suffix the number is taken as it is, and an empty string
// gives 0.
int64_t sysfs_size(const std::string &text)
{
    char *end;
    int64_t n = strtoll(text.c_str(), &end, 10);
    if (*end == 'K')
        n *= 1024;
    else if (*end == 'M')
        n *= 1048576;
    return n;
}

// The numbers come out ascending, as check_against_sysfs() needs when it compares them with the
// sorted list of records.
std::vector<int> affinity_cpus()
{
    cpu_set_t cs;
    CPU_ZERO(&cs);
    sched_getaffinity(0, sizeof(cs), &cs);
    std::vector<int> v;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &cs))
            v.push_back(i);
    return v;
}
}

class ThisMachine : public CpuDiscovery {
protected:
    void check_against_sysfs(const std::vector<int> &cpus)
    {
        ASSERT_EQ(num_cpus(), int(cpus.size()));
        std::vector<int> seen = order();
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, cpus);
        // Asks that no record sorts before its predecessor, so equal neighbours are accepted.
        for (int i = 0; i + 1 < num_cpus(); ++i)
            EXPECT_FALSE(cpu_info_less(*cpu_info_at(i + 1), *cpu_info_at(i)));

        bool complete = true;
        for (int i = 0; i < num_cpus(); ++i) {
            const cpu_info &c = *cpu_info_at(i);
            SCOPED_TRACE(c.cpu_number);
            std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(c.cpu_number);
            std::string pkg = sysfs_text(dir + "/topology/physical_package_id");
            if (!pkg.empty()) {
                EXPECT_EQ(c.package, atoi(pkg.c_str()));
            }
            // One record without a package, core or thread number is enough for the topology to be
            // expected empty below.
            complete = complete && c.package >= 0 && c.core >= 0 && c.thread >= 0;
            for (int n = 0; ; ++n) {
                std::string idx = dir + "/cache/index" + std::to_string(n);
                std::string level = sysfs_text(idx + "/level");
                if (level.empty())
                    break;
                int l = atoi(level.c_str());
                // Other levels are skipped without ending the walk, which stops at the first index
                // that has no level file.
                if (l < 1 || l > 3)
                    continue;
                std::string type = sysfs_text(idx + "/type");
                int64_t size = sysfs_size(sysfs_text(idx + "/size"));
                if (type == "Instruction")
                    EXPECT_EQ(c.cache[l - 1].size_instruction, size) << "L" << l;
                else
                    EXPECT_EQ(c.cache[l - 1].size_data, size) << "L" << l;
            }
        }
        EXPECT_EQ(Topology::topology().empty(), !complete);
    }
};

TEST_F(ThisMachine, RecordsMatchSysfs)
{
    std::vector<int> cpus = affinity_cpus();
    discover(cpus, "", nullptr);
    check_against_sysfs(cpus);
}

// As under taskset: only the CPUs of the set are described.
TEST_F(ThisMachine, NarrowedAffinitySet)
{
    std::vector<int> all = affinity_cpus(), some;
    // Keeps CPUs 0, 2, 4 and 6 out of 0-7, so the set has gaps and its records cannot be numbered
    // by CPU.
    for (size_t i = 0; i < all.size(); i += 2)
        some.push_back(all[i]);
    discover(some, "", nullptr);
    check_against_sysfs(some);
}
