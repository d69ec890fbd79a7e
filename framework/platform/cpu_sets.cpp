// --cpuset: narrows the CPU records of the shared block to the chosen CPUs.
#include "platform/cpu_sets.h"
#include "platform/platform.h"
#include "platform/topology.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
// State of one --cpuset argument while it is applied. A plain argument starts with an empty
// selection and adds CPUs; a negated one starts with a full copy and removes them. The changes
// counter moves only when a CPU is really added or removed, so zero at the end means that nothing
// matched.
struct CpuSelection {
    std::vector<uint64_t> handled;      // by OS CPU number
    std::vector<cpu_info> selection;    // kept in topology order
    bool adding = true;
    int changes = 0;

    bool is_handled(int cpu) const
    {
        // A CPU beyond the end of the bitmap counts as not handled, so the vector may stay empty
        // until the first mark. CPU 70 tests bit 6 of word 1.
        size_t word = size_t(cpu) / 64;
        return word < handled.size() && (handled[word] >> (cpu % 64)) & 1;
    }
    void mark_handled(int cpu)
    {
        size_t word = size_t(cpu) / 64;
        if (word >= handled.size())
            handled.resize(std::max<size_t>(16, word + 1), 0);
        handled[word] |= uint64_t(1) << (cpu % 64);
    }
};

// Points to a local of apply_cpuset_param and is non-null only while apply_selection runs.
// update_cpu_selection dereferences it unchecked, so it must not be called outside that span.
CpuSelection *current_selection;

// The parsers below print their error and return false; the program then
// ends with status 64.
bool invalid_parameter(const char *item, const char *why)
{
    fprintf(stderr, "%s: error: Invalid CPU set parameter: %s (%s)\n", program_invocation_name, item, why);
    return false;
}

bool cpuset_error(const char *text)
{
    fprintf(stderr, "%s: error: %s, this is probably not what you wanted.\n", program_invocation_name, text);
    return false;
}

// strtol with base 0 and the range and errno checks shared by both item forms.
bool parse_number(const char *item, const char *text, char **end, int *value)
{
    // strtol does not reset errno on success, so an old error would otherwise be reported below.
    errno = 0;
    long v = strtol(text, end, 0);
    // The round trip through int rejects values that do not fit: with a 64-bit long, 4294967296
    // would narrow to 0 and differs from v.
    if (v != long(int(v)))
        return invalid_parameter(item, "out of range");
    if (v == 0 && errno)
        return invalid_parameter(item, strerror(errno));
    *value = int(v);
    return true;
}

bool select_plain_number(const char *item, const cpu_info *array, int count)
{
    char *end;
    int cpu;
    if (!parse_number(item, item, &end, &cpu))
        return false;
    // The number must use up the whole item, so "3x" is refused here.
    if (*end != '\0')
        return invalid_parameter(item, "could not parse");
    for (int i = 0; i < count; ++i) {
        if (array[i].cpu_number == cpu) {
            // Success depends on the CPU being present, not on a change, so the repeated number in
            // "3,3" is accepted and has no further effect.
            update_cpu_selection(array[i]);
            return true;
        }
    }
    return invalid_parameter(item, "no such logical processor");
}

// Reads letter and number pairs into up to three filters, then applies the item to each record
// that passes them. "p0c2" sets package 0 and core 2 and leaves thread at -1, which accepts any
// thread of that core.
bool select_by_letters(const char *item, const cpu_info *array, int count)
{
    int package = -1, core = -1, thread = -1;
    for (const char *p = item; *p;) {
        char letter = *p;
        char *end;
        int value;
        if (p[1] == '0' && (p[2] == 'x' || p[2] == 'X')) {
            // No hexadecimal here: in "p0x1" the 'x' is a selector letter.
            value = 0;
            // Stopping on the 'x' makes the next round treat it as a letter, which the switch then
            // reports as an invalid type.
            end = const_cast<char *>(p + 2);
        } else if (!parse_number(item, p + 1, &end, &value)) {
            return false;
        }
        int *field;
        const char *name;
        switch (letter) {
        case 'p': field = &package; name = "package"; break;
        case 'c': field = &core; name = "core"; break;
        case 't': field = &thread; name = "thread"; break;
        default:
            fprintf(stderr,
                    "%s: error: Invalid CPU selection type \"%c\"; valid types are 'p' (package/socket ID), "
                    "'c' (core), 't' (thread)\n", program_invocation_name, letter);
            return false;
        }
        // -1 doubles as "not given yet", so the second letter in "c1c2" is caught here.
        if (*field != -1)
            return invalid_parameter(item, (std::string(name) + " already defined").c_str());
        *field = value;
        p = end;
    }

    bool matched = false;
    for (int i = 0; i < count; ++i) {
        const cpu_info &ci = array[i];
        if (package != -1 && ci.package != package)
            continue;
        if (core != -1 && ci.core != core)
            continue;
        if (thread != -1 && ci.thread != thread)
            continue;
        // Set before the update, so an item whose CPUs were all handled by earlier items still
        // counts as a match.
        matched = true;
        update_cpu_selection(ci);
    }
    if (!matched) {
        fprintf(stderr, "%s: error: CPU selection '%s' matched nothing\n", program_invocation_name, item);
        return false;
    }
    return true;
}

// The odd, even and type= forms take up the whole argument and cannot be mixed with list items:
// "odd,3" goes to the list branch, where 'o' is no valid selector letter.
bool apply_selection(CpuSelection &s, const char *rest, cpu_info *array, int count)
{
    size_t len = strlen(rest);
    if (strcmp(rest, "odd") == 0 || strcmp(rest, "even") == 0) {
        int parity = rest[0] == 'o' ? 1 : 0;
        for (int i = 0; i < count; ++i)
            if ((array[i].cpu_number & 1) == parity)
                update_cpu_selection(array[i]);
    } else if (len > 4 && strncmp(rest, "type=", 5) == 0) {
        char t = rest[len - 1];
        if (len != 6 || (t != 'e' && t != 'p'))
            return invalid_parameter(rest, "unknown core type");
        // These are the core_type values that enumerate_cpus_thread stores; records left at 0
        // match neither letter.
        uint8_t type = t == 'p' ? 1 : 2;
        for (int i = 0; i < count; ++i)
            if (array[i].core_type == type)
                update_cpu_selection(array[i]);
    } else {
        std::string items(rest);
        size_t pos = 0;
        // The last item sets pos to size + 1, which ends the loop. Empty items are skipped, so
        // "1,,2" selects the same CPUs as "1,2".
        while (pos <= items.size()) {
            size_t comma = items.find(',', pos);
            if (comma == std::string::npos)
                comma = items.size();
            std::string item = items.substr(pos, comma - pos);
            pos = comma + 1;
            if (item.empty())
                continue;
            char c = item[0];
            bool ok = true;
            if (c >= '0' && c <= '9')
                ok = select_plain_number(item.c_str(), array, count);
            else if (c >= 'a' && c <= 'z')
                ok = select_by_letters(item.c_str(), array, count);
            if (!ok)
                return false;
        }
    }

    if (s.changes == 0)
        return cpuset_error("--cpuset matched nothing");
    if (!s.adding && s.selection.empty())
        return cpuset_error("negated --cpuset matched everything");
    return true;
}
} // namespace

void update_cpu_selection(const cpu_info &ci)
{
    CpuSelection &s = *current_selection;
    if (s.is_handled(ci.cpu_number))
        return;
    if (s.adding) {
        // Inserting at the sorted position keeps topology order whatever the order of the items,
        // so the result can be copied back without another sort.
        auto where = std::lower_bound(s.selection.begin(), s.selection.end(), ci, cpu_info_less);
        s.selection.insert(where, ci);
    } else {
        auto it = std::find_if(s.selection.begin(), s.selection.end(),
                               [&](const cpu_info &x) { return x.cpu_number == ci.cpu_number; });
        if (it == s.selection.end())
            return;
        s.selection.erase(it);
    }
    s.mark_handled(ci.cpu_number);
    ++s.changes;
}

bool apply_cpuset_param(const char *arg)
{
    cpu_info *array = cpu_info_window;
    int count = num_cpus();

    CpuSelection s;
    current_selection = &s;
    s.selection.reserve(size_t(std::max(count, 0)));
    const char *rest = arg;
    if (*rest == '!') {
        ++rest;
        s.adding = false;
        s.selection.assign(array, array + count);
    }

    bool ok = apply_selection(s, rest, array, count);
    // Cleared on success and failure alike, before s goes out of scope.
    current_selection = nullptr;
    if (!ok)
        return false;

    int selected = int(s.selection.size());
    // The shared records change only from here on, so a rejected argument leaves them as they
    // were.
    if (selected)
        memmove(array, s.selection.data(), sizeof(cpu_info) * size_t(selected));
    if (count > selected)
        memset(array + selected, 0, sizeof(cpu_info) * size_t(count - selected));
    app->cpu_count = selected;
    // Cores of the old topology point into the window, whose records have just moved, so it is
    // rebuilt once the records and the count are final.
    Topology::topology() = build_topology();
    return true;
}
