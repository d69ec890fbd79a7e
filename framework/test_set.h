#pragma once
#include "app_state.h"
#include "test_descriptor.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct TestRunEntry {
    TestDescriptor *test;
    int32_t attribute;
    int32_t duration_ms;
};

class TestSet {
public:
    std::vector<TestDescriptor *> all_tests;
    std::vector<TestDescriptor *> special_tests;
    std::map<std::string, std::vector<TestDescriptor *>> group_map;
    std::vector<TestRunEntry> run_list;
    uint32_t flags = 0;
    int32_t add_defaults = 0;

    TestSet(uint32_t flags, int add_defaults);
    bool ignore_unknown_tests() const { return flags & 0xff; }
    bool test_list_randomize() const { return (flags >> 8) & 0xff; }
    void build_index();
    std::vector<TestDescriptor *> lookup(const char *text) const;
    std::vector<TestRunEntry> enable(const char *text);
    int disable(const char *text);
    TestRunEntry add(TestDescriptor *test, int duration_ms = 0);
    int remove(TestDescriptor *test);
    // Adds a list file's tests to the run list, all or none: the entries
    // added, with the faulty lines described in `errors`. None when a
    // duration is bad: that is reported on standard error at once and ends
    // the program (status 64).
    std::optional<std::vector<TestRunEntry>> load_list_file(const char *path, std::vector<std::string> &errors);
    std::vector<TestRunEntry> load_builtin_list(const char *name, std::vector<std::string> &errors);
};


// The registered descriptors, in section order.
TestDescriptor *registered_tests_begin();
TestDescriptor *registered_tests_end();

struct BuiltinTestList {
    const char *name;
    std::vector<TestDescriptor *> *tests;   // null: the list is absent
};
BuiltinTestList &get_builtin_test_list(const char *name);

struct TestGroupMembers {
    const TestGroup *group;
    std::vector<TestDescriptor *> members;
};
// Groups of the run list of active_test_set, keyed by group id.
std::map<std::string, TestGroupMembers> build_test_group_map();
