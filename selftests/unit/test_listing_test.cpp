/*
 * Checks the text printed by the test and group listings against a set of fixture tests in the
 * registry. capture() runs a listing into two temporary files and returns its status and lines.
 * fixture_lines() then drops whatever else the registry holds, so that expectations cover the
 * fixture alone. What is listed depends on the quality settings in the shared app state, which the
 * test class sets back around every test.
 */
#include "app_state.h"
#include "platform/platform.h"
#include "test_listing.h"
#include "test_registry_fixture.h"
#include "test_set.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdio.h>

#include <regex>
#include <sstream>

namespace {
// Lines keep their trailing newline, so the expected strings must end in one too.
struct Captured {
    int status;
    std::vector<std::string> out, err;
};

// Takes over the file: it is closed here and must not be used afterwards. The rewind is needed
// because the listing has left the position at the end of what it wrote.
std::vector<std::string> read_lines(FILE *f)
{
    rewind(f);
    std::vector<std::string> lines;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    // getline() allocates the buffer and enlarges it as needed, reusing it for each line, so a
    // single free() after the loop is enough.
    while ((n = getline(&buf, &cap, f)) >= 0)
        lines.emplace_back(buf, size_t(n));
    free(buf);
    fclose(f);
    return lines;
}

// Calls f with the two streams and takes its return value as the status. The files come from
// tmpfile(), so they vanish when read_lines() closes them.
template <typename F> Captured capture(F f)
{
    FILE *out = tmpfile(), *err = tmpfile();
    int status = f(out, err);
    return { status, read_lines(out), read_lines(err) };
}

// The lines of the fixture: those naming an fx_ test or an fx group.
std::vector<std::string> fixture_lines(const std::vector<std::string> &lines)
{
    std::vector<std::string> r;
    for (const std::string &l : lines)
        if (l.find("fx_") != std::string::npos || l.find("@fx") != std::string::npos)
            r.push_back(l);
    return r;
}

class ListingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app->requested_quality = QualityProduction;
        app->include_optional = false;
    }
    // Restoring the defaults afterwards as well keeps a test that asks for alpha quality from
    // changing what later tests see.
    void TearDown() override { SetUp(); }
};
}

TEST_F(ListingTest, ListAllNumbersTestsAndShowsGroups)
{
    auto c = capture([](FILE *o, FILE *) { return list_tests(o, ListAll, 0, 0); });
    EXPECT_EQ(c.status, 0);
    // Running numbers count every listed test; find where the fixture starts.
    int first = 0;
    for (const std::string &l : c.out)
        if (sscanf(l.c_str(), "%d fx_zstd19 ", &first) == 1)
            break;
    ASSERT_GT(first, 0);
    std::vector<std::string> expected;
    int n = first;
    // Tests are expected in this order, with consecutive numbers and the id padded to 20
    // characters. fx_nogroup shows that a test outside all groups is still listed.
    for (auto [id, desc] : std::vector<std::pair<const char *, const char *>>{
             { "fx_zstd19", "Fixture zstd 19" }, { "fx_zstd", "Fixture zstd" }, { "fx_zstd1", "Fixture zstd 1" },
             { "fx_zstd_aaa", "Fixture zstd aaa" }, { "fx_solo", "Fixture solo" }, { "fx_init1", "Fixture init 1" },
             { "fx_init2", "Fixture init 2" }, { "fx_zlib", "Fixture zlib" },
             { "fx_nogroup", "Fixture without groups" } })
        expected.push_back(fmt::format("{} {:<20} \"{}\"\n", n++, id, desc));
    expected.push_back("@fxcomp                \"Fixture compression group\"\n");
    // A test appears under each group it belongs to: fx_zlib is expected here and again under
    // @fxmath.
    for (const char *m : { "fx_zstd19", "fx_zstd", "fx_zstd1", "fx_zstd_aaa", "fx_zlib" })
        expected.push_back(fmt::format("  {}\n", m));
    expected.push_back("@fxinit                \"Fixture group with an initialiser\"\n");
    expected.push_back("  fx_init1\n");
    expected.push_back("  fx_init2\n");
    expected.push_back("@fxmath                \"Fixture math group\"\n");
    expected.push_back("  fx_zlib\n");
    expected.push_back("@fxsolo                \"Fixture group of one\"\n");
    expected.push_back("  fx_solo\n");
    EXPECT_EQ(fixture_lines(c.out), expected);

    auto groups_at = std::find(c.out.begin(), c.out.end(), "Groups:\n");
    ASSERT_NE(groups_at, c.out.end());
    // Together with the check above, this makes sure that the heading exists and has a line before
    // it, so that stepping back by one is valid.
    ASSERT_NE(groups_at, c.out.begin());
    EXPECT_EQ(*(groups_at - 1), "\n");
    for (const std::string &l : c.out)
        EXPECT_EQ(l.find("special"), std::string::npos) << "special tests are not in the default list";
}

// At production quality @fxmath shows only fx_zlib. Asking for alpha quality brings in the two
// alpha tests and the beta test.
TEST_F(ListingTest, LowerQualityAddsTestsAndGroupMembers)
{
    app->requested_quality = QualityAlpha;
    auto c = capture([](FILE *o, FILE *) { return list_tests(o, ListAll, 0, 0); });
    auto lines = fixture_lines(c.out);
    auto math = std::find(lines.begin(), lines.end(), "@fxmath                \"Fixture math group\"\n");
    ASSERT_NE(math, lines.end());
    // Takes the four lines that follow the group heading, which are its members.
    EXPECT_EQ(std::vector<std::string>(math + 1, math + 5),
              (std::vector<std::string>{ "  fx_alpha1\n", "  fx_alpha2\n", "  fx_beta\n", "  fx_zlib\n" }));
}

TEST_F(ListingTest, TestIdsAndNames)
{
    auto ids = capture([](FILE *o, FILE *) { return list_tests(o, ListTestIds, 0, 0); });
    auto lines = fixture_lines(ids.out);
    ASSERT_EQ(lines.size(), 9u);
    // The id is padded to 40 characters and followed by a space, so the 7 characters of fx_zstd
    // are followed by 34 spaces.
    EXPECT_EQ(lines[1], "fx_zstd                                  a3adfe\n");
    std::regex form("fx_[a-z0-9_]+ +[0-9a-f]{6}\n");
    for (const std::string &l : lines) {
        EXPECT_TRUE(std::regex_match(l, form)) << l;
        // 40 for the padded id, 1 for the space, 6 for the hex digits and 1 for the newline give
        // 48. An id that overran its column would break this.
        EXPECT_EQ(l.size(), 40u + 1 + 6 + 1) << l;
    }
    for (const std::string &l : ids.out)
        EXPECT_NE(l[0], '@') << "no groups in this mode";

    auto names = capture([](FILE *o, FILE *) { return list_tests(o, ListTestNames, 0, 0); });
    lines = fixture_lines(names.out);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "fx_zstd19\n");
    EXPECT_EQ(lines[1], "fx_zstd\n");

    auto verbose = capture([](FILE *o, FILE *) { return list_tests(o, ListTestNames, 0, 1); });
    lines = fixture_lines(verbose.out);
    ASSERT_EQ(lines.size(), 9u);
    // fx_zstd is expected to list AVX2 as its requirement, and fx_zstd19 none. The expected text
    // comes from cpu_features_to_string() itself, so the test checks the mask and the layout but
    // not the wording of the feature names.
    CpuFeatureMask avx2 = cpu_feature_bit(cpu_feature_avx2);
    EXPECT_EQ(lines[1], fmt::format("{:<20} {}\n", "fx_zstd", cpu_features_to_string(avx2.low, avx2.high)));
    EXPECT_EQ(lines[0], fmt::format("{:<20} {}\n", "fx_zstd19", cpu_features_to_string(0, 0)));
}

TEST_F(ListingTest, ListGroups)
{
    auto c = capture([](FILE *o, FILE *) { return list_tests(o, ListGroups, 0, 0); });
    EXPECT_EQ(fixture_lines(c.out), (std::vector<std::string>{ "@fxcomp\n", "@fxinit\n", "@fxmath\n", "@fxsolo\n" }));
    // Checked on the unfiltered output, so a heading, a blank line or a test name would fail here.
    for (const std::string &l : c.out)
        EXPECT_EQ(l[0], '@') << l;
}

TEST_F(ListingTest, GroupMembers)
{
    // The leading "@" is part of a group name, so "fxmath" is refused. Refused names print nothing
    // to the normal output and repeat the name exactly as given in the error. @fxempty and
    // @special are refused in the same way as a name that does not exist.
    struct Case { const char *group; int status; std::vector<std::string> out, err; } cases[] = {
        { "@fxcomp", 0, { "fx_zstd19\n", "fx_zstd\n", "fx_zstd1\n", "fx_zstd_aaa\n", "fx_zlib\n" }, {} },
        { "@fxmath", 0, { "fx_zlib\n" }, {} },
        { "fxmath", 64, {}, { "No such group 'fxmath'\n" } },
        { "@fxempty", 64, {}, { "No such group '@fxempty'\n" } },
        { "@special", 64, {}, { "No such group '@special'\n" } },
        { "@", 64, {}, { "No such group '@'\n" } },
    };
    for (const Case &k : cases) {
        auto c = capture([&](FILE *o, FILE *e) { return list_group_members(o, e, 0, k.group); });
        EXPECT_EQ(c.status, k.status) << k.group;
        EXPECT_EQ(c.out, k.out) << k.group;
        EXPECT_EQ(c.err, k.err) << k.group;
    }
    // Membership follows the requested quality here too: the same group grows from one member to
    // four.
    app->requested_quality = QualityAlpha;
    auto c = capture([](FILE *o, FILE *e) { return list_group_members(o, e, 0, "@fxmath"); });
    EXPECT_EQ(c.out, (std::vector<std::string>{ "fx_alpha1\n", "fx_alpha2\n", "fx_beta\n", "fx_zlib\n" }));
}
