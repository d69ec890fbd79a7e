/*
 * Checks the conversion from time text to milliseconds, the printing of durations, and the
 * relation between the coarse and the fine clock. Rows of the parse table go through parse_time,
 * which hands back the reason for a failure, and then through parse_time_ms, which prints that
 * reason to the error output and returns an empty optional. The tests share no state and can run
 * in any order.
 */
#include "stream_capture.h"
#include "time_values.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace {

struct TimeCase {
    std::string text;
    int32_t ms;             // when reason is null
    const char *reason;     // the failure reason, or null
};

TEST(TimeValues, ParseTable)
{
    // The limits come from the range of int32_t after the unit is applied: 596h is 2145600000 and
    // fits, 597h would be 2149200000. 99999999999x reports the range, not the unit, so the size of
    // the number is checked first.
    const std::vector<TimeCase> cases = {
        { "", 0, nullptr },
        { "0", 0, nullptr },
        { "250", 250, nullptr },
        { "250ms", 250, nullptr },
        { "2s", 2000, nullptr },
        { "3m", 180000, nullptr },
        { "3min", 180000, nullptr },
        { "1h", 3600000, nullptr },
        { "-5s", -5000, nullptr },
        { "2147483647", 2147483647, nullptr },
        { "2147483647ms", 2147483647, nullptr },
        { "2147483s", 2147483000, nullptr },
        { "35791m", 2147460000, nullptr },
        { "35791min", 2147460000, nullptr },
        { "596h", 2145600000, nullptr },
        { "-2147483648", INT32_MIN, nullptr },
        { "-596h", -2145600000, nullptr },
        { "007s", 7000, nullptr },
        { "2147483648", 0, "time out of range" },
        { "2147484s", 0, "time out of range" },
        { "35792m", 0, "time out of range" },
        { "35792min", 0, "time out of range" },
        { "597h", 0, "time out of range" },
        { "-2147483649", 0, "time out of range" },
        { "-597h", 0, "time out of range" },
        { "4294967296", 0, "time out of range" },
        { "99999999999x", 0, "time out of range" },
        { "-", 0, "could not parse" },
        { "s", 0, "could not parse" },
        { "+5", 0, "could not parse" },
        { " 5", 0, "could not parse" },
        { "5S", 0, "unknown time unit" },
        { "5 s", 0, "unknown time unit" },
        { "1.5s", 0, "unknown time unit" },
        { "5sec", 0, "unknown time unit" },
        { "5mins", 0, "unknown time unit" },
        { "5MS", 0, "unknown time unit" },
        { "5hh", 0, "unknown time unit" },
    };
    for (const TimeCase &c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        ParsedTime t = parse_time(c.text.size(), c.text.data());
        if (c.reason) {
            EXPECT_STREQ(t.error, c.reason);
        } else {
            EXPECT_EQ(t.error, nullptr);
            EXPECT_EQ(t.ms, c.ms);
        }
        // Read after the capture ends, so capture_output has to run the lambda in this process.
        std::optional<int32_t> ms;
        CapturedRun r = capture_output([&] {
            ms = parse_time_ms(c.text.size(), c.text.data());
            return 0;
        });
        if (c.reason) {
            EXPECT_FALSE(ms);
            EXPECT_EQ(r.err, "velmora: invalid time \"" + c.text + "\": " + c.reason + "\n");
        } else {
            // An empty optional does not equal 0, so rows that expect 0 still tell success from
            // failure.
            EXPECT_EQ(ms, c.ms);
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(TimeValues, ParseUsesTheGivenLength)
{
    // the text need not be terminated: only the first len bytes count
    EXPECT_EQ(parse_time_ms(2, "5s5"), 5000);
    EXPECT_EQ(parse_time_ms(1, "7h"), 7);
    EXPECT_EQ(parse_time_ms("12min"), 720000);
}

TEST(TimeValues, FormatDuration)
{
    // Nanoseconds are printed as milliseconds with three decimals, cut off rather than rounded:
    // INT64_MAX ends in .775807 and gives .775. Flag 1 adds the unit.
    const std::vector<std::tuple<int64_t, int, const char *>> cases = {
        { 0, 0, "0.000" },
        { 999, 0, "0.000" },
        { 1000, 0, "0.001" },
        { 1234567, 0, "1.234" },
        { 1000999, 0, "1.000" },
        { 1001000, 0, "1.001" },
        { 5000000000, 0, "5000.000" },
        { 120000000000, 1, "120000.000 ms" },
        { 0, 1, "0.000 ms" },
        { -5000000, 0, "-5.000" },
        { INT64_MAX, 0, "9223372036854.775" },
    };
    for (auto [ns, flags, text] : cases)
        EXPECT_EQ(format_duration(ns, flags), text) << ns;
}

TEST(TimeValues, CoarseClockIsMonotonicAndNearTheFineOne)
{
    // The order of the three reads matters: a is taken first, so it may not exceed the later two.
    // b is not compared with fine, since a lagging clock can still be behind it.
    int64_t a = coarse_now_ns();
    int64_t fine = monotonic_now_ns();
    int64_t b = coarse_now_ns();
    EXPECT_GT(a, 0);
    EXPECT_LE(a, b);
    // the coarse clock lags by at most a tick; allow a generous bound
    EXPECT_LE(a, fine);
    EXPECT_LT(fine - a, int64_t(1000000000));
}

} // namespace
