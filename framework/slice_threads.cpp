#include "slice_threads.h"
#include "app_state.h"

#include <algorithm>
#include <unistd.h>

// The parent sees every slice the run set up; a test child only its own,
// whose worker i runs on record i of its narrowed window.
template <typename F> static void for_each_pairing(F &&pair)
{
    if (!app->shmem || !app->thread_data)
        return;
    if (in_test_child()) {
        for (int i = 0; i < thread_count(); ++i)
            pair(i, i);
        return;
    }
    for (int s = 0; s < app->run_slice_count; ++s) {
        const PerThreadState &slice = app->main_thread_data[s];
        for (int j = 0; j < slice.slice.slice_thread_count && j < slice.slice.slice_window[1]; ++j)
            pair(slice.slice.first_thread + j, slice.slice.slice_window[0] + j);
    }
}

int cpu_index_of_thread(int n)
{
    int found = -1;
    for_each_pairing([&](int thread, int index) {
        if (thread == n && found < 0)
            found = index;
    });
    return found;
}

std::vector<int> threads_by_cpu_index()
{
    std::vector<int> map(size_t(std::max(num_cpus(), 0)), -1);
    for_each_pairing([&](int thread, int index) {
        if (index >= 0 && size_t(index) < map.size() && thread >= 0 && thread < thread_count())
            map[size_t(index)] = thread;
    });
    return map;
}
