/*
 * Turns a duration text into signed 32-bit milliseconds, prints nanosecond durations and reads two
 * monotonic clocks. parse_time does the checking and hands back a reason for a bad text;
 * parse_time_ms prints that reason and returns no value. No state is kept between calls, so they
 * can come in any order.
 */
#include "time_values.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string_view>
#include <time.h>

ParsedTime parse_time(size_t len, const char *text)
{
    auto bad = [](const char *why) { return ParsedTime{ 0, why }; };
    if (len == 0)
        return { 0, nullptr };
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-') {
        negative = true;
        i = 1;
    }
    size_t digits_start = i;
    uint32_t value = 0;
    bool overflow = false;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned d = unsigned(text[i] - '0');
        // Tested before the multiplication, so value never wraps: at 429496729 a digit 5 still
        // gives UINT32_MAX, while a 6 sets overflow.
        if (!overflow && (value > (UINT32_MAX - d) / 10))
            overflow = true;
        if (!overflow)
            value = value * 10 + d;
    }
    // A lone "-" and a bare unit such as "ms" end here, as neither holds a digit.
    if (i == digits_start)
        return bad("could not parse");
    if (overflow)
        return bad("time out of range");

    int64_t v = negative ? -int64_t(value) : int64_t(value);
    if (v > INT32_MAX || v < INT32_MIN)
        return bad("time out of range");

    std::string_view unit(text + i, len - i);
    int64_t factor;
    if (unit.empty() || unit == "ms")
        factor = 1;
    else if (unit == "s")
        factor = 1000;
    else if (unit == "m" || unit == "min")
        factor = 60000;
    else if (unit == "h")
        factor = 3600000;
    else
        return bad("unknown time unit");

    // Cannot overflow 64 bits, since v fits 32 bits: "596h" gives 2145600000 and passes, "597h"
    // gives 2149200000 and is refused.
    int64_t product = v * factor;
    if (product > INT32_MAX || product < INT32_MIN)
        return bad("time out of range");
    return { int32_t(product), nullptr };
}

std::optional<int32_t> parse_time_ms(size_t len, const char *text)
{
    ParsedTime t = parse_time(len, text);
    if (t.error) {
        fprintf(stderr, "%s: invalid time \"%.*s\": %s\n", program_invocation_name, int(len), text, t.error);
        return std::nullopt;
    }
    return t.ms;
}

std::string format_duration(int64_t ns, int flags)
{
    int64_t ms = ns / 1000000;
    // The part below one millisecond: 1234567 ns gives ms 1 and 1234 - 1000 = 234, printed as
    // 1.234.
    int64_t us = ns / 1000 - ms * 1000;
    if (us < 0)
        us = -us;
    char buf[64];
    snprintf(buf, sizeof(buf), "%lld.%03lld%s", (long long)ms, (long long)us, (flags & 1) ? " ms" : "");
    return buf;
}

int64_t coarse_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t monotonic_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
