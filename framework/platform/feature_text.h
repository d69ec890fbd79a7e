#pragma once
// Feature masks as text: the table's names, joined with commas.
#include "cpu_features.h"

#include <cstdint>
#include <string>

std::string cpu_features_to_string(uint64_t low, uint64_t high);
inline std::string cpu_features_to_string(CpuFeatureMask m) { return cpu_features_to_string(m.low, m.high); }
