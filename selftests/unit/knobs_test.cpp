/*
 * Tests the knob store, the set of key and value texts that holds options for tests. The cases
 * fill it with knob_set or knobs_load_from_argv and read it back through the typed getters, or
 * through knobs_append_for_test, which lists the pairs that a given test's child receives. Range
 * limits are a separate step: knobs_check_limits runs in a child process, and its status and error
 * text are compared. The store outlives a single test, so the fixture empties it around each one.
 */
#include "child_capture.h"
#include "knobs.h"
#include "test_descriptor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Zeroes everything but the id. The getters build the key from it: id "zstd" and name "level" read
// "zstd.level".
TestDescriptor make_test(const char *id)
{
    TestDescriptor t = {};
    t.id = id;
    return t;
}

// Clears before as well as after, so knobs set earlier in the process cannot change a result here
// and none of these leak out.
class Knobs : public ::testing::Test {
protected:
    void SetUp() override { knobs_clear(); }
    void TearDown() override { knobs_clear(); }
};

TEST_F(Knobs, SetAcceptsOnlyKeyEqualsValue)
{
    const std::vector<std::pair<const char *, bool>> cases = {
        { "zstd.level=5", true },  { "level=5", true },  { "a=b c", true }, { "a.b.c=x", true },
        { "a=b=c", false },        { "a=", false },      { "=b", false },   { "=", false },
        { "ab", false },           { "", false },        { "a==b", false },
    };
    for (auto [text, ok] : cases) {
        knobs_clear();
        // A marker for the rejected texts. Its key has no dot, so it is passed on whatever test is
        // asked for, and "x" must get exactly the pair "keep", "1". Had "a=b=c" been stored under
        // "a", the size would be 4.
        ASSERT_TRUE(knob_set("keep=1"));
        EXPECT_EQ(knob_set(text), ok) << text;
        std::string t(text);
        if (ok) {
            size_t eq = t.find('=');
            // For "a.b.c=x" this looks up "a.b.c" and expects "x". The null default makes a
            // missing key fail the comparison.
            EXPECT_STREQ(knob_get_string(nullptr, t.substr(0, eq).c_str(), nullptr), t.c_str() + eq + 1);
        } else {
            std::vector<const char *> argv;
            knobs_append_for_test(argv, "x");
            EXPECT_EQ(argv.size(), 2u) << text << ": a rejected text must leave the store unchanged";
        }
    }
}

TEST_F(Knobs, LastValueForAKeyWins)
{
    TestDescriptor zstd = make_test("zstd");
    ASSERT_TRUE(knob_set("zstd.level=5"));
    ASSERT_TRUE(knob_set("zstd.level=7"));
    EXPECT_EQ(knob_get_int(&zstd, "level", 3), 7);
    std::vector<const char *> argv;
    knobs_append_for_test(argv, "zstd");
    // Two entries are one pair; had the second knob_set added a knob instead of replacing the
    // first, there would be four.
    ASSERT_EQ(argv.size(), 2u);
    EXPECT_STREQ(argv[0], "zstd.level");
    EXPECT_STREQ(argv[1], "7");
}

TEST_F(Knobs, GetterTable)
{
    // The whole text must convert, or the getter returns its default: a leading space is accepted,
    // a trailing one is not. The integer getters honour base prefixes, so "010" is octal 8 for
    // them but 10.0 as a double. The signed getter gives the same 64 bits as the unsigned one, so
    // a number too large for them saturates to UINT64_MAX and reads as -1.
    struct Case {
        const char *value;
        uint64_t u;
        int64_t i;
        double d;
    };
    // defaults: 42 for the integer getters, 0.25 for the double one
    const std::vector<Case> cases = {
        { "12", 12, 12, 12.0 },
        { " 12", 12, 12, 12.0 },
        { "12abc", 42, 42, 0.25 },
        { "12 ", 42, 42, 0.25 },
        { "-", 42, 42, 0.25 },
        { "+", 42, 42, 0.25 },
        { "-5", uint64_t(-5), -5, -5.0 },
        { "0x10", 16, 16, 16.0 },
        { "010", 8, 8, 10.0 },
        { "0xffffffffffffffff", UINT64_MAX, -1, 18446744073709551615.0 },
        { "99999999999999999999999", UINT64_MAX, -1, 99999999999999999999999.0 },
        { "1e3", 42, 42, 1000.0 },
        { "2.5", 42, 42, 2.5 },
        { "abc", 42, 42, 0.25 },
    };
    TestDescriptor t = make_test("tst");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("value \"") + c.value + "\"");
        knobs_clear();
        const char *argv[] = { "tst.k", c.value };
        knobs_load_from_argv(argv, 2);     // the store keeps any text, as a child's would
        EXPECT_EQ(knob_get_uint(&t, "k", 42), c.u);
        EXPECT_EQ(knob_get_int(&t, "k", 42), c.i);
        EXPECT_EQ(knob_get_double(&t, "k", 0.25), c.d);
        EXPECT_STREQ(knob_get_string(&t, "k", "def"), c.value);
    }
}

TEST_F(Knobs, KeysAreTestIdDotName)
{
    TestDescriptor zstd = make_test("zstd");
    ASSERT_TRUE(knob_set("level=5"));
    ASSERT_TRUE(knob_set("zstd.maxbuffersize=4096"));
    // a knob without the test's id is not that test's knob
    EXPECT_EQ(knob_get_int(&zstd, "level", 3), 3);
    EXPECT_EQ(knob_get_uint(&zstd, "maxbuffersize", 1), 4096u);
    // a null test looks the bare name up
    EXPECT_EQ(knob_get_int(nullptr, "level", 3), 5);
    EXPECT_EQ(knob_get_uint(nullptr, "maxbuffersize", 1), 1u);
    // keys are case-sensitive
    EXPECT_EQ(knob_get_int(&zstd, "Level", 9), 9);
    // absent: the default pointer itself, null included
    const char *def = "x";
    EXPECT_EQ(knob_get_string(&zstd, "absent", def), def);
    EXPECT_EQ(knob_get_string(&zstd, "absent", nullptr), nullptr);
    // NaN compares unequal even to itself, so EXPECT_EQ could not check this default.
    EXPECT_TRUE(std::isnan(knob_get_double(&zstd, "absent", NAN)));
}

TEST_F(Knobs, ChildrenGetOnlyTheirTestsKnobs)
{
    // The dot after the id must match too: comparing only the letters of "zstd" would also hand
    // over "zstd_aaa.level". Further dots in the name, as in "zstd.x.y", are allowed.
    for (const char *k : { "level=5", "zstd.level=7", "zstd_aaa.level=9", "zs.level=1", "zstd.x.y=2", "other.a=3" })
        ASSERT_TRUE(knob_set(k)) << k;
    std::vector<const char *> argv = { "seed" };
    knobs_append_for_test(argv, "zstd");
    std::vector<std::string> got(argv.begin(), argv.end());
    EXPECT_EQ(got, (std::vector<std::string>{ "seed", "level", "5", "zstd.level", "7", "zstd.x.y", "2" }));

    // the child loads them under the same keys and reads what the parent would
    knobs_clear();
    // Skips "seed", which is not part of a pair; starting there would put each key in a value's
    // place.
    knobs_load_from_argv(argv.data() + 1, argv.size() - 1);
    TestDescriptor zstd = make_test("zstd");
    EXPECT_EQ(knob_get_int(&zstd, "level", 0), 7);
    EXPECT_EQ(knob_get_int(nullptr, "level", 0), 5);
    EXPECT_EQ(knob_get_int(nullptr, "zstd_aaa.level", 0), 0);
}

TEST_F(Knobs, LoadFromArgv)
{
    // Three pairs and one argument left over. The second "a.k" must replace the first, as a
    // repeated knob_set does.
    const char *args[] = { "a.k", "1", "b.k", "2", "a.k", "3", "odd" };
    knobs_load_from_argv(args, 7);
    TestDescriptor a = make_test("a"), b = make_test("b");
    EXPECT_EQ(knob_get_int(&a, "k", 0), 3);
    EXPECT_EQ(knob_get_int(&b, "k", 0), 2);
    std::vector<const char *> argv;
    knobs_append_for_test(argv, "odd");
    EXPECT_TRUE(argv.empty());      // the odd last argument was ignored
    knobs_append_for_test(argv, "a");
    ASSERT_EQ(argv.size(), 2u);     // replaced in place, not appended
    EXPECT_STREQ(argv[1], "3");
}

} // namespace

namespace {
// Limits of a test that exists only here, as a test's own file places them.
VELMORA_KNOB_LIMIT const KnobLimit limits_of_this_file[] = {
    { "limited", "size", 1, 32u << 20, 0xffffffffu },
    { "limited", "count", 0, 100, ~uint64_t(0) },
};
} // namespace

TEST_F(Knobs, LimitedKnobsOutsideTheirRangeAreRefused)
{
    // The last number of a limit is a mask applied before the range check. With 0xffffffff,
    // 0x100000005 is checked as 5 and passes, while 0x1ffffffff is checked as 0xffffffff and is
    // refused. "-0" is refused for count even though 0 is in its range.
    struct Case {
        const char *knob;
        bool accepted;
    } cases[] = {
        { "limited.size=1", true },
        { "limited.size=33554432", true },
        { "limited.size=0x2000000", true },
        { "limited.size=0x100000005", true },          // the test keeps the low 32 bits: 5
        { "limited.size=12abc", true },                // does not convert: the test's default
        { "limited.count=0", true },
        { "other.size=-1", true },                     // no limit for that key
        { "size=-1", true },
        { "limited.size=0", false },
        { "limited.size=33554433", false },
        { "limited.size=-1", false },
        { "limited.size= -5", false },
        { "limited.size=0x100000000", false },         // low 32 bits 0
        { "limited.size=0x1ffffffff", false },
        { "limited.size=18446744073709551615", false },
        { "limited.size=18446744073709551616", false },   // saturates
        { "limited.size=99999999999999999999999", false },
        { "limited.count=-0", false },
        { "limited.count=101", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.knob);
        knobs_clear();
        // A valid second knob, which must not appear in the message. The count cases overwrite it.
        ASSERT_TRUE(knob_set("limited.count=7"));
        // This succeeds for the refused values too: knob_set checks the form of the text, not the
        // range.
        ASSERT_TRUE(knob_set(c.knob));
        // Refusal shows as status 64 with one line of error text, acceptance as status 0 with
        // none.
        ChildResult r = run_in_child([](std::string &) { return knobs_check_limits(); });
        EXPECT_EQ(r.status, c.accepted ? 0 : 64);
        if (c.accepted) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        // The message repeats the value as it was typed, so 0x100000000 is expected in hex and not
        // as a converted number.
        std::string text = c.knob;
        size_t eq = text.find('=');
        bool size = text.compare(0, eq, "limited.size") == 0;
        EXPECT_EQ(r.err, "velmora: value out of range for test knob '" + text.substr(0, eq) + "': " +
                             text.substr(eq + 1) + (size ? " (minimum is 1, maximum 33554432)\n"
                                                         : " (minimum is 0, maximum 100)\n"));
    }
}

TEST_F(Knobs, RefusedKnobTextIsShownPrintable)
{
    ASSERT_TRUE(knob_set("limited.size=-\x1b[31m1"));
    ChildResult r = run_in_child([](std::string &) { return knobs_check_limits(); });
    // "-\x1b[31m1" does not convert: not checked.
    EXPECT_EQ(r.status, 0);
    knobs_clear();
    // The tab counts as leading space, so the text converts to -1 and is refused; the message
    // shows the tab as "?".
    ASSERT_TRUE(knob_set("limited.size=\t-1"));
    r = run_in_child([](std::string &) { return knobs_check_limits(); });
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "velmora: value out of range for test knob 'limited.size': ?-1 (minimum is 1, maximum 33554432)\n");
}
