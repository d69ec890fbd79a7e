// Text forms of logged values. Both are YAML scalars a reader can parse:
// miscompare elements go inside quotes, knob values stand on their own.
#include "logging/value_format.h"
#include "data_type.h"
#include "logging/knob_value.h"
#include "logging/text_format.h"
#include "float_formats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if !VELMORA_GENERIC_BUILD
#  include <immintrin.h>
#endif

namespace {
// Enough for the widest element (16 bytes), zero-extended.
struct Element {
    // Bytes past the copied value stay zero, so a read wider than the value sees a little-endian
    // number extended with zeros.
    unsigned char bytes[16] = {};
    Element(const void *value, int size)
    {
        memcpy(bytes, value, size_t(std::min(size, 16)));
    }
    template <typename T> T as() const
    {
        // Copying the bytes out avoids alignment and aliasing trouble with the byte array.
        T v;
        memcpy(&v, bytes, sizeof(v));
        return v;
    }
};

float half_value(uint16_t h)
{
#if VELMORA_GENERIC_BUILD
    // No conversion instructions at this processor level.
    return half_to_float(h);
#else
    return _cvtsh_ss(h);
#endif
}

void append_unsigned_if_small(std::string &out, unsigned __int128 v)
{
    // The limit also makes the cast lossless, since printf has no conversion for 128-bit integers.
    if (v <= 4096)
        out += format_string(" (%llu)", static_cast<unsigned long long>(v));
}

void append_signed_if_small(std::string &out, __int128 v)
{
    // Small negative values matter as much as positive ones: the 16-bit pattern fffe gets " (-2)",
    // while 1234 (4660) gets nothing.
    if (v >= -4096 && v <= 4096)
        out += format_string(" (%lld)", static_cast<long long>(v));
}
} // namespace

void append_hex_float(std::string &out, double value)
{
    out += format_string(" (%a)", value);
}

// The hex digits always cover all `size` bytes, and the annotation is added only for types the
// switch knows. A UInt16Data value stored as the bytes 10 00 gives "0010 (16)".
std::string format_miscompare_value(int type, int size, const void *value, bool annotate)
{
    static const char digits[] = "0123456789abcdef";
    const auto *p = static_cast<const unsigned char *>(value);
    std::string out;
    out.reserve(size_t(size) * 2 + 32);
    // Walks from the last byte to the first, because the most significant byte is stored last.
    for (int i = size - 1; i >= 0; --i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    if (!annotate)
        return out;

    Element e(value, size);
    switch (type) {
    // Eight-bit integers need no limit; each of their values is short in decimal.
    case UInt8Data: out += format_string(" (%llu)", static_cast<unsigned long long>(e.as<uint8_t>())); break;
    case UInt16Data: append_unsigned_if_small(out, e.as<uint16_t>()); break;
    case UInt32Data: append_unsigned_if_small(out, e.as<uint32_t>()); break;
    case UInt64Data: append_unsigned_if_small(out, e.as<uint64_t>()); break;
    case UInt128Data: append_unsigned_if_small(out, e.as<unsigned __int128>()); break;
    case Int8Data: out += format_string(" (%lld)", static_cast<long long>(e.as<int8_t>())); break;
    case Int16Data: append_signed_if_small(out, e.as<int16_t>()); break;
    case Int32Data: append_signed_if_small(out, e.as<int32_t>()); break;
    case Int64Data: append_signed_if_small(out, e.as<int64_t>()); break;
    case Int128Data: append_signed_if_small(out, e.as<__int128>()); break;
    case Float16Data: append_hex_float(out, double(half_value(e.as<uint16_t>()))); break;
    case BFloat16Data: {
        // A bfloat16 is the upper half of a 32-bit float, so shifting is an exact conversion: 3f80
        // becomes 3f800000, which is 1.0.
        uint32_t bits = uint32_t(e.as<uint16_t>()) << 16;
        float f;
        memcpy(&f, &bits, sizeof(f));
        append_hex_float(out, double(f));
        break;
    }
    case FloatData: append_hex_float(out, double(e.as<float>())); break;
    case DoubleData: append_hex_float(out, e.as<double>()); break;
    case Float64xData: {
        // 10 value bytes; the rest of the 16-byte slot stays zero.
        long double x = 0;
        memcpy(&x, e.bytes, 10);
        out += format_string(" (%La)", x);
        break;
    }
    case HFloat8Data: out += format_string(" (%g)", double(hfloat8_to_float(e.as<uint8_t>()))); break;
    case BFloat8Data: out += format_string(" (%g)", double(bfloat8_to_float(e.as<uint8_t>()))); break;
    default: break;     // _Float128 and anything else: hex only
    }
    return out;
}

// Decimal up to 4095, hex above: 4096 becomes 0x1000. Values from 2^63 on are put in quotes and so
// read as strings.
void format_unsigned_value(std::string &out, uint64_t v)
{
    if (v <= 4095)
        out += format_string("%lu", static_cast<unsigned long>(v));
    else if (v <= uint64_t(INT64_MAX))
        out += format_string("0x%lx", static_cast<unsigned long>(v));
    else
        // Beyond what a YAML reader takes as a signed 64-bit integer.
        out += format_string("'0x%lx'", static_cast<unsigned long>(v));
}

static void pad_for_comment(std::string &t, int k)
{
    // Rounds the end of the value, counted with k, up to a multiple of 16. For key "x", k is 4 and
    // "1.0" has 3 characters: (3 + 4 + 15) / 16 * 16 - 4 is 12, so 9 blanks follow and the "#"
    // lands on column 16 of the line.
    long target = (long(t.size()) + k + 15) / 16 * 16 - k;
    if (target > long(t.size()))
        t.append(size_t(target - long(t.size())), ' ');
}

void format_double_value(std::string &out, double x, int k)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof(bits));
    if (std::isnan(x)) {
        // The default quiet NaN needs no comment. Others keep their sign, kind and payload in one,
        // because YAML's .nan carries none of these.
        if (bits == 0x7ff8000000000000u) {
            out += ".nan";
            return;
        }
        std::string t = ".nan";
        pad_for_comment(t, k);
        // Bit 51 is the quiet bit and the bits below it are the payload: 0x7ff0000000000001 is
        // shown as snan(0x1).
        out += t;
        out += format_string(" # %s%s(%#lx)", (bits >> 63) ? "-" : "", (bits >> 51) & 1 ? "nan" : "snan",
                             static_cast<unsigned long>(bits & ((uint64_t(1) << 51) - 1)));
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-.inf" : ".inf";
        return;
    }
    // 17 significant digits are enough to read the same double back; the hex form in the comment
    // shows it exactly.
    std::string t = format_string("%.17g", x);
    if (t.find('.') == std::string::npos) {
        // YAML readers take a float only with a dot, also before an exponent.
        size_t e = t.find('e');
        // Turns "1" into "1.0" and "1e+20" into "1.0e+20".
        t.insert(e == std::string::npos ? t.size() : e, ".0");
    }
    pad_for_comment(t, k);
    out += t;
    out += format_string(" # %a", x);
}

// Meant for text on one line; format_text_value() sends text with newlines to the block form
// instead.
static void append_single_quoted(std::string &out, std::string_view text)
{
    out += '\'';
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    out += '\'';
}

void write_yaml_block_literal(std::string &out, int indent, size_t length, const char *text)
{
    std::string_view rest(text, length);
    // An explicit indentation: a first line that starts with blanks would
    // otherwise set the block's indentation and make the later lines invalid.
    out += "|2";
    // By default YAML keeps just one newline at the end of a block; the plus sign keeps the blank
    // lines after it too.
    if (!rest.empty() && rest.back() == '\n')
        out += '+';
    out += '\n';
    for (;;) {
        size_t nl = rest.find('\n');
        // The text sits two columns deeper than `indent`, matching the "2" in the block header.
        out.append(size_t(indent) + 2, ' ');
        // The last piece is written without a newline, which is left to the caller.
        if (nl == std::string_view::npos) {
            out += rest;
            break;
        }
        out += rest.substr(0, nl + 1);
        rest.remove_prefix(nl + 1);
    }
}

// Keeps a null text apart from an empty one: the first gives null, the second ''. One final
// newline is dropped, so "abc\n" becomes 'abc' and "\n" becomes ''.
void format_text_value(std::string &out, size_t length, const char *text)
{
    if (!text) {
        out += "null";
        return;
    }
    std::string_view s(text, length);
    if (!s.empty() && s.back() == '\n')
        s.remove_suffix(1);
    if (s.empty())
        out += "''";
    else if (s.find('\n') != std::string_view::npos)
        write_yaml_block_literal(out, 0, s.size(), s.data());
    else
        append_single_quoted(out, s);
}

// print_test_options() later takes the text before the first colon as the key, so a key must not
// contain a colon itself.
std::string format_test_option_text(std::string_view key, const KnobValue &v)
{
    std::string out(key);
    out += ": ";
    int k = int(key.size()) + 3;
    // Negative numbers stay decimal at any size, while the others follow the unsigned rules: -5000
    // is printed as it is, but 5000 becomes 0x1388.
    auto append_signed = [&out](int64_t n) {
        if (n < 0)
            out += format_string("%ld", static_cast<long>(n));
        else
            format_unsigned_value(out, uint64_t(n));
    };
    switch (v.kind()) {
    case KnobValue::Bool: out += std::get<bool>(v.value) ? "true" : "false"; break;
    case KnobValue::Int32: append_signed(std::get<int32_t>(v.value)); break;
    case KnobValue::Int64: append_signed(std::get<int64_t>(v.value)); break;
    case KnobValue::Uint32: format_unsigned_value(out, std::get<uint32_t>(v.value)); break;
    case KnobValue::Uint64: format_unsigned_value(out, std::get<uint64_t>(v.value)); break;
    case KnobValue::Double: format_double_value(out, std::get<double>(v.value), k); break;
    case KnobValue::StringView: {
        // The view may have a null data pointer, which then comes out as null; an owned string
        // cannot.
        std::string_view s = std::get<std::string_view>(v.value);
        format_text_value(out, s.size(), s.data());
        break;
    }
    case KnobValue::OwnedString: {
        const std::string &s = std::get<std::string>(v.value);
        format_text_value(out, s.size(), s.data());
        break;
    }
    }
    return out;
}

std::string format_value_map(const std::map<std::string, KnobValue> &values)
{
    std::string out;
    bool first = true;
    for (const auto &[key, value] : values) {
        if (!first)
            out += '\n';
        first = false;
        out += format_test_option_text(key, value);
    }
    return out;
}
