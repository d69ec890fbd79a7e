#pragma once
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

// The messages of one thread stream in the TAP and key-value formats; returns
// the lowest level printed or counted, 127 when none.
int8_t print_thread_messages(const LoggerBase &logger, int fd, const PerThreadState *record,
                             const MappedStream &stream, int max_level);
const char *quality_tag(const TestDescriptor *test);
std::string child_crash_reason(const LoggerBase &logger);
