#include "platform/frequency.h"
#include "exit_status.h"

#include "app_state.h"
#include "owned_fd.h"
#include "platform/frequency_files.h"
#include "platform/frequency_steps.h"
#include "platform/platform_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

static const char driver_check_path[] =
    "/sys/devices/system/cpu/morvik_uncore_frequency/package_00_die_00/initial_min_freq_khz";
static const char min_format[] = "/sys/devices/system/cpu/morvik_uncore_frequency/package_%02d_die_00/min_freq_khz";
static const char max_format[] = "/sys/devices/system/cpu/morvik_uncore_frequency/package_%02d_die_00/max_freq_khz";

int FrequencyManager::init_uncore()
{
    std::string check = platform_path(driver_check_path);
    if (!OwnedFd(open(check.c_str(), O_RDONLY | O_CLOEXEC))) {
        fprintf(stderr, "%s: cannot read from file: %s. Please check if morvik_uncore_frequency directory is "
                        "present in the file path /sys/devices/system/cpu: %s\n",
                program_invocation_name, check.c_str(), strerror(errno));
        return exit_io_error;
    }

    // The packages that hold a selected CPU, by their own ids: a selection
    // that leaves out package 0 must not step package 0's uncore.
    uncore_packages.clear();
    bool unknown_package = false;
    for (int i = 0; i < num_cpus(); ++i) {
        int package = cpu_info_at(i)->package;
        uncore_packages.push_back(package);
        unknown_package |= package < 0;
    }
    std::sort(uncore_packages.begin(), uncore_packages.end());
    uncore_packages.erase(std::unique(uncore_packages.begin(), uncore_packages.end()), uncore_packages.end());
    // A CPU whose package is unknown cannot name its directory: then the
    // distinct values, the unknown one among them, are counted and
    // numbered from 0, so that no selected CPU's uncore is left unstepped.
    if (unknown_package)
        for (size_t k = 0; k < uncore_packages.size(); ++k)
            uncore_packages[k] = int(k);
    uncore_package_count = uint16_t(uncore_packages.size());

    for (int package : uncore_packages) {
        UncoreLimits limits;
        if (int r = read_khz(frequency_file_path(min_format, package), limits.min_khz))
            return r;
        if (int r = read_khz(frequency_file_path(max_format, package), limits.max_khz))
            return r;
        int64_t range = int64_t(limits.max_khz) - limits.min_khz;
        int32_t count = range > 799999 ? 8 : int32_t(range / 100000);
        // As for the CPU: under 100 MHz the uncore stays at its maximum.
        count = std::max(count, 1);
        uncore_step_count = count;
        make_frequency_steps(*this, limits, false, count);
        // Each package is indexed within its own steps, whatever the
        // count of the others.
        uncore_steps.back().resize(size_t(count));
        saved_uncore_limits.push_back(limits);
    }
    uncore_limits_pending = true;
    return 0;
}

int FrequencyManager::next_uncore_step()
{
    for (size_t k = 0; k < uncore_packages.size() && k < uncore_steps.size(); ++k) {
        const std::vector<int32_t> &steps = uncore_steps[k];
        int32_t index = uncore_step_cursor % int32_t(steps.size());
        ++uncore_step_cursor;
        std::string text = std::to_string(steps[size_t(index)]);
        if (int r = write_frequency_text(frequency_file_path(min_format, uncore_packages[k]), text))
            return r;
        if (int r = write_frequency_text(frequency_file_path(max_format, uncore_packages[k]), text))
            return r;
    }
    return 0;
}

int FrequencyManager::restore_uncore()
{
    if (!uncore_limits_pending)
        return 0;
    uncore_limits_pending = false;
    int status = 0;
    for (size_t k = 0; k < uncore_packages.size() && k < saved_uncore_limits.size(); ++k) {
        const UncoreLimits &l = saved_uncore_limits[k];
        if (int r = write_frequency_text(frequency_file_path(min_format, uncore_packages[k]), std::to_string(l.min_khz)))
            status = r;
        if (int r = write_frequency_text(frequency_file_path(max_format, uncore_packages[k]), std::to_string(l.max_khz)))
            status = r;
    }
    return status;
}
