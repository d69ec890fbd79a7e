// Stand-in for the typed value formatting until it is built: plain texts,
// enough for the knob records to be readable.
#include "logging/knob_value.h"

#include <fmt/format.h>

// Doubles each inner quote, as YAML single-quoted text needs: it's becomes 'it''s'.
static std::string quoted(std::string_view s)
{
    std::string out = "'";
    for (char c : s) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    out += '\'';
    return out;
}

std::string format_test_option_text(std::string_view key, const KnobValue &v)
{
    std::string out(key);
    out += ": ";
    switch (v.kind()) {
    case KnobValue::Bool: out += std::get<bool>(v.value) ? "true" : "false"; break;
    case KnobValue::Int32: out += fmt::to_string(std::get<int32_t>(v.value)); break;
    case KnobValue::Uint32: out += fmt::to_string(std::get<uint32_t>(v.value)); break;
    case KnobValue::Int64: out += fmt::to_string(std::get<int64_t>(v.value)); break;
    case KnobValue::Uint64: out += fmt::to_string(std::get<uint64_t>(v.value)); break;
    // 17 significant digits let any finite double be read back unchanged; 0.1 prints as
    // 0.10000000000000001.
    case KnobValue::Double: out += fmt::format("{:.17g}", std::get<double>(v.value)); break;
    case KnobValue::StringView: {
        std::string_view s = std::get<std::string_view>(v.value);
        // A view without data prints as a bare null, distinct from the quoted text 'null'; an
        // empty view over real data prints ''.
        out += s.data() ? quoted(s) : "null";
        break;
    }
    case KnobValue::OwnedString: out += quoted(std::get<std::string>(v.value)); break;
    }
    return out;
}

std::string format_value_map(const std::map<std::string, KnobValue> &values)
{
    std::string out;
    for (const auto &[key, value] : values) {
        // Each entry holds at least ": ", so out is empty only before the first one; newlines
        // separate entries and none ends the text.
        if (!out.empty())
            out += '\n';
        out += format_test_option_text(key, value);
    }
    return out;
}
