/*
 * Takes over CPU frequency control through the cpufreq files in sysfs, steps through a list of
 * frequencies and puts the earlier settings back. init_cpu saves each setting before changing it
 * and records how far it got in pstate_switched and governors_switched. next_cpu_step writes only
 * to the CPUs counted there, and restore_cpu undoes only what was recorded, so it also serves as
 * the clean-up when init_cpu fails halfway.
 */
#include "platform/frequency.h"

#include "app_state.h"
#include "platform/frequency_files.h"
#include "platform/frequency_steps.h"

#include <algorithm>

static const char available_governors_path[] = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_governors";
static const char pstate_status_path[] = "/sys/devices/system/cpu/morvik_pstate/status";
static const char max_freq_path[] = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
static const char min_freq_path[] = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_min_freq";
static const char governor_format[] = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_governor";
static const char setspeed_format[] = "/sys/devices/system/cpu/cpu%d/cpufreq/scaling_setspeed";

int FrequencyManager::init_cpu()
{
    auto fail = [this](int status) {
        restore_cpu();
        return status;
    };

    std::vector<std::string> governors;
    // Until pstate_switched is set nothing has been changed, so these early errors return directly
    // instead of through fail.
    if (int r = read_words(available_governors_path, governors))
        return r;
    if (std::find(governors.begin(), governors.end(), "userspace") == governors.end()) {
        if (int r = read_first_word(pstate_status_path, saved_pstate_status))
            return r;
        if (int r = write_frequency_text(pstate_status_path, "passive"))
            return r;
        pstate_switched = true;
    }

    if (int r = read_khz(max_freq_path, cpu_max_khz))
        return fail(r);
    if (int r = read_khz(min_freq_path, cpu_min_khz))
        return fail(r);
    int64_t range = int64_t(cpu_max_khz) - cpu_min_khz;
    // One step per 100 MHz, at most 16: 800000 to 2300000 kHz is a range of 1500000 and gives 15.
    cpu_step_count = range > 1599999 ? 16 : int32_t(range / 100000);
    // A range under 100 MHz leaves nothing to step between: run at the
    // maximum rather than divide by a count of 0.
    cpu_step_count = std::max(cpu_step_count, 1);
    make_frequency_steps(*this, { cpu_min_khz, cpu_max_khz }, true, cpu_step_count);

    for (int i = 0; i < num_cpus(); ++i) {
        int n = cpu_info_at(i)->cpu_number;
        std::string governor, speed;
        if (int r = read_first_word(frequency_file_path(governor_format, n), governor))
            return fail(r);
        if (int r = read_first_word(frequency_file_path(setspeed_format, n), speed))
            return fail(r);
        cpu_numbers.push_back(n);
        saved_governors.push_back(std::move(governor));
        saved_setspeeds.push_back(std::move(speed));
        if (int r = write_frequency_text(frequency_file_path(governor_format, n), "userspace"))
            return fail(r);
        // Counted only after the write succeeded, so a CPU whose switch failed has saved values
        // but is not restored.
        ++governors_switched;
    }
    return 0;
}

int FrequencyManager::next_cpu_step()
{
    if (cpu_step_count <= 0 || cpu_steps.empty())
        return 0;
    // Wraps around the list: with 15 steps, cursor 16 picks index 1. The smaller of the two counts
    // keeps the index inside cpu_steps.
    int32_t index = cpu_step_cursor % std::min<int32_t>(cpu_step_count, int32_t(cpu_steps.size()));
    ++cpu_step_cursor;
    current_cpu_step_khz = cpu_steps[size_t(index)];
    std::string text = std::to_string(current_cpu_step_khz);
    for (size_t i = 0; i < governors_switched; ++i)
        if (int r = write_frequency_text(frequency_file_path(setspeed_format, cpu_numbers[i]), text))
            return r;
    return 0;
}

int FrequencyManager::restore_cpu()
{
    int status = 0;
    // A failed write does not stop the others; the last failure is what restore_cpu returns.
    auto put_back = [&status](const std::string &path, const std::string &text) {
        if (int r = write_frequency_text(path, text))
            status = r;
    };
    for (size_t i = 0; i < governors_switched; ++i) {
        put_back(frequency_file_path(governor_format, cpu_numbers[i]), saved_governors[i]);
        put_back(frequency_file_path(setspeed_format, cpu_numbers[i]), saved_setspeeds[i]);
    }
    // Clearing the records makes a second call do nothing and return 0.
    governors_switched = 0;
    if (pstate_switched)
        put_back(pstate_status_path, saved_pstate_status);
    pstate_switched = false;
    return status;
}
