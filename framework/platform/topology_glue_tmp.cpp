// Stand-ins for the record sort and the Topology until the topology code lands.
#include "app_state.h"

#include <algorithm>
#include <cstring>

static bool cpu_info_less_tmp(const cpu_info &a, const cpu_info &b)
{
    auto key = [](const cpu_info &c) {
        unsigned __int128 k = 0;
        memcpy(&k, &c.cpu_number, 16);
        return k;
    };
    return key(a) < key(b);
}

void sort_cpu_info()
{
    std::sort(cpu_info_window, cpu_info_window + app->cpu_count, cpu_info_less_tmp);
}

void install_topology() {}
