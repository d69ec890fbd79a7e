#pragma once
// Package temperatures from the Linux thermal zones, in thousandths of a
// degree Celsius, and the wait for them to drop below the threshold. Zone
// paths are platform paths (below the platform root).
#include <string>
#include <vector>

constexpr int invalid_temperature = -999999;

// Adds the "x86_pkg_temp" zones below `base`: entry n is zone n's "temp"
// file, other entries are empty.
void find_package_thermal_zones(std::vector<std::string> &zones, const char *base);
std::string read_line_from_file(const std::string &path);
std::vector<int> read_temperatures(const std::vector<std::string> &zones);
std::string format_package_temperatures(const std::vector<int> &temperatures);

void wait_for_cpu_temperature();

// Forget the zone list so that the next wait looks for the zones again.
void reset_thermal_zone_paths();
