/*
 * Walks the run list, calls pre-initialisations and group initialisers, and rewrites the
 * descriptor of a test that cannot run. Such a test keeps its place in the list but becomes
 * init-only: its new test_init reports a skip. The captured reason travels in test->data as one
 * allocated block, which preinitialize_run_list writes, skip_with_preinit_message reads and
 * free_test_data releases. The topology check stands apart and changes no descriptor.
 */
#include "test_preinit.h"
#include "app_state.h"
#include "logging/logging.h"
#include "test_api.h"
#include "test_threads.h"
#include "shmem.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

int skip_with_preinit_message(TestDescriptor *test)
{
    const char *data = static_cast<const char *>(test->data);
    SkipCategory category = data ? SkipCategory(uint8_t(data[0])) : NoSkipCategory;
    // A zero first byte means no text was captured; the block may then be a single byte, so data +
    // 1 is not read.
    const char *reason = data && data[0] ? data + 1 : "";
    log_skip(thread_num, category, "%s", reason);
    return -255;
}

int free_test_data(TestDescriptor *test)
{
    free(test->data);
    // Cleared so that a second call frees null, which does nothing.
    test->data = nullptr;
    return 0;
}

// A failure report in a pre-initialisation has no test record to go to:
// the operator gets it on standard error, the log as comments.
static void report_preinit_failure(const TestDescriptor *test)
{
    std::vector<std::string> lines = { format_string("test %s failed in its pre-initialisation", test->id) };
    MappedStream stream = map_thread_stream(&app->main_thread_data[0]);
    for_each_stream_record(stream, [&](const StreamRecord &r) {
        if (r.type == UserMessage)
            lines.emplace_back(r.body);
        return true;
    });
    unmap_stream(stream);
    std::string text;
    for (std::string &line : lines) {
        make_printable(line);
        text += format_string("%s: %s\n", program_invocation_name, line.c_str());
        logging_printf(3, "# %s\n", line.c_str());
    }
    ssize_t ignored = write(operator_stderr(), text.data(), text.size());
    (void)ignored;
}

bool preinitialize_run_list(TestSet &set)
{
    // Keyed by initialiser function, so groups that share one share its single call. A null result
    // is cached too and the initialiser is not asked again.
    std::vector<std::pair<test_callback (*)(), test_callback>> group_cache;
    for (TestRunEntry &entry : set.run_list) {
        TestDescriptor *test = entry.test;
        int preinit_result = 0;
        bool preinit_ran = false;
        if (test->test_preinit) {
            reset_slice_record(&app->main_thread_data[0]);
            try {
                preinit_result = test->test_preinit(test);
            } catch (TestCallbackAborted &) {
                report_preinit_failure(test);
                return false;
            }
            // A test listed twice comes here again with no pre-initialisation and a result of 0,
            // so a replacement made for its first entry stays.
            test->test_preinit = nullptr;
            preinit_ran = true;
        }

        bool replaced = false;
        for (const TestGroup *const *g = test->groups; g && *g; ++g) {
            auto init = (*g)->group_init;
            if (!init)
                continue;
            auto it = std::find_if(group_cache.begin(), group_cache.end(),
                                   [&](const auto &p) { return p.first == init; });
            test_callback replacement = it != group_cache.end() ? it->second
                                                                : group_cache.emplace_back(init, init()).second;
            // The first group to supply a replacement decides: later groups are not asked for this
            // test, and a non-zero pre-initialisation result is not looked at.
            if (replacement) {
                test->flags |= TestFlagInitOnly;
                test->test_init = replacement;
                replaced = true;
                break;
            }
        }

        if (!replaced && preinit_result != 0) {
            // Category byte, then the reason, NUL-terminated.
            test->flags |= TestFlagInitOnly;
            // Must be read before the log is truncated at the end of this pass, which is also why
            // the text is copied to the heap.
            std::string skip = thread_find_skip_record(-1);
            char *copy = static_cast<char *>(malloc(skip.size() + 1));
            memcpy(copy, skip.data(), skip.size());
            copy[skip.size()] = '\0';
            test->data = copy;
            test->test_init = skip_with_preinit_message;
            test->test_postcleanup = free_test_data;
        }
        if (preinit_ran)
            truncate_thread_log(&app->main_thread_data[0]);
    }
    return true;
}

int check_test_topology_requirements(TestDescriptor *test)
{
    if (!(test->flags & TestFlagRequiresSmt))
        return 0;

    // A record without package, core or thread number leaves the topology
    // unknown, as it does for the process-wide topology.
    int n = num_cpus();
    bool known = n > 0;
    for (int i = 0; i < n && known; ++i) {
        const cpu_info *c = cpu_info_at(i);
        known = c->package >= 0 && c->core >= 0 && c->thread >= 0;
    }
    if (!known) {
        log_skip(thread_num, CpuTopologyIssueSkipCategory, "Test requires topology information");
        return -1;
    }
    // Only neighbours are compared, so sibling threads have to be adjacent in the CPU table. Core
    // numbers 0, 0, 1 in one package pass at the first comparison; 0, 1, 2 reach the skip.
    for (int i = 1; i < n; ++i) {
        const cpu_info *a = cpu_info_at(i - 1), *b = cpu_info_at(i);
        if (a->core == b->core && a->package == b->package)
            return 0;
    }
    log_skip(thread_num, CpuTopologyIssueSkipCategory, "Test requires SMT (hyperthreading)");
    return -1;
}
