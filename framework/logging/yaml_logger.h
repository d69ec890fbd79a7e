#pragma once
// The YAML logger: one "- test:" entry per test run, with its result,
// timing and the reported threads with their messages.
#include "logging/results.h"

#include <string>

class YamlLogger : public LoggerBase {
public:
    bool threads_header_in_log = false;
    bool threads_header_elsewhere = false;

    using LoggerBase::LoggerBase;
    void print();
    void print_result_and_timing();
    void print_result();
    void print_threads();
    void print_thread_header(int fd, const PerThreadState *record, int thread, int cpu_index, int level);
    void print_child_resource_usage(int fd, int slice);

private:
    int print_messages(int fd, const MappedStream &stream, int max_level);
};

void print_avg_freq_mhz();
void print_thread_freq_mhz(int fd, const PerThreadState *record);
int print_test_options(int fd, const MappedStream &stream);
std::string cpu_description_at(int index, int level);
std::string cpu_description_of(int logical_cpu, int index, int level);
// The "tests:" line: in the log at once; on the progress stream when forced
// or verbose, so that a quiet run shows it above the first result it shows.
void print_tests_header(bool force);
