#pragma once
// CPU and uncore frequency stepping (--vary-frequency,
// --vary-uncore-frequency) through the cpufreq, pstate and uncore-frequency
// sysfs files, which are platform paths (below the platform root). Only the
// parent's main thread uses the manager, between test runs.
//
// The operations return 0 or the status the program ends with: 74 when a
// file cannot be read, 4 when one cannot be opened for writing. A set-up
// that fails has already put back what it changed; a restore tries every
// file before reporting a failure.
//
// The manager's CPU half is in cpu_frequency.cpp, its uncore half in
// uncore_frequency.cpp; its creation and the restore at exit, which span
// both, are in frequency.cpp.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct UncoreLimits {
    int32_t min_khz;
    int32_t max_khz;
};

class FrequencyManager {
public:
    int32_t cpu_max_khz = 0;
    int32_t cpu_min_khz = 0;
    std::vector<std::string> saved_governors;     // per selected CPU
    std::vector<std::string> saved_setspeeds;     // per selected CPU
    int32_t current_cpu_step_khz = 0;
    std::vector<int32_t> cpu_steps;
    int32_t cpu_step_count = 0;                   // steps of cpu_steps in use
    std::string saved_pstate_status;              // set when this manager made the driver passive
    std::vector<UncoreLimits> saved_uncore_limits;   // per stepped package
    std::vector<std::vector<int32_t>> uncore_steps;  // per stepped package, only the steps in use
    uint16_t uncore_package_count = 0;
    int32_t uncore_step_count = 0;                // that of the last package
    std::vector<int> uncore_packages;             // package ids of the selected CPUs, ascending

    int init_cpu();
    int init_uncore();
    int next_cpu_step();
    int next_uncore_step();
    int restore_cpu();
    int restore_uncore();
    // The next step taken, of either kind, is the first of its list again:
    // every run-list entry goes through the same frequencies.
    void restart_steps() { cpu_step_cursor = uncore_step_cursor = 0; }

    // What set-up changed and no restore has put back yet.
    bool cpu_settings_changed() const { return governors_switched > 0 || pstate_switched; }

private:
    friend void make_frequency_manager(std::unique_ptr<FrequencyManager> &owner);
    friend void restore_frequencies_at_exit();
    int owner_pid = 0;                  // forked test children never restore
    int32_t cpu_step_cursor = 0;        // steps taken since the last restart
    int32_t uncore_step_cursor = 0;     // one per stepped package and step
    std::vector<int> cpu_numbers;       // of saved_governors' entries
    size_t governors_switched = 0;      // leading entries of cpu_numbers now under "userspace"
    bool pstate_switched = false;
    bool uncore_limits_pending = false;  // set-up done, limits not put back yet
};

void make_frequency_manager(std::unique_ptr<FrequencyManager> &owner);

// Puts back what the manager of the application state still has changed.
// The parent registers it with atexit, so that an exit on a path that does
// not pass through the run's cleanup (a log file that cannot be opened) does
// not leave the CPUs in the userspace governor.
void restore_frequencies_at_exit();
