/*
 * Checks how a velmora command line becomes settings, from the first pass that files options in an
 * OptionMap to the filled ProgramOptions and ApplicationState. The parsing tests run the parser
 * through run_in_child, where a lambda writes the outcome as text into extra and returns the exit
 * status. The parent then compares status, captured output and that text, because the parsed
 * objects themselves stay in the child. For whole command lines the text is a name=value dump from
 * describe, which parse_fields turns back into a map. The first pass has its own compact notation
 * from describe_value.
 */
#include "child_capture.h"
#include "options.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string.h>

namespace {

// Start time given to the parser, in nanoseconds. It is not zero, so an end time counted from it
// differs from the value 0 that describe reports as unset. With -T 10s the end time is
// 11000000000, and describe gives (11000000000 - 1000000000) / 1000000 = 10000 milliseconds.
constexpr int64_t test_starttime = 1000000000;

// Building a std::string from a null pointer is undefined behaviour, so a null text is spelled out
// as (null). An empty text stays empty, which keeps the two apart in the dump.
std::string text_or_null(const char *s)
{
    return s ? s : "(null)";
}

// Writes a list as its size, a colon and the elements separated by bars. The size is needed to
// tell an empty list, "0:", from a list holding one empty string, "1:". For example, --disable= is
// expected to give disable=1:, while a list that was not filled gives 0:. The elements may be
// std::string or const char *, since both can be appended to a std::string.
template <typename List>
std::string join(const List &list)
{
    std::string s = std::to_string(list.size()) + ":";
    bool first = true;
    for (const auto &e : list) {
        if (!first)
            s += '|';
        s += e;
        first = false;
    }
    return s;
}

// Every field the parse can touch, as name=value lines.
std::string describe(const ProgramOptions &o, const ApplicationState &st)
{
    std::ostringstream d;
    // Writes one line of the dump for whatever type it is handed. Many calls convert to int first,
    // because a scoped enum cannot be streamed and an 8-bit integer would come out as a character.
    // The names are the keys used in the expected fields of the tests, so renaming one here means
    // changing those strings too.
    auto f = [&](const char *name, auto value) { d << name << '=' << value << '\n'; };
    f("action", int(o.action));
    f("list_mode", int(o.list_mode));
    f("list_group", o.list_group);
    f("seed", text_or_null(o.seed));
    f("slice", o.max_cores_per_slice);
    f("threads", o.requested_threads);
    // The prefix records which member of the ratio is in use: d for a thread delta, f for a
    // fraction. std::to_string prints a floating-point number with six decimals, so 50% reads
    // f0.500000, and a delta of -7 reads d-7.
    if (o.thread_ratio.kind == ThreadRatio::Delta)
        f("ratio", "d" + std::to_string(o.thread_ratio.delta));
    else
        f("ratio", "f" + std::to_string(o.thread_ratio.fraction));
    f("fatal_errors", int(o.fatal_errors));
    f("on_hang", text_or_null(o.on_hang));
    f("on_crash", text_or_null(o.on_crash));
    f("cpuset", join(o.cpuset_args));
    f("ulog", join(o.ulog_args));
    f("enable", join(o.enabled_tests));
    f("disable", join(o.disabled_tests));
    f("list_file", text_or_null(o.test_list_file));
    f("ignore_unknown", int(o.selection_flags.ignore_unknown_tests));
    f("randomize", int(o.selection_flags.test_list_randomize));
    f("builtin", text_or_null(o.builtin_test_list));
    const SharedSettings &s = o.shared;
    f("verbosity", int(s.verbosity));
    f("reschedule", int(s.reschedule_mode));
    f("random_control", s.random_control);
    f("max_messages", s.max_messages);
    f("max_logdata", s.max_logdata);
    f("format", int(s.output_format));
    f("indent", int(s.output_yaml_indent));
    f("knobs_given", int(s.test_knobs_given));
    f("ud", int(s.ud_on_failure));
    f("strict", int(s.strict_runtime));
    f("sync", int(s.sync_thread_start));
    f("quality", st.requested_quality);
    f("optional", int(st.include_optional));
    f("test_time", st.test_time);
    f("timeout", st.timeout);
    f("timeout_kill", st.timeout_kill);
    f("delay", st.test_delay);
    // The two special values must be sorted out before the subtraction. An unset end time of 0
    // would otherwise be reported as (0 - 1000000000) / 1000000 = -1000, and INT64_MAX as a huge
    // number of milliseconds instead of max.
    if (st.endtime == INT64_MAX)
        f("end", "max");
    else if (st.endtime == 0)
        f("end", "unset");
    else
        f("end", (st.endtime - st.starttime) / 1000000);
    f("service", int(st.service_background_scan));
    f("wrapper", join(st.wrapper_argv));
    f("fork", int(st.fork_mode));
    f("cpus", st.cpu_count);
    f("max_tests", st.max_test_count);
    f("loops", st.max_test_loop_count);
    f("retest", st.retest_count);
    f("total_retest", st.total_retest_count);
    f("temp", st.thermal_throttle_temp);
    f("idle", st.inject_idle);
    f("log", st.output_log);
    f("syslog", text_or_null(st.syslog_ident));
    f("fatal_skips", int(st.fatal_skips));
    f("ignore_mce", int(st.ignore_mce_errors));
    f("ignore_os", int(st.ignore_os_errors));
    f("force_time", int(st.force_test_time));
    f("vary", int(st.vary_frequency));
    f("vary_uncore", int(st.vary_uncore_frequency));
    return d.str();
}

// Splits text into items at sep and each item into name and value. It reads both the
// newline-separated dump of a child and the space-separated expectations of a test case, so an
// expected value in a test case cannot contain a space. If a name occurs twice, the last value is
// kept.
std::map<std::string, std::string> parse_fields(const std::string &text, char sep)
{
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, sep)) {
        // Two separators in a row yield an empty item, which would otherwise become an entry with
        // an empty name.
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        // Only the first equals sign splits, so a value may contain more of them. An item without
        // one becomes a name with an empty value: find returns npos, and substr(0, npos) is the
        // whole item.
        m[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
    return m;
}

// The pointers lead into the buffers of args, so args must outlive the result and its strings must
// not be changed or moved while the result is in use. The parameter is a non-const reference
// because argv needs writable characters.
std::vector<char *> make_argv(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // By C convention argv[argc] is null. The callers pass args.size() as argc, so this extra
    // entry is not counted.
    argv.push_back(nullptr);
    return argv;
}

// Runs the complete parse for args, which come without the program name. The vector is taken by
// value, so putting the name in front does not change the caller's list. The cpus value becomes
// the processor count the parser sees, and the expected limits depend on it: with 8, -n accepts 1
// to 8.
ChildResult parse_in_child(std::vector<std::string> args, int cpus = 8)
{
    args.insert(args.begin(), "velmora");
    return run_in_child([&](std::string &extra) {
        std::vector<char *> argv = make_argv(args);
        ApplicationState st;
        st.cpu_count = cpus;
        st.starttime = test_starttime;
        ProgramOptions opts;
        int r = parse_command_line(opts, int(args.size()), argv.data(), &st);
        // The dump is made whether the parse succeeded or not, so a test can also look at the
        // settings reached before a refusal. With --reschedule=bad -n 0, for instance, threads=1
        // is expected next to status 64. If the call above does not return, extra stays empty and
        // looking up a field in it fails.
        extra = describe(opts, st);
        return r;
    });
}

// One command line and what it must lead to. In the tests below, accepted command lines expect
// status 0 and refused ones 64. Only the names listed in fields are compared, so an empty string
// there checks none of the settings.
struct ParseCase {
    std::vector<std::string> args;
    int status;
    const char *err;            // exact standard error
    const char *fields;         // space-separated name=value that must match
    const char *out = "";       // exact standard output; null: not checked
};

// Expected on standard output, not standard error: rows that use it put it in out, while the
// message about the bad option is expected in the error text.
const char try_line[] = "Try 'velmora --help' for more information.\n";
// The 8 in this text is the default processor count of parse_in_child, so the two must change
// together. It is also the reason why a delta of -7 is accepted and -8 refused.
const char ratio_msg[] = "Value must be a fraction (0.0-1.0 or 0%-100%) or a signed delta (-N threads). For signed "
                         "deltas, N must be less than the number of visible devices (8).\n";
// The last seven elements of the wrapper list as join writes them. Together with the program and
// one option they make up the nine in the expected "9:" prefix.
const char quor_tail[] = "|-odebugtrace|quor-debugtrace.@@.out|-start_ssc_mark|153|-stop_ssc_mark|145|--";
const char max_messages_expl[] =
    "velmora: value is maximum number of messages (per thread) to log in each test (0 is unlimited)\n";
const char max_logdata_expl[] =
    "velmora: value is maximum number of bytes of test's data to log per thread (0 is unlimited))\n";
const char temp_expl[] = "velmora: value is value should be specified in thousandths of degrees Celsius (for example, "
                         "85000 is 85 degrees Celsius), or \"disable\" to disable monitoring\n";

// Joins literals with the named message arrays above. The compiler merges neighbouring string
// literals only, so an array such as ratio_msg has to be appended at run time.
std::string cat(std::initializer_list<std::string> parts)
{
    std::string s;
    for (const std::string &p : parts)
        s += p;
    return s;
}

// Runs one case and compares the results. The expected error is the parameter err, not c.err, and
// likewise for out. This lets a table row pair its case with a std::string built by cat, which
// lives as long as the row does.
void check_case(const ParseCase &c, const char *err, const char *out)
{
    std::string label;
    for (const std::string &a : c.args)
        label += " " + a;
    // Many rows share a single test, so each failure below needs the command line printed with it
    // to show which row it belongs to.
    SCOPED_TRACE("args:" + label);
    ChildResult r = parse_in_child(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, err);
    if (out) {
        EXPECT_EQ(r.out, out);
    }
    auto got = parse_fields(r.extra, '\n');
    for (auto &[k, v] : parse_fields(c.fields, ' ')) {
        // The presence check has to come before the lookup, because got[k] would create a missing
        // entry with an empty value, and an expectation such as log= would then pass without a
        // dump. A failed ASSERT_TRUE leaves only this function, so the remaining rows of a table
        // still run.
        ASSERT_TRUE(got.count(k)) << "field " << k << " missing (did the child exit early?)";
        EXPECT_EQ(got[k], v) << "field " << k;
    }
}

// Pins the settings of an empty command line. Some defaults lie outside what the matching option
// accepts: total_retest starts at -2, while --total-retest-on-failure refuses anything below -1.
// Such a value therefore cannot come from that option. Likewise end=unset differs from end=max,
// which -T forever produces.
TEST(CommandLine, Defaults)
{
    check_case({ {}, 0, "",
                 "action=5 verbosity=-1 quality=2 format=3 indent=0 max_messages=5 max_logdata=128 reschedule=-1 "
                 "random_control=0 fork=1 loops=0 delay=5 timeout_kill=20000 end=unset temp=-1 retest=10 "
                 "total_retest=-2 max_tests=2147483647 threads=-1 slice=0 ratio=f1.000000 knobs_given=0 "
                 "log= syslog=(null) seed=(null) enable=0: cpus=8" }, "", "");
}

// Many rows come in swapped pairs to pin down where the order on the command line counts. The last
// of --service and -T 10s decides: end=max with service=1, or end=10000 with service=0. By
// contrast, --quick and --test-delay=7 give a delay of 7 either way round, since --quick brings
// the delay to 0 only when no delay was given, and -q with -v gives verbosity 0 in both orders.
TEST(CommandLine, Table)
{
    // A number out of range is either pulled to the nearest limit with a warning and status 0, as
    // 5 becomes 2 here, or refused with an error and status 64, as with --max-test-loop-count=-1.
    // The rows with 3000000000 make sure that the limit is applied before the number is narrowed
    // to 32 bits. Narrowed first, it would wrap to -1294967296 and end at -1 instead of 2.
    const std::string quality5 = "velmora: warning: value out of range for option '--quality': 5 (minimum is -1, maximum 2)\n";
    // Each row is a ParseCase followed by the exact standard error, and the case's own err is null
    // or empty. Some rows depend on when a value is read. The first pass already converts -t, so
    // -t 5x is refused even if -t 5s follows. It keeps -T as plain text, so -T 5x does no harm
    // when --1sec comes later and replaces it.
    std::vector<std::pair<ParseCase, std::string>> cases = {
        // verbosity
        { { { "-q", "-v" }, 0, "", "verbosity=0" }, "" },
        { { { "-v", "-q" }, 0, "", "verbosity=0" }, "" },
        { { { "-vv" }, 0, "", "verbosity=2" }, "" },
        { { { "--verb" }, 0, "", "verbosity=1" }, "" },
        // quality
        { { { "--quality=5" }, 0, nullptr, "quality=2" }, quality5 },
        { { { "--quality=x", "-h" }, 64, nullptr, "action=5" },
          "velmora: invalid argument for option '--quality': x\n" },
        { { { "--quality=3000000000" }, 0, nullptr, "quality=2" },
          "velmora: warning: value out of range for option '--quality': 3000000000 (minimum is -1, maximum 2)\n" },
        { { { "--quality=-3000000000" }, 0, nullptr, "quality=-1" },
          "velmora: warning: value out of range for option '--quality': -3000000000 (minimum is -1, maximum 2)\n" },
        { { { "--alpha" }, 0, "", "quality=-1" }, "" },
        { { { "--alpha", "--quality=1" }, 0, "", "quality=1" }, "" },
        { { { "--quality=1", "--beta" }, 0, "", "quality=0" }, "" },
        // actions: everything after the action step is left alone
        { { { "-h", "--reschedule=bad" }, 0, "", "action=4 reschedule=-1", nullptr }, "" },
        { { { "-l", "-e", "x" }, 0, "", "action=0 list_mode=0 enable=0:" }, "" },
        { { { "-v", "--cpuset=0", "--deviceset=2", "--include-optional", "-l", "-F" }, 0, "",
            "action=0 verbosity=1 cpuset=2:0|2 optional=1 fatal_errors=0" }, "" },
        { { { "--list-test-ids" }, 0, "", "action=0 list_mode=1" }, "" },
        { { { "--list-tests" }, 0, "", "action=0 list_mode=2" }, "" },
        { { { "--list-groups" }, 0, "", "action=0 list_mode=3" }, "" },
        { { { "--list-group-members=@g" }, 0, "", "action=1 list_group=@g" }, "" },
        { { { "--dump-device-info" }, 0, "", "action=2" }, "" },
        { { { "--dump" }, 0, "", "action=2" }, "" },
        { { { "-h", "--version" }, 0, "", "action=3" }, "" },
        { { { "--version", "-l" }, 0, "", "action=0" }, "" },
        // -n
        { { { "-n", "0" }, 0, nullptr, "threads=1" },
          "velmora: warning: value out of range for option '-n / --threads': 0 (minimum is 1, maximum 8)\n" },
        { { { "-n", "999" }, 0, nullptr, "threads=8" },
          "velmora: warning: value out of range for option '-n / --threads': 999 (minimum is 1, maximum 8)\n" },
        { { { "--threads=4" }, 0, "", "threads=4" }, "" },
        { { { "-n", "x" }, 64, nullptr, "" }, "velmora: invalid argument for option '-n / --threads': x\n" },
        // message and data limits
        { { { "--max-messages=0" }, 0, "", "max_messages=2147483647" }, "" },
        { { { "--max-messages=10" }, 0, "", "max_messages=10" }, "" },
        { { { "--max-messages=-7" }, 0, nullptr, "max_messages=2147483647" },
          cat({ "velmora: warning: value out of range for option '--max-messages': -7 (minimum is -1, maximum "
                "2147483647)\n", max_messages_expl }) },
        { { { "--max-messages=" }, 64, nullptr, "" },
          cat({ "velmora: invalid argument for option '--max-messages': \n", max_messages_expl }) },
        { { { "--max-logdata=0x100" }, 0, "", "max_logdata=256" }, "" },
        { { { "--max-logdata=010" }, 0, "", "max_logdata=8" }, "" },
        { { { "--max-logdata=0" }, 0, "", "max_logdata=4294967295" }, "" },
        { { { "--max-logdata=-5" }, 0, nullptr, "max_logdata=4294967295" },
          cat({ "velmora: warning: value out of range for option '--max-logdata': -5 (minimum is 0, maximum "
                "4294967295)\n", max_logdata_expl }) },
        { { { "--max-logdata=12k" }, 64, nullptr, "" },
          cat({ "velmora: invalid argument for option '--max-logdata': 12k\n", max_logdata_expl }) },
        // output format
        { { { "-Y161" }, 64, nullptr, "" },
          "velmora: error: value out of range for option '-Y / --yaml': 161 (minimum is 0, maximum 160)\n" },
        { { { "-Y", "-Y4" }, 0, "", "format=3 indent=4" }, "" },
        { { { "--yaml=4", "-Y" }, 0, "", "format=3 indent=4" }, "" },
        { { { "-Y4", "--output-format=tap" }, 0, "", "format=1 indent=0" }, "" },
        { { { "--output-format=key-value" }, 0, "", "format=2" }, "" },
        { { { "--output-format=tap", "-Y" }, 0, "", "format=3" }, "" },
        { { { "--output-format=xml" }, 64, nullptr, "" }, "velmora: unknown output format: xml\n" },
        // thread ratio
        { { { "--thread-ratio=50%" }, 0, "", "ratio=f0.500000" }, "" },
        { { { "--thread-ratio=1" }, 0, "", "ratio=f1.000000" }, "" },
        { { { "--thread-ratio=-7" }, 0, "", "ratio=d-7" }, "" },
        { { { "--thread-ratio=0" }, 64, nullptr, "" }, cat({ "velmora: invalid value for --thread-ratio: 0\n", ratio_msg }) },
        { { { "--thread-ratio=-0" }, 64, nullptr, "" }, cat({ "velmora: invalid value for --thread-ratio: -0\n", ratio_msg }) },
        { { { "--thread-ratio=150%" }, 64, nullptr, "" },
          cat({ "velmora: invalid value for --thread-ratio: 150%\n", ratio_msg }) },
        { { { "--thread-ratio=0.5x" }, 64, nullptr, "" },
          cat({ "velmora: invalid value for --thread-ratio: 0.5x\n", ratio_msg }) },
        { { { "--thread-ratio=-8" }, 64, nullptr, "" }, cat({ "velmora: invalid value for --thread-ratio: -8\n", ratio_msg }) },
        { { { "--thread-ratio=" }, 64, nullptr, "" }, cat({ "velmora: invalid value for --thread-ratio: \n", ratio_msg }) },
        // random control
        { { { "--random-control=fixed-seed,uniform-thread-seed" }, 0, "", "random_control=3" }, "" },
        { { { "--random-control=fixed-seed," }, 0, "", "random_control=2" }, "" },
        { { { "--random-control=uniform-fixed-seed" }, 0, "", "random_control=3" }, "" },
        { { { "--random-control=" }, 0, "", "random_control=0" }, "" },
        { { { "--random-control=,fixed-seed" }, 64, nullptr, "" }, "velmora: unknown --random-control value: ''\n" },
        { { { "--random-control=fixed-seed,,uniform-thread-seed" }, 64, nullptr, "" },
          "velmora: unknown --random-control value: ''\n" },
        { { { "--random-control=fixed-seed,bogus" }, 64, nullptr, "" },
          "velmora: unknown --random-control value: 'bogus'\n" },
        // total run time
        { { { "--service", "-T", "10s" }, 0, "", "end=10000 service=0" }, "" },
        { { { "-T", "10s", "--service" }, 0, "", "end=max service=1" }, "" },
        { { { "-T", "forever" }, 0, "", "end=max service=0" }, "" },
        { { { "--1sec" }, 0, "", "end=1000" }, "" },
        { { { "--30sec" }, 0, "", "end=30000" }, "" },
        { { { "--2min" }, 0, "", "end=120000" }, "" },
        { { { "--5min", "-T", "7" }, 0, "", "end=7" }, "" },
        { { { "-T", "5x" }, 64, nullptr, "" }, "velmora: invalid time \"5x\": unknown time unit\n" },
        { { { "-T", "5x", "--1sec" }, 0, "", "end=1000" }, "" },
        // loop count and delay
        { { { "--quick", "--test-delay=7" }, 0, "", "loops=1 delay=7" }, "" },
        { { { "--test-delay=7", "--quick" }, 0, "", "loops=1 delay=7" }, "" },
        { { { "--quick" }, 0, "", "loops=1 delay=0" }, "" },
        { { { "--max-test-loop-count=0" }, 0, "", "loops=2147483647" }, "" },
        { { { "--quick", "--max-test-loop-count=5" }, 0, "", "loops=5 delay=5" }, "" },
        { { { "--max-test-loop-count=-1" }, 64, nullptr, "" },
          "velmora: error: value out of range for option '--max-test-loop-count': -1 (minimum is 0, maximum "
          "2147483647)\n" },
        // wrappers and fork mode
        { { { "--wrapper-script=x", "--wrapper-executable=y" }, 64, nullptr, "" },
          "velmora: --wrapper-script is incompatible with other executable wrapper options\n" },
        { { { "--quor-trace=-q", "--wrapper-script=x" }, 64, nullptr, "" },
          "velmora: --wrapper-script is incompatible with other executable wrapper options\n" },
        { { { "--quor-trace=-q", "--wrapper-executable=x" }, 64, nullptr, "" },
          "velmora: --wrapper-executable is incompatible with other executable wrapper options\n" },
        { { { "-f", "no", "--wrapper-script=s" }, 0, nullptr, "fork=2 wrapper=3:/bin/sh|-c|s" },
          "--fork-mode=no is incompatible with executable wrappers; using -fexec\n" },
        { { { "--wrapper-script=s" }, 0, "", "fork=2" }, "" },
        { { { "-fexec", "--wrapper-executable=a", "--wrapper-executable=b" }, 0, "", "fork=2 wrapper=2:a|b" }, "" },
        { { { "-f", "bad" }, 64, nullptr, "" }, "unknown value to -f\n" },
        { { { "-f", "no" }, 0, "", "fork=0" }, "" },
        { { { "--fork-mode=no-fork" }, 0, "", "fork=0" }, "" },
        { { { "-f", "yes" }, 0, "", "fork=1" }, "" },
        { { { "-f", "each-test" }, 0, "", "fork=1" }, "" },
        { { { "-f", "exec" }, 0, "", "fork=2" }, "" },
        { { { "--quor-trace=-v" }, 0, "", "" }, "" },
        { { { "--quor-trace=/x/quor64", "--quor-trace=-v" }, 0, "", "" }, "" },
        { { { "--quor-trace=-v", "-n", "4" }, 0, "", "cpus=8 threads=4 loops=1 fork=2" }, "" },
        { { { "--quor-trace=-v", "--max-test-loop-count=3" }, 0, "", "loops=3" }, "" },
        // test lists
        { { { "-e", "a,b", "-e", "c" }, 0, "", "enable=3:a|b|c" }, "" },
        { { { "--disable=" }, 0, "", "disable=1:" }, "" },
        { { { "--disable=a,,b", "--disable=c," }, 0, "", "disable=5:a||b|c|" }, "" },
        // temperature
        { { { "--temperature-threshold=disable" }, 0, "", "temp=-1" }, "" },
        { { { "--temperature-threshold=85000" }, 0, "", "temp=85000" }, "" },
        { { { "--temperature-threshold=90C" }, 64, nullptr, "" },
          cat({ "velmora: invalid argument for option '--temperature-threshold': 90C\n", temp_expl }) },
        { { { "--temperature-threshold=200000" }, 0, nullptr, "temp=160000" },
          cat({ "velmora: warning: value out of range for option '--temperature-threshold': 200000 (minimum is 0, "
                "maximum 160000)\n", temp_expl }) },
        // knobs
        { { { "-O", "zstd.level=5", "--test-option=x=1" }, 0, "", "knobs_given=1" }, "" },
        { { { "-O", "a=b=c" }, 64, nullptr, "" },
          "velmora: Malformed test knob: \"a=b=c\" (should be in the form KNOB=VALUE)\n" },
        { { { "-O", "ok=1", "-O", "a=" }, 64, nullptr, "" },
          "velmora: Malformed test knob: \"a=\" (should be in the form KNOB=VALUE)\n" },
        { { { "-O", "=b" }, 64, nullptr, "" }, "velmora: Malformed test knob: \"=b\" (should be in the form KNOB=VALUE)\n" },
        // first-pass refusals
        { { { "--triage", "--schedule-by=x", "--triage" }, 0, nullptr, "action=5" },
          "velmora: option 'triage' is ignored and will be removed in a future version.\n"
          "velmora: option 'schedule-by' is ignored and will be removed in a future version.\n"
          "velmora: option 'triage' is ignored and will be removed in a future version.\n" },
        { { { "--use-builtin-test-list" }, 64, nullptr, "" },
          "velmora: --use-builtin-test-list specified but this build does not have a built-in test list.\n" },
        { { { "--use-builtin-test-list=x", "-h" }, 64, nullptr, "" },
          "velmora: --use-builtin-test-list specified but this build does not have a built-in test list.\n" },
        { { { "--bogus" }, 64, nullptr, "", try_line }, "velmora: unrecognized option '--bogus'\n" },
        { { { "-X" }, 64, nullptr, "", try_line }, "velmora: invalid option -- 'X'\n" },
        { { { "-e" }, 64, nullptr, "", try_line }, "velmora: option requires an argument -- 'e'\n" },
        { { { "-v", "foo" }, 64, nullptr, "", try_line }, "velmora: positional arguments are not supported\n" },
        { { { "-Y", "4" }, 64, nullptr, "", try_line }, "velmora: positional arguments are not supported\n" },
        { { { "-t", "5x", "-t", "5s" }, 64, nullptr, "" }, "velmora: invalid time \"5x\": unknown time unit\n" },
        // flags and texts
        { { { "-F", "--fatal-skips", "--ignore-mce-errors", "--ignore-timeout", "--ignore-unknown-tests",
              "--test-list-randomize", "--force-test-time", "--vary-frequency", "--vary-uncore-frequency",
              "--strict-runtime", "--sync-thread-start", "--ud-on-failure" }, 0, "",
            "fatal_errors=1 fatal_skips=1 ignore_mce=1 ignore_os=1 ignore_unknown=1 randomize=1 force_time=1 vary=1 "
            "vary_uncore=1 strict=1 sync=1 ud=1" }, "" },
        { { { "-v" }, 0, "",
            "fatal_errors=0 fatal_skips=0 ignore_mce=0 ignore_os=0 ignore_unknown=0 randomize=0 force_time=0 vary=0 "
            "vary_uncore=0 strict=0 sync=0 ud=0 optional=0 service=0" }, "" },
        { { { "--ignore-os-error" }, 0, "", "ignore_os=1" }, "" },
        { { { "-s", "LCG:1234", "--on-crash=backtrace", "--on-hang=kill", "--test-list-file=f", "-o", "a", "-o", "b",
              "--syslog", "--ulog=x", "--ulog=y" }, 0, "",
            "seed=LCG:1234 on_crash=backtrace on_hang=kill list_file=f log=b syslog=velmora ulog=2:x|y builtin=(null)" },
          "" },
        // durations
        { { { "-t", "2s", "--timeout=1m", "--timeout-kill=500", "--test-delay=0" }, 0, "",
            "test_time=2000 timeout=60000 timeout_kill=500 delay=0" }, "" },
        { { { "-t", "5s", "--time", "3s" }, 0, "", "test_time=3000" }, "" },
        { { { "--test-time=-5" }, 0, "", "test_time=-5" }, "" },
        // slicing, retests, counts
        { { { "--max-cores-per-slice=4" }, 0, "", "slice=4" }, "" },
        { { { "--max-cores-per-slice=4", "--no-slicing" }, 0, "", "slice=-1" }, "" },
        { { { "--no-slicing", "--max-cores-per-slice=4" }, 0, "", "slice=4" }, "" },
        { { { "--max-cores-per-slice=-2" }, 64, nullptr, "" },
          "velmora: error: value out of range for option '--max-cores-per-slice': -2 (minimum is -1, maximum "
          "2147483647)\n" },
        { { { "--retest-on-failure=200" }, 0, nullptr, "retest=128" },
          "velmora: warning: value out of range for option '--retest-on-failure': 200 (minimum is 0, maximum 128)\n" },
        { { { "--retest-on-failure=0", "--total-retest-on-failure=-1" }, 0, "", "retest=0 total_retest=-1" }, "" },
        { { { "--total-retest-on-failure=-2" }, 64, nullptr, "" },
          "velmora: error: value out of range for option '--total-retest-on-failure': -2 (minimum is -1, maximum "
          "2147483647)\n" },
        { { { "--max-test-count=0" }, 0, "", "max_tests=0" }, "" },
        { { { "--inject-idle=60" }, 0, nullptr, "idle=50" },
          "velmora: warning: value out of range for option '--inject-idle': 60 (minimum is 0, maximum 50)\n" },
        { { { "--inject-idle= 12" }, 0, "", "idle=12" }, "" },
        // reschedule
        { { { "--reschedule=barrier" }, 0, "", "reschedule=2",
            "# WARNING: --reschedule=barrier is an experimental feature and may not work as expected\n" }, "" },
        { { { "--reschedule=random" }, 0, "", "reschedule=3",
            "# WARNING: --reschedule=random is an experimental feature and may not work as expected\n" }, "" },
        { { { "--reschedule=none" }, 0, "", "reschedule=0" }, "" },
        { { { "--reschedule=queue" }, 0, "", "reschedule=1" }, "" },
        { { { "--reschedule=bad" }, 64, nullptr, "" }, "velmora: unknown reschedule mode: bad\n" },
        // order of the checks, whatever the order on the command line
        { { { "--reschedule=bad", "-n", "0" }, 64, nullptr, "threads=1" },
          "velmora: warning: value out of range for option '-n / --threads': 0 (minimum is 1, maximum 8)\n"
          "velmora: unknown reschedule mode: bad\n" },
        { { { "--reschedule=bad", "-f", "bad" }, 64, nullptr, "" }, "unknown value to -f\n" },
        { { { "--inject-idle=x", "--quality=x" }, 64, nullptr, "" },
          "velmora: invalid argument for option '--quality': x\n" },
        { { { "--max-messages=-7", "-Y161", "--reschedule=barrier" }, 64, nullptr, "",
            "# WARNING: --reschedule=barrier is an experimental feature and may not work as expected\n" },
          "velmora: error: value out of range for option '-Y / --yaml': 161 (minimum is 0, maximum 160)\n" },
        { { { "-O", "a=b=c", "--random-control=bogus" }, 64, nullptr, "" },
          "velmora: unknown --random-control value: 'bogus'\n" },
    };
    // The rows on the order of checks fix the sequence in which settings are examined, because the
    // first refusal ends the parse. Given --max-messages=-7 -Y161 --reschedule=barrier, the
    // reschedule warning appears, then the -Y error, and nothing about --max-messages. So
    // reschedule is examined before -Y, and -Y before the message limit. Moving a check in the
    // parser changes which message a user sees and breaks these rows.
    for (auto &[c, err] : cases)
        check_case(c, err.c_str(), c.out);
}

// Used without -n or a loop count, --quor-trace also sets one processor, one loop and fork mode 2.
// The rows in the table cover the opposite case: with -n 4 the processor count stays 8, and
// --max-test-loop-count=3 keeps three loops.
TEST(CommandLine, QuorTraceWrapper)
{
    ChildResult r = parse_in_child({ "--quor-trace=-v" });
    auto got = parse_fields(r.extra, '\n');
    // Looking up a missing name yields an empty string, which cannot equal any of the values
    // expected here, so no separate presence check is needed.
    EXPECT_EQ(got["wrapper"], std::string("9:quor64|-v") + quor_tail);
    EXPECT_EQ(got["cpus"], "1");
    EXPECT_EQ(got["loops"], "1");
    EXPECT_EQ(got["fork"], "2");

    r = parse_in_child({ "--quor-trace=/x/quor64", "--quor-trace=-v" });
    got = parse_fields(r.extra, '\n');
    // The value /x/quor64 takes the place of the default program and is not added as an argument,
    // so the list still has nine elements.
    EXPECT_EQ(got["wrapper"], std::string("9:/x/quor64|-v") + quor_tail);
}

// The count of -v must stop at 127, the largest signed 8-bit value. Stored in such a type without
// a limit, 200 would wrap to -56 and turn the most verbose request into a negative level.
TEST(CommandLine, VerboseCountSaturates)
{
    std::vector<std::string> args(200, "-v");
    ChildResult r = parse_in_child(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(parse_fields(r.extra, '\n')["verbosity"], "127");
}

TEST(CommandLine, HelpText)
{
    ChildResult r = parse_in_child({ "-h" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // help_text is a printf format that takes the program name. Replacing a two-character %s by
    // the seven letters of velmora adds five characters, so 16 more bytes leave room for that and
    // for the terminating null.
    std::string expected(strlen(help_text) + 16, '\0');
    // snprintf returns the length without the terminating null. Cutting the string to that length
    // removes the unused null characters, which would otherwise count in the comparison and make
    // it fail.
    expected.resize(size_t(snprintf(expected.data(), expected.size(), help_text, "velmora")));
    EXPECT_EQ(r.out, expected);

    // 107 lines: two opening lines, the entries, the closing line
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // This has to be an ASSERT, because the fixed indexes up to 106 below would read past the end
    // of a shorter list.
    ASSERT_EQ(lines.size(), 107u);
    EXPECT_EQ(lines[0], "velmora [options]");
    EXPECT_EQ(lines[1], "Common command-line options are:");
    EXPECT_EQ(lines[106], "For more options and information, please see the User Reference Guide.");
    EXPECT_EQ(lines[105], "     Use YAML for logging.");
    EXPECT_EQ(lines[104], "  -Y, --yaml");
    for (size_t i = 2; i < 106; ++i)
        EXPECT_TRUE(lines[i].starts_with(" -") || lines[i].starts_with(" --") || lines[i].starts_with("     ") ||
                    lines[i] == "  -Y, --yaml") << lines[i];
    // These options are accepted by the parser but must stay out of the help. The search is for a
    // substring, so --timeout also rules out --timeout-kill.
    for (const char *undocumented : { "--fork-mode", "--quality", "--thread-ratio", "--test-option", "--timeout",
                                      "--wrapper-script", "--service", "--test-time", "--triage" })
        EXPECT_EQ(r.out.find(undocumented), std::string::npos) << undocumented;
}

// In getopt notation one colon means a required argument and two mean an optional one that must be
// attached. Hence -Y4 sets an indent, while in -Y 4 the 4 is a separate positional argument and is
// refused, as the table expects.
TEST(CommandLine, ShortOptionString)
{
    EXPECT_STREQ(short_options_string(), "e:Ff:hlo:qs:t:O:n:t:T:vY::");
}

// The first pass alone: what is filed under which code.
std::string describe_value(const OptionMap &map, int code)
{
    // Uses find rather than operator[], which would add the missing code and so change the map
    // size that FirstPass reports afterwards.
    auto it = map.find(code);
    if (it == map.end())
        return "-";
    const OptionValue &v = it->second;
    if (std::holds_alternative<OptionFlag>(v))
        return "flag";
    if (auto i = std::get_if<int32_t>(&v))
        return "i" + std::to_string(*i);
    if (auto t = std::get_if<const char *>(&v))
        return *t ? std::string("t:") + *t : "t:null";
    if (auto l = std::get_if<std::vector<const char *>>(&v))
        return "l" + join(*l);
    // Reached for whatever the tests above did not match. std::get throws if the value is not
    // OptionMilliseconds, so a new alternative in OptionValue needs its own branch before this
    // line.
    return "ms" + std::to_string(std::get<OptionMilliseconds>(v).ms);
}

// Covers collect_options alone, before any setting is derived. A plain option is filed under its
// own code. Options that compete also record the latest one under a shared group code: -Y4
// followed by -Y leaves the text 4 under 'Y' and 89, the character code of Y, under
// group_output_format. That is why a bare -Y does not lose an indent given earlier.
TEST(CommandLine, FirstPass)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<int> codes;
        std::string expected;       // describe_value of each code, then the map size
    };
    // Some rows show options meeting in one entry. --alpha is stored as -1 under opt_quality, so a
    // later --quality simply replaces it, and --ignore-timeout shares the entry of
    // --ignore-os-errors. --cpuset collects its values in a list, while -o keeps just the last.
    // Ignored options such as --triage leave no entry, hence size=0.
    const std::vector<Case> cases = {
        { {}, {}, "size=0" },
        { { "-vvv" }, { 'v' }, "i3 size=1" },
        { { "-q", "-v" }, { 'q', 'v' }, "flag i1 size=2" },
        { { "--cpuset=0", "--cpuset=2" }, { opt_cpuset }, "l2:0|2 size=1" },
        { { "-o", "a", "-o", "b" }, { 'o' }, "t:b size=1" },
        { { "-Y4", "-Y" }, { 'Y', group_output_format }, "t:4 i89 size=2" },
        { { "-Y" }, { 'Y' }, "t:null size=2" },
        { { "-Y4", "--output-format=tap" }, { 'Y', group_output_format }, "t:4 i" + std::to_string(opt_output_format) + " size=3" },
        { { "--alpha" }, { opt_quality }, "i-1 size=1" },
        { { "--triage", "--no-triage" }, {}, "size=0" },
        { { "-t", "2s", "--test-delay=3" }, { 't', opt_test_delay }, "ms2000 ms3 size=2" },
        { { "-T", "bad" }, { 'T', group_total_time }, "t:bad i84 size=2" },
        { { "--dump-device-info", "--dump-cpu-info" }, { opt_dump_cpu_info }, "flag size=2" },
        { { "--ignore-timeout", "--ignore-os-errors" }, { opt_ignore_os_errors }, "flag size=1" },
    };
    for (const Case &c : cases) {
        // A copy is needed because c is const, while make_argv wants strings it can point into
        // with writable pointers. It is declared outside the lambda, so it outlives the argv built
        // there.
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "velmora");
        ChildResult r = run_in_child([&](std::string &extra) {
            std::vector<char *> argv = make_argv(args);
            OptionMap map;
            int rc = collect_options(map, int(args.size()), argv.data());
            for (int code : c.codes)
                extra += describe_value(map, code) + " ";
            // The size exposes entries that the row does not name. For -Y alone only 'Y' is
            // described, but size=2 shows that the group entry was filed as well.
            extra += "size=" + std::to_string(map.size());
            return rc;
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.extra, c.expected) << c.args.size();
    }
}

TEST(CommandLine, SplitTestLists)
{
    using V = std::vector<std::string>;
    // The parentheses around V{...} keep the preprocessor from taking the commas inside the braces
    // as separators of macro arguments.
    EXPECT_EQ(split_test_lists({ "a,b", "c" }), (V{ "a", "b", "c" }));
    EXPECT_EQ(split_test_lists({ "a,,b" }), (V{ "a", "", "b" }));
    // A trailing comma produces a final empty name, and nothing is dropped. This is why
    // --disable=a,,b with --disable=c, gives five entries in the table. The list of
    // --random-control behaves differently: it accepts a trailing comma and refuses an empty item
    // elsewhere.
    EXPECT_EQ(split_test_lists({ "a," }), (V{ "a", "" }));
    // An empty text still counts as one empty name, while an empty list, as in the next check,
    // gives no names at all.
    EXPECT_EQ(split_test_lists({ "" }), (V{ "" }));
    EXPECT_EQ(split_test_lists({}), V{});
}

} // namespace
