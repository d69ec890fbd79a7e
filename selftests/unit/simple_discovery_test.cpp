/*
 * Builds a small imitation of the kernel's per-CPU topology directories under a scratch directory
 * and checks which fields are derived from it. One cpu_info is refilled for three CPUs in turn, so
 * the later calls also show that values of the CPU before do not survive.
 */
#include "cpu_records_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

void fill_cpu_info_from_sysfs(cpu_info &ci, int cpu, const std::string &cpu_dir);

namespace {
void write_file(const std::filesystem::path &p, const std::string &text)
{
    // The parent must exist first: ofstream creates no directories, and a failed open would go
    // unnoticed here.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}
} // namespace

TEST(SimpleDiscovery, ReadsTheKernelsTopologyFiles)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/velmora-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path root(tmpl);
    auto topo = [&](int cpu) { return root / ("cpu" + std::to_string(cpu)) / "topology"; };
    // CPU 67: second thread of core 3 in package 1 (siblings "3,67").
    write_file(topo(67) / "physical_package_id", "1\n");
    write_file(topo(67) / "die_id", "0\n");
    write_file(topo(67) / "core_id", "3\n");
    write_file(topo(67) / "thread_siblings_list", "3,67\n");
    // CPU 5: siblings given as a range; no die file.
    write_file(topo(5) / "physical_package_id", "0\n");
    write_file(topo(5) / "core_id", "2\n");
    write_file(topo(5) / "thread_siblings_list", "4-5\n");
    // CPU 9: nothing but a malformed core id.
    write_file(topo(9) / "core_id", "x\n");

    cpu_info ci;
    fill_cpu_info_from_sysfs(ci, 67, root);
    EXPECT_EQ(ci.cpu_number, 67);
    EXPECT_EQ(ci.package, 1);
    EXPECT_EQ(ci.die, 0);
    EXPECT_EQ(ci.core, 3);
    // CPU 67 is at index 1 of "3,67", counting from 0.
    EXPECT_EQ(ci.thread, 1);
    EXPECT_EQ(ci.numa_node, -1);
    EXPECT_EQ(ci.cache[0].size_data, -1);

    fill_cpu_info_from_sysfs(ci, 5, root);
    EXPECT_EQ(ci.package, 0);
    EXPECT_EQ(ci.die, -1);
    EXPECT_EQ(ci.core, 2);
    // The range "4-5" stands for 4 and 5, which puts CPU 5 at index 1.
    EXPECT_EQ(ci.thread, 1);

    fill_cpu_info_from_sysfs(ci, 9, root);
    EXPECT_EQ(ci.package, -1);
    EXPECT_EQ(ci.core, -1);
    EXPECT_EQ(ci.thread, -1);
    EXPECT_EQ(ci.apic_id, 0xffffffffu);

    std::filesystem::remove_all(root);
}
