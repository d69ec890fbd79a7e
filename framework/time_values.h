#pragma once
// Durations: the time texts of the command line and of test list files,
// the printed form of a duration, and the clocks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Milliseconds from a duration text ("250", "2s", "3min", "1h"); an empty
// text is 0. A bad text gives no value and why: "could not parse",
// "time out of range" or "unknown time unit".
struct ParsedTime {
    int32_t ms;
    const char *error;      // null when the text is good
};
ParsedTime parse_time(size_t len, const char *text);
// The same, printing "invalid time" with the reason on standard error for a
// bad text (the program then ends with status 64).
std::optional<int32_t> parse_time_ms(size_t len, const char *text);
inline std::optional<int32_t> parse_time_ms(const char *text);

// "<ms>.<µs within ms>", with " ms" when bit 0 of flags is set.
std::string format_duration(int64_t ns, int flags = 0);

int64_t coarse_now_ns();
int64_t monotonic_now_ns();

#include <cstring>
inline std::optional<int32_t> parse_time_ms(const char *text) { return parse_time_ms(strlen(text), text); }
