// Links the built-in test objects exactly as the programs do and checks the
// resulting registry: every descriptor is a known built-in test, the tests
// stand in the expected relative order, and each numeric id is the one its
// id derives (or the one assigned to it).
//
// Arguments: the expected order, each "id" or "id=hex" (an assigned id).
#include "test_id.h"
#include "test_set.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

int main(int argc, char **argv)
{
    struct Expected { int position; long assigned; };
    std::map<std::string, Expected> expected;
    for (int i = 1; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        std::string id = eq ? std::string(argv[i], size_t(eq - argv[i])) : std::string(argv[i]);
        expected[id] = { i, eq ? strtol(eq + 1, nullptr, 16) : -1 };
    }

    int failures = 0, last = 0, count = 0;
    std::map<std::string, int> seen;
    for (TestDescriptor *t = registered_tests_begin(); t != registered_tests_end(); ++t, ++count) {
        printf("%-40s %06x\n", t->id, t->numeric_id);
        if (seen[t->id]++) {
            fprintf(stderr, "%s: registered twice\n", t->id);
            ++failures;
        }
        auto it = expected.find(t->id);
        if (it == expected.end()) {
            fprintf(stderr, "%s: not in the expected order (tests/test_list.cmake)\n", t->id);
            ++failures;
            continue;
        }
        if (it->second.position < last) {
            fprintf(stderr, "%s: out of order\n", t->id);
            ++failures;
        }
        last = it->second.position;
        uint32_t want = it->second.assigned >= 0 ? uint32_t(it->second.assigned) : test_numeric_id(t->id);
        if (t->numeric_id != want) {
            fprintf(stderr, "%s: numeric id %06x, expected %06x\n", t->id, t->numeric_id, want);
            ++failures;
        }
    }
    size_t bytes = size_t(reinterpret_cast<char *>(registered_tests_end())
                          - reinterpret_cast<char *>(registered_tests_begin()));
    if (bytes % sizeof(TestDescriptor)) {
        fprintf(stderr, "the section is not an array of descriptors (%zu bytes)\n", bytes);
        ++failures;
    }
    printf("%d registered tests, %d problems\n", count, failures);
    return failures ? 1 : 0;
}
