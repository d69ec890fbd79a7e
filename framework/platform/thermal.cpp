/*
 * Finds the package thermal zones, reads their temperatures and holds the caller back while the
 * hottest is above the configured threshold. The zone list is built on first use, kept under a
 * lock and rebuilt only after a reset. Each wait reads every listed zone, then alternates sleep
 * steps with new readings until the temperature drops, the budget runs out or a signal is pending.
 * The budget lives in `app` and is not refilled here, so successive waits draw on the same
 * allowance.
 */
#include "platform/thermal.h"
#include "test_seams.h"

#include "app_state.h"
#include "logging/logging.h"
#include "platform/platform.h"
#include "platform/platform_root.h"
#include "process_setup.h"

#include <errno.h>
#include <glob.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <mutex>

// Zone numbers come from directory names; a kernel never gets near this,
// and the list must not grow without bound for a strange name.
static constexpr unsigned max_zone_number = 65535;

// Returns the first line without its newline, or an empty string when the file cannot be opened or
// is empty. Lines longer than the buffer are joined piece by piece.
std::string read_line_from_file(const std::string &path)
{
    FILE *f = fopen(platform_path(path).c_str(), "re");
    if (!f)
        return {};
    std::string line;
    char buf[256];
    while (fgets(buf, sizeof(buf), f)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            break;
        }
    }
    fclose(f);
    return line;
}

// The run of decimal digits at the end of `s`.
static std::string_view trailing_digits(std::string_view s)
{
    // "thermal_zone12" gives "12". The result points into the argument's text, which must outlive
    // it.
    size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9')
        --i;
    return s.substr(i);
}

// Entries already in `zones` are kept unless the same zone number is found again.
void find_package_thermal_zones(std::vector<std::string> &zones, const char *base)
{
    const std::string &root = platform_root();
    std::string pattern = platform_path(std::string(base) + "/thermal_zone*");
    glob_t g = {};
    if (glob(pattern.c_str(), GLOB_ONLYDIR, nullptr, &g) != 0) {
        globfree(&g);
        return;
    }
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::string_view real = g.gl_pathv[i];
        struct stat st;
        // GLOB_ONLYDIR is only a hint to glob, so the type is checked again.
        if (stat(g.gl_pathv[i], &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // The root prefix is removed because read_line_from_file puts it back through
        // platform_path; keeping it would apply the root twice.
        std::string dir(real.substr(real.compare(0, root.size(), root) == 0 ? root.size() : 0));
        if (read_line_from_file(dir + "/type") != "x86_pkg_temp")
            continue;
        std::string_view digits = trailing_digits(dir);
        unsigned n;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // n is set only by a successful conversion, so its range is tested last.
        if (digits.empty() || ec != std::errc() || n > max_zone_number)
            continue;       // no usable zone number
        // The index is the zone number: if zone 3 is the only match, the list has four entries and
        // the first three stay empty.
        if (zones.size() < n + 1)
            zones.resize(n + 1);
        zones[n] = dir + "/temp";
    }
    globfree(&g);
}

// The result has one entry per zone, in the same order. Empty paths and unreadable files yield
// invalid_temperature, so the positions still match.
std::vector<int> read_temperatures(const std::vector<std::string> &zones)
{
    std::vector<int> out;
    out.reserve(zones.size());
    for (const std::string &zone : zones) {
        int t = invalid_temperature;
        if (!zone.empty()) {
            std::string line = read_line_from_file(zone);
            std::string_view digits = trailing_digits(line);
            int v;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
            if (!digits.empty() && ec == std::errc())
                t = v;      // too many digits for an int: no reading
        }
        out.push_back(t);
    }
    return out;
}

// 45500 at index 0 becomes "P0:45.5oC ". Invalid entries are left out but keep their index, so the
// printed numbers can have gaps.
std::string format_package_temperatures(const std::vector<int> &temperatures)
{
    std::string text;
    for (size_t i = 0; i < temperatures.size(); ++i) {
        if (temperatures[i] == invalid_temperature)
            continue;
        char buf[64];
        snprintf(buf, sizeof(buf), "P%d:%.1foC ", int(i), temperatures[i] / 1000.0);
        text += buf;
    }
    return text;
}

// Sleeps 100 ms and returns false once a signal is waiting to be acted on.
static bool default_sleep_step()
{
    if (signal_pending_action())
        return false;
    struct timespec ts = { 0, 100 * 1000 * 1000 };
    // nanosleep writes the unslept time back into ts, so an interruption with no pending action
    // resumes the rest rather than starting over.
    while (nanosleep(&ts, &ts) == -1) {
        if (errno != EINTR || signal_pending_action())
            return false;
    }
    return !signal_pending_action();
}

// Any replacement must keep the contract: false ends the wait. The caller charges 100 ms per call
// however long the step took.
bool (*thermal_sleep_step)() = default_sleep_step;

namespace {
struct ZoneList {
    std::mutex lock;
    bool built = false;
    std::vector<std::string> paths;
};
ZoneList &thermal_zone_paths()
{
    static ZoneList list;
    return list;
}
}

void reset_thermal_zone_paths()
{
    ZoneList &z = thermal_zone_paths();
    std::lock_guard guard(z.lock);
    z.built = false;
    z.paths.clear();
}

static const std::vector<std::string> &package_zones()
{
    ZoneList &z = thermal_zone_paths();
    std::lock_guard guard(z.lock);
    // built is set even when no zone was found, so a machine without zones is not searched on
    // every wait.
    if (!z.built) {
        find_package_thermal_zones(z.paths, "/sys/devices/virtual/thermal/");
        z.built = true;
    }
    return z.paths;
}

// The list must not be empty. The invalid value lies far below any real reading, so it wins only
// when nothing could be read, and then no wait starts.
static int hottest_of(const std::vector<int> &temperatures)
{
    return *std::max_element(temperatures.begin(), temperatures.end());
}

void wait_for_cpu_temperature()
{
    // A negative threshold turns the wait off.
    if (app->thermal_throttle_temp < 0)
        return;
    const std::vector<std::string> &zones = package_zones();
    std::vector<int> temperatures = read_temperatures(zones);
    if (temperatures.empty())
        return;

    int hottest = hottest_of(temperatures);
    while (app->thermal_throttle_temp < hottest) {
        if (app->thermal_throttle_budget < 1)
            break;
        // Limits the messages to one per second of budget: starting from 2500, they appear at 2000
        // and 1000.
        if (app->thermal_throttle_budget % 1000 == 0) {
            logging_printf(1, "# CPU temperature (%.1foC) above threshold (%.1foC), throttling (%.1f s remaining)\n",
                           hottest / 1000.0, app->thermal_throttle_temp / 1000.0,
                           app->thermal_throttle_budget / 1000.0);
            logging_printf(1, "# All CPU temperatures: %s\n", format_package_temperatures(temperatures).c_str());
        }
        bool slept = thermal_sleep_step();
        app->thermal_throttle_budget -= 100;
        // Read again before the signal check, so that the closing message shows current values
        // even after an early stop.
        temperatures = read_temperatures(zones);
        hottest = hottest_of(temperatures);
        if (!slept)
            break;      // a signal: let the test loop act on it
    }
    logging_printf(1, "# CPU temperatures: %s\n", format_package_temperatures(temperatures).c_str());
}
