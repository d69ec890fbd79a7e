// --cpuset selection over synthetic record arrays, and the CPU information dump.
#include "child_capture.h"
#include "cpu_records_fixture.h"
#include "platform/cpu_dump.h"
#include "platform/cpu_sets.h"
#include "platform/feature_text.h"

#include <string>
#include <vector>

namespace {
// Lists the OS numbers in array order, so a comparison covers the order of the records as well as
// their selection.
std::vector<int> cpu_order()
{
    std::vector<int> v;
    for (int i = 0; i < num_cpus(); ++i)
        v.push_back(cpu_info_at(i)->cpu_number);
    return v;
}

// Both ends are included: range(4, 11) has eight entries.
std::vector<int> range(int first, int last)
{
    std::vector<int> v;
    for (int i = first; i <= last; ++i)
        v.push_back(i);
    return v;
}

// The CPUs of machine(2, 4, 2) in sorted order. The threads of a core are adjacent, and the second
// one is numbered 8 higher.
const std::vector<int> package0 = { 0, 8, 1, 9, 2, 10, 3, 11 };
const std::vector<int> package1 = { 4, 12, 5, 13, 6, 14, 7, 15 };

std::vector<int> join(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

enum Machine { TwoPackagesSmt, Hybrid, BigSmt, SparseNumbers };

// The args stand for repeated --cpuset options, applied in turn to what the previous ones left.
// expected is in array order.
struct SelectionCase {
    Machine machine;
    std::vector<const char *> args;
    std::vector<int> expected;
};

// Arguments before the last are accepted; the last one is refused with message.
struct ErrorCase {
    Machine machine;
    std::vector<const char *> args;
    const char *message;
};
} // namespace

class CpuSets : public CpuRecords {
protected:
    // Replaces the records with a fresh full machine, so a case does not see the selection of the
    // one before.
    void install_machine(Machine m)
    {
        switch (m) {
        case TwoPackagesSmt: install(machine(2, 4, 2)); break;
        // CPUs 0 to 3 are of type p, 4 to 11 of type e.
        case Hybrid: install(hybrid(4, 8)); break;
        // 32 CPUs, enough for 0x10 to name CPU 16; TwoPackagesSmt stops at 15 and rejects the same
        // text.
        case BigSmt: install(machine(2, 8, 2)); break;
        // OS numbers far apart, as on machines with hundreds of CPUs.
        case SparseNumbers: install(std::vector<RecordSpec>{ { 0, 0, 0, 0 }, { 70, 0, 1, 0 }, { 1100, 0, 2, 0 },
                                                             { 5000, 0, 3, 0 } }); break;
        }
        // The expected lists assume this order.
        sort_cpu_info();
    }
};

TEST_F(CpuSets, SelectionForms)
{
    const std::vector<int> all = join(package0, package1);
    // Within one argument, items add up and the letters inside an item narrow it: t1c0p1,2 is
    // thread 1 of core 0 in package 1, which is CPU 12, plus CPU 2. Across arguments the sets
    // intersect, so p1 followed by t1 leaves 12 to 15. A leading ! applies to the whole list, as
    // in !p0,3, and numbers may be octal or hexadecimal.
    const SelectionCase cases[] = {
        { TwoPackagesSmt, { "0,2,4" }, { 0, 2, 4 } },
        { TwoPackagesSmt, { "6,2" }, { 2, 6 } },               // array order, not item order
        { TwoPackagesSmt, { "0,0" }, { 0 } },
        { TwoPackagesSmt, { "010" }, { 8 } },                  // octal
        { BigSmt, { "0x10" }, { 16 } },
        { TwoPackagesSmt, { ",1,,3," }, { 1, 3 } },
        { TwoPackagesSmt, { "A1,+2,-3, 4,Z,5" }, { 5 } },      // items not starting with a digit or a-z are ignored
        { TwoPackagesSmt, { "!3" }, { 0, 8, 1, 9, 2, 10, 11, 4, 12, 5, 13, 6, 14, 7, 15 } },
        { TwoPackagesSmt, { "p1" }, package1 },
        { TwoPackagesSmt, { "p0,p0" }, package0 },
        { TwoPackagesSmt, { "p" }, package0 },                 // no digits read as 0
        { TwoPackagesSmt, { "p01" }, package1 },
        { TwoPackagesSmt, { "p-1" }, all },                    // -1 is no condition
        { TwoPackagesSmt, { "p0c3" }, { 3, 11 } },
        { TwoPackagesSmt, { "c3p0" }, { 3, 11 } },
        { TwoPackagesSmt, { "c3t1" }, { 11, 15 } },
        { TwoPackagesSmt, { "t0" }, range(0, 7) },
        { TwoPackagesSmt, { "t1c0p1,2" }, { 2, 12 } },
        { TwoPackagesSmt, { "odd" }, { 1, 9, 3, 11, 5, 13, 7, 15 } },
        { TwoPackagesSmt, { "even" }, { 0, 8, 2, 10, 4, 12, 6, 14 } },
        { TwoPackagesSmt, { "!odd" }, { 0, 8, 2, 10, 4, 12, 6, 14 } },
        { TwoPackagesSmt, { "!p0,3" }, package1 },             // 3 was already removed with package 0
        { TwoPackagesSmt, { "p1", "t1" }, { 12, 13, 14, 15 } },
        { TwoPackagesSmt, { "!p0", "!4,5" }, { 12, 13, 6, 14, 7, 15 } },
        { SparseNumbers, { "5000,1100,5000" }, { 1100, 5000 } },
        { SparseNumbers, { "!5000,5000,70" }, { 0, 1100 } },
        { SparseNumbers, { "!c3", "!1100" }, { 0, 70 } },
        { Hybrid, { "type=e" }, range(4, 11) },
        { Hybrid, { "type=p" }, range(0, 3) },
        { Hybrid, { "!type=e" }, range(0, 3) },
        { Hybrid, { "!type=p", "odd" }, { 5, 7, 9, 11 } },
    };
    for (const SelectionCase &c : cases) {
        std::string label;
        for (const char *a : c.args)
            label += std::string(" --cpuset=") + a;
        SCOPED_TRACE(label);
        install_machine(c.machine);
        // The count before selection marks how far the check for cleared records has to look.
        int before = num_cpus();
        for (const char *a : c.args)
            apply_cpuset_param(a);
        EXPECT_EQ(cpu_order(), c.expected);
        // Stops the test on a mismatch, because the loop below starts at num_cpus().
        ASSERT_EQ(num_cpus(), int(c.expected.size()));
        // Everything behind the selection is cleared.
        const cpu_info zero = {};
        // Reads the block directly, since these records now lie outside the CPUs that num_cpus()
        // counts.
        for (int i = num_cpus(); i < before; ++i)
            EXPECT_EQ(memcmp(&block->cpu_info_array[i], &zero, sizeof(zero)), 0) << "record " << i;
    }
}

TEST_F(CpuSets, CompactsRecordsAndRebuildsTopology)
{
    install_machine(TwoPackagesSmt);
    // Builds the topology of all 16 CPUs first, so the checks at the end would notice if the
    // selection left it in place.
    Topology::topology() = build_topology();
    ASSERT_EQ(Topology::topology().packages.size(), 2u);
    // Positions 2, 3, 14 and 15 hold CPUs 1, 9, 7 and 15. They are copied beforehand because
    // compaction overwrites the front of the array and clears the rest.
    cpu_info kept[4] = { block->cpu_info_array[2], block->cpu_info_array[3], block->cpu_info_array[14],
                         block->cpu_info_array[15] };

    apply_cpuset_param("15,1,7,9");
    ASSERT_EQ(num_cpus(), 4);
    // Compares whole records, so a selection that moved the CPU number but not the other fields
    // would fail.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(memcmp(cpu_info_at(i), &kept[i], sizeof(cpu_info)), 0) << "record " << i;
    const cpu_info zero = {};
    for (int i = 4; i < 16; ++i)
        EXPECT_EQ(memcmp(&block->cpu_info_array[i], &zero, sizeof(zero)), 0) << "record " << i;

    const Topology &t = Topology::topology();
    // Both packages survive with one core of two threads each: CPUs 1 and 9 in package 0, 7 and 15
    // in package 1.
    ASSERT_EQ(t.packages.size(), 2u);
    for (int p = 0; p < 2; ++p) {
        const Topology::Package &pkg = t.packages[p];
        EXPECT_EQ(pkg.id(), p);
        ASSERT_EQ(pkg.all_cores.cores.size(), 1u);
        // The core has to point at the record's new place. With two records per package, package p
        // starts at index 2 * p.
        EXPECT_EQ(pkg.all_cores.cores[0].first_thread, cpu_info_at(2 * p));
        EXPECT_EQ(pkg.all_cores.cores[0].num_threads, 2);
        EXPECT_EQ(pkg.domains.size(), 1u);
    }
}

TEST_F(CpuSets, ErrorsAreRefusedWithOneMessage)
{
    // The message quotes the offending item, not the argument: 1,2x complains about 2x. 4294967296
    // is 2^32 and must be rejected, not wrapped to CPU 0. After p1, CPU 0 counts as nonexistent
    // because it is no longer in the selection. odd and type= are recognised as whole arguments,
    // so in 5,odd the o is taken for a selector letter, and type=e,4 is an unknown type.
    const ErrorCase cases[] = {
        { TwoPackagesSmt, { "3-5" }, "velmora: error: Invalid CPU set parameter: 3-5 (could not parse)\n" },
        { TwoPackagesSmt, { "1,2x" }, "velmora: error: Invalid CPU set parameter: 2x (could not parse)\n" },
        { TwoPackagesSmt, { "4294967296" }, "velmora: error: Invalid CPU set parameter: 4294967296 (out of range)\n" },
        { TwoPackagesSmt, { "99999999999999999999" },
          "velmora: error: Invalid CPU set parameter: 99999999999999999999 (out of range)\n" },
        { TwoPackagesSmt, { "0,16" }, "velmora: error: Invalid CPU set parameter: 16 (no such logical processor)\n" },
        { TwoPackagesSmt, { "0x10" }, "velmora: error: Invalid CPU set parameter: 0x10 (no such logical processor)\n" },
        { TwoPackagesSmt, { "p1", "0" }, "velmora: error: Invalid CPU set parameter: 0 (no such logical processor)\n" },
        { Hybrid, { "type=e,4" }, "velmora: error: Invalid CPU set parameter: type=e,4 (unknown core type)\n" },
        { Hybrid, { "type=x" }, "velmora: error: Invalid CPU set parameter: type=x (unknown core type)\n" },
        { Hybrid, { "!type=" }, "velmora: error: Invalid CPU set parameter: type= (unknown core type)\n" },
        { Hybrid, { "type=pe" }, "velmora: error: Invalid CPU set parameter: type=pe (unknown core type)\n" },
        { TwoPackagesSmt, { "p0p1" }, "velmora: error: Invalid CPU set parameter: p0p1 (package already defined)\n" },
        { TwoPackagesSmt, { "c1t0c2" }, "velmora: error: Invalid CPU set parameter: c1t0c2 (core already defined)\n" },
        { TwoPackagesSmt, { "t0p0t" }, "velmora: error: Invalid CPU set parameter: t0p0t (thread already defined)\n" },
        { TwoPackagesSmt, { "p99999999999" },
          "velmora: error: Invalid CPU set parameter: p99999999999 (out of range)\n" },
        { TwoPackagesSmt, { "5,odd" },
          "velmora: error: Invalid CPU selection type \"o\"; valid types are 'p' (package/socket ID), 'c' (core), "
          "'t' (thread)\n" },
        { TwoPackagesSmt, { "x1" },
          "velmora: error: Invalid CPU selection type \"x\"; valid types are 'p' (package/socket ID), 'c' (core), "
          "'t' (thread)\n" },
        { TwoPackagesSmt, { "p0x1" },
          "velmora: error: Invalid CPU selection type \"x\"; valid types are 'p' (package/socket ID), 'c' (core), "
          "'t' (thread)\n" },
        { TwoPackagesSmt, { "p2" }, "velmora: error: CPU selection 'p2' matched nothing\n" },
        { TwoPackagesSmt, { "p0", "!p1" }, "velmora: error: CPU selection 'p1' matched nothing\n" },
        { TwoPackagesSmt, { "0,c4" }, "velmora: error: CPU selection 'c4' matched nothing\n" },
        { TwoPackagesSmt, { "p70000" }, "velmora: error: CPU selection 'p70000' matched nothing\n" },
    };
    const char *nothing = "velmora: error: --cpuset matched nothing, this is probably not what you wanted.\n";
    const char *everything =
            "velmora: error: negated --cpuset matched everything, this is probably not what you wanted.\n";
    // These arguments break no syntax rule but would leave no CPU: either no item selected
    // anything, or a negated list removed everything. The message then names no item. An ignored
    // item such as A counts as no item at all.
    const ErrorCase whole_argument_cases[] = {
        { TwoPackagesSmt, { "type=e" }, nothing },
        { TwoPackagesSmt, { "" }, nothing },
        { TwoPackagesSmt, { "," }, nothing },
        { TwoPackagesSmt, { "!" }, nothing },
        { TwoPackagesSmt, { "A,+1,-2, 3" }, nothing },
        { TwoPackagesSmt, { "p0", "!A" }, nothing },
        { TwoPackagesSmt, { "!p0,p1" }, everything },
        { Hybrid, { "!p0" }, everything },
    };
    auto check = [&](const ErrorCase &c) {
        std::string label;
        for (const char *a : c.args)
            label += std::string(" --cpuset=") + a;
        SCOPED_TRACE(label);
        install_machine(c.machine);
        std::vector<int> before;
        bool ok = true;
        char *saved_name = program_invocation_name;
        // The expected texts start with this name, whatever the test program is called. The real
        // one is put back once the output is captured.
        program_invocation_name = const_cast<char *>("velmora");
        // Capturing covers all the arguments of a case, so an accepted one that printed something
        // would also fail the comparison.
        testing::internal::CaptureStderr();
        for (const char *a : c.args) {
            // Taken anew before each argument. For p0 followed by !p1 it ends up as package 0, the
            // state that the refused second argument must preserve.
            before = cpu_order();
            // Stops at the first refusal, leaving ok false and before describing the selection
            // just ahead of it.
            if (!(ok = apply_cpuset_param(a)))
                break;
        }
        std::string err = testing::internal::GetCapturedStderr();
        program_invocation_name = saved_name;
        EXPECT_EQ(err, c.message);
        EXPECT_FALSE(ok);
        // A refused argument leaves the selection as it was.
        EXPECT_EQ(cpu_order(), before);
    };
    for (const ErrorCase &c : cases)
        check(c);
    for (const ErrorCase &c : whole_argument_cases)
        check(c);
}

// --- the CPU information dump ---

namespace {
// A feature set that the dump calls Sapphire Rapids without AMX. The names and missing features
// expected below are relative to it.
constexpr CpuFeatureMask row7_features{ 0x30089FFDD3EF77A, 0x8000 };
}

TEST_F(CpuSets, DumpCpuInfoFormat)
{
    cpu_info a = make({ 0, 0, 0, 0, 0, 0, 0, 0 });
    a.apic_id = 0;
    a.microcode = 0x2B000603;
    // Five values are given: CPU 3, package 1, core 5, thread 1, NUMA node 1. The module stays at
    // -1, and the die, 0 by default, is made unknown on the next line.
    cpu_info b = make({ 3, 1, 5, 1, 1 });    // die and module unknown
    b.die = -1;
    b.microcode = 0x10;                      // apic id unknown
    cpu_info c = make({ 7, 2, 1, 0, 1, 0 });
    // Printed in decimal, as 65, whereas microcode is printed in hexadecimal.
    c.apic_id = 0x41;
    install(std::vector<cpu_info>{ a, b, c });

    // Level 1 gives the summary and the table. Level 2 puts a line in front for each generation
    // that was tried and rejected.
    for (int verbosity : { 1, 2 }) {
        SCOPED_TRACE(verbosity);
        // The dump runs in a child process, so the changed feature mask and processor identity do
        // not carry over into other tests.
        ChildResult r = run_in_child([&](std::string &) {
            block->settings.verbosity = int8_t(verbosity);
            detected_cpu_features = row7_features;
            app->family = 6;
            app->model = 0x8f;
            app->stepping = 8;
            // Package 1 has an entry of 0 (unknown), package 2 none.
            app->package_ppins = { { 1, 0 }, { 0, 0xabcdef12345 }, { 0, 0x99 } };
            // Package 0 has two entries in package_ppins, and the expected table shows the first,
            // not 0x99.
            dump_cpu_info();
            return 0;
        });
        EXPECT_EQ(r.status, 0);
        std::string expected;
        if (verbosity > 1) {
            // The generations tried before the match, in the order they are reported. masks below
            // runs parallel to it, and the loop bound of 6 has to change with both.
            const char *newer[] = { "Diamond Rapids", "Nova Lake", "AVX10.1 with AVX-IFMA", "Granite Rapids",
                                    "Sapphire Rapids", "Granite Rapids without AMX" };
            const CpuFeatureMask masks[] = {
                { 0x7F0DC9FFDD3EF77A, 0x87B3 }, { 0x770089FFDD3EF77A, 0x8433 }, { 0x370089FFDD3EF77A, 0x8013 },
                { 0xB0DC9FFDD3EF77A, 0x8010 }, { 0x30DC9FFDD3EF77A, 0x8000 }, { 0x30089FFDD3EF77A, 0x8010 } };
            // A line lists the bits of that generation's mask which the detected set lacks. For
            // the last entry the first words are equal and 0x8010 without 0x8000 leaves 0x10, a
            // single feature.
            for (int i = 0; i < 6; ++i)
                expected += std::string("CPU is not ") + newer[i] + ": missing " +
                        cpu_features_to_string(masks[i].without(row7_features)) + "\n";
        }
        expected += "Detected CPU: Sapphire Rapids without AMX; family-model-stepping (hex): 06-8f-08; CPU features: " +
                cpu_features_to_string(row7_features) + "\n";
        // The header names the PPIN column even though two of the three rows have no value for it.
        expected += "# CPU\tPkgID\tCoreID\tThrdID\tModId\tDieId\tNUMAId\tApicId\tMicrocode\tPPIN\n";
        // The PPIN is padded to 16 hexadecimal digits.
        expected += "0\t0\t0\t0\t0\t0\t0\t0\t0x2b000603\t00000abcdef12345\n";
        // Unknown module, die and APIC id appear as -1. With no known PPIN the row ends after the
        // microcode, without a trailing tab.
        expected += "3\t1\t5\t1\t-1\t-1\t1\t-1\t0x10\n";
        expected += "7\t2\t1\t0\t-1\t0\t1\t65\t0x0\n";
        EXPECT_EQ(r.out, expected);
    }
}

TEST_F(CpuSets, DumpCpuInfoGenerationChoice)
{
    // The choice of name depends on the feature mask, so one CPU is enough.
    install(machine(1, 1, 1));
    struct Case {
        CpuFeatureMask detected;
        const char *name;
    };
    // The first generation whose set is fully contained in the detected mask gives the name. All
    // bits set therefore yields the first one, 0x3 still meets the baseline, and an empty mask
    // meets none and prints <unknown>.
    const Case cases[] = {
        { { ~uint64_t(0), ~uint64_t(0) }, "Diamond Rapids" },
        // Rows 9, 12 and 13 share a set: the first one names it.
        { { 0x3500898F4018F77A, 0x8003 }, "Sierra Forest" },
        // Its superset comes later in the table, so it names that one too.
        { { 0x3500898F4018F77A, 0x800B }, "Sierra Forest" },
        { { 0x18F77A, 0x8000 }, "Skylake" },
        // Both sets of the AVX-512 generations whose order differs between the builds.
#if VELMORA_GENERIC_BUILD
        { { 0x20000101D3EF77A, 0x8000 }, "Cooper Lake" },
#else
        { { 0x20000101D3EF77A, 0x8000 }, "Cannon Lake" },
#endif
        { { 0x3, 0 }, "x86-64 baseline" },
        { { 0, 0 }, "<unknown>" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildResult r = run_in_child([&](std::string &) {
            // Level 1 keeps the lines about rejected generations out, so the output starts with
            // the summary.
            block->settings.verbosity = 1;
            detected_cpu_features = c.detected;
            dump_cpu_info();
            return 0;
        });
        // rfind from position 0 matches at the start of the output alone. The semicolon ends the
        // name, so a longer name beginning with the expected one does not pass.
        EXPECT_EQ(r.out.rfind(std::string("Detected CPU: ") + c.name + ";", 0), 0u) << r.out;
    }
}
