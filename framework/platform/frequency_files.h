#pragma once
// The sysfs text files of frequency control. Reads print "cannot read from
// file" and return 74; writes open without creating (sysfs files cannot be
// created), truncate, write the text without a line feed and print "cannot
// write ... Make sure the user is root" and return 4 when the open fails. A
// value the kernel refuses in the write itself goes unnoticed: restoring
// "<unsupported>" to a speed file is refused by design.
#include <cstdint>
#include <string>
#include <vector>

std::string frequency_file_path(const char *format, int number);

// The first whitespace-separated word of the file.
int read_first_word(const std::string &path, std::string &word);
int read_words(const std::string &path, std::vector<std::string> &words);
// A decimal kHz value; one that is not a positive number is refused as
// unreadable (EINVAL): stepping towards 0 kHz tests nothing.
int read_khz(const std::string &path, int32_t &khz);
int write_frequency_text(const std::string &path, const std::string &text);
