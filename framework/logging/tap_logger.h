#pragma once
// The TAP logger: one "ok"/"not ok" line per test, then a YAML block with
// the reported threads' messages.
#include "logging/results.h"

#include <cstdint>

class TapFormatLogger : public LoggerBase {
public:
    // " ---" once the block is open on that kind of descriptor; written
    // again to close it.
    const char *block_in_log = nullptr;
    const char *block_elsewhere = nullptr;

    using LoggerBase::LoggerBase;
    void print(int seq);
    void open_block(int fd);
    void print_threads();
    void print_thread_header(int fd, int thread, int cpu_index, int level);
    void print_child_stderr();
};

const char *quality_tag(const TestDescriptor *test);
std::string child_crash_reason(const LoggerBase &logger);
