// Stand-in for test selection until it is built: the registry section and
// exact-id lookup only.
#include "test_set.h"

#include <string.h>

// The linker defines these bounds for a section whose name is a C identifier. Being weak, both are
// null when no descriptor is linked in, so begin equals end and the walk in build_index is empty.
extern TestDescriptor __start_tests[] __attribute__((weak));
extern TestDescriptor __stop_tests[] __attribute__((weak));

TestSet *active_test_set;

TestDescriptor *registered_tests_begin() { return __start_tests; }
TestDescriptor *registered_tests_end() { return __stop_tests; }

TestSet::TestSet(uint32_t f, int defaults) : flags(f), add_defaults(defaults)
{
    // Must come first: the default run list is filled from all_tests.
    build_index();
    if (defaults & 1)
        for (TestDescriptor *t : all_tests)
            run_list.push_back({ t, -1, 0 });
}

void TestSet::build_index()
{
    for (TestDescriptor *t = registered_tests_begin(); t != registered_tests_end(); ++t)
        all_tests.push_back(t);
}

std::vector<TestDescriptor *> TestSet::lookup(const char *text) const
{
    if (!text || !*text)
        return {};
    // Ids compare whole and case-sensitively; the first match in registry order wins, so the
    // result holds at most one test.
    for (TestDescriptor *t : all_tests)
        if (strcmp(t->id, text) == 0)
            return { t };
    return {};
}

std::vector<TestRunEntry> TestSet::enable(const char *text)
{
    std::vector<TestRunEntry> r;
    for (TestDescriptor *t : lookup(text))
        r.push_back(add(t));
    return r;
}

int TestSet::disable(const char *text)
{
    auto l = lookup(text);
    // -1 means an unknown id, while 0 also covers a known test with no entry in the run list. An
    // unmatched "*" gives 0 as well.
    if (l.empty())
        return strcmp(text, "*") == 0 ? 0 : -1;
    int n = 0;
    for (TestDescriptor *t : l)
        n += remove(t);
    return n;
}

TestRunEntry TestSet::add(TestDescriptor *test, int duration_ms)
{
    // Duplicates are kept: enabling a test twice gives two entries, and one remove() then drops
    // both and returns 2.
    run_list.push_back({ test, 1, duration_ms });
    return run_list.back();
}

int TestSet::remove(TestDescriptor *test)
{
    size_t before = run_list.size();
    std::erase_if(run_list, [=](const TestRunEntry &e) { return e.test == test; });
    return int(before - run_list.size());
}

std::vector<TestRunEntry> TestSet::load_list_file(const char *path, std::vector<std::string> &errors)
{
    errors.push_back(std::string("test list files are not supported by this build: ") + path);
    return {};
}

std::vector<TestRunEntry> TestSet::load_builtin_list(const char *, std::vector<std::string> &errors)
{
    errors.push_back("built-in test lists are not supported");
    return {};
}
