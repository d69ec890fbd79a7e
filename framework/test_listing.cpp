/*
 * Prints the tests and groups for the listing options. The variants without streams choose the
 * output and settings, then call the stream variants, which do the printing. Each of those first
 * has make_listing_set build a new TestSet and install it as active_test_set, and only then asks
 * build_test_group_map for the groups. Test lines come from the set's run list, group lines from
 * that map.
 */
#include "test_listing.h"
#include "exit_status.h"
#include "app_state.h"
#include "platform/platform.h"
#include "test_set.h"

#include <string.h>

// The set the listings walk: the default list, indexed by group. It stays
// the active set after the listing; a second listing replaces it.
static TestSet *make_listing_set(uint32_t selection_flags)
{
    static TestSet *listing_set;
    // Frees the set of the previous listing, so pointers into it must not be kept across listings;
    // on the first call the pointer is null and delete does nothing.
    delete listing_set;
    // The 1 sets the bit that makes the constructor fill run_list with the registered tests.
    listing_set = new TestSet(selection_flags, 1);
    active_test_set = listing_set;
    return listing_set;
}

static bool listed_quality(const TestDescriptor *t)
{
    // A requested quality of 0 lists beta (0) and production (2) tests and hides alpha (-1).
    return t->quality_level >= app->requested_quality;
}

int list_tests(FILE *out, ListMode mode, uint32_t selection_flags, int verbosity)
{
    TestSet *set = make_listing_set(selection_flags);
    int n = 0;
    for (const TestRunEntry &e : set->run_list) {
        const TestDescriptor *t = e.test;
        if (!listed_quality(t))
            continue;
        switch (mode) {
        case ListAll:
            // n grows only for tests that are printed, so hidden ones leave no gaps in the
            // numbering.
            fprintf(out, "%i %-20s \"%s\"\n", ++n, t->id, t->description);
            break;
        case ListTestIds:
            // Six hex digits keep leading zeros: zlib prints as 0ea55c.
            fprintf(out, "%-40s %06x\n", t->id, t->numeric_id & 0xffffff);
            break;
        case ListTestNames:
            if (verbosity > 0) {
                // Features the build itself already requires are left out of the compiler's needs;
                // those in minimum_cpu are shown in full.
                CpuFeatureMask needs = t->compiler_minimum_cpu.without(build_minimum_cpu_features) | t->minimum_cpu;
                fprintf(out, "%-20s %s\n", t->id, cpu_features_to_string(needs.low, needs.high).c_str());
            } else {
                fprintf(out, "%s\n", t->id);
            }
            break;
        case ListGroups:
            break;
        }
    }

    auto groups = build_test_group_map();
    if (mode == ListAll)
        fprintf(out, "\nGroups:\n");
    for (const auto &[id, g] : groups) {
        if (mode == ListAll) {
            // The group line appears even when the quality filter hides all its members.
            fprintf(out, "@%-21s \"%s\"\n", id.c_str(), g.group->description);
            for (const TestDescriptor *t : g.members)
                if (listed_quality(t))
                    fprintf(out, "  %s\n", t->id);
        } else if (mode == ListGroups) {
            fprintf(out, "@%s\n", id.c_str());
        }
    }
    fflush(out);
    return 0;
}

int list_group_members(FILE *out, FILE *err, uint32_t selection_flags, const char *group)
{
    make_listing_set(selection_flags);
    if (group[0] == '@') {
        for (const auto &[id, g] : build_test_group_map()) {
            // Skips the '@', as the map's keys carry none. A name given without '@' gets the error
            // below.
            if (id != group + 1)
                continue;
            // Members are printed without the quality filter that list_tests applies.
            for (const TestDescriptor *t : g.members)
                fprintf(out, "%s\n", t->id);
            fflush(out);
            return 0;
        }
    }
    fprintf(err, "No such group '%s'\n", group);
    return exit_usage;
}

int list_tests(const ProgramOptions &opts)
{
    // Without CPUs there is no shared block; the parsed value serves.
    int verbosity = app->shmem ? app->shmem->settings.verbosity : opts.shared.verbosity;
    return list_tests(stdout, opts.list_mode, opts.selection_flags.as_word(), verbosity);
}

int list_group_members(const char *group)
{
    return list_group_members(stdout, stderr, 0, group);
}
