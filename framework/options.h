#pragma once
// The parse result main() consumes.
#include "app_state.h"
#include "platform/platform.h"

#include <map>
#include <optional>
#include <string>
#include <variant>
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
    SharedSettings shared = default_shared_settings;
};

// Codes of the options without a short form, and of the "last member wins"
// group entries of the option map. All above 127 so that none can be taken
// for a short option letter.
enum OptionCode : int {
    opt_1sec = 0x100,
    opt_30sec,
    opt_2min,
    opt_5min,
    opt_alpha,
    opt_beta,
    opt_cpuset,             // also --deviceset
    opt_disable,
    opt_dump_cpu_info,      // also --dump-device-info
    opt_fatal_skips,
    opt_ignore_mce_errors,
    opt_ignore_os_errors,   // also --ignore-timeout
    opt_ignore_unknown_tests,
    opt_inject_idle,
    opt_include_optional,
    opt_list_test_ids,
    opt_list_tests,
    opt_list_group_members,
    opt_list_groups,
    opt_longer_runtime,
    opt_max_concurrent_threads,
    opt_max_cores_per_slice,
    opt_max_logdata,
    opt_max_messages,
    opt_max_test_count,
    opt_max_test_loop_count,
    opt_mem_sample_time,
    opt_mem_samples_per_log,
    opt_no_memory_sampling,
    opt_no_slicing,
    opt_triage,
    opt_no_triage,
    opt_on_crash,
    opt_on_hang,
    opt_output_format,
    opt_quality,
    opt_quick,
    opt_random_control,
    opt_retest_on_failure,
    opt_reschedule,
    opt_schedule_by,
    opt_quor_trace,
    opt_service,
    opt_shorten_runtime,
    opt_strict_runtime,
    opt_sync_thread_start,
    opt_syslog,
    opt_temperature_threshold,
    opt_test_delay,
    opt_test_list_file,
    opt_test_list_randomize,
    opt_force_test_time,
    opt_thread_ratio,
    opt_timeout,
    opt_timeout_kill,
    opt_total_retest_on_failure,
    opt_ud_on_failure,
    opt_ulog,
    opt_use_builtin_test_list,
    opt_vary_frequency,
    opt_vary_uncore_frequency,
    opt_version,
    opt_wrapper_executable,
    opt_wrapper_script,
    opt_weighted_testrun_type,

    group_total_time = 0x200,
    group_slicing,
    group_loop_count,
    group_action,
    group_output_format,
};

struct OptionFlag {
    bool operator==(const OptionFlag &) const = default;
};
struct OptionMilliseconds {
    int32_t ms;
    bool operator==(const OptionMilliseconds &) const = default;
};
// Texts point into argv, which outlives the map.
using OptionValue = std::variant<OptionFlag, int32_t, const char *, std::vector<const char *>, OptionMilliseconds>;
using OptionMap = std::map<int, OptionValue>;

struct IntOptionSpec {
    const char *name;
    const char *explanation;
    long long minimum;
    long long maximum;
    int base;
    int range_mode;         // 0: out of range is an error; else warn and clamp
};

// Both passes over the command line; 0, or 64 after printing a message.
int parse_command_line(ProgramOptions &opts, int argc, char **argv, ApplicationState *state);

// First pass: files every option into the map; 0, or 64 after a message.
int collect_options(OptionMap &map, int argc, char **argv);
// Second pass: checks the values and fills opts and state; 0 or 64.
int apply_options(const OptionMap &map, ApplicationState *state, ProgramOptions &opts, char **argv);

const char *string_option(const OptionMap &map, int code);
std::optional<int32_t> parse_int_option(const IntOptionSpec &spec, const char *text);
std::vector<std::string> split_test_lists(const std::vector<const char *> &texts);

const char *short_options_string();
extern const char help_text[];
