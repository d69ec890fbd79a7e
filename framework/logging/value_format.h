#pragma once
// Text forms of logged values: the elements of a data-miscompare block and
// the YAML scalars of knob values.
#include "logging/knob_value.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

// Hex digits of `size` little-endian bytes, most significant byte first;
// with `annotate`, a readable rendering of the value after them.
std::string format_miscompare_value(int type, int size, const void *value, bool annotate);
// Appends " (%a)" of the value.
void append_hex_float(std::string &out, double value);

void format_unsigned_value(std::string &out, uint64_t value);
// `k` is the key length plus 3: the comment after the value starts on a
// 16-column stop counted from k columns before the value.
void format_double_value(std::string &out, double value, int k);
// `text` may be null.
void format_text_value(std::string &out, size_t length, const char *text);
void write_yaml_block_literal(std::string &out, int indent, size_t length, const char *text);

// "key: value" of one knob, as stored in a TestOption record.
std::string format_test_option_text(std::string_view key, const KnobValue &value);
// One such line per entry, in key order, separated by newlines.
std::string format_value_map(const std::map<std::string, KnobValue> &values);
