#pragma once
// A test knob's value as the knob getters hand it to the log: one of eight
// kinds, numbered in the order of the alternatives below.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

struct KnobValue {
    enum Kind : uint8_t {
        Bool = 0,
        Int32 = 1,
        Uint32 = 2,
        Int64 = 3,
        Uint64 = 4,
        Double = 5,
        StringView = 6,     // may carry a null pointer
        OwnedString = 7,
    };
    using Storage = std::variant<bool, int32_t, uint32_t, int64_t, uint64_t, double, std::string_view, std::string>;
    Storage value;

    KnobValue() : value(false) {}
    KnobValue(bool v) : value(v) {}
    KnobValue(int32_t v) : value(v) {}
    KnobValue(uint32_t v) : value(v) {}
    KnobValue(int64_t v) : value(v) {}
    KnobValue(uint64_t v) : value(v) {}
    KnobValue(double v) : value(v) {}
    KnobValue(std::string_view v) : value(v) {}
    KnobValue(const char *v) : value(v ? std::string_view(v) : std::string_view()) {}
    KnobValue(std::string v) : value(std::move(v)) {}

    Kind kind() const { return Kind(value.index()); }
};
