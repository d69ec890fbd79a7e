#pragma once
// The parse result main() consumes.
#include "app_state.h"
#include "platform/platform.h"

#include <string>
#include <vector>

enum ProgramAction : int32_t {
    ListTests = 0,
    ListGroupMembers = 1,
    DumpCpuInfo = 2,
    PrintVersion = 3,
    ExitAfterHelp = 4,
    RunTests = 5,
};

enum ListMode : uint8_t {
    ListAll = 0,
    ListTestIds = 1,
    ListTestNames = 2,
    ListGroups = 3,
};

struct SelectionFlags {
    bool ignore_unknown_tests = false;
    bool test_list_randomize = false;
    uint32_t as_word() const { return uint32_t(ignore_unknown_tests) | (uint32_t(test_list_randomize) << 8); }
};

struct ProgramOptions {
    ProgramAction action = RunTests;
    const char *seed = nullptr;
    int32_t max_cores_per_slice = 0;
    int32_t requested_threads = -1;
    ThreadRatio thread_ratio;
    bool fatal_errors = false;
    ListMode list_mode = ListAll;
    const char *on_hang = nullptr;
    const char *on_crash = nullptr;
    std::vector<const char *> cpuset_args;
    std::vector<const char *> ulog_args;
    std::string list_group;
    std::vector<std::string> enabled_tests;
    std::vector<std::string> disabled_tests;
    const char *test_list_file = nullptr;
    SelectionFlags selection_flags;
    const char *builtin_test_list = nullptr;
    SharedSettings shared;
};

// Both passes over the command line; 0, or 64 after printing a message.
int parse_command_line(ProgramOptions &opts, int argc, char **argv, ApplicationState *state);
