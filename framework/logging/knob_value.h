#pragma once
// A value read through a test knob (or put in a structured message), as
// logged: the alternatives are in their numbered order.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

using KnobValue = std::variant<bool, int32_t, uint32_t, int64_t, uint64_t, double, std::string_view, std::string>;
