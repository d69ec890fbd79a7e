#pragma once
// The key-value logger: "<test>_<key> = <value>" lines, one set per test
// and per reported thread.
#include "logging/results.h"

#include <string>

class KeyValuePairLogger : public LoggerBase {
public:
    // Key start of the lines written directly to the log: the time stamp of
    // the moment the logger was built, then the test id.
    std::string key_prefix;

    using LoggerBase::LoggerBase;
    void make_key_prefix();
    void print(int seq);
    void print_threads();
    void print_thread_header(int fd, int thread, int cpu_index, std::string_view key);
    void print_child_stderr();
};
