/*
 * Fills in one CPU's record from its sysfs directory, with /proc/cpuinfo and read_msr as fallbacks
 * for some fields. read_sysfs_cpu_topology drives the work: it opens the CPU's directory once, and
 * the helpers open their files relative to that descriptor. Cache data and identifiers are read
 * only while the record still marks them unknown with a negative value. CpuDiscoveryState carries
 * the parsed /proc/cpuinfo from one CPU to the next, and its last_package decides whether the PPIN
 * list is touched. The CPU-list parser stands apart and also serves the sibling lookup.
 */
#include "platform/sysfs_readers.h"
#include "platform/platform.h"
#include "platform/platform_root.h"
#include "owned_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Returns null when either the open or fdopen fails. Otherwise the caller owns the stream and must
// close it, which the callers here do by wrapping it in File.
FILE *open_file_at(int dirfd, const char *path)
{
    OwnedFd fd(openat(dirfd, path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return nullptr;
    FILE *f = fdopen(fd.get(), "r");
    if (f)
        fd.release();       // the stream closes it now
    return f;
}

namespace {
// Closes the stream at the end of the scope, so the many early `continue` and `return` paths below
// need no fclose. A null stream is allowed and tests false.
struct File {
    FILE *f;
    explicit File(FILE *f) : f(f) {}
    ~File() { if (f) fclose(f); }
    explicit operator bool() const { return f != nullptr; }
};
}

// A read error ends the loop just as end of file does, so the text may then be partial.
static std::string read_whole(FILE *f)
{
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, n);
    return text;
}

// --- CPU lists ---

static bool parse_list_number(std::string_view text, size_t &pos, int32_t &out)
{
    // Works on a copy of the position: pos and out change only when a whole number was accepted.
    size_t p = pos;
    bool negative = false;
    if (p < text.size() && text[p] == '-') {
        negative = true;
        ++p;
    }
    if (p >= text.size() || text[p] < '0' || text[p] > '9')
        return false;
    int64_t value = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
        value = value * 10 + (text[p++] - '0');
        // The bound is one above INT32_MAX so that -2147483648 still parses, and stopping here
        // keeps a long run of digits from overflowing int64_t. The check after the sign is applied
        // rejects a positive 2147483648.
        if (value > int64_t(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return false;
    out = int32_t(value);
    pos = p;
    return true;
}

// "0-3,8" gives {0,3} and {8,8}. Each pass consumes at least one digit or stops, so the loop ends
// on any input.
std::vector<CpuRange> parse_cpu_list(std::string_view text)
{
    size_t end = text.find_first_of(" \t\n\v\f\r");
    if (end != std::string_view::npos)
        text = text.substr(0, end);

    std::vector<CpuRange> ranges;
    size_t pos = 0;
    while (pos < text.size()) {
        CpuRange r;
        if (!parse_list_number(text, pos, r.first))
            break;
        r.last = r.first;
        if (pos < text.size() && text[pos] == '-') {
            ++pos;
            // A range without its end is dropped whole: "0-3,8-" keeps only {0,3}.
            if (!parse_list_number(text, pos, r.last))
                break;
        }
        ranges.push_back(r);
        if (pos < text.size() && text[pos] == ',')
            ++pos;
    }
    return ranges;
}

std::vector<CpuRange> read_cpu_list_file(const char *path)
{
    int fd = open(platform_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    OwnedFd guard(fd);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        // An interrupted read is retried. Any other error discards the text read so far, so that a
        // cut-off list is not taken for a complete one.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        text.append(buf, size_t(n));
    }
    return parse_cpu_list(text);
}

// --- /proc/cpuinfo ---

static std::string trim(std::string_view s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Sorts "key : value" lines into one map per processor. A "processor" line selects the map, and a
// blank line switches back to the general one. Existing entries in `out` are kept.
void parse_proc_cpuinfo(ProcCpuInfo &out)
{
    File f(fopen(platform_path("/proc/cpuinfo").c_str(), "re"));
    if (!f)
        return;

    ptrdiff_t current = -1;     // -1: the general map
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f.f)) >= 0) {
        std::string_view s(line, size_t(len));
        if (!s.empty() && s.back() == '\n')
            s.remove_suffix(1);
        if (s.empty()) {
            current = -1;
            continue;
        }
        size_t colon = s.find(':');
        // The tab is part of the match, so other keys that merely start with "processor" are
        // treated as ordinary ones.
        if (s.size() > 9 && s.substr(0, 10) == "processor\t") {
            current = -1;
            if (colon == std::string_view::npos)
                continue;
            std::string number(s.substr(colon + 1));
            char *end;
            unsigned long long n = strtoull(number.c_str(), &end, 0);
            // The limit of 1048576 bounds the resize below. After a rejected number current stays
            // -1, so the lines that follow go to the general map.
            if (end == number.c_str() || n > 1u << 20)
                continue;
            // Numbers missing from the file leave empty maps, so the index stays equal to the
            // processor number.
            if (out.processors.size() < n + 1)
                out.processors.resize(n + 1);
            current = ptrdiff_t(n);
            continue;
        }
        if (colon == std::string_view::npos)
            continue;
        ProcCpuInfo::Map &map = current < 0 ? out.general : out.processors[size_t(current)];
        // emplace keeps the first value when a key repeats within a map.
        map.emplace(trim(s.substr(0, colon)), trim(s.substr(colon + 1)));
    }
    // getline allocates this buffer and reuses it from line to line, so one free after the loop is
    // enough.
    free(line);
}

// A negative cpu selects the general map. Text after the number is ignored, so "36608 KB" in base
// 10 yields 36608; a value with no leading number yields nullopt.
std::optional<uint64_t> cpuinfo_value_ull(ProcCpuInfo &info, int cpu, const char *key, int base)
{
    const ProcCpuInfo::Map *map = &info.general;
    if (cpu >= 0) {
        if (size_t(cpu) >= info.processors.size())
            return std::nullopt;
        map = &info.processors[size_t(cpu)];
    }
    auto it = map->find(key);
    if (it == map->end())
        return std::nullopt;
    const char *s = it->second.c_str();
    char *end;
    unsigned long long v = strtoull(s, &end, base);
    if (end == s)
        return std::nullopt;
    return v;
}

// An empty processor list serves as the "not parsed yet" mark, so the file is read only when some
// field first needs it.
static void ensure_proc_cpuinfo(CpuDiscoveryState &state)
{
    if (state.proc_cpuinfo.processors.empty())
        parse_proc_cpuinfo(state.proc_cpuinfo);
}

// --- sysfs ---

// Reads one "%hd" number into a (packed) field; false when the file cannot
// be opened. A failed conversion leaves the field alone.
static bool scan_short(int dirfd, const char *path, int16_t &field)
{
    File f(open_file_at(dirfd, path));
    if (!f)
        return false;
    short v;
    if (fscanf(f.f, "%hd", &v) == 1)
        field = v;
    return true;
}

// Walks cache/index0, index1 and so on until a directory cannot be opened. An entry with an
// unreadable level, size or type is skipped without ending the walk.
void read_sysfs_cache_info(cpu_info &cpu, int cpu_dirfd)
{
    for (int n = 0; ; ++n) {
        char name[32];
        snprintf(name, sizeof(name), "cache/index%d", n);
        int fd = openat(cpu_dirfd, name, O_PATH | O_CLOEXEC);
        if (fd < 0)
            break;
        OwnedFd guard(fd);

        int level;
        {
            File f(open_file_at(fd, "level"));
            // The level indexes cpu.cache as level - 1, so anything outside 1 to 3 must be dropped
            // here.
            if (!f || fscanf(f.f, "%d", &level) != 1 || level < 1 || level > 3)
                continue;
        }

        int64_t size;
        {
            File f(open_file_at(fd, "size"));
            if (!f)
                continue;
            int number = 0;
            char unit = 0;
            // One converted item is enough: a size without a unit counts as bytes, while "32K"
            // becomes 32768.
            if (fscanf(f.f, "%d%c", &number, &unit) < 1)
                continue;
            size = number;
            if (unit == 'K')
                size *= 1024;
            else if (unit == 'M')
                size *= 1048576;
        }

        char type[256];
        {
            File f(open_file_at(fd, "type"));
            if (!f || fscanf(f.f, "%255s", type) != 1)
                continue;
        }

        int id = -1;
        // Without an id file, the first CPU of the sharing list stands in: all CPUs sharing the
        // cache see the same list, so "4-7" gives each of them 4.
        if (File f{ open_file_at(fd, "id") }) {
            if (fscanf(f.f, "%d", &id) != 1)
                id = -1;
        } else if (File g{ open_file_at(fd, "shared_cpu_list") }) {
            if (fscanf(g.f, "%d", &id) != 1)
                id = -1;
        }

        // Starts from the stored record because data and instruction caches of one level arrive as
        // separate entries, and the second must not erase the first one's size.
        cache_info c = cpu.cache[level - 1];    // the record is packed
        int32_t bytes = int32_t(size);
        if (strcmp(type, "Data") == 0) {
            c.size_data = bytes;
            c.unified = 0;
        } else if (strcmp(type, "Instruction") == 0) {
            c.size_instruction = bytes;
            c.unified = 0;
        } else {
            // A unified cache stores its full size in both fields, so a reader must not add them
            // up.
            c.size_data = c.size_instruction = bytes;
            c.unified = 1;
        }
        c.id = int16_t(id);
        cpu.cache[level - 1] = c;
    }
}

// The CPU's ordinal in its core's sibling list is its thread number. The
// list is a CPU list: "0-3" names four CPUs, not two.
static int8_t thread_number_from_siblings(const std::string &text, int cpu_number)
{
    // Counts the CPUs in the ranges already passed. In "0,64" CPU 64 follows one CPU and becomes
    // thread 1; a CPU that is not listed gets -1.
    int ordinal = 0;
    for (const CpuRange &r : parse_cpu_list(text)) {
        if (cpu_number >= r.first && cpu_number <= r.last)
            return int8_t(ordinal + (cpu_number - r.first));
        if (r.last >= r.first)
            ordinal += r.last - r.first + 1;
    }
    return -1;
}

static void read_sysfs_identifiers(CpuDiscoveryState &state, cpu_info &cpu, int dirfd)
{
    // The fields go through a local because a reference cannot bind to a member of a packed
    // record.
    int16_t v = cpu.package;
    bool opened = scan_short(dirfd, "topology/physical_package_id", v);
    cpu.package = v;
    if (!opened)
        return;
    v = cpu.core;
    opened = scan_short(dirfd, "topology/core_id", v);
    cpu.core = v;
    if (!opened)
        return;
    v = cpu.module;
    scan_short(dirfd, "topology/cluster_id", v);
    // Without a cluster number the core number is used, so threads of one core still agree on
    // their module. This needs cpu.core to be set already.
    cpu.module = v < 0 ? cpu.core : v;
    v = cpu.die;
    scan_short(dirfd, "topology/die_id", v);
    cpu.die = v;

    {
        File f(open_file_at(dirfd, "topology/thread_siblings_list"));
        if (!f)
            return;
        cpu.thread = thread_number_from_siblings(read_whole(f.f), cpu.cpu_number);
    }

    ensure_proc_cpuinfo(state);
    if (auto apic = cpuinfo_value_ull(state.proc_cpuinfo, cpu.cpu_number, "apicid", 10))
        cpu.apic_id = uint32_t(*apic);
}

// An unopenable CPU directory leaves the record untouched, including the fields that have other
// sources.
void read_sysfs_cpu_topology(CpuDiscoveryState &state, cpu_info &cpu)
{
    char path[64];
    snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d", cpu.cpu_number);
    int dirfd = open(platform_path(path).c_str(), O_PATH | O_CLOEXEC);
    if (dirfd < 0)
        return;
    OwnedFd guard(dirfd);

    if (cpu.cache[0].size_data < 0)
        read_sysfs_cache_info(cpu, dirfd);

    if (cpu.core < 0)
        read_sysfs_identifiers(state, cpu, dirfd);

    // The sysfs value is hexadecimal. The /proc/cpuinfo value is parsed with base 0, which takes
    // its base from the prefix.
    if (File f{ open_file_at(dirfd, "microcode/version") }) {
        unsigned long v;
        if (fscanf(f.f, "%lx", &v) == 1)
            cpu.microcode = v;
    } else {
        ensure_proc_cpuinfo(state);
        if (auto v = cpuinfo_value_ull(state.proc_cpuinfo, cpu.cpu_number, "microcode", 0))
            cpu.microcode = *v;
    }

    // Zero means still unknown, whichever source was tried; the revision is taken from the upper
    // 32 bits of the register.
    if (cpu.microcode == 0) {
        uint64_t value = 0;
        if (read_msr(cpu.cpu_number, 0x8b, &value))
            cpu.microcode = value >> 32;
    }

    // last_package is only read here, so the caller has to advance it. Comparing with the last
    // list entry also keeps consecutive CPUs of one package from adding a second entry.
    if (cpu.package != state.last_package) {
        auto &ppins = app->package_ppins;
        if (ppins.empty() || ppins.back().package != cpu.package)
            ppins.push_back(PackagePpin{ cpu.package, 0 });
        PackagePpin &entry = ppins.back();
        bool have = false;
        if (File f{ open_file_at(dirfd, "topology/ppin") }) {
            unsigned long v;
            if (fscanf(f.f, "%lx", &v) == 1) {
                entry.ppin = v;
                have = true;
            }
        }
        // The register is tried only when sysfs gave no number. A PPIN of 0 means unknown, so a
        // failed read must leave 0 behind.
        if (!have) {
            entry.ppin = 0;
            if (!read_msr(cpu.cpu_number, 0x4f, &entry.ppin))
                entry.ppin = 0;
        }
    }
}
