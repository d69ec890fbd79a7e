#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Milliseconds from a duration text ("250", "2s", "3min", "1h"); an empty
// text is 0. A bad text prints a message and exits with status 64.
int32_t parse_time_ms(size_t len, const char *text);
inline int32_t parse_time_ms(const char *text);

// "<ms>.<µs within ms>", with " ms" when bit 0 of flags is set.
std::string format_duration(int64_t ns, int flags = 0);

int64_t coarse_now_ns();
int64_t monotonic_now_ns();

#include <cstring>
inline int32_t parse_time_ms(const char *text) { return parse_time_ms(strlen(text), text); }
