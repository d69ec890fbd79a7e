/*
 * Builds the texts that describe a run and its machine, and prints the YAML header from them.
 * print_yaml_header fixes the order of the sections, and its helpers read the CPU table and slice
 * plans held by app, so both must be filled in beforehand. logging_print_header takes the other
 * route: it renders the command line and leaves the layout to the active log format. Text from
 * outside is quoted or escaped before it is placed in a line.
 */
#include "logging/run_header.h"
#include "logging/output.h"
#include "logging/log_format.h"
#include "logging/text_format.h"
#include "app_state.h"
#include "platform/platform.h"
#include "platform/topology.h"
#include "time_values.h"

#include <gnu/libc-version.h>
#include <map>
#include <string.h>
#include <sys/utsname.h>

static bool has_control_byte(std::string_view arg)
{
    for (char c : arg) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and
        // pass for control bytes. A tab is let through because ordinary single quotes can hold it.
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f)
            return true;
    }
    return false;
}

// A word with a line feed or another control byte would end the header
// line (and the YAML document, or add a TAP line): the shell's $'...'
// form keeps it on one line and still pastes back into a shell.
static void append_escaped_word(std::string &out, std::string_view arg)
{
    out += "$'";
    for (char c : arg) {
        unsigned char u = static_cast<unsigned char>(c);
        // The continue statements move on to the next character, so the code after the switch sees
        // just the bytes without a named escape.
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '\n': out += "\\n"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\v': out += "\\v"; continue;
        case '\f': out += "\\f"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\033': out += "\\E"; continue;
        }
        // Bytes from 0x7f up are written in hex too, so a two-byte UTF-8 letter such as c3 a9
        // becomes \xc3\xa9.
        if (u < 0x20 || u >= 0x7f)
            out += format_string("\\x%02x", u);
        else
            out += c;
    }
    out += '\'';
}

std::string command_line_text(int argc, char **argv)
{
    std::string out;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i == 0) {
            // The program is shown without its directory: "/opt/bin/tool" becomes "tool".
            size_t slash = arg.rfind('/');
            if (slash != std::string_view::npos)
                arg.remove_prefix(slash + 1);
        }
        if (i)
            out += ' ';
        if (has_control_byte(arg)) {
            append_escaped_word(out, arg);
            continue;
        }
        // An empty argument counts as not plain, since it would vanish from the line without its
        // quotes.
        bool plain = !arg.empty() && arg.find_first_of(" \t\n\v\f\r'") == std::string_view::npos;
        if (plain) {
            out += arg;
            continue;
        }
        out += '\'';
        for (char c : arg) {
            // A single quote cannot be escaped inside single quotes, so the string is closed, an
            // escaped quote added and the string reopened: it's becomes 'it'\''s'.
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        out += '\'';
    }
    return out;
}

std::string runtime_text()
{
    return std::string("glibc ") + gnu_get_libc_version();
}

std::string os_text()
{
    struct utsname u;
    if (uname(&u) != 0)
        return "<unknown>";
    std::string s = std::string(u.sysname) + " " + u.release;
    if (!s.empty())
        s += ", " + runtime_text();
    return s;
}

// Column widths shared by the descriptors so that their numbers line up. A logical_width of 0
// means not computed yet; the values are not refreshed after that.
static int logical_width, core_width;

static void compute_widths()
{
    if (logical_width)
        return;
    int max_cpu = 0, max_core = 0;
    // Runs over shm_cpu_count entries, or over cpu_count entries while the shared count is still
    // 0.
    for (int i = 0; i < app->shmem->shm_cpu_count || (app->shmem->shm_cpu_count == 0 && i < app->cpu_count); ++i) {
        const cpu_info *ci = &app->shmem->cpu_info_array[i];
        max_cpu = std::max(max_cpu, ci->cpu_number);
        max_core = std::max<int>(max_core, ci->core);
    }
    // A highest CPU number of 127 gives width 3. These are minimum widths for printf, so a longer
    // number is printed whole and merely breaks the alignment.
    logical_width = max_cpu < 10 ? 1 : max_cpu < 100 ? 2 : max_cpu < 1000 ? 3 : 4;
    core_width = max_core < 10 ? 1 : max_core < 100 ? 2 : 3;
}

// A null r yields the logical number alone, for example "{ logical:   7 }" at width 3. Family,
// model, stepping, microcode and ppin are added from level 2 up.
std::string cpu_descriptor(int logical_cpu, int level, const cpu_info *r)
{
    compute_widths();
    std::string s = format_string("{ logical: %*d", logical_width, logical_cpu);
    if (r) {
        s += format_string(", package: %d, numa_node: %d, ", r->package, r->numa_node);
        // A negative die number leaves the field out.
        if (r->die >= 0)
            s += format_string("die: %d, ", r->die);
        s += format_string("module: %*d, core: %*d, thread: %d", core_width, r->module, core_width, r->core, r->thread);
        if (r->core_type == 1)
            s += ", core_type: p";
        else if (r->core_type == 2)
            s += ", core_type: e";
        if (level >= 2) {
            s += format_string(", family: %d, model: %#02x, stepping: %d, microcode: ", app->family, app->model,
                               app->stepping);
            s += r->microcode ? format_string("%#lx", (unsigned long)r->microcode) : std::string("null");
            uint64_t ppin = cpu_info_ppin(*r);
            s += ", ppin: ";
            // Quoted so that a value made up of decimal digits is read as a string and keeps its
            // leading zeros. Zero is shown as null.
            s += ppin ? format_string("\"%016lx\"", (unsigned long)ppin) : std::string("null");
        }
    }
    s += " }";
    return s;
}

// The names come from files anyone in a container can write.
static std::string quoted_name(const std::string &name)
{
    // Empty stays empty, without quotes, because the caller tests for that to leave the field out.
    if (name.empty())
        return name;
    // Made printable first and then escaped, so that the quoting is applied to the final text.
    std::string line = printable_line(name);
    std::string scratch;
    std::string_view q = yaml_escape_single_quoted(line.size(), line.data(), scratch);
    return "'" + std::string(q) + "'";
}

static void print_virtualization_state()
{
    std::string vm = quoted_name(detect_hypervisor());
    std::string container = quoted_name(detect_container());
    if (vm.empty() && container.empty())
        return;
    if (!vm.empty() && !container.empty())
        logging_printf(1, "virtualization-state: { %s%s%s%s }\n", "vm: ", vm.c_str(), ", container: ", container.c_str());
    else if (!vm.empty())
        logging_printf(1, "virtualization-state: { %s%s%s%s }\n", "vm: ", vm.c_str(), "", "");
    else
        logging_printf(1, "virtualization-state: { %s%s%s%s }\n", "", "", "container: ", container.c_str());
}

static void print_cache_info()
{
    logging_printf(1, "cache-info:\n");
    bool any = false;
    for (int level = 0; level < 3; ++level) {
        struct Entry {
            int32_t size_instruction, size_data;
            uint8_t unified;
            int count = 0;
            int smallest_cpu = INT32_MAX;
        };
        // Groups the CPUs by cache id, so a cache shared by several CPUs is one entry. With ids 0
        // for CPUs 0 to 3 and 1 for CPUs 4 to 7, there are two entries with count 4, starting at
        // CPUs 0 and 4.
        std::map<int16_t, Entry> map;
        for (int i = 0; i < app->cpu_count; ++i) {
            const cpu_info *ci = cpu_info_at(i);
            const cache_info c = ci->cache[level];
            // Two negative sizes mean that this CPU has no such cache to report. A level where
            // this holds for each CPU is left out.
            if (c.size_instruction < 0 && c.size_data < 0)
                continue;
            Entry &e = map[c.id];
            e.size_instruction = c.size_instruction;
            e.size_data = c.size_data;
            e.unified = c.unified;
            ++e.count;
            e.smallest_cpu = std::min(e.smallest_cpu, ci->cpu_number);
        }
        if (map.empty())
            continue;
        any = true;
        logging_printf(1, "  L%d:\n", level + 1);
        // The entry with the lowest id stands for the whole level in the size line; differing
        // sizes show up in the L3 breakdown alone.
        const Entry &first = map.begin()->second;
        if (first.unified)
            logging_printf(1, "    size: { unified: %d }\n", first.size_data);
        else
            logging_printf(1, "    size: { instruction: %d, data: %d }\n", first.size_instruction, first.size_data);
        if (level == 2) {
            logging_printf(1, "    breakdown:\n");
            for (const auto &[id, e] : map) {
                // Negative sizes count as 0 in the sum, so an instruction size of -1 with 32768 of
                // data gives 32768.
                int size = e.unified ? e.size_data : std::max(e.size_instruction, 0) + std::max(e.size_data, 0);
                logging_printf(1, "    - { size: %d, starting_cpu: %d, count: %d }\n", size, e.smallest_cpu, e.count);
            }
        }
    }
    // Keeps the value an empty mapping; a bare key would be read as null.
    if (!any)
        logging_printf(1, "  {}\n");
}

static void print_slice_plan(const char *name, const std::vector<CpuSlice> &plan)
{
    std::string slices;
    for (const CpuSlice &s : plan) {
        if (!slices.empty())
            slices += ", ";
        slices += format_string("{ starting_cpu: %d, count: %d, threads: %d }", s.starting_cpu, s.count, s.threads);
    }
    // An empty plan prints as brackets with nothing between them, which is still a valid YAML
    // list.
    logging_printf(1, "  %s: [ %s ]\n", name, slices.c_str());
}

void print_yaml_header(const std::string &command_line, int64_t duration_ns, int64_t timeout_ns)
{
    std::string scratch;
    std::string_view cl = yaml_escape_single_quoted(command_line.size(), command_line.data(), scratch);
    // The view need not end in a null byte, so its length is passed along. The command line and
    // version are printed at level 0, the rest of the header at level 1.
    logging_printf(0, "command-line: '%.*s'\n", int(cl.size()), cl.data());
    logging_printf(0, "version: %s\n", program_version());
    struct utsname u;
    std::string os;
    // If uname fails, os stays empty and the key is printed without a value.
    if (uname(&u) == 0)
        os = std::string(u.sysname) + " " + u.release;
    logging_printf(1, "os: %s\n", os.c_str());
    logging_printf(1, "runtime: %s\n", runtime_text().c_str());
    logging_printf(1, "openssl: null\n");
    logging_printf(1, "timing: { duration: %s, timeout: %s }\n", format_duration(duration_ns, 0).c_str(),
                   format_duration(timeout_ns, 0).c_str());
    print_virtualization_state();
    logging_printf(1, "cpu-info:\n");
    for (int i = 0; i < app->cpu_count; ++i) {
        const cpu_info *ci = cpu_info_at(i);
        // The trailing YAML comment is the index into the CPU table, which can differ from the
        // logical CPU number in the entry.
        logging_printf(1, "- %s   # %d\n", cpu_descriptor(ci->cpu_number, 2, ci).c_str(), i);
    }
    print_cache_info();
    logging_printf(1, "test-plans:\n");
    print_slice_plan("fullsocket", app->slice_plans.plans[SlicePlans::FullSocket]);
    print_slice_plan("core_groups", app->slice_plans.plans[SlicePlans::CoreGroups]);
    print_slice_plan("heuristic", app->slice_plans.plans[SlicePlans::Heuristic]);
}

void logging_print_header(int argc, char **argv, int duration_ms, int timeout_ms)
{
    // The times are passed on in milliseconds, whereas print_yaml_header takes nanoseconds, so
    // they must be scaled before they reach it.
    log_format().print_header(command_line_text(argc, argv), duration_ms, timeout_ms);
}

void logging_print_version_and_time()
{
    log_format().print_version_and_time();
}
