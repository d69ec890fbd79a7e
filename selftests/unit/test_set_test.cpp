/*
 * Checks how a test set is indexed, searched, filled and emptied, and how list files are turned
 * into run entries. Cases build a fresh set over the registered descriptors, call it, and compare
 * ids in order with a written list. Other selftests may share the registry, so results that could
 * include their descriptors are cut down to the fixture's ids first. Quality, the optional switch,
 * the KVM descriptor and the active set are process-wide, so tests that change them must put them
 * back. List file cases go through temporary files, which are unlinked after loading.
 */
#include "app_state.h"
#include "platform/platform.h"
#include "test_groups.h"
#include "test_id.h"
#include "stream_capture.h"
#include "test_registry_fixture.h"
#include "test_set.h"
#include "tests/common/mce_check/mce_check.h"
#include "tests/common/smi_count.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

using Ids = std::vector<std::string>;

namespace {
// Selection reads the quality and optional settings of the process.
class TestSetTest : public ::testing::Test {
protected:
    // Sets both selection settings to known values. Running the same code on teardown keeps a test
    // that lowered the quality or admitted optional tests from changing the result of later ones.
    void SetUp() override
    {
        app->requested_quality = QualityProduction;
        app->include_optional = false;
    }
    void TearDown() override { SetUp(); }
};

Ids run_ids(const TestSet &set)
{
    Ids r;
    for (const TestRunEntry &e : set.run_list)
        r.push_back(e.test->id);
    return r;
}
}

TEST_F(TestSetTest, RegistryIsTheSectionInDefinitionOrder)
{
    TestDescriptor *b = registered_tests_begin(), *e = registered_tests_end();
    // The bounds are inequalities because the section may also hold descriptors from other
    // selftests before or after the fixture. The end pointer is one past the last descriptor,
    // hence the added 1.
    ASSERT_LE(b, &fx_tests[0]);
    ASSERT_GE(e, &fx_tests[fx_count - 1] + 1);

    TestSet set(0, 0);
    ASSERT_EQ(set.all_tests.size(), size_t(e - b));
    // Compares addresses, not ids: the set must point at the registered descriptors themselves, in
    // section order.
    for (size_t i = 0; i < set.all_tests.size(); ++i)
        EXPECT_EQ(set.all_tests[i], b + i);
    Ids expected;
    for (TestDescriptor &t : fx_tests)
        expected.push_back(t.id);
    EXPECT_EQ(fixture_ids(ids_of(set.all_tests)), expected);
    // Special tests are kept in a list of their own, with smi_count before mce_check. Later checks
    // rely on that order when they add both in a loop.
    EXPECT_EQ(set.special_tests, (std::vector<TestDescriptor *>{ &smi_count_test, &mce_check_test }));
}

TEST_F(TestSetTest, NumericIdsFollowTheDigestRule)
{
    // Known digests, evaluated at run time as well as by the compiler.
    struct { const char *id; uint32_t v; } known[] = {
        { "zstd", 0x242dad }, { "zlib", 0x0ea55c }, { "mce_check", 0xc02565 },
        { "smi_count", 0xe4f3fe }, { "eigen_svd_jacobi_fvectors", 0xc620ab },
        { "eigen_gemm_cdouble_dynamic_square", 0x9dc26a }, { "fx_zstd", 0xa3adfe },
        // Longer than one 64-byte block, and exactly at the padding boundary.
        { "0123456789012345678901234567890123456789012345678901234567890123456789", 0x57445f },
        { "0123456789012345678901234567890123456789012345678901234", 0xf34d5a },
    };
    for (auto &k : known)
        EXPECT_EQ(test_numeric_id(k.id), k.v) << k.id;

    // Recomputes the number for each registered descriptor, including those of other selftests,
    // and compares it with the stored one. The two special tests are checked separately below.
    for (TestDescriptor *t = registered_tests_begin(); t != registered_tests_end(); ++t)
        EXPECT_EQ(t->numeric_id, test_numeric_id(t->id)) << t->id;
    EXPECT_EQ(smi_count_test.numeric_id, 0xe4f3feu);
    EXPECT_EQ(mce_check_test.numeric_id, 0xc02565u);
}

TEST_F(TestSetTest, SpecialTestRecords)
{
    CpuFeatureMask compiled = cpu_feature_bit(cpu_feature_sse2) | cpu_feature_bit(cpu_feature_sse4_2)
        | cpu_feature_bit(cpu_feature_popcnt);
    for (TestDescriptor *t : { &smi_count_test, &mce_check_test }) {
        SCOPED_TRACE(t->id);
        EXPECT_EQ(t->compiler_minimum_cpu, compiled);
        EXPECT_TRUE(t->minimum_cpu.empty());
        // A fatal check, because the next two lines read through the pointer.
        ASSERT_NE(t->groups, nullptr);
        EXPECT_EQ(t->groups[0], &group_special);
        EXPECT_EQ(t->groups[1], nullptr);
        EXPECT_EQ(t->quality_level, QualityProduction);
        EXPECT_EQ(t->desired_duration, -1);
        EXPECT_EQ(t->minimum_duration, 0);
        EXPECT_EQ(t->maximum_duration, 0);
        EXPECT_EQ(t->fracture_loop_count, -1);
        EXPECT_NE(t->test_preinit, nullptr);
        EXPECT_NE(t->test_run, nullptr);
        EXPECT_EQ(t->test_postcleanup, nullptr);
        EXPECT_EQ(t->test_kvm_config, nullptr);
    }
    EXPECT_STREQ(smi_count_test.id, "smi_count");
    EXPECT_STREQ(smi_count_test.description, "Counts SMI events");
    EXPECT_EQ(smi_count_test.flags, 0u);
    EXPECT_NE(smi_count_test.test_init, nullptr);
    // smi_count uses one function both before initialisation and for cleanup, so a change to that
    // function affects both steps.
    EXPECT_EQ(smi_count_test.test_cleanup, smi_count_test.test_preinit);
    EXPECT_STREQ(mce_check_test.id, "mce_check");
    EXPECT_STREQ(mce_check_test.description, "Machine Check Exceptions/Events count");
    EXPECT_EQ(mce_check_test.flags, uint32_t(RunSerially));
    EXPECT_EQ(mce_check_test.test_init, nullptr);
    EXPECT_EQ(mce_check_test.test_cleanup, nullptr);
}

TEST_F(TestSetTest, GroupRecords)
{
    struct { const TestGroup *g; const char *id, *desc; bool has_init; } groups[] = {
        { &group_special, "special", "Special framework-inserted tests", false },
        { &group_fuzzing, "fuzzing", "Tests that fuzz framework functions using AFL++ persistent mode", false },
        { &group_math, "math", "Tests that perform math using, e.g., Eigen", false },
        { &group_compression, "compression", "Tests that drive compression routines in various libraries", false },
        { &group_kvm, "kvm", "Tests that create virtual machines using Linux's KVM support", true },
    };
    for (auto &g : groups) {
        EXPECT_STREQ(g.g->id, g.id);
        EXPECT_STREQ(g.g->description, g.desc);
        EXPECT_EQ(g.g->group_init != nullptr, g.has_init) << g.id;
    }
    EXPECT_EQ(group_kvm.group_init, kvm_group_init);
}

TEST_F(TestSetTest, KvmGroupInitKeepsDeviceOrError)
{
    // The descriptor held before the test is kept here and put back by the last reset, so later
    // users of the global find what they left.
    int saved = kvm_fd.release();
    test_callback r = kvm_group_init();
    // Opening the device independently tells which outcome to expect, so the test works on
    // machines with and without KVM. The error number is copied at once because later calls may
    // overwrite it.
    int probe = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    int probe_errno = errno;
    if (probe >= 0) {
        close(probe);
        EXPECT_EQ(r, nullptr);
        EXPECT_GE(kvm_fd.get(), 0);
    } else {
        EXPECT_EQ(r, kvm_open_failed);
        // A failed open is stored as the complement of its error number, which is negative and so
        // cannot be mistaken for a descriptor. ENOENT, which is 2 on Linux, becomes -3, and
        // complementing again gives 2.
        EXPECT_EQ(kvm_fd.get(), ~probe_errno);
    }

    // A zeroed local record stands in for the main thread's, so the -1 found in its failure time
    // must have been written by the callback. The global pointer has to be restored before this
    // array goes out of scope.
    PerThreadState main_record[1] = {};
    PerThreadState *saved_main = app->main_thread_data;
    app->main_thread_data = main_record;
    // Forces the stored error to ENOENT whatever the machine offers. Clearing errno afterwards
    // shows that the value checked below was set by the callback, which decodes it from the
    // global.
    kvm_fd.reset(~ENOENT);
    errno = 0;
    EXPECT_EQ(kvm_open_failed(nullptr), -255);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(main_record[0].failure_time, -1) << "the skip belongs to thread -1";
    app->main_thread_data = saved_main;
    kvm_fd.reset(saved);
}

TEST_F(TestSetTest, Lookup)
{
    // The three forms of text are filtered differently. An exact id ignores both settings, a
    // pattern with a star obeys the quality but not the optional switch, and a group obeys the
    // optional switch but not the quality. So at quality 2 "fx_alpha*" finds nothing, while
    // "@fxmath" still returns both alpha tests and leaves out fx_optional. In patterns, "?" needs
    // one character, so "fx_zstd?*" drops fx_zstd itself, and a backslash makes the next character
    // literal. Matches come in definition order, not sorted.
    struct Case { int quality; bool optional; const char *text; Ids expected; } cases[] = {
        { 2, false, "", {} },
        { 2, false, "fx_zstd*", { "fx_zstd19", "fx_zstd", "fx_zstd1", "fx_zstd_aaa" } },
        { 2, false, "fx_zstd", { "fx_zstd" } },
        { 2, false, "fx_zstd?", {} },               // no star: an exact id
        { 2, false, "fx_zstd[1]", {} },
        { 2, false, "fx_zstd?*", { "fx_zstd19", "fx_zstd1", "fx_zstd_aaa" } },
        { 2, false, "fx_zstd[1]*", { "fx_zstd19", "fx_zstd1" } },
        { 2, false, "fx_zst\\d*", { "fx_zstd19", "fx_zstd", "fx_zstd1", "fx_zstd_aaa" } },
        { 2, false, "fx_alpha*", {} },              // below the requested quality
        { 2, false, "fx_alpha1", { "fx_alpha1" } }, // exact ids are not filtered
        { -1, false, "fx_alpha*", { "fx_alpha1", "fx_alpha2" } },
        { 0, false, "fx_beta*", { "fx_beta" } },
        { 2, false, "fx_opt*", { "fx_optional" } },
        { 2, false, "fx_optional", { "fx_optional" } },
        { 2, false, "@fxmath", { "fx_alpha1", "fx_alpha2", "fx_beta", "fx_zlib" } },
        { 2, true, "@fxmath", { "fx_alpha1", "fx_alpha2", "fx_beta", "fx_optional", "fx_zlib" } },
        { 2, false, "@fxcomp", { "fx_zstd19", "fx_zstd", "fx_zstd1", "fx_zstd_aaa", "fx_zlib" } },
        { 2, false, "@fxempty", {} },
        { 2, false, "@fxc*", {} },
        { 2, false, "@fxco", {} },
        { 2, false, "@", {} },
        { 2, false, "@special", { "smi_count", "mce_check" } },
        { 2, false, "mce_check", { "mce_check" } },
        { 2, false, "*smi*", {} },                  // patterns never match special tests
        { 2, false, "nosuchtest", {} },
        { 2, false, "FX_ZSTD", {} },
    };
    for (const Case &c : cases) {
        app->requested_quality = c.quality;
        app->include_optional = c.optional;
        TestSet set(0, 0);
        Ids got = ids_of(set.lookup(c.text));
        // Only a pattern can pick up descriptors of other selftests. Group results must stay
        // unfiltered, since the ids expected from "@special" lack the fixture prefix and would be
        // dropped.
        if (c.text[0] != '@' && strchr(c.text, '*'))
            got = fixture_ids(got);
        EXPECT_EQ(got, c.expected) << "'" << c.text << "' quality " << c.quality;
    }
    TestSet set(0, 0);
    // A null text gives an empty result, just as an empty string does.
    EXPECT_TRUE(set.lookup(nullptr).empty());
}

TEST_F(TestSetTest, DefaultListDropsOptionalAndLowQuality)
{
    // The default list applies both filters at once. Quality 0 admits fx_beta but not the alpha
    // tests, and -1 admits those too; fx_optional appears only when the switch is on.
    struct Case { int quality; bool optional; Ids expected; } cases[] = {
        { 2, false, { "fx_zstd19", "fx_zstd", "fx_zstd1", "fx_zstd_aaa", "fx_solo", "fx_init1", "fx_init2",
                      "fx_zlib", "fx_nogroup" } },
        { 0, true, { "fx_zstd19", "fx_zstd", "fx_zstd1", "fx_zstd_aaa", "fx_beta", "fx_optional", "fx_solo",
                     "fx_init1", "fx_init2", "fx_zlib", "fx_nogroup" } },
        { -1, false, { "fx_zstd19", "fx_zstd", "fx_zstd1", "fx_zstd_aaa", "fx_alpha1", "fx_alpha2", "fx_beta",
                       "fx_solo", "fx_init1", "fx_init2", "fx_zlib", "fx_nogroup" } },
    };
    for (const Case &c : cases) {
        app->requested_quality = c.quality;
        app->include_optional = c.optional;
        // The second argument of 1 fills the run list at construction, where 0 leaves it empty as
        // checked at the end. The randomize setting does not shuffle the list here: the ids are
        // still expected in definition order.
        TestSet set(0x0101, 1);
        EXPECT_EQ(set.flags, 0x0101u);
        EXPECT_TRUE(set.ignore_unknown_tests());
        EXPECT_TRUE(set.test_list_randomize());
        EXPECT_EQ(fixture_ids(run_ids(set)), c.expected) << "quality " << c.quality;
        for (const TestRunEntry &e : set.run_list) {
            // Entries from the default list carry attribute -1 and those from enable carry 1. A
            // duration of 0 means that none was given for the entry.
            EXPECT_EQ(e.attribute, -1);
            EXPECT_EQ(e.duration_ms, 0);
            EXPECT_NE(e.test, &smi_count_test);
            EXPECT_NE(e.test, &mce_check_test);
        }
    }
    TestSet empty(0, 0);
    EXPECT_TRUE(empty.run_list.empty());
}

TEST_F(TestSetTest, GroupIndexIsByteOrderedAndSpecialsLast)
{
    // The group index is built even when the run list is empty.
    TestSet set(0, 0);
    std::vector<std::string> keys;
    for (auto &[k, v] : set.group_map)
        keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(set.group_map.count("fxempty"), 0u);
    // fx_nogroup is the id of a test without groups, so it must not turn up as a key.
    EXPECT_EQ(set.group_map.count("fx_nogroup"), 0u);
    EXPECT_EQ(ids_of(set.group_map.at("special")), (Ids{ "smi_count", "mce_check" }));
    // The index keeps fx_optional although the switch is off. The optional filter is applied when
    // a group is looked up, not when the index is built.
    EXPECT_EQ(ids_of(set.group_map.at("fxmath")),
              (Ids{ "fx_alpha1", "fx_alpha2", "fx_beta", "fx_optional", "fx_zlib" }));
}

TEST_F(TestSetTest, EnableDisableAddRemove)
{
    TestSet set(0, 0);
    // Enabling returns just the entries that this call appended. Repeating a name adds another
    // entry, so fx_zstd is listed twice below.
    auto added = set.enable("fx_zstd");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].test, &fx_tests[fx_zstd]);
    EXPECT_EQ(added[0].attribute, 1);
    EXPECT_EQ(added[0].duration_ms, 0);
    set.enable("fx_zstd");
    EXPECT_EQ(set.enable("fx_zlib*").size(), 1u);
    EXPECT_TRUE(set.enable("nosuchtest").empty());
    EXPECT_TRUE(set.enable("@fxempty").empty());
    EXPECT_EQ(run_ids(set), (Ids{ "fx_zstd", "fx_zstd", "fx_zlib" }));

    for (TestDescriptor *t : set.special_tests)
        set.add(t, 0);
    // Disabling removes every copy and returns how many went, here 2. A result of 0 means that the
    // name is known but not listed, and -1 that it matches no test.
    EXPECT_EQ(set.disable("fx_zstd"), 2);
    EXPECT_EQ(run_ids(set), (Ids{ "fx_zlib", "smi_count", "mce_check" }));
    EXPECT_EQ(set.disable("nosuchtest"), -1);
    EXPECT_EQ(set.disable("fx_solo"), 0) << "matched but not listed";
    // A lone star clears the ordinary tests and leaves the special ones, so only fx_zlib goes.
    // Special tests have to be disabled by id or by group.
    EXPECT_EQ(set.disable("*"), 1);
    EXPECT_EQ(run_ids(set), (Ids{ "smi_count", "mce_check" }));
    EXPECT_EQ(set.disable("*"), 0) << "a lone star never reports a miss";
    EXPECT_EQ(set.disable("fx_nomatch*"), -1);
    EXPECT_EQ(set.disable("mce_check"), 1);
    EXPECT_EQ(run_ids(set), (Ids{ "smi_count" }));

    // One smi_count is still listed. The group adds two entries and the loop two more, which makes
    // the five that the group name then removes.
    set.enable("@special");
    for (TestDescriptor *t : set.special_tests)
        set.add(t, 0);
    EXPECT_EQ(run_ids(set), (Ids{ "smi_count", "smi_count", "mce_check", "smi_count", "mce_check" }));
    EXPECT_EQ(set.disable("@special"), 5);
    EXPECT_TRUE(set.run_list.empty());

    set.add(&fx_tests[fx_solo], 250);
    EXPECT_EQ(set.run_list.back().duration_ms, 250);
    // Removing a descriptor that is not listed returns 0 and leaves the list alone.
    EXPECT_EQ(set.remove(&fx_tests[fx_zlib]), 0);
}

TEST_F(TestSetTest, BuiltinListIsAbsent)
{
    TestSet set(0, 0);
    // An entry enabled beforehand shows that the failed load leaves the run list as it was.
    set.enable("fx_zstd");
    std::vector<std::string> errors;
    EXPECT_TRUE(set.load_builtin_list("default", errors).empty());
    EXPECT_EQ(errors, (std::vector<std::string>{ "Builtin test list 'default' does not contain any tests." }));
    EXPECT_EQ(run_ids(set), (Ids{ "fx_zstd" }));
    // Whatever name is asked for, the same record called "default" comes back, so two different
    // names yield one address.
    EXPECT_STREQ(get_builtin_test_list("whatever").name, "default");
    EXPECT_EQ(&get_builtin_test_list("a"), &get_builtin_test_list("b"));
}

TEST_F(TestSetTest, GroupMapForListingsFollowsTheRunList)
{
    TestSet set(0, 0);
    set.enable("fx_zstd");
    set.enable("fx_zstd");
    set.enable("fx_zlib");
    set.enable("fx_nogroup");
    TestSet *saved = active_test_set;
    // The map builder takes no argument and reads the global active set. The pointer must be
    // restored before the local set is destroyed.
    active_test_set = &set;
    auto map = build_test_group_map();
    active_test_set = saved;
    std::vector<std::string> keys;
    for (auto &[k, v] : map)
        keys.push_back(k);
    // Unlike the set's own index, this map covers only what is in the run list. fx_zlib appears
    // under both of its groups, the repeated fx_zstd is kept twice, and fx_nogroup contributes no
    // key.
    EXPECT_EQ(keys, (Ids{ "fxcomp", "fxmath" }));
    EXPECT_EQ(map.at("fxcomp").group, &fx_group_comp);
    EXPECT_EQ(ids_of(map.at("fxcomp").members), (Ids{ "fx_zstd", "fx_zstd", "fx_zlib" }));
    EXPECT_EQ(ids_of(map.at("fxmath").members), (Ids{ "fx_zlib" }));
}

namespace {
// Entries pair an expected id with its duration in milliseconds. A case that expects errors
// expects no entries, because one faulty line rejects the whole file.
struct ListFileCase {
    const char *name;
    std::string content;
    bool ignore_unknown;
    std::vector<std::pair<std::string, int>> entries;
    std::vector<std::string> errors;
};

std::string write_temp(const std::string &content)
{
    // mkstemp overwrites the X characters in place, so the path must be a writable array. The
    // caller has to unlink the file.
    char path[] = "/tmp/velmora-list-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The length is passed explicitly, so content with a NUL byte inside is written whole.
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    return path;
}
}

TEST_F(TestSetTest, ListFiles)
{
    // A line must name exactly one test. "fx_zstd*aaa" and "@fxsolo" each match one and are
    // accepted, while "fx_zstd*" and "@fxmath" match several and count as syntax errors.
    // "fx_alpha*" matches nothing at production quality, so it is an unknown name, which the flag
    // lets pass. Units are converted to milliseconds: 2s gives 2000 and 3min gives 180000. An
    // omitted or "default" duration gives 0. Strings holding a NUL byte need an explicit length,
    // and their literals are split so that the digits after the NUL are not read as part of an
    // octal escape.
    const ListFileCase cases[] = {
        { "comment, blank, entry", "# comment\n\n  \t\nfx_zstd:500\n", false, { { "fx_zstd", 500 } }, {} },
        { "duration forms",
          "fx_zstd\nfx_zstd1:500\nfx_zlib : 2s # fast\nfx_zstd:default\nfx_zstd:DEFAULT\nfx_zstd:\n"
          "fx_zstd: # c\n\tfx_solo\t:\t3min\t\n  fx_zstd19   # trailing comment\nfx_zstd:#\n@fxsolo:1h\n"
          "fx_zstd*aaa:10ms",
          false,
          { { "fx_zstd", 0 }, { "fx_zstd1", 500 }, { "fx_zlib", 2000 }, { "fx_zstd", 0 }, { "fx_zstd", 0 },
            { "fx_zstd", 0 }, { "fx_zstd", 0 }, { "fx_solo", 180000 }, { "fx_zstd19", 0 }, { "fx_zstd", 0 },
            { "fx_solo", 3600000 }, { "fx_zstd_aaa", 10 } },
          {} },
        { "every faulty line, in order",
          "fx_zstd\nfx_zstd 500\nfx_zstd:500:1\nfx_zstd*\nnosuchtest\n@fxmath\nfx_zstd fx_zlib\n : 5\n",
          false, {},
          { "Syntax error: line 2: fx_zstd 500", "Syntax error: line 3: fx_zstd:500:1",
            "Syntax error: line 4: fx_zstd*", "Unknown test:  nosuchtest", "Syntax error: line 6: @fxmath",
            "Syntax error: line 7: fx_zstd fx_zlib", "Unknown test:   : 5" } },
        { "carriage return is part of the name", "fx_zstd\r\n", false, {}, { "Unknown test:  fx_zstd?" } },
        { "unknown names ignored", "nosuchtest\nfx_zstd:1s\nfx_alpha*\n", true, { { "fx_zstd", 1000 } }, {} },
        { "syntax errors are not ignored", "nosuchtest\nfx_zstd 1\n", true, {},
          { "Syntax error: line 2: fx_zstd 1" } },
        { "empty file", "", false, {}, {} },
        { "NUL byte in a name", std::string("fx_zstd\0" "19\n", 11), false, {},
          { "Unknown test:  fx_zstd?19" } },
        // The lines are echoed on a terminal: nothing of theirs may control it.
        { "escape sequences are not echoed", "\033]0;x\007\033[2J\xe9\n", false, {},
          { "Unknown test:  ?]0;x??[2J?" } },
        { "syntax error lines are printable too", "fx_zstd \033[31m\n", false, {},
          { "Syntax error: line 1: fx_zstd ?[31m" } },
        { "only skipped lines", "nosuchtest\n", true, {}, {} },
    };
    for (const ListFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        TestSet set(c.ignore_unknown ? 1 : 0, 0);
        // Puts one entry in the list first, so the checks below can tell appending from replacing.
        set.enable("fx_nogroup");
        std::string path = write_temp(c.content);
        std::vector<std::string> errors;
        auto result = set.load_list_file(path.c_str(), errors);
        // Unlinking before the fatal check keeps a failure from leaving the file behind.
        unlink(path.c_str());
        ASSERT_TRUE(result);
        const std::vector<TestRunEntry> &loaded = *result;

        // Unprintable bytes are expected as question marks, one for each byte: the escape, bell
        // and 0xe9 bytes in the terminal case, and the carriage return and NUL in others.
        EXPECT_EQ(errors, c.errors);
        std::vector<std::pair<std::string, int>> got;
        for (const TestRunEntry &e : loaded) {
            got.emplace_back(e.test->id, e.duration_ms);
            EXPECT_EQ(e.attribute, -1);
        }
        EXPECT_EQ(got, c.entries);
        // With errors, the size must still be 1, the entry enabled above. The check is fatal
        // because the loop below indexes the run list by the loaded entries.
        ASSERT_EQ(set.run_list.size(), 1 + c.entries.size()) << "all or nothing";
        EXPECT_EQ(set.run_list[0].test, &fx_tests[fx_nogroup]);
        for (size_t i = 0; i < loaded.size(); ++i) {
            EXPECT_EQ(set.run_list[1 + i].test, loaded[i].test);
            EXPECT_EQ(set.run_list[1 + i].duration_ms, loaded[i].duration_ms);
        }
    }
}

TEST_F(TestSetTest, ListFilesThatAreNoList)
{
    // The process id keeps runs at the same time from using one directory.
    std::string dir = "/tmp/velmora-list-dir-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // 65529 spaces and the 7 characters of fx_zstd make a line of exactly 65536 bytes, not
    // counting the newline. It still loads, because leading blanks are dropped. The other file has
    // one byte more, and its valid second line is not loaded either.
    std::string at_limit = write_temp(std::string(65536 - 7, ' ') + "fx_zstd\n");
    std::string over_limit = write_temp(std::string(65537, 'a') + "\nfx_zstd\n");
    struct Case { std::string path; std::vector<std::string> errors; size_t entries; };
    const Case cases[] = {
        { "/nonexistent/velmora/list", { strerror(ENOENT) }, 0 },
        { dir, { strerror(EISDIR) }, 0 },
        { "/dev/zero", { "Not a regular file or a pipe" }, 0 },     // endless
        { "/dev/null", { "Not a regular file or a pipe" }, 0 },
        { at_limit, {}, 1 },
        { over_limit, { "Line 1 is longer than 65536 bytes" }, 0 },
    };
    for (const Case &c : cases) {
        TestSet set(0, 0);
        std::vector<std::string> errors;
        auto loaded = set.load_list_file(c.path.c_str(), errors);
        // An unusable file still gives a result that tests true, holding an empty list, with the
        // reason in the errors. Only a bad duration gives a false result, as the last test shows.
        ASSERT_TRUE(loaded) << c.path;
        EXPECT_EQ(loaded->size(), c.entries) << c.path;
        EXPECT_EQ(errors, c.errors) << c.path;
        EXPECT_EQ(set.run_list.size(), c.entries);
    }
    unlink(at_limit.c_str());
    unlink(over_limit.c_str());
    rmdir(dir.c_str());
}

TEST_F(TestSetTest, ListFileFromAPipe)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "fx_zstd:5\n", 10), 10);
    // This process holds the only write end, so it must be closed for the reader to reach end of
    // file. Otherwise the load would wait for more data. The ten bytes fit in the pipe, so writing
    // them before anyone reads does not block.
    close(p[1]);
    // The path names the read end by its number, so that descriptor must stay open until the load
    // returns.
    std::string path = "/dev/fd/" + std::to_string(p[0]);
    TestSet set(0, 0);
    std::vector<std::string> errors;
    auto loaded = set.load_list_file(path.c_str(), errors);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 1u);
    EXPECT_TRUE(errors.empty());
    close(p[0]);
}

TEST_F(TestSetTest, ListFileBadDurationEndsTheProgram)
{
    // Everything after the colon up to the line end belongs to the duration, so in "500\r" the
    // carriage return is taken as an unknown unit.
    const std::pair<std::string, std::string> cases[] = {
        { "fx_zstd:500\r\n", "velmora: invalid time \"500\r\": unknown time unit\n" },
        { "fx_zstd:5parsecs\n", "velmora: invalid time \"5parsecs\": unknown time unit\n" },
        // printf's %s ends the echo at the NUL byte.
        { std::string("fx_zstd:5\0" "0\n", 12), "velmora: invalid time \"5\": unknown time unit\n" },
        // The lines before it are not reported: the bad duration ends the program.
        { "nosuchtest\nfx_zstd 1\nfx_zstd:1x\nfx_zstd\n", "velmora: invalid time \"1x\": unknown time unit\n" },
    };
    for (const auto &[content, message] : cases) {
        SCOPED_TRACE(content.c_str());
        std::string path = write_temp(content);
        TestSet set(0, 0);
        std::vector<std::string> errors;
        // Starts as true so that the false checked below must come from the call.
        bool loaded = true;
        CapturedRun r = capture_output([&] {
            loaded = bool(set.load_list_file(path.c_str(), errors));
            return 0;
        });
        unlink(path.c_str());
        EXPECT_FALSE(loaded);
        EXPECT_EQ(r.err, message);
        // The last case has an unknown name and a syntax error before its bad duration. Neither
        // reaches the errors, and the valid line after it is not added to the run list.
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(set.run_list.empty());
    }
}
