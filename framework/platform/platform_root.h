#pragma once
// Every file the platform layer reads or writes (sysfs, /proc, /dev/cpu,
// /run, /sbin/modprobe) is opened below one root. It is empty on a real
// system; the unit tests point it at a fixture tree.
#include <string>

const std::string &platform_root();
void set_platform_root(std::string root);

// The path of the absolute platform path `path` below the root.
std::string platform_path(const char *path);
std::string platform_path(const std::string &path);
