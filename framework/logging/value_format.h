#pragma once
// Text forms of logged values: the elements of a data-miscompare block and
// the YAML scalars of knob values (declared in knob_value.h).
#include <cstddef>
#include <cstdint>
#include <string>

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
