/*
 * Collects the registered tests, indexes them by group and builds the run list that decides what
 * is executed. The constructor fills the index first, because name lookups work on all_tests,
 * special_tests and group_map. Command-style changes (enable, disable) and list files all resolve
 * names through lookup, then append to or erase from run_list. Descriptors are shared by pointer
 * throughout, so an entry adds only its attribute and duration to the test. A list file is parsed
 * completely before the run list is touched.
 */
#include "test_set.h"
#include "app_state.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "tests/common/mce_check/mce_check.h"
#include "tests/common/smi_count.h"
#include "time_values.h"

#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <memory>

// The linker defines these bounds for a section called "tests". Being weak, they are both null
// when no such section is linked, and the registration loop then runs zero times.
extern TestDescriptor __start_tests[] __attribute__((weak));
extern TestDescriptor __stop_tests[] __attribute__((weak));


TestDescriptor *registered_tests_begin() { return __start_tests; }
TestDescriptor *registered_tests_end() { return __stop_tests; }

static bool sufficient_quality(const TestDescriptor *t)
{
    return t->quality_level >= app->requested_quality;
}

// In the flags, the low byte asks for unknown tests to be ignored and the next byte for a random
// order. Bit 0 of defaults fills the run list; without it the list starts empty.
TestSet::TestSet(uint32_t f, int defaults) : flags(f), add_defaults(defaults)
{
    build_index();
    if (!(defaults & 1))
        return;
    for (TestDescriptor *t : all_tests) {
        if ((t->flags & TestFlagOptional) && !app->include_optional)
            continue;
        if (!sufficient_quality(t))
            continue;
        // Default entries carry attribute -1, as do those from a list file; add() stores 1.
        run_list.push_back({ t, -1, 0 });
    }
}

// Appends without clearing, so it is meant to run once per set: a second call would enter the
// tests twice.
void TestSet::build_index()
{
    auto index_groups = [this](TestDescriptor *t) {
        for (const TestGroup *const *g = t->groups; g && *g; ++g)
            group_map[(*g)->id].push_back(t);
    };
    for (TestDescriptor *t = registered_tests_begin(); t != registered_tests_end(); ++t) {
        all_tests.push_back(t);
        index_groups(t);
    }
    // Special tests can be found by exact name or group, but they are not in all_tests, so neither
    // the defaults nor a wildcard select them.
    special_tests = { &smi_count_test, &mce_check_test };
    for (TestDescriptor *t : special_tests)
        index_groups(t);
}

// Resolves one of three forms: a wildcard pattern, "@group" or an exact id. A '*' anywhere is
// tested first, so "@a*" is a pattern over ids, not a group. The quality level filters wildcards
// only and the optional flag filters groups only; an exact id is found regardless of both. Null or
// empty text gives an empty result.
std::vector<TestDescriptor *> TestSet::lookup(const char *text) const
{
    std::vector<TestDescriptor *> result;
    if (!text || !*text)
        return result;
    if (strchr(text, '*')) {
        for (TestDescriptor *t : all_tests)
            if (sufficient_quality(t) && fnmatch(text, t->id, 0) == 0)
                result.push_back(t);
        return result;
    }
    if (text[0] == '@') {
        auto it = group_map.find(text + 1);
        if (it == group_map.end())
            return result;
        for (TestDescriptor *t : it->second)
            if (!(t->flags & TestFlagOptional) || app->include_optional)
                result.push_back(t);
        return result;
    }
    for (const auto *list : { &all_tests, &special_tests })
        for (TestDescriptor *t : *list)
            if (strcmp(t->id, text) == 0)
                return { t };
    return result;
}

std::vector<TestRunEntry> TestSet::enable(const char *text)
{
    std::vector<TestRunEntry> added;
    for (TestDescriptor *t : lookup(text))
        added.push_back(add(t, 0));
    return added;
}

// Returns how many entries were removed, which is 0 when the tests exist but are not in the run
// list. Text that matches no test gives -1, except "*", where having nothing to disable is not an
// error.
int TestSet::disable(const char *text)
{
    std::vector<TestDescriptor *> found = lookup(text);
    if (found.empty())
        return strcmp(text ? text : "", "*") == 0 ? 0 : -1;
    int removed = 0;
    for (TestDescriptor *t : found)
        removed += remove(t);
    return removed;
}

// Does not look for duplicates: adding a test twice runs it twice. remove() erases all entries of
// the test together.
TestRunEntry TestSet::add(TestDescriptor *test, int duration_ms)
{
    run_list.push_back({ test, 1, duration_ms });
    return run_list.back();
}

int TestSet::remove(TestDescriptor *test)
{
    size_t before = run_list.size();
    std::erase_if(run_list, [=](const TestRunEntry &e) { return e.test == test; });
    return int(before - run_list.size());
}

namespace {
struct ListLine {
    enum Result { Ignored, Entry, SyntaxError, UnknownTest, BadDuration } result = Ignored;
    TestRunEntry entry = {};
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
}

// One line of a test list file, without its line feed.
static ListLine parse_list_line(const TestSet &set, const std::string &line)
{
    ListLine r;
    size_t i = 0, n = line.size();
    auto skip_blanks = [&] { while (i < n && is_blank(line[i])) ++i; };

    skip_blanks();
    if (i == n || line[i] == '#')
        return r;

    std::vector<std::string> tokens;
    // Splits at colons and stops at the end or a '#'. "foo : 100 # x" gives "foo" and "100";
    // "foo:" gives just "foo"; "foo: # x" gives "foo" and an empty token. "foo bar" is a syntax
    // error because a blank may only be followed by a colon, a comment or the end.
    for (;;) {
        size_t start = i;
        while (i < n && !is_blank(line[i]) && line[i] != '#' && line[i] != ':')
            ++i;
        tokens.emplace_back(line, start, i - start);
        skip_blanks();
        if (i == n || line[i] == '#')
            break;
        if (line[i] != ':') {
            r.result = ListLine::SyntaxError;
            return r;
        }
        ++i;
        skip_blanks();
        if (i == n)
            break;
    }
    // A name and a duration are the most a line may hold, so "a:1:2" is refused here.
    if (tokens.size() > 2) {
        r.result = ListLine::SyntaxError;
        return r;
    }

    // A NUL byte would cut the name short and could select another test.
    std::vector<TestDescriptor *> found;
    if (tokens[0].find('\0') == std::string::npos)
        found = set.lookup(tokens[0].c_str());
    if (found.empty()) {
        r.result = ListLine::UnknownTest;
        return r;
    }
    // A pattern or group is accepted only if it selects exactly one test, since a line yields one
    // entry.
    if (found.size() > 1) {
        r.result = ListLine::SyntaxError;
        return r;
    }
    int duration = 0;
    // A missing or empty duration, or "default" in any letter case, leaves 0.
    if (tokens.size() == 2 && !tokens[1].empty() && strcasecmp(tokens[1].c_str(), "default") != 0) {
        std::optional<int32_t> ms = parse_time_ms(tokens[1].size(), tokens[1].data());
        if (!ms) {
            r.result = ListLine::BadDuration;
            return r;
        }
        duration = *ms;
    }
    r.result = ListLine::Entry;
    r.entry = { found[0], -1, duration };
    return r;
}

// No test name comes near this: a longer line is not a list (/dev/zero,
// a binary file) and must not be read into memory whole.
static constexpr size_t max_list_line = 65536;

// Reads one line without its line feed; false at the end of the file (or a
// read failure) with nothing read. `too_long` when the line did not fit.
static bool read_list_line(FILE *f, std::string &line, bool &too_long)
{
    line.clear();
    too_long = false;
    int c;
    while ((c = getc_unlocked(f)) != EOF) {
        if (c == '\n')
            return true;
        // The line feed is checked first, so a line of exactly 65536 bytes still fits; the next
        // byte makes it too long and the rest stays unread.
        if (line.size() == max_list_line) {
            too_long = true;
            return true;
        }
        line += char(c);
    }
    // A last line without a line feed still counts if it has any text.
    return !line.empty();
}

std::optional<std::vector<TestRunEntry>> TestSet::load_list_file(const char *path,
                                                                 std::vector<std::string> &errors)
{
    // The "e" mode closes the descriptor on exec, so child programs do not inherit it. The pointer
    // closes the file on each return below.
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "re"), fclose);
    if (!f) {
        errors.push_back(strerror(errno));
        return std::vector<TestRunEntry>{};
    }
    // A directory reads as an empty list, a device as an endless one.
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) {
        errors.push_back(strerror(errno));
        return std::vector<TestRunEntry>{};
    }
    if (S_ISDIR(st.st_mode)) {
        errors.push_back(strerror(EISDIR));
        return std::vector<TestRunEntry>{};
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        errors.push_back("Not a regular file or a pipe");
        return std::vector<TestRunEntry>{};
    }

    bool ignore_unknown = ignore_unknown_tests();
    bool faulty = false;
    std::vector<TestRunEntry> entries;
    std::string line;
    bool too_long;
    for (int lineno = 1; read_list_line(f.get(), line, too_long); ++lineno) {
        if (too_long) {
            errors.push_back("Line " + std::to_string(lineno) + " is longer than "
                             + std::to_string(max_list_line) + " bytes");
            faulty = true;
            // Reading cannot resume here: the next read would start in the middle of the long
            // line.
            break;
        }
        ListLine parsed = parse_list_line(*this, line);
        switch (parsed.result) {
        case ListLine::Ignored:
            break;
        case ListLine::Entry:
            entries.push_back(parsed.entry);
            break;
        case ListLine::SyntaxError:
            errors.push_back("Syntax error: line " + std::to_string(lineno) + ": " + printable_line(line));
            faulty = true;
            break;
        // When unknown tests are ignored, the line is dropped without a message and the remaining
        // lines still count.
        case ListLine::UnknownTest:
            if (!ignore_unknown) {
                errors.push_back("Unknown test:  " + printable_line(line));
                faulty = true;
            }
            break;
        case ListLine::BadDuration:
            // Reported on standard error already; the errors so far are not.
            errors.clear();
            return std::nullopt;
        }
    }

    // Messages that were in errors before the call also stop the insertion, so the caller should
    // pass an empty vector when it wants the entries added.
    if (faulty || !errors.empty())
        return std::vector<TestRunEntry>{};
    run_list.insert(run_list.end(), entries.begin(), entries.end());
    return entries;
}

// The name is not used: one shared list is returned for any request. It is handed out by
// reference, so setting its tests pointer affects later calls too; until then the list counts as
// absent.
BuiltinTestList &get_builtin_test_list(const char *)
{
    static BuiltinTestList the_list = { "default", nullptr };
    return the_list;
}

std::vector<TestRunEntry> TestSet::load_builtin_list(const char *name, std::vector<std::string> &errors)
{
    BuiltinTestList &list = get_builtin_test_list(name);
    if (!list.tests) {
        errors.push_back(std::string("Builtin test list '") + name + "' does not contain any tests.");
        return {};
    }
    std::vector<TestRunEntry> added;
    for (TestDescriptor *t : *list.tests)
        added.push_back(add(t, 0));
    return added;
}

// Walks run-list entries, not distinct tests, so a test listed twice appears twice among its
// group's members. Without an active set the map is empty.
std::map<std::string, TestGroupMembers> build_test_group_map()
{
    std::map<std::string, TestGroupMembers> map;
    if (!active_test_set)
        return map;
    for (const TestRunEntry &e : active_test_set->run_list) {
        for (const TestGroup *const *g = e.test->groups; g && *g; ++g) {
            TestGroupMembers &m = map[(*g)->id];
            m.group = *g;
            m.members.push_back(e.test);
        }
    }
    return map;
}
