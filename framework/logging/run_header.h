#pragma once
// The run header at the top of the log (command line, version, system,
// CPUs, cache and slice plans) and the pieces of it the loggers reuse.
#include <cstdint>
#include <string>

struct cpu_info;

void logging_print_header(int argc, char **argv, int duration_ms, int timeout_ms);
void logging_print_version_and_time();
void print_yaml_header(const std::string &command_line, int64_t duration_ns, int64_t timeout_ns);

// "{ logical: N, package: ... }"; a null record gives the logical number only.
std::string cpu_descriptor(int logical_cpu, int level, const cpu_info *record);
std::string os_text();
std::string runtime_text();
// The words of the command line, quoted so that they paste back into a shell.
std::string command_line_text(int argc, char **argv);
