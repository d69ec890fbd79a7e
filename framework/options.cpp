// Command-line parsing: a first pass that files every option by its code,
// then a second pass that checks the values and applies them in a fixed
// order (the order is visible: a failing check stops everything after it).
#include "options.h"
#include "exit_status.h"
#include "knobs.h"
#include "time_values.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

// Spellings may share a code: --deviceset is filed as --cpuset, and --time as --test-time. The
// short options are built from this table too, so has_arg decides for both forms whether a value
// is taken. getopt_long stops at the all-null entry, which must stay last.
static const struct option long_options[] = {
    { "1sec", no_argument, nullptr, opt_1sec },
    { "30sec", no_argument, nullptr, opt_30sec },
    { "2min", no_argument, nullptr, opt_2min },
    { "5min", no_argument, nullptr, opt_5min },
    { "alpha", no_argument, nullptr, opt_alpha },
    { "beta", no_argument, nullptr, opt_beta },
    { "cpuset", required_argument, nullptr, opt_cpuset },
    { "deviceset", required_argument, nullptr, opt_cpuset },
    { "disable", required_argument, nullptr, opt_disable },
    { "dump-cpu-info", no_argument, nullptr, opt_dump_cpu_info },
    { "dump-device-info", no_argument, nullptr, opt_dump_cpu_info },
    { "enable", required_argument, nullptr, 'e' },
    { "fatal-errors", no_argument, nullptr, 'F' },
    { "fatal-skips", no_argument, nullptr, opt_fatal_skips },
    { "fork-mode", required_argument, nullptr, 'f' },
    { "help", no_argument, nullptr, 'h' },
    { "ignore-mce-errors", no_argument, nullptr, opt_ignore_mce_errors },
    { "ignore-os-errors", no_argument, nullptr, opt_ignore_os_errors },
    { "ignore-timeout", no_argument, nullptr, opt_ignore_os_errors },
    { "ignore-unknown-tests", no_argument, nullptr, opt_ignore_unknown_tests },
    { "inject-idle", required_argument, nullptr, opt_inject_idle },
    { "include-optional", no_argument, nullptr, opt_include_optional },
    { "list", no_argument, nullptr, 'l' },
    { "list-test-ids", no_argument, nullptr, opt_list_test_ids },
    { "list-tests", no_argument, nullptr, opt_list_tests },
    { "list-group-members", required_argument, nullptr, opt_list_group_members },
    { "list-groups", no_argument, nullptr, opt_list_groups },
    { "longer-runtime", required_argument, nullptr, opt_longer_runtime },
    { "max-concurrent-threads", required_argument, nullptr, opt_max_concurrent_threads },
    { "max-cores-per-slice", required_argument, nullptr, opt_max_cores_per_slice },
    { "max-logdata", required_argument, nullptr, opt_max_logdata },
    { "max-messages", required_argument, nullptr, opt_max_messages },
    { "max-test-count", required_argument, nullptr, opt_max_test_count },
    { "max-test-loop-count", required_argument, nullptr, opt_max_test_loop_count },
    { "mem-sample-time", required_argument, nullptr, opt_mem_sample_time },
    { "mem-samples-per-log", required_argument, nullptr, opt_mem_samples_per_log },
    { "no-memory-sampling", no_argument, nullptr, opt_no_memory_sampling },
    { "no-slicing", no_argument, nullptr, opt_no_slicing },
    { "triage", no_argument, nullptr, opt_triage },
    { "no-triage", no_argument, nullptr, opt_no_triage },
    { "on-crash", required_argument, nullptr, opt_on_crash },
    { "on-hang", required_argument, nullptr, opt_on_hang },
    { "output-format", required_argument, nullptr, opt_output_format },
    { "output-log", required_argument, nullptr, 'o' },
    { "quality", required_argument, nullptr, opt_quality },
    { "quick", no_argument, nullptr, opt_quick },
    { "quiet", no_argument, nullptr, 'q' },
    { "random-control", required_argument, nullptr, opt_random_control },
    { "retest-on-failure", required_argument, nullptr, opt_retest_on_failure },
    { "reschedule", required_argument, nullptr, opt_reschedule },
    { "rng-state", required_argument, nullptr, 's' },
    { "schedule-by", required_argument, nullptr, opt_schedule_by },
    { "quor-trace", required_argument, nullptr, opt_quor_trace },
    { "service", no_argument, nullptr, opt_service },
    { "shorten-runtime", required_argument, nullptr, opt_shorten_runtime },
    { "strict-runtime", no_argument, nullptr, opt_strict_runtime },
    { "sync-thread-start", no_argument, nullptr, opt_sync_thread_start },
    { "syslog", no_argument, nullptr, opt_syslog },
    { "temperature-threshold", required_argument, nullptr, opt_temperature_threshold },
    { "test-delay", required_argument, nullptr, opt_test_delay },
    { "test-list-file", required_argument, nullptr, opt_test_list_file },
    { "test-list-randomize", no_argument, nullptr, opt_test_list_randomize },
    { "test-time", required_argument, nullptr, 't' },
    { "force-test-time", no_argument, nullptr, opt_force_test_time },
    { "test-option", required_argument, nullptr, 'O' },
    { "thread-ratio", required_argument, nullptr, opt_thread_ratio },
    { "threads", required_argument, nullptr, 'n' },
    { "time", required_argument, nullptr, 't' },
    { "timeout", required_argument, nullptr, opt_timeout },
    { "timeout-kill", required_argument, nullptr, opt_timeout_kill },
    { "total-retest-on-failure", required_argument, nullptr, opt_total_retest_on_failure },
    { "total-time", required_argument, nullptr, 'T' },
    { "ud-on-failure", no_argument, nullptr, opt_ud_on_failure },
    { "ulog", required_argument, nullptr, opt_ulog },
    { "use-builtin-test-list", optional_argument, nullptr, opt_use_builtin_test_list },
    { "vary-frequency", no_argument, nullptr, opt_vary_frequency },
    { "vary-uncore-frequency", no_argument, nullptr, opt_vary_uncore_frequency },
    { "verbose", no_argument, nullptr, 'v' },
    { "version", no_argument, nullptr, opt_version },
    { "wrapper-executable", required_argument, nullptr, opt_wrapper_executable },
    { "wrapper-script", required_argument, nullptr, opt_wrapper_script },
    { "weighted-testrun-type", required_argument, nullptr, opt_weighted_testrun_type },
    { "yaml", optional_argument, nullptr, 'Y' },
    { nullptr, 0, nullptr, 0 },
};
// The count includes the terminating entry and has to be changed along with the table.
static_assert(std::size(long_options) == 84);

// This is a printf format whose one %s takes the program name, so a literal percent sign added to
// the text must be doubled.
const char help_text[] =
R"(%s [options]
Common command-line options are:
 -F, --fatal-errors
     Stop execution after first failure; do not continue to run tests.
     Without this option, every selected test is run and the failures are
     reported at the end of the run.
 -T <time>, --total-time=<time>
     Run the program for at least this amount of time, repeating the selected
     tests as needed. Use "forever" to loop indefinitely.
     The time is given in milliseconds by default; the units s, m, and h
     are also available.
     Example: tarnwick -T 60s     # run for at least 60 seconds.
     Example: tarnwick -T 5000    # run for at least 5,000 milliseconds.
 --strict-runtime
     Use in conjunction with -T: stop execution as soon as the given time
     has elapsed, even in the middle of a test.
 --sync-thread-start
     Make every thread of a test wait at a barrier until all the threads of
     that test have been launched and pinned to their logical processors.
 -t <test-time>
     Set the execution time of each test, in milliseconds, or with a label
     s, m or h.
     Example: 200ms, 2s or 2m.
 --max-test-count <NUMBER>
     Maximum number of tests to execute in this invocation; the run stops
     after that many tests have run.
 --max-test-loop-count <NUMBER>
     Maximum number of times each test executes its main loop. Setting
     this option disables test fracturing (running a test several times with
     different random seeds during one invocation of velmora).
     0 means no limit.
 --cpuset=<set>, --deviceset=<set>
     Run only on the given logical processors: a comma-separated list of
     logical processor numbers, or a letter and a number, where the letter is
     p for package, c for core and t for thread.
 --dump-cpu-info
     Print the package ID, core ID, thread ID, microcode and PPIN of each
     selected logical processor, then exit.
 -e <test>, --enable=<test>, --disable=<test>
     Enable or disable tests; may be given multiple times. The value is a
     test ID, a wildcard matching test IDs, or a group ID starting with @.
     --disable='*' succeeds even when no test IDs match.
 --ignore-os-error, --ignore-timeout
     Continue execution of Tarnwick when a test hits an operating-system
     error, time-outs included, instead of stopping the run.
 --ignore-unknown-tests
     Ignore unknown tests given with --enable, --disable, or in a test list
     file, instead of stopping with an error.
 -h, --help
     Print help.
 -l, --list
     Lists the tests and groups, with their descriptions, and exits.
 --list-tests
     Lists the test names.
 --list-groups
     Lists the test groups.
 --max-messages <NUMBER>
     Maximum number of messages (per thread) to log in each test. A value
     of 0 or less means no limit.
     The default value is 5.
 --max-logdata <NUMBER>
     Maximum number of bytes of binary data (per thread) to log in each
     test. A value of 0 or less means no limit.
     The default value is 128.
     Tarnwick does not log partial data: a dump that does not fit in what is
     left of the limit is not logged at all.
 -n <NUMBER>, --threads=<NUMBER>
     Set the number of threads to run the tests with. A value of 0, or not
     giving this option, means one thread on every CPU.
     Note: --cpuset and this option do not behave well together.
 -o, --output-log <FILE>
     Write the log to FILE. By default the name of the log file is generated
     from the program name and the time of the run.
     Use -o /dev/null to suppress creation of any
     log file.
 -s <STATE>, --rng-state=<STATE>
     Reload the state of the random generator, as printed in the log of a
     previous run, in the form Engine:engine-specific-data
 --random-control=<CONTROLS>
     Control the random generator seeds with a comma-separated list of:
       uniform-thread-seed  Uniformly initialize the random generator in each thread
                            to the same state.
       fixed-seed           Do not advance the global seed between tests. Every test
                            will start from the same seed.
 -v, -q, --verbose, --quiet
     Set logging output verbosity level. Default is quiet.
     Each -v raises the level by one; -q sets the lowest level and takes
     precedence over any -v.
 --version
     Display program version information.
     The version text names the build and the source revision.
 --1sec, --30sec, --2min, --5min
     Run for the given time, choosing the tests by the faults they detected
     in previous runs. These options are meant to drive test coverage over
     several short runs.
     Test priority is ignored when used together with --test-list-file.
 --test-list-file <file path>
     Read the tests to run, and optionally their durations, from a text
     file, one test per line; the tests run in the order of the file.
 --test-list-randomize
     Randomizes the order in which tests are executed.
 --test-delay <time in ms>
     Delay between individual test executions in milliseconds.
     The default is 5 ms; the units of -t may be used as well.
  -Y, --yaml
     Use YAML for logging.
For more options and information, please see the User Reference Guide.
)";

// Builds the getopt string from long_options, so a short option cannot drift from its long form.
// Codes outside 32 to 127 have no short form. The string is built on the first call and stays in a
// static, which keeps the returned pointer valid.
const char *short_options_string()
{
    static const std::string str = [] {
        std::string s;
        for (const struct option *o = long_options; o->name; ++o) {
            if (o->flag || o->val < 32 || o->val > 127)
                continue;
            s += char(o->val);
            // getopt reads one colon as a required value and two as an optional one: enable gives
            // "e:", fatal-errors "F" and yaml "Y::". A code listed twice, such as 't', is added
            // twice with the same colons, which changes nothing, since getopt uses the first
            // match.
            if (o->has_arg != no_argument)
                s += ':';
            if (o->has_arg == optional_argument)
                s += ':';
        }
        return s;
    }();
    return str.c_str();
}

// For a code with several spellings this is the first in the table, whichever one the user typed.
static const char *long_name_of(int code)
{
    for (const struct option *o = long_options; o->name; ++o)
        if (o->val == code)
            return o->name;
    return "";
}

// Giving a flag again changes nothing, because try_emplace leaves an existing entry alone.
static void insert_flag(OptionMap &map, int code)
{
    map.try_emplace(code, OptionFlag{});
}

// The last value given replaces any earlier one, even of another type: --alpha followed by
// --quality=1 turns the integer entry into a text.
static void set_value(OptionMap &map, int code, OptionValue v)
{
    map.insert_or_assign(code, std::move(v));
}

// Keeps the values in command-line order. The strings are not copied, so argv has to outlive the
// map. The code must hold nothing but a list, or std::get throws.
static void append_text(OptionMap &map, int code, const char *text)
{
    auto [it, inserted] = map.try_emplace(code, std::vector<const char *>{});
    std::get<std::vector<const char *>>(it->second).push_back(text);
}

// Returns the usage status, so that callers can print the hint and leave in one statement.
static int try_help(char **argv)
{
    printf("Try '%s --help' for more information.\n", argv[0]);
    return exit_usage;
}

// How the first pass files an option that needs no decision of its own: a
// presence flag, its text (the last one given wins), every text given, or a
// duration checked at once. An option of a group (the total run time, the
// slicing, the loop count, the action, the output format) also files itself
// as the group's member, so that the last one given of the group counts.
enum class Filing : uint8_t { flag, text, texts, duration };
// A group of 0 means that the option belongs to none. Group numbers are keys in the same map as
// option codes, so the two must never coincide.
struct OptionFiling {
    int code;
    Filing filing;
    int group = 0;
};
// An option found here never reaches the switch in collect_options. A new entry of long_options
// needs either a line here or a case there, or giving it ends in the usage hint.
static constexpr OptionFiling option_filings[] = {
    { 'F', Filing::flag },
    { opt_fatal_skips, Filing::flag },
    { opt_ignore_mce_errors, Filing::flag },
    { opt_ignore_os_errors, Filing::flag },
    { opt_ignore_unknown_tests, Filing::flag },
    { opt_include_optional, Filing::flag },
    { opt_force_test_time, Filing::flag },
    { opt_strict_runtime, Filing::flag },
    { opt_sync_thread_start, Filing::flag },
    { opt_test_list_randomize, Filing::flag },
    { opt_ud_on_failure, Filing::flag },
    { opt_vary_frequency, Filing::flag },
    { opt_vary_uncore_frequency, Filing::flag },
    { 'q', Filing::flag },

    { 'O', Filing::texts },
    { 'e', Filing::texts },
    { opt_cpuset, Filing::texts },
    { opt_disable, Filing::texts },
    { opt_quor_trace, Filing::texts },
    { opt_ulog, Filing::texts },
    { opt_wrapper_executable, Filing::texts },

    { 'f', Filing::text },
    { 'n', Filing::text },
    { 'o', Filing::text },
    { 's', Filing::text },
    { opt_inject_idle, Filing::text },
    { opt_max_messages, Filing::text },
    { opt_max_logdata, Filing::text },
    { opt_max_test_count, Filing::text },
    { opt_on_crash, Filing::text },
    { opt_on_hang, Filing::text },
    { opt_random_control, Filing::text },
    { opt_retest_on_failure, Filing::text },
    { opt_reschedule, Filing::text },
    { opt_temperature_threshold, Filing::text },
    { opt_test_list_file, Filing::text },
    { opt_total_retest_on_failure, Filing::text },
    { opt_wrapper_script, Filing::text },
    { opt_thread_ratio, Filing::text },
    { opt_quality, Filing::text },

    { 't', Filing::duration },
    { opt_test_delay, Filing::duration },
    { opt_timeout, Filing::duration },
    { opt_timeout_kill, Filing::duration },

    { 'T', Filing::text, group_total_time },
    { opt_1sec, Filing::flag, group_total_time },
    { opt_30sec, Filing::flag, group_total_time },
    { opt_2min, Filing::flag, group_total_time },
    { opt_5min, Filing::flag, group_total_time },
    { opt_service, Filing::flag, group_total_time },

    { opt_max_cores_per_slice, Filing::text, group_slicing },
    { opt_no_slicing, Filing::flag, group_slicing },

    { opt_max_test_loop_count, Filing::text, group_loop_count },
    { opt_quick, Filing::flag, group_loop_count },

    { 'h', Filing::flag, group_action },
    { 'l', Filing::flag, group_action },
    { opt_dump_cpu_info, Filing::flag, group_action },
    { opt_list_test_ids, Filing::flag, group_action },
    { opt_list_tests, Filing::flag, group_action },
    { opt_list_groups, Filing::flag, group_action },
    { opt_version, Filing::flag, group_action },
    { opt_list_group_members, Filing::text, group_action },

    { opt_output_format, Filing::text, group_output_format },
};

// A null result is not yet an error: collect_options then tries its own switch.
static const OptionFiling *filing_of(int code)
{
    for (const OptionFiling &f : option_filings)
        if (f.code == code)
            return &f;
    return nullptr;
}

// Returns false, the reason told, when a duration cannot be read or is
// not allowed.
static bool file_option(OptionMap &map, const OptionFiling &f, const char *text)
{
    // With "-T 60s --1sec" the group ends up naming --1sec. The text of -T stays in the map, but
    // apply_options looks only at the option that the group names.
    if (f.group)
        set_value(map, f.group, int32_t(f.code));
    switch (f.filing) {
    case Filing::flag:
        insert_flag(map, f.code);
        break;
    case Filing::text:
        set_value(map, f.code, text);
        break;
    case Filing::texts:
        append_text(map, f.code, text);
        break;
    case Filing::duration: {
        // Durations are read in the first pass, so a bad -t stops the program even when --help is
        // given too. The value of -T is filed as text and read only in the second pass, after the
        // actions.
        std::optional<int32_t> ms = parse_time_ms(text);
        if (!ms)
            return false;
        // A negative time-out would time out every test at its start, and
        // a negative kill time-out would take the hung child's diagnostics
        // away before they are made.
        if ((f.code == opt_timeout || f.code == opt_timeout_kill) && *ms < 0) {
            fprintf(stderr, "%s: invalid time \"%s\": a time-out cannot be negative\n", program_invocation_name,
                    text);
            return false;
        }
        set_value(map, f.code, OptionMilliseconds{ *ms });
        break;
    }
    }
    return true;
}

// Fills the map without touching the program's settings. Returns 0, or an exit status after a
// message; the map is then only partly filled and must not be applied.
int collect_options(OptionMap &map, int argc, char **argv)
{
    // getopt keeps its position in this global; resetting it lets the function parse from the
    // first argument on every call.
    optind = 1;
    int longindex = -1;
    const char *shortopts = short_options_string();

    int c;
    // For an unknown option or a missing value getopt_long prints its own message and returns '?',
    // which ends in the default case below.
    while ((c = getopt_long(argc, argv, shortopts, long_options, &longindex)) != -1) {
        if (const OptionFiling *f = filing_of(c)) {
            if (!file_option(map, *f, optarg))
                return exit_usage;
            continue;
        }
        switch (c) {
        case opt_alpha:
            // Filed under the code of --quality, so the last of --alpha, --beta and --quality
            // counts. The integer type tells apply_options that there is no text left to parse.
            set_value(map, opt_quality, int32_t(-1));
            break;
        case opt_beta:
            set_value(map, opt_quality, int32_t(0));
            break;

        case opt_syslog:
            // The option takes no value; the program's name is filed as its text, so string_option
            // returns it as the syslog identity.
            set_value(map, c, static_cast<const char *>(program_invocation_name));
            break;

        case 'v': {
            // Counts the repetitions: -vvv files 3.
            auto it = map.find(c);
            if (it != map.end() && std::holds_alternative<int32_t>(it->second))
                ++std::get<int32_t>(it->second);
            else
                set_value(map, c, int32_t(1));
            break;
        }

        case 'Y':
            set_value(map, group_output_format, int32_t(c));
            // getopt accepts an optional value only when it is attached: -Y4 sets 4, while in "-Y
            // 4" the 4 is left over as a positional argument and rejected.
            if (optarg)
                set_value(map, c, static_cast<const char *>(optarg));
            else
                map.try_emplace(c, static_cast<const char *>(nullptr));
            break;

        case opt_longer_runtime:
        case opt_max_concurrent_threads:
        case opt_mem_sample_time:
        case opt_mem_samples_per_log:
        case opt_no_memory_sampling:
        case opt_triage:
        case opt_no_triage:
        case opt_schedule_by:
        case opt_shorten_runtime:
        case opt_weighted_testrun_type:
            // These options are still in the table, so a command line that uses them gets a
            // warning and runs on, and a value that belongs to one is consumed with it.
            fprintf(stderr, "%s: option '%s' is ignored and will be removed in a future version.\n",
                    program_invocation_name, long_name_of(c));
            break;

        case opt_use_builtin_test_list:
            fprintf(stderr, "%s: --use-builtin-test-list specified but this build does not have a built-in test list.\n",
                    argv[0]);
            return exit_usage;

        default:
            return try_help(argv);
        }
    }

    // getopt_long normally moves other arguments behind the options, so whatever is left from
    // optind on was not part of any option.
    if (optind < argc) {
        fprintf(stderr, "%s: positional arguments are not supported\n", program_invocation_name);
        return try_help(argv);
    }
    return 0;
}

// Null means that the option was not given or, for -Y, that it came without a value. The text is
// the pointer filed in the first pass, not a copy.
const char *string_option(const OptionMap &map, int code)
{
    auto it = map.find(code);
    if (it == map.end())
        return nullptr;
    // Anything but a text here is a bug in this file: let it terminate.
    return std::get<const char *>(it->second);
}

static bool has_option(const OptionMap &map, int code)
{
    return map.count(code) != 0;
}

// The result points into the map and is valid only as long as the map is left alone. A list that
// exists has at least one text, since append_text creates it and adds to it in one go;
// apply_wrappers relies on that when it takes the front.
static const std::vector<const char *> *list_option(const OptionMap &map, int code)
{
    auto it = map.find(code);
    if (it == map.end())
        return nullptr;
    return &std::get<std::vector<const char *>>(it->second);
}

// An empty result lets the caller keep its default, which a duration of 0 must not do.
static std::optional<int32_t> ms_option(const OptionMap &map, int code)
{
    auto it = map.find(code);
    if (it == map.end())
        return std::nullopt;
    return std::get<OptionMilliseconds>(it->second).ms;
}

// Returns the code of the last option given from the group. 0 stands for none, so no member may
// have the code 0.
static int group_member(const OptionMap &map, int group)
{
    auto it = map.find(group);
    return it == map.end() ? 0 : std::get<int32_t>(it->second);
}

static void print_explanation(const char *explanation)
{
    if (explanation)
        fprintf(stderr, "%s: value is %s\n", program_invocation_name, explanation);
}

// Reads a whole text as an integer within the limits of spec. Bad syntax always fails. A value out
// of range fails if range_mode is 0; otherwise it is moved to the nearest limit with a warning.
// Both limits have to fit 32 bits for the final cast to keep the value.
std::optional<int32_t> parse_int_option(const IntOptionSpec &spec, const char *text)
{
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, spec.base);
    // An empty text has to be tested for by itself, because strtoll stops at its end just as it
    // does after a complete number. For "12x" the end points at the x.
    if (*text == '\0' || *end != '\0') {
        fprintf(stderr, "%s: invalid argument for option '%s': %s\n", program_invocation_name, spec.name, text);
        print_explanation(spec.explanation);
        return std::nullopt;
    }
    // A number too big even for long long comes back from strtoll as its largest or smallest
    // value, so the clamping below still moves it to the proper limit.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX || v < spec.minimum || v > spec.maximum) {
        fprintf(stderr, "%s: %s: value out of range for option '%s': %s (minimum is %lld, maximum %lld)\n",
                program_invocation_name, spec.range_mode ? "warning" : "error", spec.name, text,
                spec.minimum, spec.maximum);
        print_explanation(spec.explanation);
        if (spec.range_mode == 0)
            return std::nullopt;
        // On a machine with 8 CPUs, "-n 1000" arrives here with a maximum of 8 and becomes 8.
        if (v < spec.minimum)
            v = spec.minimum;
        else if (v > spec.maximum)
            v = spec.maximum;
    }
    return int32_t(v);
}

// Flattens repeated options and comma lists into one list in the order given: "-e a,b -e c" yields
// a, b and c.
std::vector<std::string> split_test_lists(const std::vector<const char *> &texts)
{
    std::vector<std::string> result;
    for (const char *text : texts) {
        std::string_view t(text);
        if (t.find(',') == std::string_view::npos) {
            result.emplace_back(t);
            continue;
        }
        std::vector<std::string> pieces;
        // Neighbouring commas are not merged, so "a,,b" yields an empty piece between a and b.
        boost::algorithm::split(pieces, t, boost::algorithm::is_any_of(","));
        for (std::string &p : pieces)
            result.push_back(std::move(p));
    }
    return result;
}

// Appended after the user's own --quor-trace values. A word may have at most 23 characters, to
// leave room for the terminating null.
static const char quor_trace_tail[][24] = {
    "-odebugtrace", "quor-debugtrace.@@.out", "-start_ssc_mark", "153", "-stop_ssc_mark", "145", "--",
};

// Fills wrapper_argv from at most one kind of wrapper: each later block refuses to go on if an
// earlier one has put words there. It has to run before the fork mode, the thread count and the
// loop count are applied, because all three build on what is set here.
static bool apply_wrappers(const OptionMap &map, ApplicationState *state, char **argv)
{
    std::vector<std::string> &w = state->wrapper_argv;
    if (const auto *list = list_option(map, opt_quor_trace)) {
        // A first value that starts with a dash is an argument, so the default program goes in
        // front of it. Otherwise the first value names the program itself.
        if (list->front()[0] == '-')
            w.emplace_back("quor64");
        for (const char *v : *list)
            w.emplace_back(v);
        for (const char *word : quor_trace_tail)
            w.emplace_back(word);
        // The emulator is slow: one CPU and one loop unless told otherwise.
        if (!has_option(map, 'n'))
            state->cpu_count = 1;
        // Only a default: --max-test-loop-count and --quick are applied later and replace it.
        state->max_test_loop_count = 1;
    }
    if (const auto *list = list_option(map, opt_wrapper_executable)) {
        if (!w.empty()) {
            fprintf(stderr, "%s: --wrapper-executable is incompatible with other executable wrapper options\n", argv[0]);
            return false;
        }
        // Each use of the option adds one word: the first is the program, the next ones its
        // arguments.
        for (const char *v : *list)
            w.emplace_back(v);
    }
    if (const char *script = string_option(map, opt_wrapper_script)) {
        if (!w.empty()) {
            fprintf(stderr, "%s: --wrapper-script is incompatible with other executable wrapper options\n", argv[0]);
            return false;
        }
        // The script is handed over as a single argument, so the shell does all the splitting and
        // quoting.
        w = { "/bin/sh", "-c", script };
    }
    return true;
}

// Needs the finished wrapper_argv, since a wrapper works only with ForkMode::exec_each_test.
// Without -f and without a wrapper the mode keeps the value it had.
static bool apply_fork_mode(const OptionMap &map, ApplicationState *state)
{
    const char *mode = string_option(map, 'f');
    if (!mode) {
        if (!state->wrapper_argv.empty())
            state->fork_mode = ForkMode::exec_each_test;
        return true;
    }
    std::string_view m(mode);
    if (m == "no" || m == "no-fork") {
        state->fork_mode = ForkMode::no_fork;
    } else if (m == "yes" || m == "each-test") {
        state->fork_mode = ForkMode::fork_each_test;
    } else if (m == "exec") {
        state->fork_mode = ForkMode::exec_each_test;
    } else {
        fprintf(stderr, "unknown value to -f\n");
        return false;
    }
    // A conflicting mode is overruled with a message instead of ending the program, so this path
    // still returns true.
    if (m != "exec" && !state->wrapper_argv.empty()) {
        fprintf(stderr, "--fork-mode=%s is incompatible with executable wrappers; using -fexec\n", mode);
        state->fork_mode = ForkMode::exec_each_test;
    }
    return true;
}

// A leading dash selects the signed form, which leaves out that many threads; anything else is
// read as a fraction or a percentage. opts changes only when the value is accepted.
static bool apply_thread_ratio(const char *v, ApplicationState *state, ProgramOptions &opts, char **argv)
{
    char *end;
    if (v[0] == '-') {
        errno = 0;
        long delta = strtol(v, &end, 10);
        // At least one thread has to remain: with 8 CPUs, -7 is accepted and -8 is not. "-0" is
        // refused as well, because the delta must be negative.
        if (*end == '\0' && end != v && errno == 0 && delta < 0 && delta >= 1L - state->cpu_count) {
            opts.thread_ratio.kind = ThreadRatio::Delta;
            opts.thread_ratio.delta = int32_t(delta);
            return true;
        }
    } else {
        float f = strtof(v, &end);
        // "50%" becomes 0.5, the same as giving 0.5 directly. The sign is stepped over so that the
        // check below still sees the end of the text.
        if (end != v && *end == '%') {
            f /= 100;
            ++end;
        }
        // The comparisons also refuse "nan", which strtof accepts: it is neither above 0 nor at
        // most 1.
        if (end != v && *end == '\0' && f > 0 && f <= 1) {
            opts.thread_ratio.kind = ThreadRatio::Fraction;
            opts.thread_ratio.fraction = f;
            return true;
        }
    }
    fprintf(stderr,
            "%s: invalid value for --thread-ratio: %s\nValue must be a fraction (0.0-1.0 or 0%%-100%%) or a signed "
            "delta (-N threads). For signed deltas, N must be less than the number of visible devices (%d).\n",
            argv[0], v, state->cpu_count);
    return false;
}

// Modes are stored as the numbers 0 to 3. The two experimental ones announce themselves on
// standard output, in lines starting with # as in the log.
static bool apply_reschedule(const char *m, ProgramOptions &opts, char **argv)
{
    std::string_view mode(m);
    if (mode == "none") {
        opts.shared.reschedule_mode = 0;
    } else if (mode == "queue") {
        opts.shared.reschedule_mode = 1;
    } else if (mode == "barrier") {
        printf("# WARNING: --reschedule=barrier is an experimental feature and may not work as expected\n");
        opts.shared.reschedule_mode = 2;
    } else if (mode == "random") {
        printf("# WARNING: --reschedule=random is an experimental feature and may not work as expected\n");
        opts.shared.reschedule_mode = 3;
    } else {
        fprintf(stderr, "%s: unknown reschedule mode: %s\n", argv[0], m);
        return false;
    }
    return true;
}

// Each name sets bits, and the bits add up: "uniform-thread-seed,fixed-seed" gives 3, as does
// "fixed-uniform-seed" alone. Bits set for earlier names stay in opts if a later one is refused.
static bool apply_random_control(const char *list, ProgramOptions &opts, char **argv)
{
    std::string_view l(list);
    size_t pos = 0;
    while (pos < l.size()) {
        size_t comma = l.find(',', pos);
        size_t stop = comma == std::string_view::npos ? l.size() : comma;
        // An empty item, as in "fixed-seed,,uniform-thread-seed", matches no name and is refused.
        // A comma at the very end is accepted, because the loop stops once pos reaches the size.
        std::string_view item = l.substr(pos, stop - pos);
        if (item == "uniform-thread-seed") {
            opts.shared.random_control |= 1;
        } else if (item == "fixed-seed") {
            opts.shared.random_control |= 2;
        } else if (item == "fixed-uniform-seed" || item == "uniform-fixed-seed") {
            opts.shared.random_control |= 3;
        } else {
            fprintf(stderr, "%s: unknown --random-control value: '%.*s'\n", argv[0], int(item.size()), item.data());
            return false;
        }
        pos = stop + 1;
    }
    return true;
}

// The last of -Y and --output-format decides. An indent is read only if -Y is that one, so in "-Y4
// --output-format=tap" it has no effect. With neither given, the format is left as it was.
static bool apply_output_format(const OptionMap &map, ProgramOptions &opts, char **argv)
{
    int member = group_member(map, group_output_format);
    if (member == 'Y') {
        opts.shared.output_format = OutputFormatYaml;
        if (const char *indent = string_option(map, 'Y')) {
            // Range mode 0 makes an indent above 160 an error instead of clamping it; the limit
            // also keeps the value within the uint8_t below.
            auto v = parse_int_option({ "-Y / --yaml", nullptr, 0, 160, 10, 0 }, indent);
            if (!v)
                return false;
            opts.shared.output_yaml_indent = uint8_t(*v);
        }
    } else if (member == opt_output_format) {
        std::string_view f(string_option(map, opt_output_format));
        if (f == "tap") {
            opts.shared.output_format = OutputFormatTap;
        } else if (f == "key-value") {
            opts.shared.output_format = OutputFormatKeyValue;
        } else if (f == "yaml") {
            opts.shared.output_format = OutputFormatYaml;
        } else {
            fprintf(stderr, "%s: unknown output format: %s\n", argv[0], string_option(map, opt_output_format));
            return false;
        }
    }
    return true;
}

// Written apart from parse_int_option because the limit uses the whole unsigned 32-bit range. Base
// 0 also admits hexadecimal and octal, so 0x200 means 512.
static bool apply_max_logdata(const char *text, ProgramOptions &opts)
{
    static const char explanation[] = "maximum number of bytes of test's data to log per thread (0 is unlimited))";
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (*text == '\0' || *end != '\0') {
        fprintf(stderr, "%s: invalid argument for option '%s': %s\n", program_invocation_name, "--max-logdata", text);
        print_explanation(explanation);
        return false;
    }
    // strtoull turns "-1" into the largest 64-bit value without an error, so it ends up here: a
    // warning is printed and the limit becomes UINT32_MAX.
    if (errno == ERANGE || v > UINT32_MAX) {
        fprintf(stderr, "%s: %s: value out of range for option '%s': %s (minimum is %llu, maximum %llu)\n",
                program_invocation_name, "warning", "--max-logdata", text, 0ULL, (unsigned long long)UINT32_MAX);
        print_explanation(explanation);
        v = UINT32_MAX;
    }
    // 0 asks for no limit, and the largest value stands for that, so code that compares sizes with
    // the limit needs no special case.
    opts.shared.max_logdata = v == 0 ? UINT32_MAX : uint32_t(v);
    return true;
}

// Runs one checked integer option, if it was given, into dest.
template <typename T>
static bool int_option(const OptionMap &map, int code, const IntOptionSpec &spec, T &dest)
{
    // An option that was not given leaves dest alone and counts as success, so the default set
    // beforehand survives.
    const char *text = string_option(map, code);
    if (!text)
        return true;
    auto v = parse_int_option(spec, text);
    if (!v)
        return false;
    dest = T(*v);
    return true;
}

// Applies the filed options in a fixed order and returns 0 or exit_usage. Settings applied before
// a failing check stay changed, so the caller has to give up on any other result than 0. Many
// texts are stored as pointers into argv, which must live as long as opts and state.
int apply_options(const OptionMap &map, ApplicationState *state, ProgramOptions &opts, char **argv)
{
    auto flag = [&](int code) { return has_option(map, code); };

    // The shortcut for a command line without options. Its resets have to be kept in step with the
    // unconditional assignments further down, or a run without options would differ from one with
    // an unrelated option.
    if (map.empty()) {
        opts.fatal_errors = false;
        opts.selection_flags = {};
        state->force_test_time = state->fatal_skips = state->ignore_mce_errors = state->ignore_os_errors = false;
        state->vary_frequency = state->vary_uncore_frequency = false;
        opts.shared.strict_runtime = opts.shared.sync_thread_start = opts.shared.ud_on_failure = 0;
        opts.shared.verbosity = -1;
        opts.seed = opts.on_crash = opts.on_hang = opts.test_list_file = opts.builtin_test_list = nullptr;
        state->output_log.clear();
        state->syslog_ident = nullptr;
        return 0;
    }

    // Verbosity: -q wins over any number of -v.
    if (flag('q')) {
        // -1 stands for no choice made, which is different from the 0 that -q asks for.
        opts.shared.verbosity = 0;
    } else if (auto it = map.find('v'); it != map.end()) {
        // The field has 8 bits, so 150 uses of -v are stored as 127 instead of wrapping to a
        // negative number.
        opts.shared.verbosity = int8_t(std::min(std::get<int32_t>(it->second), 127));
    } else {
        opts.shared.verbosity = -1;
    }

    // Quality: --alpha and --beta file an integer, --quality a text.
    if (auto it = map.find(opt_quality); it != map.end()) {
        if (const int32_t *q = std::get_if<int32_t>(&it->second)) {
            state->requested_quality = *q;
        } else {
            // The spec lists name, explanation, minimum, maximum, base and range mode. With mode 1
            // here, --quality=5 gives a warning and becomes 2.
            auto v = parse_int_option({ "--quality", nullptr, -1, 2, 10, 1 }, std::get<const char *>(it->second));
            if (!v)
                return exit_usage;
            state->requested_quality = *v;
        }
    }

    // Optional tests and the CPU sets.
    if (flag(opt_include_optional))
        state->include_optional = true;
    // Has to come before the actions, which return at once: the CPU dump covers only the selected
    // processors.
    if (const auto *list = list_option(map, opt_cpuset))
        opts.cpuset_args = *list;

    // Actions (help, listings, dump, version) end the parse here.
    switch (group_member(map, group_action)) {
    // An action skips every check below it, so "--help --max-messages=junk" prints the help
    // without complaint. If several actions are given, the last one counts.
    case 'h':
        printf(help_text, argv[0]);
        opts.action = ExitAfterHelp;
        return 0;
    case 'l':
        opts.list_mode = ListAll;
        opts.action = ListTests;
        return 0;
    case opt_list_test_ids:
        opts.list_mode = ListTestIds;
        opts.action = ListTests;
        return 0;
    case opt_list_tests:
        opts.list_mode = ListTestNames;
        opts.action = ListTests;
        return 0;
    case opt_list_groups:
        opts.list_mode = ListGroups;
        opts.action = ListTests;
        return 0;
    case opt_list_group_members:
        opts.action = ListGroupMembers;
        // Points at the text in argv; whether such a group exists is not checked here.
        opts.list_group = string_option(map, opt_list_group_members);
        return 0;
    case opt_dump_cpu_info:
        opts.action = DumpCpuInfo;
        return 0;
    case opt_version:
        opts.action = PrintVersion;
        return 0;
    }

    // Test selection.
    if (const auto *list = list_option(map, 'e'))
        opts.enabled_tests = split_test_lists(*list);
    if (const auto *list = list_option(map, opt_disable))
        opts.disabled_tests = split_test_lists(*list);

    // Per-test time, time-out and kill time-out.
    if (auto ms = ms_option(map, 't'))
        state->test_time = *ms;
    if (auto ms = ms_option(map, opt_timeout))
        state->timeout = *ms;
    if (auto ms = ms_option(map, opt_timeout_kill))
        state->timeout_kill = *ms;

    // Total run time.
    switch (int member = group_member(map, group_total_time)) {
    case 'T': {
        const char *v = string_option(map, 'T');
        // INT64_MAX stands for an endless run, and run_main_loop tests for exactly this value.
        if (strcmp(v, "forever") == 0)
            state->endtime = INT64_MAX;
        else if (std::optional<int32_t> ms = parse_time_ms(v))
            state->endtime = state->starttime + int64_t(*ms) * 1000000;
        else
            return exit_usage;
        break;
    }
    case opt_1sec:
    case opt_30sec:
    case opt_2min:
    case opt_5min: {
        // The four options share one formula; only the seconds differ, --2min giving 120 and
        // --5min, the last case, 300.
        int64_t seconds = member == opt_1sec ? 1 : member == opt_30sec ? 30 : member == opt_2min ? 120 : 300;
        state->endtime = state->starttime + seconds * 1000000000;
        break;
    }
    case opt_service:
        // Service mode has no end of its own. It counts only as the last option of its group:
        // after "--service -T 60s" the run ends by time and the background scan stays off.
        state->endtime = INT64_MAX;
        state->service_background_scan = true;
        break;
    }

    // Presence flags.
    opts.fatal_errors = flag('F');
    // These are assigned whether or not the option was given, so an absent one turns the setting
    // off instead of keeping an earlier value.
    opts.selection_flags.ignore_unknown_tests = flag(opt_ignore_unknown_tests);
    opts.selection_flags.test_list_randomize = flag(opt_test_list_randomize);
    state->force_test_time = flag(opt_force_test_time);
    state->fatal_skips = flag(opt_fatal_skips);
    state->ignore_mce_errors = flag(opt_ignore_mce_errors);
    state->ignore_os_errors = flag(opt_ignore_os_errors);
    state->vary_frequency = flag(opt_vary_frequency);
    state->vary_uncore_frequency = flag(opt_vary_uncore_frequency);
    opts.shared.strict_runtime = flag(opt_strict_runtime);
    opts.shared.sync_thread_start = flag(opt_sync_thread_start);
    opts.shared.ud_on_failure = flag(opt_ud_on_failure);

    // Wrappers.
    if (!apply_wrappers(map, state, argv))
        return exit_usage;

    // Texts: seed, crash and hang actions, list file, log, syslog.
    opts.seed = string_option(map, 's');
    // The crash and hang actions are only passed on as texts here; null means that the option was
    // not given.
    opts.on_crash = string_option(map, opt_on_crash);
    opts.on_hang = string_option(map, opt_on_hang);
    opts.test_list_file = string_option(map, opt_test_list_file);
    if (const char *log = string_option(map, 'o'))
        state->output_log = log;
    else
        state->output_log.clear();
    state->syslog_ident = string_option(map, opt_syslog);
    opts.builtin_test_list = nullptr;

    // Fork mode, threads, thread ratio, rescheduling, random control.
    if (!apply_fork_mode(map, state))
        return exit_usage;
    // The upper limit is the CPU count, which apply_wrappers may have lowered to 1. A number
    // outside the range is clamped with a warning.
    if (!int_option(map, 'n', { "-n / --threads", nullptr, 1, state->cpu_count, 10, 1 }, opts.requested_threads))
        return exit_usage;
    if (const char *v = string_option(map, opt_thread_ratio); v && !apply_thread_ratio(v, state, opts, argv))
        return exit_usage;
    if (const char *v = string_option(map, opt_reschedule); v && !apply_reschedule(v, opts, argv))
        return exit_usage;
    if (const char *v = string_option(map, opt_random_control); v && !apply_random_control(v, opts, argv))
        return exit_usage;

    // Test knobs.
    if (const auto *list = list_option(map, 'O')) {
        // Set before the loop, so it is true as soon as the option appears at all.
        opts.shared.test_knobs_given = true;
        for (const char *knob : *list) {
            // Knobs take effect one by one in command-line order, so those before a malformed one
            // have already been set when the program gives up.
            if (!knob_set(knob)) {
                fprintf(stderr, "%s: Malformed test knob: \"%s\" (should be in the form KNOB=VALUE)\n", argv[0], knob);
                return exit_usage;
            }
        }
    }

    // User logs and output format.
    if (const auto *list = list_option(map, opt_ulog))
        opts.ulog_args = *list;
    if (!apply_output_format(map, opts, argv))
        return exit_usage;

    // Slicing.
    switch (group_member(map, group_slicing)) {
    case opt_max_cores_per_slice:
        if (!int_option(map, opt_max_cores_per_slice, { "--max-cores-per-slice", nullptr, -1, INT32_MAX, 10, 0 },
                        opts.max_cores_per_slice))
            return exit_usage;
        break;
    case opt_no_slicing:
        // The same value as --max-cores-per-slice=-1, which the spec above allows for that reason.
        opts.max_cores_per_slice = -1;
        break;
    }

    // Retests and the temperature threshold.
    if (!int_option(map, opt_retest_on_failure, { "--retest-on-failure", nullptr, 0, 128, 10, 1 }, state->retest_count))
        return exit_usage;
    // Tested for null first, because "disable" has to be recognised before the text is parsed as a
    // number.
    if (const char *v = string_option(map, opt_temperature_threshold)) {
        if (strcmp(v, "disable") == 0) {
            // -1 lies below the numeric minimum of 0, so no number the user gives can be mistaken
            // for it: "-1" itself is clamped to 0 with a warning.
            state->thermal_throttle_temp = -1;
        } else {
            // The unit is a thousandth of a degree: 85000 means 85 degrees, and 200000 is cut to
            // 160000 with a warning.
            static const IntOptionSpec spec = {
                "--temperature-threshold",
                "value should be specified in thousandths of degrees Celsius (for example, 85000 is 85 degrees "
                "Celsius), or \"disable\" to disable monitoring",
                0, 160000, 10, 1 };
            auto t = parse_int_option(spec, v);
            if (!t)
                return exit_usage;
            state->thermal_throttle_temp = *t;
        }
    }
    // -1 allows any number of retests in the whole run, as run_test_with_retest counts down only a
    // positive total; 0 turns retests off.
    if (!int_option(map, opt_total_retest_on_failure, { "--total-retest-on-failure", nullptr, -1, INT32_MAX, 10, 0 },
                    state->total_retest_count))
        return exit_usage;

    // Log data and message limits.
    if (const char *v = string_option(map, opt_max_logdata); v && !apply_max_logdata(v, opts))
        return exit_usage;
    // Goes through a local variable because the number needs translating before it is stored.
    if (string_option(map, opt_max_messages)) {
        int32_t n = 0;
        static const IntOptionSpec spec = {
            "--max-messages", "maximum number of messages (per thread) to log in each test (0 is unlimited)",
            -1, INT32_MAX, 10, 1 };
        if (!int_option(map, opt_max_messages, spec, n))
            return exit_usage;
        // 0 and -1 both mean no limit. A lower number such as -5 is first clamped to -1 with a
        // warning and so ends the same way.
        opts.shared.max_messages = n < 1 ? INT32_MAX : n;
    }

    // Test count limit.
    if (!int_option(map, opt_max_test_count, { "--max-test-count", nullptr, 0, INT32_MAX, 10, 0 }, state->max_test_count))
        return exit_usage;

    // Loop count, delay between tests, idle injection.
    switch (group_member(map, group_loop_count)) {
    case opt_max_test_loop_count: {
        int32_t n = 0;
        if (!int_option(map, opt_max_test_loop_count, { "--max-test-loop-count", nullptr, 0, INT32_MAX, 10, 0 }, n))
            return exit_usage;
        // In choose_loop_limit a 0 would mean that no limit was given, and the test could be
        // fractured after all. INT32_MAX keeps the option in force, with a limit too high to
        // matter in practice.
        state->max_test_loop_count = n == 0 ? INT32_MAX : n;
        break;
    }
    case opt_quick:
        state->max_test_loop_count = 1;
        // Only a default: --test-delay is applied after this switch, so a delay given explicitly
        // wins, wherever it stands on the command line.
        state->test_delay = 0;
        break;
    }
    if (auto ms = ms_option(map, opt_test_delay))
        state->test_delay = *ms;
    // At most half of the time may be idle: 80 is cut to 50 with a warning.
    if (!int_option(map, opt_inject_idle, { "--inject-idle", nullptr, 0, 50, 10, 1 }, state->inject_idle))
        return exit_usage;
    return 0;
}

// Runs the second pass only if the first one succeeded, and returns 0 or the exit status. The map
// may go away here, because everything kept in opts and state is a copy or points outside the map.
int parse_command_line(ProgramOptions &opts, int argc, char **argv, ApplicationState *state)
{
    OptionMap map;
    int r = collect_options(map, argc, argv);
    if (r == 0)
        r = apply_options(map, state, opts, argv);
    return r;
}
